// Framing, percentiles and frame levels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kx_voice/frames.hpp"
#include "voices.hpp"

using kx_voice::frames::Frames;
using kx_voice::frames::percentile;
using namespace kx_voice_test;

TEST(Percentile, IndexIsRoundedHalfAwayFromZeroOverTheSortedCopy) {
    const std::vector<float> values{5.0f, 1.0f, 4.0f, 2.0f, 3.0f};
    const struct {
        float p;
        float expected;
    } cases[] = {{0.0f, 1.0f},  {10.0f, 1.0f},  {12.5f, 2.0f},  {50.0f, 3.0f},
                 {87.5f, 5.0f}, {90.0f, 5.0f}, {100.0f, 5.0f}, {150.0f, 5.0f}};
    for (const auto& c : cases) EXPECT_EQ(percentile(values, c.p), c.expected) << c.p;
    EXPECT_EQ(percentile(std::vector<float>{-7.0f}, 50.0f), -7.0f);
    EXPECT_EQ(values[0], 5.0f);  // the input is left as it was
}

TEST(Frames, TenMillisecondFramesWithoutThePartialOne) {
    const struct {
        std::uint32_t rate;
        std::size_t hop;
    } cases[] = {{48000, 480}, {44100, 441}, {32000, 320}, {192000, 1920}};
    for (const auto& c : cases) {
        const std::size_t n = 3 * c.rate + c.hop - 1;
        const Frames f(sine(n, 1000.0, 1.0, c.rate), c.rate);
        EXPECT_EQ(f.hop, c.hop);
        ASSERT_EQ(f.count(), 300u) << c.rate;
        EXPECT_EQ(f.zcr.size(), 300u);
        EXPECT_EQ(f.speech.size(), 300u);
        for (const float l : f.levels) EXPECT_NEAR(l, -3.0103f, 0.01f);  // a full-scale sine
        EXPECT_EQ(f.speech_count(), 0u);
    }
}

TEST(Frames, ZeroCrossingsStayInsideTheFrameAndZeroCountsAsPositive) {
    std::vector<float> x(3 * 480);
    for (std::size_t i = 0; i < 480; ++i) x[i] = 0.5f;                            // frame 0: one sign
    for (std::size_t i = 480; i < 960; ++i) x[i] = -0.5f;                         // frame 1: the other
    for (std::size_t i = 960; i < 1440; ++i) x[i] = (i % 2 == 0) ? 0.0f : -0.25f;  // every pair differs
    const Frames f(x, 48000);
    ASSERT_EQ(f.count(), 3u);
    EXPECT_EQ(f.zcr[0], 0.0f);
    EXPECT_EQ(f.zcr[1], 0.0f);  // the change between frames 0 and 1 is not counted
    EXPECT_EQ(f.zcr[2], 479.0f / 480.0f);
    EXPECT_NEAR(f.levels[0], 10.0f * std::log10(0.25f), 1e-4f);
}

TEST(Frames, SpeechIsWellAboveTheQuietFloorAndWidenedByTwoFrames) {
    // Hiss at -70 dB with three loud frames: 100, 102 and 200.
    auto x = hiss(300 * 480, -70.0);
    for (const std::size_t frame : {100u, 102u, 200u})
        for (std::size_t i = 0; i < 480; ++i) x[frame * 480 + i] += (i % 2 == 0) ? 0.1f : -0.1f;
    const Frames f(x, 48000);
    std::vector<std::size_t> speech;
    for (std::size_t i = 0; i < f.count(); ++i)
        if (f.speech[i]) speech.push_back(i);
    EXPECT_EQ(speech, (std::vector<std::size_t>{98, 99, 100, 101, 102, 103, 104, 198, 199, 200, 201, 202}));

    // The floor never drops below -60: a frame at -65 over silence is no speech.
    std::vector<float> quiet(300 * 480, 0.0f);
    for (std::size_t i = 0; i < 480; ++i) quiet[50 * 480 + i] = (i % 2 == 0) ? 0.00056f : -0.00056f;  // about -65 dB
    EXPECT_EQ(Frames(quiet, 48000).speech_count(), 0u);

    // Speech at the first and the last frame is widened only inward.
    std::vector<float> ends(300 * 480, 0.0f);
    for (std::size_t i = 0; i < 480; ++i) ends[i] = ends[299 * 480 + i] = 0.5f;
    const Frames e(ends, 48000);
    EXPECT_EQ(e.speech_count(), 6u);
    EXPECT_TRUE(e.speech[0] && e.speech[2] && e.speech[297] && e.speech[299]);
}

TEST(Frames, LevelIsThePowerAverageOfTheChosenFrames) {
    // 60 frames at -20 dB RMS and 60 at -40 dB RMS, built from DC so that
    // every frame level is exact.
    std::vector<float> x;
    for (int frame = 0; frame < 120; ++frame) x.insert(x.end(), 480, frame < 60 ? 0.1f : 0.01f);
    Frames f(x, 48000);
    f.speech.assign(120, false);
    for (std::size_t i = 0; i < 60; ++i) f.speech[i] = true;
    f.speech[60] = true;  // one quiet frame among the speech
    const double mean = (60 * 0.01 + 0.0001) / 61.0;
    EXPECT_NEAR(*f.level_db(true, 1), 10.0 * std::log10(mean), 1e-4);
    EXPECT_NEAR(*f.level_db(false, 59), -40.0f, 1e-4);
    EXPECT_FALSE(f.level_db(false, 60).has_value());  // only 59 such frames
    EXPECT_TRUE(f.level_db(true, 0).has_value());

    // No frame of that kind at all: none even with minimum 0; digital
    // silence reads -120.
    Frames silent(std::vector<float>(480 * 10, 0.0f), 48000);
    EXPECT_FALSE(silent.level_db(true, 0).has_value());
    EXPECT_EQ(*silent.level_db(false, 10), -120.0f);
}
