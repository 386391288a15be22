/*
 * Tests the ducker, which turns per-frame key bytes from four groups into one gain per frame, and
 * the detector, which follows signal power and raises key flags with hysteresis. Keys builds the
 * key bytes, and run feeds a ducker block by block so that its amount, hold and depth glide carry
 * over between blocks and between calls. The ducker expectations fix timing in frames at kRate:
 * attack, hold and release lengths, movement that is linear in dB across them, and a gain
 * interpolated linearly inside each 16-frame control block. The detector tests check its
 * thresholds, smoothing, cap and channel handling.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kx_dsp/duck.hpp"
#include "signals.hpp"

using namespace kx_dsp::duck;
using namespace kx_dsp_test;

namespace {

// Per-frame keys of the four groups.
struct Keys {
    // Every group starts unkeyed, with one zero byte per frame. All groups have the same length,
    // and run reads that length from group 0.
    explicit Keys(std::size_t frames) {
        for (auto& k : bytes) k.assign(frames, 0);
    }
    std::array<std::vector<std::uint8_t>, kGroups> bytes;
    // Marks the half-open range [from, to) of one group as keyed. The value of to must not exceed
    // the frame count given to the constructor.
    void set(std::size_t group, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) bytes[group][i] = 1;
    }
    // Returns views of the same window of frames in all four groups, which is the shape process
    // takes for one block. The sum from + n must stay within the frame count.
    std::array<std::span<const std::uint8_t>, kGroups> at(std::size_t from, std::size_t n) const {
        std::array<std::span<const std::uint8_t>, kGroups> out;
        for (std::size_t g = 0; g < kGroups; ++g) out[g] = std::span(bytes[g]).subspan(from, n);
        return out;
    }
};

// Writes each block's gains into the matching slice of one vector, so 1000 frames at the default
// size run as blocks of 256, 256, 256 and 232. The ducker's state carries over between blocks,
// which lets the tests check timing that spans many blocks.
std::vector<float> run(Ducker& d, std::uint8_t mask, const Keys& keys, std::size_t block = 256) {
    const std::size_t frames = keys.bytes[0].size();
    std::vector<float> gains(frames);
    for (std::size_t at = 0; at < frames; at += block) {
        const std::size_t n = std::min(block, frames - at);
        d.process(mask, keys.at(at, n), std::span(gains).subspan(at, n));
    }
    return gains;
}

// A gain of 0.1 gives -20 dB and a gain of 1 gives 0 dB. A gain of exactly 0 gives negative
// infinity.
double to_db(float g) { return 20.0 * std::log10(static_cast<double>(g)); }

}  // namespace

// Group 0 is keyed for the first 10000 frames and mask bit 0 selects it, so the strip ducks to -20
// dB, holds, then releases. The 1000 extra frames leave room to see it settle at unity.
TEST(DuckerTiming, DefaultTimesDuckIn480HoldFor24000AndReleaseOver38400Frames) {
    Ducker d(kRate, DuckTimes{}, -20.0f);
    const std::size_t key_off = 10000;
    Keys keys(key_off + 24000 + 38400 + 1000);
    keys.set(0, 0, key_off);
    const auto g = run(d, 0b0001, keys);

    // Frame 239 completes 240 frames, half of the 480-frame attack. A ramp to -20 dB that is
    // linear in dB therefore stands at -10 dB here.
    EXPECT_NEAR(to_db(g[239]), -10.0, 0.05);  // half way, linear in dB
    EXPECT_NEAR(to_db(g[479]), -20.0, 1e-3);   // the 480th frame closes a control block
    EXPECT_NEAR(to_db(g[key_off - 1]), -20.0, 1e-4);
    // Held for 24000 frames after the key stops: the release starts in the
    // control block after frame key_off + 24000.
    EXPECT_NEAR(to_db(g[key_off + 23999]), -20.0, 1e-4);
    // This frame is 19200 frames into the 38400-frame release, half of the way back, so the gain
    // is again about -10 dB.
    EXPECT_NEAR(to_db(g[key_off + 24000 + 19200 - 1]), -10.0, 0.05);
    EXPECT_GT(to_db(g[key_off + 24000 + 38400 - 16]), -0.02);
    // About 400 of the 38400 release frames remain, so the gain is near -20 × 400 / 38400 ≈ -0.21
    // dB, which is inside the 0.02 tolerance around -0.2.
    EXPECT_NEAR(to_db(g[key_off + 24000 + 38400 - 17 - 384]), -0.2, 0.02);
    // One control block after the release ends, the gain is exactly 1.
    EXPECT_EQ(g[key_off + 24000 + 38400 + 16], 1.0f);
    EXPECT_EQ(d.amount, 0.0f);
}

// The block is one 64-frame call at -40 dB. The first control block, frames 0 to 15, ends 16/480
// of the way into the attack, at -40 × 16 / 480 ≈ -1.33 dB.
TEST(DuckerGain, InterpolatesLinearlyAcrossEachControlBlock) {
    Ducker d(kRate, DuckTimes{}, -40.0f);
    Keys keys(64);
    keys.set(0, 0, 64);
    const auto g = run(d, 1, keys, 64);
    const float block1 = g[15];
    EXPECT_NEAR(to_db(block1), -40.0 * 16.0 / 480.0, 1e-3);
    // Within a block the gain moves from unity in equal steps of linear gain, not dB. Frame i gets
    // 1 + (end − 1) × (i + 1) / 16, so frame 15 lands exactly on the block's end value.
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(g[i], 1.0f + (block1 - 1.0f) / 16.0f * static_cast<float>(i + 1));
}

// Fully ducked, the gain is the f32 nearest to 10^(depth / 20).
TEST(DuckerGain, FullDepthIsTheNearestFloatToItsDecibelValue) {
    // A zero attack ducks at once, so by frame 31 the gain must equal full depth exactly for each
    // depth that tenths_db yields.
    for (float depth : tenths_db(-1199, -1)) {
        Ducker d(kRate, DuckTimes{0.0f, 500.0f, 800.0f}, depth);
        Keys keys(32);
        keys.set(0, 0, 32);
        const auto g = run(d, 1, keys);
        ASSERT_EQ(g[31], rounded_ratio(depth, 20.0)) << depth << " dB";
    }
}

TEST(DuckerMask, OnlyTheGroupsInTheMaskDuck) {
    struct Case {
        std::uint8_t mask;
        std::size_t keyed_group;
        bool ducked;
    };
    // Bit g of the mask selects group g. 0b0010 selects only group 1, and 0b0101 selects groups 0
    // and 2. The 2000 frames exceed the 480-frame attack, so the ducked cases reach -12 dB.
    for (const Case c : {Case{0b0000, 0, false}, Case{0b0010, 0, false}, Case{0b0010, 1, true},
                         Case{0b1000, 3, true}, Case{0b0101, 2, true}, Case{0b0101, 3, false}}) {
        Ducker d(kRate, DuckTimes{}, -12.0f);
        Keys keys(2000);
        keys.set(c.keyed_group, 0, 2000);
        const auto g = run(d, c.mask, keys);
        if (c.ducked)
            EXPECT_NEAR(to_db(g.back()), -12.0, 1e-3) << int(c.mask) << " " << c.keyed_group;
        else
            EXPECT_EQ(g.back(), 1.0f) << int(c.mask) << " " << c.keyed_group;
    }
}

// A depth of +6 dB or NaN gives no ducking: with the key on throughout, every gain stays exactly
// 1.
TEST(DuckerDepth, PositiveOrNaNDepthNeverRaisesAndDepthGlidesOver960Frames) {
    for (float depth : {6.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Ducker d(kRate, DuckTimes{}, depth);
        Keys keys(2000);
        keys.set(0, 0, 2000);
        for (float v : run(d, 1, keys)) ASSERT_EQ(v, 1.0f);
    }
    Ducker d(kRate, DuckTimes{}, 0.0f);
    Keys keys(4000);
    keys.set(0, 0, 4000);
    run(d, 1, Keys(1));
    // Forcing amount to 1 skips the attack, so the gains below follow only the depth glide. The
    // key stays on for all 4000 frames, which keeps amount at 1.
    d.amount = 1.0f;
    d.set_depth(-24.0f);
    EXPECT_EQ(d.depth_ramp_frames, 960u);
    const auto g = run(d, 1, keys);
    // The glide from 0 to -24 dB is linear in dB over 960 frames. Frame 479 is half way, at -12
    // dB, and frame 959 arrives at -24 dB.
    EXPECT_NEAR(to_db(g[479]), -12.0, 1e-3);
    EXPECT_NEAR(to_db(g[959]), -24.0, 1e-3);
    d.set_depth(3.0f);
    // A positive depth is clamped, so its glide target is 0 dB.
    EXPECT_EQ(d.depth_db.target, 0.0f);
}

TEST(DuckerDepth, InfiniteDepthSilencesWhileDuckedAndRecoversAfterRelease) {
    // -inf dB arrives as a plain f32 from the control side: full ducking, but
    // an unducked strip (amount 0) must get back to unity, and a later finite
    // depth must glide without a NaN.
    Ducker d(kRate, DuckTimes{1.0f, 0.0f, 1.0f}, -std::numeric_limits<float>::infinity());
    // A 1 ms attack and release with no hold make both transitions short. The 960 keyed frames
    // therefore end in silence, and by frame 2400 the release is long over.
    Keys keys(4800);
    keys.set(0, 0, 960);
    const auto g = run(d, 1, keys);
    EXPECT_EQ(g[959], 0.0f);
    for (std::size_t i = 2400; i < g.size(); ++i) ASSERT_EQ(g[i], 1.0f) << i;
    // Moving from an infinite depth to a finite one starts a glide. The unkeyed frames must still
    // stay at unity, and the glide's current value must be finite.
    d.set_depth(-20.0f);
    for (float v : run(d, 1, Keys(960))) ASSERT_EQ(v, 1.0f);
    EXPECT_TRUE(std::isfinite(d.depth_db.value));
}

TEST(DuckerHold, KeyFlickeringFasterThanTheHoldKeepsTheStripDucked) {
    Ducker d(kRate, DuckTimes{}, -18.0f);
    Keys keys(96000);
    // Group 2 is keyed for 600 frames at the start of every 12000. Each 11400-frame gap is shorter
    // than the default 24000-frame hold, so after the 480-frame attack the gain never leaves -18
    // dB.
    for (std::size_t start = 0; start < 96000; start += 12000) keys.set(2, start, start + 600);
    const auto g = run(d, 0b0100, keys);
    for (std::size_t i = 480; i < g.size(); ++i) ASSERT_NEAR(to_db(g[i]), -18.0, 1e-3) << i;
}

TEST(DuckerTimes, ShorterHoldCutsARunningHold) {
    Ducker d(kRate, DuckTimes{}, -18.0f);
    Keys keys(1000);
    keys.set(0, 0, 1000);
    run(d, 1, keys);
    EXPECT_EQ(d.hold_counter, 24000u);
    // Attack, hold and release of 5, 100 and 200 ms become 240, 4800 and 9600 frames at kRate,
    // which gives per-frame increments of 1/240 and 1/9600. The running hold of 24000 frames is
    // cut to the new 4800.
    d.set_times(DuckTimes{5.0f, 100.0f, 200.0f});
    EXPECT_EQ(d.hold_counter, 4800u);
    EXPECT_EQ(d.hold_frames, 4800u);
    EXPECT_FLOAT_EQ(d.attack_increment, 1.0f / 240.0f);
    EXPECT_FLOAT_EQ(d.release_increment, 1.0f / 9600.0f);
    // Zero, negative and NaN times all mean no hold and a move of the full amount in one frame.
    d.set_times(DuckTimes{0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(d.hold_frames, 0u);
    EXPECT_FLOAT_EQ(d.attack_increment, 1.0f);
    EXPECT_FLOAT_EQ(d.release_increment, 1.0f);
}

TEST(DetectorLevels, ActiveAboveMinus40dBUntilBelowMinus43dB) {
    // Mean square of a constant is its square: rising above 1e-4 turns the
    // detector on, falling below 10^-4.3 turns it off.
    Detector det(kRate, -40.0f);
    struct Step {
        float power;     // mean square of the next stretch
        bool active;     // expected at its end
    };
    // After 1.1e-4, a power of 0.6e-4 stays on because it is above the off threshold 10^-4.3 ≈
    // 5.0e-5. A power of 0.45e-4 falls below that and turns the detector off, and 0.6e-4
    // afterwards stays off because it is under 1e-4.
    for (const Step s : {Step{0.9e-4f, false}, Step{1.1e-4f, true}, Step{0.6e-4f, true},
                         Step{0.45e-4f, false}, Step{0.6e-4f, false}, Step{1.2e-4f, true}}) {
        // Each 9600-frame step is 20 time constants of 480 frames, so the level settles to within
        // 0.1% of the power.
        std::vector<float> x(9600, std::sqrt(s.power));
        std::vector<std::uint8_t> flags(x.size());
        det.process(x.data(), x.size(), 1, flags);
        EXPECT_EQ(flags.back(), s.active ? 1 : 0) << s.power;
        EXPECT_NEAR(det.level, s.power, s.power * 1e-3f);
    }
}

// Both thresholds are the f32 nearest to their power: 10^(t / 10) and
// 10^((t - 3) / 10).
TEST(DetectorLevels, ThresholdsAreTheNearestFloatsToTheirPowers) {
    // The default off threshold sits 3 dB below the -40 dB on threshold.
    Detector det(kRate, -40.0f);
    EXPECT_EQ(det.off_threshold, rounded_ratio(-43.0, 10.0));
    for (float t : tenths_db(-1200, 0)) {
        det.set_threshold(t);
        ASSERT_EQ(det.on_threshold, rounded_ratio(t, 10.0)) << t << " dB";
        ASSERT_EQ(det.off_threshold, rounded_ratio(t - 3.0, 10.0)) << t << " dB";
    }
}

TEST(DetectorLevels, FollowsTheLoudestChannelIgnoringNaNAndCappedAt16) {
    Detector det(kRate, -40.0f);
    const std::size_t n = 9600;
    // The three channels at stride n have amplitudes 0.01, 0.1 and NaN, so their powers are 1e-4,
    // 1e-2 and NaN. The level lands at 0.01, the power of the louder channel, and the NaN channel
    // is skipped.
    std::vector<float> buf(3 * n, 0.01f);
    for (std::size_t i = 0; i < n; ++i) {
        buf[n + i] = 0.1f;
        buf[2 * n + i] = std::numeric_limits<float>::quiet_NaN();
    }
    det.track(buf.data(), n, 3, n);
    EXPECT_NEAR(det.level, 0.01f, 1e-5f);
    EXPECT_FALSE(det.active);  // track decides nothing
    EXPECT_NEAR(det.level_peak, det.level, 1e-9f);

    std::vector<float> loud(n, 100.0f);
    // An amplitude of 100 has a power of 10000, but the level stops at 16.
    det.track(loud.data(), n, 1, n);
    EXPECT_NEAR(det.level, 16.0f, 1e-3f);
    std::vector<float> none(n, 0.0f);
    // From 16, 9600 frames of decay at a 480-frame time constant fall far below 1e-3, while
    // level_peak keeps 16.
    det.track(none.data(), n, 0, n);  // no channels: silence
    EXPECT_LT(det.level, 1e-3f);
    EXPECT_NEAR(det.level_peak, 16.0f, 1e-3f);
}

TEST(DetectorLevels, TenMillisecondTimeConstantAndFloorAtZero) {
    Detector det(kRate, -40.0f);
    std::vector<float> x(480, 1.0f);
    det.track(x.data(), x.size(), 1, x.size());
    // Unit power for 480 frames from rest reaches 1 − e^-1 ≈ 0.632, one time constant.
    EXPECT_NEAR(det.level, 1.0 - std::exp(-1.0), 1e-4);
    std::vector<float> quiet(48000, 0.0f);
    det.track(quiet.data(), quiet.size(), 1, quiet.size());
    // After 48000 silent frames the level is exactly zero, not a tiny positive remainder.
    EXPECT_EQ(det.level, 0.0f);
}
