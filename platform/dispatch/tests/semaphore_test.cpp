/*
 * Tests the semaphore's counting, its immediate and timed waits, signalling without a waiter, and
 * a stress race between signals and short time-outs. The stress test checks that every signal is
 * taken exactly once.
 */
#include "kx_platform/dispatch/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kx_test/alloc_hook.hpp"

namespace {

// The deadline is measured on the real monotonic clock in nanoseconds, counted from now.
dispatch_time_t in_ms(int ms) { return dispatch_time(DISPATCH_TIME_NOW, std::int64_t(ms) * 1'000'000); }

TEST(DispatchSemaphore, CountsSignalsAndTimesOutWhenEmpty) {
    EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
    dispatch_semaphore_t s = dispatch_semaphore_create(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);  // the initial count
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    // The wait fails after about 5 ms, and the waiter withdraws itself so the count is not
    // changed.
    EXPECT_NE(dispatch_semaphore_wait(s, in_ms(5)), 0);
    dispatch_semaphore_signal(s);
    dispatch_semaphore_signal(s);
    EXPECT_EQ(dispatch_semaphore_wait(s, in_ms(5)), 0);
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);  // time-outs left the count intact
    dispatch_release(s);
}

TEST(DispatchSemaphore, SignalWithoutWaiterNeitherAllocatesNorWakes) {
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    kx_test::NoAllocScope scope;
    // With no waiter, the count was never below zero before the add, so each signal returns 0
    // without a futex call.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(dispatch_semaphore_signal(s), 0);
    EXPECT_EQ(scope.count(), 0u);
    dispatch_release(s);
}

// Every signal is taken exactly once, whether the waiter was asleep, about to
// time out, or not yet waiting.
TEST(DispatchSemaphoreStress, NoSignalIsLostOrCountedTwice) {
    constexpr int kSignals = 20000;
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    std::atomic<int> taken{0};
    std::thread waiter([&] {
        while (taken.load() < kSignals) {
            // A 20 µs deadline makes many waits time out while signals are arriving. This
            // exercises both the withdraw path and the path that takes a late wake-up.
            if (dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 20'000)) == 0) taken.fetch_add(1);
        }
    });
    for (int i = 0; i < kSignals; ++i) {
        dispatch_semaphore_signal(s);
        // Yielding now and then lets the waiter run, so some signals find it asleep and others
        // find it not yet waiting.
        if (i % 64 == 0) std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(taken.load(), kSignals);
    // A signal counted twice would leave a spare unit here, and this wait would then succeed.
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    dispatch_release(s);
}

}  // namespace
