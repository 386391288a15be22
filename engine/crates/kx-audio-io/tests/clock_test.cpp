#include "kx_audio_io/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "kx_test/alloc_hook.hpp"

using namespace kx_audio_io::clock;

namespace {

constexpr double kRate = 48000.0;
constexpr double kBlock = 256.0;
constexpr double kDt = kBlock / kRate;

std::optional<std::int64_t> shift_of(const Output& o) {
    if (auto* s = std::get_if<Shift>(&o)) return s->frames;
    return std::nullopt;
}

double ppm_of(const Output& o) {
    auto* c = std::get_if<Correction>(&o);
    EXPECT_NE(c, nullptr);
    return c ? c->ppm : NAN;
}

// Runs blocks at a constant fill until a shift comes back or `seconds` pass;
// returns the shift and the controller clock when it came.
struct ShiftAt {
    std::optional<std::int64_t> frames;
    double at;
};
ShiftAt run_until_shift(Controller& c, double fill, double seconds) {
    const double end = c.clock() + seconds;
    while (c.clock() < end) {
        auto s = shift_of(c.update(fill, kDt));
        if (s) return {s, c.clock()};
    }
    return {std::nullopt, c.clock()};
}

}  // namespace

TEST(DriftController, FillsWithinToleranceNeverRealign) {
    // target 800, block 256: tolerance min(800, 256) + 2 x 256 = 768.
    struct Case {
        double fill;
        std::optional<std::int64_t> shift;
    };
    const Case cases[] = {{32, {}}, {800, {}}, {1568, {}}, {1569, 769}, {31, -769}};
    for (const Case& k : cases) {
        Controller c(Params::secondary(800, kBlock, kRate, false));
        EXPECT_DOUBLE_EQ(c.tolerance(), 768.0);
        std::optional<std::int64_t> got;
        int block = 0;
        for (; block < 200 && !got; ++block) got = shift_of(c.update(k.fill, kDt));
        EXPECT_EQ(got, k.shift) << "fill " << k.fill;
        if (k.shift) {
            EXPECT_EQ(block, 3) << "fill " << k.fill << ": shift on the third out-of-range block";
        }
    }
}

TEST(DriftController, OutputPortBelowHalfABlockIsOutOfRangeAtOnce) {
    // Fill 127 is within the tolerance of target 800 but below the output
    // floor of 128; an input port has no floor.
    Controller out(Params::secondary(800, kBlock, kRate, true));
    Controller in(Params::secondary(800, kBlock, kRate, false));
    EXPECT_FALSE(shift_of(out.update(127, kDt)));
    EXPECT_FALSE(shift_of(out.update(127, kDt)));
    EXPECT_EQ(shift_of(out.update(127, kDt)), -673);
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(shift_of(in.update(127, kDt)));
}

TEST(DriftController, RealignmentBacksOffAndRecovers) {
    Controller c(Params::secondary(800, kBlock, kRate, false));
    const double high = 1800;  // 1000 above target

    // First burst: the third block shifts by +1000.
    auto first = run_until_shift(c, high, 0.1);
    ASSERT_EQ(first.frames, 1000);
    EXPECT_NEAR(first.at, 3 * kDt, 1e-9);
    EXPECT_DOUBLE_EQ(c.realign_backoff(), 0.1);

    // A burst 1 s later: the 0.1 s back-off has long passed, the shift comes
    // on the third block and the back-off doubles.
    run_until_shift(c, 800, 1.0);
    const double start = c.clock();
    auto second = run_until_shift(c, high, 0.1);
    ASSERT_EQ(second.frames, 1000);
    EXPECT_NEAR(second.at - start, 3 * kDt, 1e-9);
    EXPECT_DOUBLE_EQ(c.realign_backoff(), 0.2);

    // Straight after it, the next shift waits for that 0.2 s back-off.
    auto third = run_until_shift(c, high, 1.0);
    ASSERT_EQ(third.frames, 1000);
    EXPECT_GE(third.at - second.at, 0.2);
    EXPECT_LT(third.at - second.at, 0.2 + kDt);
    EXPECT_DOUBLE_EQ(c.realign_backoff(), 0.4);

    // Five quiet seconds later the back-off starts over at 0.1 s.
    run_until_shift(c, 800, 5.0);
    auto fourth = run_until_shift(c, high, 0.1);
    ASSERT_EQ(fourth.frames, 1000);
    EXPECT_DOUBLE_EQ(c.realign_backoff(), 0.1);
}

TEST(DriftController, ForwardRealignmentWaitsWhileBlocked) {
    Controller c(Params::secondary(800, kBlock, kRate, false));
    c.block_realign_until(0.5);
    auto late = run_until_shift(c, 1800, 1.0);
    ASSERT_EQ(late.frames, 1000);
    EXPECT_GE(late.at, 0.5);
    // Inserting frames (negative error) is never blocked.
    Controller d(Params::secondary(800, kBlock, kRate, false));
    d.block_realign_until(0.5);
    EXPECT_EQ(run_until_shift(d, 0, 1.0).frames, -800);
}

TEST(DriftController, CatchUpSteersProportionallyPlusGrowingDrift) {
    Controller c(Params::secondary(800, kBlock, kRate, false));
    double ppm = 0;
    for (double t = 0; t < 3.0; t += kDt) ppm = ppm_of(c.update(810, kDt));
    // Gain 20 x 10 frames, plus the drift term that integrates the error
    // (10 frames x scale 10 = 100 ppm per second).
    EXPECT_NEAR(ppm - c.drift_ppm(), 200.0, 0.5);
    EXPECT_GT(c.drift_ppm(), 250.0);
    EXPECT_LT(c.drift_ppm(), 300.0);
}

