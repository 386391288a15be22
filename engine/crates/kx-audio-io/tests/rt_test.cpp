/*
 * Checks the rt helpers: the tick rate derived from a timebase fraction, the pro-audio
 * time-constraint policy, joining that policy from a thread, and the drift-free InternalClock. A
 * km::ManualClock is installed as the time source, so every wait and timestamp is exact and
 * deterministic.
 */
#include "kx_audio_io/rt.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kx_platform/mach/fpu.hpp"
#include "kx_platform/mach/thread_policy.hpp"
#include "kx_platform/mach/time.hpp"

namespace rt = kx_audio_io::rt;
namespace km = kx_platform::mach;

namespace {

TEST(RtPolicy, TicksAndPolicyNumbersFollowTheTimeBase) {
    struct Case {
        std::uint32_t numer, denom;
        std::uint64_t tps;
        std::uint32_t period, computation;
    } cases[] = {
        {1, 1, 1'000'000'000, 10'000'000, 3'000'000},
        {125, 3, 24'000'000, 240'000, 72'000},
        {0, 3, 1'000'000'000, 10'000'000, 3'000'000},
        {125, 0, 1'000'000'000, 10'000'000, 3'000'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rt::ticks_per_second(c.numer, c.denom), c.tps) << c.numer << "/" << c.denom;
        rt::TimeConstraint p = rt::pro_audio_policy(c.tps);
        EXPECT_EQ(p.period, c.period);
        EXPECT_EQ(p.computation, c.computation);
        EXPECT_EQ(p.constraint, c.period);
        EXPECT_TRUE(p.preemptible);
    }
}

TEST(RtPolicy, JoinProAudioSetsFlushToZeroAndAsksForTheMachPolicy) {
    // The 125/3 timebase means 24 MHz ticks, so the expected period is 240000 and the computation
    // 72000.
    km::ManualClock clock(0, {125, 3});
    km::ScopedTimeSource use(clock);
    std::thread t([] {
        rt::Mmcss::join_pro_audio();  // granted only where the system permits
        EXPECT_TRUE(kx_platform::fpu::flush_to_zero_enabled());
        auto asked = km::last_time_constraint_request();
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->period, 240'000u);
        EXPECT_EQ(asked->computation, 72'000u);
        EXPECT_EQ(asked->constraint, 240'000u);
        EXPECT_EQ(asked->preemptible, 1);
        EXPECT_EQ(km::outstanding_thread_ports(), 0);  // the thread port was released
    });
    t.join();
    // qpc_freq reports the tick rate of the installed timebase.
    EXPECT_EQ(rt::qpc_freq(), 24'000'000u);
}

struct InternalClockTest : ::testing::Test {
    // The manual clock starts at 1,000,000 and is installed as the time source for each test in
    // the fixture.
    km::ManualClock clock{1'000'000};
    km::ScopedTimeSource use{clock};
};

TEST_F(InternalClockTest, StaysExactOverMillionsOfBlocks) {
    rt::InternalClock c(256, 48000);  // 5.333… ms per block
    const std::uint64_t start = clock.now();
    for (int i = 0; i < 3'000'000; ++i) c.wait_next();
    // 3e6 blocks of 256/48000 s are exactly 16000 s; adding rounded periods
    // would be a millisecond short.
    EXPECT_EQ(clock.now(), start + 16'000'000'000'000u);
    EXPECT_EQ(c.count(), 3'000'000u);
    EXPECT_EQ(c.start(), start);
}

TEST_F(InternalClockTest, ZeroFramesOrRateAreRaisedToOne) {
    rt::InternalClock c(0, 0);
    EXPECT_EQ(c.frames(), 1u);
    EXPECT_EQ(c.rate(), 1u);
    // One frame at 1 Hz gives a period of one second in nanoseconds.
    EXPECT_EQ(c.period(), 1'000'000'000u);
}

TEST_F(InternalClockTest, LateCallersCatchUpOrResync) {
    rt::InternalClock c(480, 48000);  // 10 ms
    const std::uint64_t start = clock.now();
    // One period late: returns at once, the next call waits for the running schedule.
    clock.set(start + 20'000'000);
    c.wait_next();
    // At 20 ms, block 1 (due at 10 ms) is late, so the call returns without waiting.
    EXPECT_EQ(clock.now(), start + 20'000'000);
    c.wait_next();
    EXPECT_EQ(clock.now(), start + 20'000'000);  // block 2 was due exactly now
    c.wait_next();
    EXPECT_EQ(clock.now(), start + 30'000'000);

    // More than two periods late: resync without sleeping, then a full period.
    clock.set(start + 30'000'000 + 35'000'000);
    std::uint64_t sleeps = clock.sleeps();
    // Next due was 40 ms, and the clock is 25 ms past it, beyond two periods.
    c.wait_next();
    EXPECT_EQ(clock.sleeps(), sleeps);
    // The resync resets count and moves start to the current time.
    EXPECT_EQ(c.count(), 0u);
    EXPECT_EQ(c.start(), start + 65'000'000);
    c.wait_next();
    EXPECT_EQ(clock.now(), start + 75'000'000);

    clock.advance(3);
    // resync also restarts the schedule at the current time, here 3 ns later.
    c.resync();
    EXPECT_EQ(c.start(), start + 75'000'003);
    EXPECT_EQ(c.count(), 0u);
}

}  // namespace
