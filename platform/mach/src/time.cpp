/*
 * Provides Mach-style time calls that read an installed TimeSource when one is set, and otherwise
 * the monotonic clock in nanoseconds. set_time_source publishes the pointer that the three entry
 * points load. ManualClock lets tests move time forward by waiting.
 */
#include "kx_platform/mach/time.hpp"

#include <cerrno>
#include <ctime>

namespace {
std::atomic<kx_platform::mach::TimeSource*> g_source{nullptr};
}

namespace kx_platform::mach {

void set_time_source(TimeSource* source) { g_source.store(source, std::memory_order_release); }

std::uint64_t real_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

void ManualClock::wait_until(std::uint64_t deadline) {
    last_deadline_.store(deadline, std::memory_order_release);
    std::uint64_t cur = now_.load(std::memory_order_acquire);
    // A deadline that has already been reached returns without counting a sleep or moving time.
    if (deadline <= cur) return;
    sleeps_.fetch_add(1, std::memory_order_acq_rel);
    // The loop only ever raises now_. On a failed exchange, cur is reloaded, so a value already at
    // or past the deadline ends the loop.
    while (cur < deadline && !now_.compare_exchange_weak(cur, deadline, std::memory_order_acq_rel)) {
    }
}

}  // namespace kx_platform::mach

kern_return_t mach_timebase_info(mach_timebase_info_data_t* info) {
    if (!info) return KERN_INVALID_ARGUMENT;
    if (auto* s = g_source.load(std::memory_order_acquire)) {
        *info = s->timebase();
    } else {
        *info = {1, 1};
    }
    return KERN_SUCCESS;
}

std::uint64_t mach_absolute_time() {
    if (auto* s = g_source.load(std::memory_order_acquire)) return s->now();
    return kx_platform::mach::real_now_ns();
}

kern_return_t mach_wait_until(std::uint64_t deadline) {
    if (auto* s = g_source.load(std::memory_order_acquire)) {
        s->wait_until(deadline);
        return KERN_SUCCESS;
    }
    timespec ts{};
    // For example, 1'500'000'000 gives tv_sec 1 and tv_nsec 500'000'000, matching the nanosecond
    // units that real_now_ns reports.
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000u);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
    int rc;
    // clock_nanosleep returns the error number itself. An interrupted sleep toward an absolute
    // deadline is simply restarted.
    while ((rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr)) == EINTR) {
    }
    return rc == 0 ? KERN_SUCCESS : KERN_FAILURE;
}
