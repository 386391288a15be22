/*
 * Replaces the global new and delete so every allocation and free passes through a per-thread
 * counter. A NoAllocScope turns counting on for its thread and records the count at entry, so
 * count() gives the events since then. Nested scopes restore the enclosing flag when they end.
 */
#include "kx_test/alloc_hook.hpp"

#include <cstdlib>
#include <new>

namespace {
// Both values are thread_local, so other threads' allocations never reach a scope's count.
// t_events is never reset; scopes work on differences from it.
thread_local bool t_active = false;
thread_local std::size_t t_events = 0;

void note() noexcept {
    if (t_active) ++t_events;
}

void* allocate(std::size_t n) {
    note();
    // Asking for 1 byte when n is 0 keeps a zero-size new from getting a null result.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
    note();
    std::size_t a = static_cast<std::size_t>(al);
    // aligned_alloc needs the size to be a multiple of the alignment, so n is rounded up: n=10
    // with a=16 gives 16, and n=0 gives a.
    std::size_t size = (n + a - 1) / a * a;
    void* p = std::aligned_alloc(a, size == 0 ? a : size);
    if (!p) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    // Freeing null is not counted as an event.
    if (p) note();
    std::free(p);
}
}  // namespace

namespace kx_test {
NoAllocScope::NoAllocScope() : start_(t_events), outer_active_(t_active) { t_active = true; }
NoAllocScope::~NoAllocScope() { t_active = outer_active_; }
std::size_t NoAllocScope::count() const { return t_events - start_; }
std::size_t thread_alloc_events() { return t_events; }
}  // namespace kx_test

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The nothrow forms count the attempt, then turn bad_alloc into a null return.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try { return allocate(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try { return allocate(n); } catch (...) { return nullptr; }
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
