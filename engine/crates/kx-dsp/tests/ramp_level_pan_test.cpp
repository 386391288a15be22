/*
 * Checks the small shared helpers: millisecond-to-frame and decibel-to-gain conversion with their
 * rounding, Ramp's linear steps across blocks, constant-power pan and one-sided balance, and how
 * RmsIntegrator fills its bins. Many cases feed NaN, infinity or out-of-range values alongside
 * ordinary ones to pin down exactly what comes out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kx_dsp/level.hpp"
#include "kx_dsp/pan.hpp"
#include "kx_dsp/ramp.hpp"
#include "kx_dsp/units.hpp"
#include "signals.hpp"

using kx_dsp::level::RmsIntegrator;
using kx_dsp::ramp::ms_to_samples;
using kx_dsp::ramp::Ramp;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
}  // namespace

// Rate × ms / 1000 rounded half away from zero: 5 ms at 44100 is 220.5 → 221. Zero, negative and
// NaN inputs give 1 frame, and 1e30 saturates at the largest uint32.
TEST(Units, MillisecondsBecomeWholeFramesRoundedAwayFromZeroAndNeverZero) {
    struct Case {
        std::uint32_t rate;
        float ms;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {48000, 0.0f, 1},     {48000, 20.0f, 960},  {48000, 5.0f, 240},  {44100, 5.0f, 221},
        {48000, 50.0f, 2400}, {96000, 20.0f, 1920}, {48000, -3.0f, 1},   {48000, kNaN, 1},
        {48000, 1e30f, 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ms_to_samples(c.rate, c.ms), c.frames) << c.rate << " Hz, " << c.ms << " ms";
}

TEST(Units, DecibelsBecomeLinearGainWithSilenceAtMinus120AndForNonFiniteValues) {
    struct Case {
        float db;
        float gain;
    };
    const Case cases[] = {{0.0f, 1.0f},       {6.0f, 1.9952623f}, {-20.0f, 0.1f},
                          {-119.9f, 1.0116e-6f}, {-120.0f, 0.0f},  {-200.0f, 0.0f},
                          {kNaN, 0.0f},       {kInf, 0.0f},       {-kInf, 0.0f}};
    // The tolerance scales with the expected gain, so the zero cases (-120 dB and below, NaN,
    // ±infinity) must come out exactly 0.
    for (const Case& c : cases)
        EXPECT_NEAR(kx_dsp::units::linear_gain(c.db), c.gain, c.gain * 1e-3f) << c.db << " dB";
    EXPECT_EQ(kx_dsp::units::round_half_away(220.5), 221.0);
}

TEST(Units, WholeDecibelsGiveTheCorrectlyRoundedGainExactly) {
    EXPECT_EQ(kx_dsp::units::linear_gain(6.0f), 1.9952623f);
    EXPECT_EQ(kx_dsp::units::linear_gain(-6.0f), 0.50118721f);
    EXPECT_EQ(kx_dsp::units::linear_gain(12.0f), 3.9810717f);
    EXPECT_EQ(kx_dsp::units::linear_gain(-20.0f), 0.1f);
    EXPECT_EQ(kx_dsp::units::linear_gain(-119.0f), 1.1220185e-06f);
    // Every whole dB of the fader range is the double result rounded once.
    for (int db = -119; db <= 12; ++db) {
        const float want = static_cast<float>(std::pow(10.0, db / 20.0));
        EXPECT_EQ(kx_dsp::units::linear_gain(static_cast<float>(db)), want) << db << " dB";
    }
    EXPECT_EQ(kx_dsp::units::round_half_away(-0.5), -1.0);
    EXPECT_EQ(kx_dsp::units::round_half_away(2.49), 2.0);
}

// Each of the 4 steps adds 0.25, and the first output is already the first step, not the start
// value. The remaining 4 frames hold 1.0, and the next fill is all 1.0.
TEST(RampTest, LastStepLandsOnTargetAndTheRestOfTheBlockHoldsIt) {
    Ramp r = Ramp::at(0.0f);
    r.set(1.0f, 4);
    std::vector<float> out(8, -1.0f);
    r.fill(out);
    EXPECT_EQ(out, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}));
    r.fill(out);
    EXPECT_EQ(out, std::vector<float>(8, 1.0f));
    EXPECT_FALSE(r.running());
}

TEST(RampTest, LongRampEndsExactlyOnTargetAcrossBlocks) {
    Ramp r = Ramp::at(0.3f);
    // 8 blocks of 128 frames (1024 in all) cover the 960 steps; the final step must land exactly
    // on 0.7 rather than on the sum of inexact increments.
    r.set(0.7f, 960);  // 0.4 / 960 is not exact in f32: no drift may remain
    std::vector<float> out(128);
    for (int block = 0; block < 8; ++block) r.fill(out);
    EXPECT_EQ(out.back(), 0.7f);
    EXPECT_EQ(r.value, 0.7f);
}

// Setting the current value, or any target over 0 frames, jumps straight there and leaves the ramp
// idle.
TEST(RampTest, SameValueOrZeroFramesJumpsAndRests) {
    Ramp r = Ramp::at(0.5f);
    r.set(0.5f, 100);
    EXPECT_FALSE(r.running());
    r.set(0.9f, 0);
    EXPECT_FALSE(r.running());
    EXPECT_EQ(r.value, 0.9f);
    std::vector<float> out(3);
    r.fill(out);
    EXPECT_EQ(out, std::vector<float>(3, 0.9f));
}

TEST(Pan, MonoPanIsConstantPowerAndClamped) {
    const auto centre = kx_dsp::pan::mono_pan(0.0f);
    EXPECT_NEAR(centre.left, 0.70710677f, 1e-6f);
    EXPECT_NEAR(centre.right, 0.70710677f, 1e-6f);
    const auto left = kx_dsp::pan::mono_pan(-1.0f);
    EXPECT_EQ(left.left, 1.0f);
    EXPECT_EQ(left.right, 0.0f);
    const auto hard = kx_dsp::pan::mono_pan(1.0f);
    const auto beyond = kx_dsp::pan::mono_pan(5.0f);
    EXPECT_EQ(hard.left, beyond.left);
    EXPECT_EQ(hard.right, beyond.right);
    EXPECT_NEAR(hard.left, 0.0f, 1e-7f);
    EXPECT_EQ(hard.right, 1.0f);
    // The squares of the two gains sum to 1 at every 0.125 step; values beyond ±1 clamp, and NaN
    // falls back to centre.
    for (float p = -1.0f; p <= 1.0f; p += 0.125f) {
        const auto g = kx_dsp::pan::mono_pan(p);
        EXPECT_NEAR(g.left * g.left + g.right * g.right, 1.0f, 1e-6f) << p;
    }
    const auto nan = kx_dsp::pan::mono_pan(kNaN);  // a bad value must not poison the output
    EXPECT_EQ(nan.left, centre.left);
    EXPECT_EQ(nan.right, centre.right);
}

TEST(Pan, BalanceAttenuatesOnlyTheFarSide) {
    struct Case {
        float b, left, right;
    };
    // cos(π/4) ≈ 0.7071: at ±0.5 only the far side drops to this while the near side stays at 1. A
    // balance of 3 clamps to 1, and NaN gives unity on both sides.
    const float c45 = std::cos(0.78539819f);
    const Case cases[] = {{0.0f, 1.0f, 1.0f},  {0.5f, c45, 1.0f},  {-0.5f, 1.0f, c45},
                          {1.0f, 0.0f, 1.0f},  {-1.0f, 1.0f, 0.0f}, {3.0f, 0.0f, 1.0f},
                          {kNaN, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        const auto g = kx_dsp::pan::balance(c.b);
        EXPECT_NEAR(g.left, c.left, 1e-6f) << c.b;
        EXPECT_NEAR(g.right, c.right, 1e-6f) << c.b;
    }
}

// One bin per 1/100 of the rate, e.g. 441 frames at 44100; rate 0 still gives 1.
TEST(Rms, BinLengthFollowsTheRate) {
    EXPECT_EQ(kx_dsp::level::rms_bin_length(44100), 441u);
    EXPECT_EQ(kx_dsp::level::rms_bin_length(48000), 480u);
    EXPECT_EQ(kx_dsp::level::rms_bin_length(96000), 960u);
    EXPECT_EQ(kx_dsp::level::rms_bin_length(0), 1u);
}

TEST(Rms, FreshReadsZeroAndOneFullBinOfSquareWaveReadsOne) {
    RmsIntegrator m;
    EXPECT_EQ(m.rms(), 0.0f);
    // add takes a mean square, a frame count and the bin length. One full bin of 1.0 reads 1.0 and
    // moves the index on to the next bin, which is still empty.
    m.add(1.0, 480, 480);
    EXPECT_EQ(m.rms(), 1.0f);
    EXPECT_EQ(m.index(), 1u);
    EXPECT_EQ(m.count(1), 0u);
}

TEST(Rms, LongBlockFillsWholeBinsAndLeavesTheRest) {
    RmsIntegrator m;
    // 1000 frames over 480-frame bins fill two bins of 480 and leave 40 in bin 2, the current one;
    // the reading is sqrt(0.25) = 0.5.
    m.add(0.25, 1000, 480);
    EXPECT_EQ(m.count(0), 480u);
    EXPECT_EQ(m.count(1), 480u);
    EXPECT_EQ(m.count(2), 40u);
    EXPECT_EQ(m.index(), 2u);
    EXPECT_FLOAT_EQ(m.rms(), 0.5f);
    m.add(0.25, 0, 480);  // an empty block changes nothing
    EXPECT_EQ(m.count(2), 40u);
}

TEST(Rms, SineBlocksReadTheirRmsAndSilenceEmptiesTheWindow) {
    using namespace kx_dsp_test;
    RmsIntegrator m;
    const auto tone = sine(128 * 200, 1000.0, 1.0);
    for (std::size_t b = 0; b < 200; ++b) {
        float sum = 0.0f;  // the owner's own mean square: f32 sum over the block
        for (std::size_t i = 0; i < 128; ++i) sum += tone[b * 128 + i] * tone[b * 128 + i];
        // Each block's mean square is summed in float, as a caller would compute it, and the
        // sine's rms of 1/√2 must come out within 1e-3.
        m.add(static_cast<double>(sum / 128.0f), 128, 480);
    }
    EXPECT_NEAR(m.rms(), 0.70710677f, 1e-3f);
    // 32 silent full bins push every earlier bin out of the window, so the reading returns to
    // exactly 0.
    for (int b = 0; b < 32; ++b) m.add(0.0, 480, 480);
    EXPECT_EQ(m.rms(), 0.0f);
}
