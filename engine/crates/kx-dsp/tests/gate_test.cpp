/*
 * Checks the gate from gate.hpp: hold and release timing, open and close thresholds with 3 dB of
 * hysteresis, range limits, rounding of thresholds and attenuation to floats, zero attack,
 * switching on and off without a click, state carried into a rebuilt gate, and its meters. Most
 * tests feed constant levels or 1 kHz tones through a mono gate in 128-frame blocks and read the
 * gain frame by frame or as a settled value over the last 4800 frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kx_dsp/gate.hpp"
#include "signals.hpp"

using namespace kx_dsp::gate;
using namespace kx_dsp_test;

namespace {

// Every other field keeps its GateSettings default, and with those defaults the tests expect a
// closed gate to settle at -40 dB.
GateSettings on_settings() {
    GateSettings s;
    s.enabled = true;
    return s;
}

Gate hard_gate(const GateSettings& s = on_settings()) {
    Gate g(kRate);
    // The final true applies the settings at once; a gate set this way starts open and holding.
    g.set(s.enabled, s, true);
    return g;
}

void run_in_place(Gate& g, std::vector<float>& x, std::size_t from = 0, std::size_t block = 128) {
    for (std::size_t at = from; at < x.size(); at += block)
        g.process(x.data() + at, x.size(), 1, std::min(block, x.size() - at));
}

std::vector<float> level(std::size_t frames, double level_db) {
    return std::vector<float>(frames, static_cast<float>(std::pow(10.0, level_db / 20.0)));
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Per-frame gain in dB of the gate (input never 0).
std::vector<double> frame_gain_db(const std::vector<float>& in, const std::vector<float>& out) {
    std::vector<double> g(in.size());
    // Divides by the input, so it is meant only for the constant non-zero levels made by level().
    for (std::size_t i = 0; i < in.size(); ++i) g[i] = db(out[i] / in[i]);
    return g;
}

// The gate's steady gain in dB over the last 100 ms of a run.
double settled_db(const std::vector<float>& in, const std::vector<float>& out) {
    // Needs at least 4800 frames of input.
    return gain_db(in, out, in.size() - 4800, 4800);
}

std::vector<float> tone(std::size_t frames, double peak_db) {
    return sine(frames, 1000.0, std::pow(10.0, peak_db / 20.0));
}

}  // namespace

TEST(GateTiming, HoldsFor2400FramesThenReleasesOver9600FramesToTheRange) {
    Gate g = hard_gate();
    const std::size_t drop = 24000;
    const auto in = concat(level(drop, -20.0), level(30000, -60.0));
    auto out = in;
    run_in_place(g, out);
    const auto gain = frame_gain_db(in, out);

    // The peak envelope decays from -20 dB with 20 ms; it passes the closing
    // threshold (-53 dB) after 960 * ln(10^(33/20)) frames.
    const double below = drop + 960.0 * std::log(std::pow(10.0, 33.0 / 20.0));
    std::size_t first_down = 0, fully_down = 0;
    for (std::size_t i = drop; i < gain.size(); ++i) {
        if (!first_down && gain[i] < 0.0) first_down = i;
        // The 1e-3 slack lets the end of the release count as reaching the -40 dB range despite
        // float rounding.
        if (!fully_down && gain[i] <= -40.0 + 1e-3) fully_down = i;
    }
    EXPECT_NEAR(static_cast<double>(first_down), below + 2400.0, 17.0) << "hold";
    EXPECT_NEAR(static_cast<double>(fully_down - first_down), 9600.0, 17.0) << "release";
    // Halfway through the 9600-frame release the gain is halfway to -40 dB, so the fall is a
    // straight line in dB.
    EXPECT_NEAR(gain[first_down + 4800], -20.0, 0.1) << "release is linear in dB";
    EXPECT_NEAR(gain.back(), -40.0, 1e-3);
}

TEST(GateLevels, HysteresisBetweenMinus53AndMinus50dBFS) {
    struct Case {
        const char* what;
        double before_db, after_db, settled_gain_db;
    };
    const Case cases[] = {
        {"-51.5 dB keeps an open gate open", -20.0, -51.5, 0.0},
        {"-51.5 dB leaves a closed gate closed", -70.0, -51.5, -40.0},
        {"-49 dB opens a closed gate", -70.0, -49.0, 0.0},
        {"-54 dB closes an open gate", -20.0, -54.0, -40.0},
    };
    // Each case runs 1 s at the first level to set the gate open or closed, then 1 s at the
    // second, and reads the settled gain.
    for (const Case& c : cases) {
        Gate g = hard_gate();
        const auto in = concat(tone(48000, c.before_db), tone(48000, c.after_db));
        auto out = in;
        run_in_place(g, out);
        EXPECT_NEAR(settled_db(in, out), c.settled_gain_db, 0.01) << c.what;
    }
}

TEST(GateLevels, RangeAndThresholdEdges) {
    struct Case {
        const char* what;
        GateSettings s;
        double level_db, settled_gain_db;
    };
    GateSettings zero_range = on_settings(), negative_range = on_settings(), floor = on_settings();
    zero_range.range_db = 0.0f;
    negative_range.range_db = -10.0f;
    floor.threshold_db = -130.0f;
    const Case cases[] = {
        {"range 0 dB is inaudible", zero_range, -70.0, 0.0},
        {"negative range acts as 0", negative_range, -70.0, 0.0},
        {"threshold below -120 dB lets any signal through", floor, -100.0, 0.0},
        {"default range when closed", on_settings(), -70.0, -40.0},
    };
    for (const Case& c : cases) {
        Gate g = hard_gate(c.s);
        // Two seconds of tone, long enough for any hold and release to finish before the last 4800
        // frames are read.
        const auto in = tone(96000, c.level_db);
        auto out = in;
        run_in_place(g, out);
        EXPECT_NEAR(settled_db(in, out), c.settled_gain_db, 0.01) << c.what;
    }
}

// Thresholds and the closed gate's attenuation are the f32 nearest to their
// decibel values: 10^(-50/20) = 0.0031623 and 10^(-53/20) = 0.0022387 by
// default.
TEST(GateLevels, ThresholdsAndRangeAreTheNearestFloatsToTheirDecibelValues) {
    const Gate fresh(kRate);
    EXPECT_EQ(fresh.open_threshold, rounded_ratio(-50.0, 20.0));
    EXPECT_EQ(fresh.close_threshold, rounded_ratio(-53.0, 20.0));
    // For every whole threshold from -119 to 0 dB, the close threshold sits exactly 3 dB below the
    // open one.
    for (int t = -119; t <= 0; ++t) {
        GateSettings s = on_settings();
        s.threshold_db = static_cast<float>(t);
        const Gate g = hard_gate(s);
        ASSERT_EQ(g.open_threshold, rounded_ratio(t, 20.0)) << t << " dB";
        ASSERT_EQ(g.close_threshold, rounded_ratio(t - 3.0, 20.0)) << t << " dB";
    }
    // Closed at once (no hold, one-frame release): within 6 dB of range the
    // dry/wet step leaves the gain exact.
    for (float range : tenths_db(1, 60)) {
        GateSettings s = on_settings();
        s.range_db = range;
        s.hold_ms = 0.0f;
        s.release_ms = 0.0f;
        Gate g = hard_gate(s);
        // 0.001 is below the default close threshold, so with no hold and a one-frame release the
        // gate is closed by frame 63.
        std::vector<float> x(64, 0.001f);
        run_in_place(g, x);
        ASSERT_EQ(x[63], 0.001f * rounded_ratio(-range, 20.0)) << range << " dB";
    }
}

TEST(GateTiming, ZeroAttackOpensAtTheFirstTriggeringFrame) {
    GateSettings s = on_settings();
    s.attack_ms = 0.0f;
    Gate g = hard_gate(s);
    auto in = concat(level(48000, -70.0), level(32, -20.0));
    auto out = in;
    // 48000 is a multiple of 16, so a control block starts exactly on the step from -70 to -20 dB.
    run_in_place(g, out, 0, 16);  // control blocks line up with the step
    EXPECT_NEAR(db(out[48000 - 1] / in[48000 - 1]), -40.0, 1e-3);
    EXPECT_EQ(out[48000 + 15], in[48000 + 15]) << "fully open by the end of the first control block";
}

TEST(GateSwitching, SwitchedOnWithoutSignalStaysOpenForTheHoldThenReleases) {
    Gate g(kRate);
    // Hard-set disabled first, so the enable that follows is a live switch-on.
    g.set(false, GateSettings{}, true);
    g.set(true, on_settings(), false);
    const auto in = tone(48000, -70.0);
    auto out = in;
    run_in_place(g, out);
    // Enabled with no signal, the gate starts open: the first 2400 frames are untouched, then
    // after 2400 held and 9600 released frames it sits at -40 dB.
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 2400),
              std::vector<float>(in.begin(), in.begin() + 2400));
    EXPECT_NEAR(gain_db(in, out, 2400 + 9600, 4800), -40.0, 0.01);
}

TEST(GateSwitching, SwitchingOffCrossfadesOver20msThenLeavesTheSignalAlone) {
    Gate g = hard_gate();
    auto in = tone(48000 + 4096, -70.0);
    auto out = in;
    // 48000 frames is exactly 375 blocks of 128, so the gate is closed at -40 dB when it is
    // switched off.
    for (std::size_t at = 0; at < 48000; at += 128) g.process(out.data() + at, out.size(), 1, 128);
    g.set(false, GateSettings{}, false);
    run_in_place(g, out, 48000);
    // Twelve frames after switching off, the output is still below half the input, so the
    // crossfade starts from the closed gain with no jump.
    EXPECT_LT(std::fabs(out[48000 + 12]), std::fabs(in[48000 + 12]) * 0.5);
    // From frame 48959 onward the signal is passed bit for bit, so the crossfade takes at most 960
    // frames.
    for (std::size_t i = 48000 + 959; i < out.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
    EXPECT_TRUE(g.bypassed());
}

TEST(GateRebuild, ClosedGateStaysClosedInTheRebuiltGraph) {
    Gate old_gate = hard_gate();
    auto warm = concat(tone(24000, -20.0), tone(48000, -70.0));
    run_in_place(old_gate, warm);  // now closed

    const auto in = tone(4800, -70.0);
    Gate carried = hard_gate();  // a new graph's gate starts open and holding
    // The new gate takes the old gate's closed state, so its first 480 frames stay at -40 dB.
    carried.continue_from(old_gate);
    auto out = in;
    run_in_place(carried, out);
    EXPECT_NEAR(gain_db(in, out, 0, 480), -40.0, 0.01) << "burst of noise after the rebuild";

    Gate fresh = hard_gate();
    auto fresh_out = in;
    run_in_place(fresh, fresh_out);
    EXPECT_NEAR(gain_db(in, fresh_out, 0, 480), 0.0, 0.01);  // what continue_from prevents

    Gate disabled(kRate);
    disabled.set(false, GateSettings{}, true);
    Gate open_gate = hard_gate();
    // A disabled source leaves the new gate in its starting open state, so frame 100 passes
    // unchanged.
    open_gate.continue_from(disabled);  // nothing to carry from a disabled gate
    auto open_out = in;
    run_in_place(open_gate, open_out);
    EXPECT_EQ(open_out[100], in[100]);
}

TEST(GateMeter, ReportsLowestGainAndOpenFlag) {
    Gate g = hard_gate();
    auto x = concat(tone(24000, -20.0), tone(48000, -70.0));
    run_in_place(g, x);
    // After 0.5 s loud and 1 s quiet the gain meter reads the closed -40 dB.
    EXPECT_NEAR(db(g.gain_meter), -40.0, 1e-3);
    // The meters are plain fields that process updates and the test resets by writing them; a
    // quiet block then leaves open_flag false and a loud one sets it.
    g.gain_meter = 1.0f;
    g.open_flag = false;
    auto quiet = tone(128, -70.0);
    run_in_place(g, quiet);
    EXPECT_FALSE(g.open_flag);
    auto loud = tone(128, -20.0);
    run_in_place(g, loud);
    EXPECT_TRUE(g.open_flag);
}
