#pragma once
// Mach absolute time: a monotonic tick count, its time base, and a wait until
// an absolute tick. Tests may replace the clock behind all three with a
// TimeSource of their own (kx_platform::mach::ManualClock).
#include <atomic>
#include <cstdint>

using kern_return_t = int;
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_OPERATION_TIMED_OUT = 49;

struct mach_timebase_info_data_t {
    std::uint32_t numer;
    std::uint32_t denom;
};

// Nanoseconds per tick as numer / denom.
kern_return_t mach_timebase_info(mach_timebase_info_data_t* info);
// Ticks now; any thread, never blocks.
std::uint64_t mach_absolute_time();
// Blocks the calling thread until the tick `deadline` has passed.
kern_return_t mach_wait_until(std::uint64_t deadline);

namespace kx_platform::mach {

// What mach_absolute_time, mach_timebase_info and mach_wait_until read.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual std::uint64_t now() = 0;
    virtual void wait_until(std::uint64_t deadline) = 0;
    virtual mach_timebase_info_data_t timebase() = 0;
};

// Installs a source for the whole process (nullptr: the real monotonic clock
// in nanoseconds, time base 1/1). The caller keeps it alive while installed.
void set_time_source(TimeSource* source);

// Nanoseconds of the real monotonic clock, whatever source is installed.
std::uint64_t real_now_ns();

// A clock that moves only when told to. A wait moves it to the deadline at
// once, as if the waiter had slept exactly until then.
class ManualClock : public TimeSource {
public:
    explicit ManualClock(std::uint64_t start = 1'000'000'000, mach_timebase_info_data_t base = {1, 1})
        : now_(start), base_(base) {}
    std::uint64_t now() override { return now_.load(std::memory_order_acquire); }
    void wait_until(std::uint64_t deadline) override;
    mach_timebase_info_data_t timebase() override { return base_; }

    void set(std::uint64_t t) { now_.store(t, std::memory_order_release); }
    void advance(std::uint64_t ticks) { now_.fetch_add(ticks, std::memory_order_acq_rel); }
    // Waits that had to sleep (deadline in the future), and the last deadline.
    std::uint64_t sleeps() const { return sleeps_.load(std::memory_order_acquire); }
    std::uint64_t last_deadline() const { return last_deadline_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> now_;
    std::atomic<std::uint64_t> sleeps_{0};
    std::atomic<std::uint64_t> last_deadline_{0};
    mach_timebase_info_data_t base_;
};

// Installs a source for the lifetime of the guard and restores the real clock.
class ScopedTimeSource {
public:
    explicit ScopedTimeSource(TimeSource& s) { set_time_source(&s); }
    ~ScopedTimeSource() { set_time_source(nullptr); }
    ScopedTimeSource(const ScopedTimeSource&) = delete;
    ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;
};

}  // namespace kx_platform::mach
