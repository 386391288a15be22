#pragma once
// Allocation counting for real-time tests. The test programs replace the
// global operator new/delete; while a NoAllocScope is alive on a thread,
// every allocation and free made by that thread is counted.
#include <cstddef>

namespace kx_test {

class NoAllocScope {
public:
    NoAllocScope();
    ~NoAllocScope();
    NoAllocScope(const NoAllocScope&) = delete;
    NoAllocScope& operator=(const NoAllocScope&) = delete;

    // Allocations plus frees seen on this thread since the scope began.
    std::size_t count() const;

private:
    std::size_t start_;
    bool outer_active_;
};

// Total allocations plus frees made by the calling thread while a scope was active.
std::size_t thread_alloc_events();

}  // namespace kx_test
