/*
 * Tests the float-to-24-bit sample conversion (scaling, rounding, clamping, NaN), the
 * planar-to-interleaved slice conversion with its clip count, and the block level measurement and
 * per-channel level holder that feed the RMS meter. Each test calls these functions directly with
 * hand-picked values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kx_dsp/level.hpp"
#include "kx_recorder/convert.hpp"
#include "kx_recorder/levels.hpp"

namespace kx_recorder::writer {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// One step of the 24-bit scale, 1/2^23, so an input of 0.25 scales to 0.25 * 8388608 = 2097152.
constexpr float kLsb = 1.0f / 8388608.0f;

TEST(Conversion, ScalesRoundsHalfAwayFromZeroAndHoldsTheRange) {
    struct Case {
        float in;
        std::int32_t out;
        bool clipped;
    };
    // Full scale 1.0 maps to the top code 8388607 without counting as a clip, while -1.0 reaches
    // -8388608. Only values past ±1 clip. Half a step rounds away from zero to ±1, 1.5 steps to 2,
    // and 0.49 steps to 0. NaN becomes 0 and is not a clip, and the infinities and 1e30 clamp and
    // clip.
    const std::vector<Case> cases = {
        {0.0f, 0, false},
        {1.0f, 8388607, false},
        {std::nextafter(1.0f, 2.0f), 8388607, true},
        {-1.0f, -8388608, false},
        {std::nextafter(-1.0f, -2.0f), -8388608, true},
        {0.5f * kLsb, 1, false},
        {-0.5f * kLsb, -1, false},
        {1.5f * kLsb, 2, false},
        {0.49f * kLsb, 0, false},
        {0.25f, 2097152, false},
        {kNaN, 0, false},
        {kInf, 8388607, true},
        {-kInf, -8388608, true},
        {1.0e30f, 8388607, true},
    };
    for (const auto& c : cases) {
        // Streaming the input makes a failing case name the value that broke it.
        EXPECT_EQ(to_pcm24(c.in), c.out) << c.in;
        EXPECT_EQ(clips(c.in), c.clipped) << c.in;
    }
}

TEST(Conversion, InterleavesAPlanarSliceAndCountsClippedSamples) {
    // Two channels of three frames, planar with a stride of 4.
    const std::vector<float> planar = {0.5f, 1.5f, kNaN, 9.0f, -0.25f, -1.0f, -2.0f, 9.0f};
    // Every slot starts at 77, so the check below also shows that each of the six outputs is
    // written.
    std::vector<std::int32_t> out(6, 77);
    // Stride 4 puts channel 0 at indices 0..2 and channel 1 at 4..6, so neither 9.0 is read.
    // Traced by frame: (0.5→4194304, -0.25→-2097152), (1.5→8388607 clipped, -1.0→-8388608 not
    // clipped), (NaN→0, -2.0→-8388608 clipped). That gives two clips.
    EXPECT_EQ(convert_planar(planar, 2, 4, 3, out), 2u);
    EXPECT_EQ(out, (std::vector<std::int32_t>{4194304, -2097152, 8388607, -8388608, 0, -8388608}));
}

TEST(Levels, IgnoreNotANumberInPeakAndMeanSquare) {
    const std::vector<float> block = {0.5f, kNaN, -0.5f, kNaN};
    const BlockLevel l = measure(block);
    // The NaN samples are skipped for the peak, and the larger magnitude 0.5 wins.
    EXPECT_EQ(l.peak, 0.5f);
    EXPECT_DOUBLE_EQ(l.mean_square, 0.125);  // (0.25 + 0.25) / 4
    // An empty block yields zeros for both fields rather than dividing by a count of zero.
    const BlockLevel empty = measure({});
    EXPECT_EQ(empty.peak, 0.0f);
    EXPECT_EQ(empty.mean_square, 0.0);
}

TEST(Levels, ABlockWithNotANumberLeavesTheRmsMeterReadable) {
    // 100 ms of a steady 0.5 signal with one NaN block in the middle: the
    // meter reads close to 0.5, not an undefined value.
    kx_dsp::level::RmsIntegrator rms;
    const std::uint32_t bin = kx_dsp::level::rms_bin_length(48000);
    std::vector<float> steady(480, 0.5f);
    std::vector<float> bad(480, 0.5f);
    bad[17] = kNaN;
    // Ten blocks of 480 samples at 48 kHz make the 100 ms. Block 5 carries one NaN, which measure
    // skips, so its mean square is 0.25 * 479/480 and the integrated value stays finite and near
    // 0.5.
    for (int i = 0; i < 10; ++i) {
        const BlockLevel l = measure(i == 5 ? bad : steady);
        rms.add(l.mean_square, 480, bin);
    }
    EXPECT_TRUE(std::isfinite(rms.rms()));
    EXPECT_NEAR(rms.rms(), 0.5f, 0.001f);
}

TEST(Levels, PeakWordKeepsTheMaximumUntilRead) {
    ChannelLevel level;
    // raise_peak keeps the largest value offered, so 0.5 after 0.75 leaves 0.75.
    level.raise_peak(0.25f);
    level.raise_peak(0.75f);
    level.raise_peak(0.5f);
    level.set_rms(0.3f);
    // take_peak returns the held maximum and resets it to zero, so a second read gives 0. The
    // stored RMS is separate and survives both reads.
    EXPECT_EQ(level.take_peak(), 0.75f);
    EXPECT_EQ(level.take_peak(), 0.0f);
    EXPECT_EQ(level.rms(), 0.3f);
}

}  // namespace
}  // namespace kx_recorder::writer
