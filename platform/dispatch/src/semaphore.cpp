#include "kx_platform/dispatch/semaphore.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

// `value` is the count; below zero it is minus the number of waiters.
// `wakeups` holds wake-ups handed to waiters and not yet taken; waiters
// sleep on it with a futex.
struct dispatch_semaphore_s {
    std::atomic<long> value;
    std::atomic<std::uint32_t> wakeups{0};
};

namespace {

std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

bool take_wakeup(dispatch_semaphore_s* s) {
    std::uint32_t w = s->wakeups.load(std::memory_order_acquire);
    while (w > 0) {
        if (s->wakeups.compare_exchange_weak(w, w - 1, std::memory_order_acquire)) return true;
    }
    return false;
}

// Sleeps while no wake-up is pending, until the absolute deadline (FOREVER: no limit).
void sleep_on(dispatch_semaphore_s* s, dispatch_time_t deadline) {
    timespec ts{};
    timespec* tp = nullptr;
    if (deadline != DISPATCH_TIME_FOREVER) {
        ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000u);
        ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
        tp = &ts;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&s->wakeups), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0u, tp,
              nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta_ns) {
    if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
    std::uint64_t base = when == DISPATCH_TIME_NOW ? now_ns() : when;
    if (delta_ns < 0) {
        std::uint64_t d = std::uint64_t(-(delta_ns + 1)) + 1;
        return d >= base ? 1 : base - d;
    }
    std::uint64_t r = base + std::uint64_t(delta_ns);
    return r < base || r == DISPATCH_TIME_FOREVER ? DISPATCH_TIME_FOREVER - 1 : r;
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
    if (value < 0) return nullptr;
    auto* s = new dispatch_semaphore_s;
    s->value.store(value, std::memory_order_relaxed);
    return s;
}

long dispatch_semaphore_signal(dispatch_semaphore_t s) {
    if (s->value.fetch_add(1, std::memory_order_release) >= 0) return 0;
    s->wakeups.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&s->wakeups), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
              nullptr, 0);
    return 1;
}

long dispatch_semaphore_wait(dispatch_semaphore_t s, dispatch_time_t timeout) {
    if (s->value.fetch_sub(1, std::memory_order_acquire) > 0) return 0;
    for (;;) {
        if (take_wakeup(s)) return 0;
        if (timeout != DISPATCH_TIME_FOREVER && (timeout == DISPATCH_TIME_NOW || now_ns() >= timeout)) break;
        sleep_on(s, timeout);
    }
    // Timed out: withdraw as a waiter, unless a signal already counted us.
    long cur = s->value.load(std::memory_order_relaxed);
    while (cur < 0) {
        if (s->value.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return 1;
    }
    // A signal raced with the time-out; its wake-up is on its way.
    for (;;) {
        if (take_wakeup(s)) return 0;
        sleep_on(s, DISPATCH_TIME_FOREVER);
    }
}

void dispatch_release(dispatch_semaphore_t s) { delete s; }
