/*
 * Checks the Mach shims: real and installed-clock timekeeping, recording of time-constraint thread
 * policy requests with thread-port accounting, and per-thread flush-to-zero. The policy and FPU
 * tests run on their own threads, so any state they change stays off the test runner's thread.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "kx_platform/mach/fpu.hpp"
#include "kx_platform/mach/thread_policy.hpp"
#include "kx_platform/mach/time.hpp"

namespace km = kx_platform::mach;

TEST(MachTime, RealClockIsMonotonicInNanoseconds) {
    mach_timebase_info_data_t tb{};
    ASSERT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
    EXPECT_EQ(tb.numer, 1u);
    EXPECT_EQ(tb.denom, 1u);
    std::uint64_t a = mach_absolute_time();
    // With a 1/1 timebase, 200'000 ticks is 200 microseconds.
    EXPECT_EQ(mach_wait_until(a + 200'000), KERN_SUCCESS);
    EXPECT_GE(mach_absolute_time(), a + 200'000);
}

TEST(MachTime, AnInstalledManualClockDrivesTimeAndWaits) {
    // The clock starts at 5000 and reports a 125/3 timebase, which the calls below must return
    // unchanged.
    km::ManualClock clock(5000, {125, 3});
    {
        km::ScopedTimeSource use(clock);
        mach_timebase_info_data_t tb{};
        ASSERT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
        EXPECT_EQ(tb.numer, 125u);
        EXPECT_EQ(tb.denom, 3u);
        EXPECT_EQ(mach_absolute_time(), 5000u);
        mach_wait_until(4000);  // already past: no sleep, no movement
        EXPECT_EQ(mach_absolute_time(), 5000u);
        EXPECT_EQ(clock.sleeps(), 0u);
        // Waiting moves the manual clock to the deadline and counts one sleep.
        mach_wait_until(9000);
        EXPECT_EQ(mach_absolute_time(), 9000u);
        EXPECT_EQ(clock.sleeps(), 1u);
    }
    // Once the scope ends, the reading comes from the monotonic clock, which is not expected to
    // equal 9000.
    EXPECT_NE(mach_absolute_time(), 9000u);  // the real clock is back
}

TEST(MachThreadPolicy, RequestIsRecordedAndPortsAreAccountedFor) {
    std::thread t([] {
        thread_time_constraint_policy_data_t p{10'000'000, 3'000'000, 10'000'000, 1};
        thread_act_t self = mach_thread_self();
        // Taking the thread's port counts it as outstanding until it is deallocated.
        EXPECT_EQ(km::outstanding_thread_ports(), 1);
        kern_return_t kr = thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&p),
                                             THREAD_TIME_CONSTRAINT_POLICY_COUNT);
        // The request is recorded whether or not the system grants it.
        EXPECT_TRUE(kr == KERN_SUCCESS || kr == KERN_FAILURE);  // granted only where the system permits
        auto seen = km::last_time_constraint_request();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->computation, 3'000'000u);
        EXPECT_EQ(mach_port_deallocate(mach_task_self(), self), KERN_SUCCESS);
        EXPECT_EQ(km::outstanding_thread_ports(), 0);
        // A port value other than the one handed out, with a count of 4, is refused.
        EXPECT_EQ(thread_policy_set(self + 1, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&p), 4),
                  KERN_INVALID_ARGUMENT);
    });
    t.join();
}

TEST(Fpu, FlushToZeroTurnsDenormalResultsIntoZero) {
    std::thread t([] {
        volatile float tiny = std::numeric_limits<float>::min();  // smallest normal
        volatile float half = 0.5f;
        // Halving the smallest normal float gives a denormal, which is nonzero until flushing is
        // on.
        EXPECT_NE(tiny * half, 0.0f);  // a denormal without flushing
        kx_platform::fpu::enable_flush_to_zero();
        EXPECT_TRUE(kx_platform::fpu::flush_to_zero_enabled());
        EXPECT_EQ(tiny * half, 0.0f);
    });
    t.join();
}