TEST(DriftController, TrackingLimitsTheProportionalTermTo300Ppm) {
    Params p = Params::secondary(800, kBlock, kRate, false);
    Controller on(p);
    p.latency_catch_up = false;
    Controller off(p);
    double ppm_on = 0, ppm_off = 0;
    for (int i = 0; i < 200; ++i) {
        ppm_on = ppm_of(on.update(1500, kDt));
        ppm_off = ppm_of(off.update(1500, kDt));
    }
    EXPECT_GT(ppm_on, 5000.0);
    EXPECT_NEAR(ppm_off - off.drift_ppm(), 300.0, 1e-9);
}

TEST(DriftController, TrackingSlewsTheSetpointAt12FramesPerSecondWithFeedForward) {
    Params p = Params::secondary(800, kBlock, kRate, false);
    p.latency_catch_up = false;
    Controller c(p);
    c.set_realigned();
    (void)c.update(1300, kDt);  // the set-point takes the fill of this moment
    EXPECT_NEAR(c.setpoint(), 1300 - 12 * kDt, 1e-9);

    double t = kDt;
    double ppm = 0;
    while (t < 1.0) {
        ppm = ppm_of(c.update(c.setpoint(), kDt));
        t += kDt;
    }
    EXPECT_NEAR(c.setpoint(), 1300 - 12 * t, 1e-6);
    EXPECT_NEAR(ppm, 250.0, 2.0);

    // It arrives after 500 / 12 s; then the feed-forward stops.
    while (c.setpoint() != c.target() && t < 60.0) {
        ppm = ppm_of(c.update(c.setpoint(), kDt));
        t += kDt;
    }
    EXPECT_NEAR(t, 500.0 / 12.0, 2 * kDt);
    for (int i = 0; i < 50; ++i) ppm = ppm_of(c.update(800, kDt));
    EXPECT_NEAR(ppm - c.drift_ppm(), 0.0, 2.0);
    EXPECT_NEAR(c.drift_ppm(), 0.0, 10.0);  // falling fill + 250 ppm: no drift
}

TEST(DriftController, TrackingLearnsTheDriftFromTheFillSlope) {
    // The device runs 100 ppm fast against the corrections applied: the fill
    // moves by (100 - correction) ppm of the rate.
    Params p = Params::secondary(800, kBlock, kRate, false);
    p.latency_catch_up = false;
    Controller c(p);
    double fill = 800, ppm = 0;
    for (double t = 0; t < 120.0; t += kDt) {
        fill += (100.0 - ppm) * 1e-6 * kRate * kDt;
        ppm = ppm_of(c.update(fill, kDt));
    }
    EXPECT_NEAR(c.drift_ppm(), 100.0, 5.0);
    EXPECT_NEAR(fill, 800.0, 30.0);
}

TEST(DriftController, DisturbanceHoldsTheDriftTerm) {
    Controller c(Params::secondary(800, kBlock, kRate, false));
    for (int i = 0; i < 400; ++i) (void)c.update(830, kDt);
    const double drift = c.drift_ppm();
    c.disturb();
    for (double t = 0; t < 0.19; t += kDt) EXPECT_DOUBLE_EQ(ppm_of(c.update(900, kDt)), drift);
}

TEST(DriftController, RefusesNegativeLimitsAndRunsWithoutAllocating) {
    Params p = Params::virtual_cable(304, 256);
    p.total_limit = -1;
    EXPECT_FALSE(Controller::create(p));
    auto ok = Controller::create(Params::virtual_cable(304, 256));
    ASSERT_TRUE(ok);
    Controller c = *ok;
    kx_test::NoAllocScope scope;
    for (int i = 0; i < 2000; ++i) (void)c.update(304 + (i % 7) * 100.0, kDt);
    c.disturb();
    c.set_latency_catch_up(false);
    for (int i = 0; i < 2000; ++i) (void)c.update(304 + (i % 7), kDt);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(DriftObserver, NoEstimateBeforeWarmUpAndSeventeenSlots) {
    // Fill rising 48 frames per second at 48 kHz: 1000 ppm, no correction.
    Observer o;
    double t = 0, fill = 500;
    std::optional<double> first;
    while (!first && t < 20) {
        first = o.observe(fill, 0.0, kDt, kRate);
        t += kDt;
        fill += 48.0 * kDt;
    }
    ASSERT_TRUE(first);
    EXPECT_GE(t, Observer::kWarmUpSeconds + Observer::kSlots * Observer::kSlotSeconds);
    EXPECT_LT(t, Observer::kWarmUpSeconds + Observer::kSlots * Observer::kSlotSeconds + 0.1);
    // Slots close on whole blocks, a little past 0.25 s: within 1 %.
    EXPECT_NEAR(*first, 1000.0, 10.0);
}

TEST(DriftObserver, EstimateAddsTheCorrectionsApplied) {
    Observer o;
    std::optional<double> est;
    for (double t = 0; t < 10; t += kDt) {
        auto e = o.observe(900, 42.0, kDt, kRate);
        if (e) est = e;
    }
    ASSERT_TRUE(est);
    EXPECT_NEAR(*est, 42.0, 1e-9);
}

TEST(DriftObserver, PortShiftLeavesTheEstimateUnchanged) {
    Observer plain, shifted;
    double fill = 700;
    int estimates = 0;
    for (double t = 0; t < 12; t += kDt) {
        const bool moved = t > 7.0;
        if (moved && t - kDt <= 7.0) shifted.shift(100.0);
        auto a = plain.observe(fill, 10.0, kDt, kRate);
        auto b = shifted.observe(fill + (moved ? 100.0 : 0.0), 10.0, kDt, kRate);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
            EXPECT_NEAR(*a, *b, 1e-6);
            ++estimates;
        }
        fill += 20.0 * kDt;
    }
    EXPECT_GT(estimates, 10);
}
