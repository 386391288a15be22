/*
 * Tests the lookahead limiter in detail: the delay it uses at each rate, that a peak leaves at
 * exactly the ceiling, that random bursts never exceed it, how bad samples are zeroed, the
 * crossfades when it is switched on or off, the release curve, and the glide after a ceiling
 * change. hard_on builds a limiter switched on with true as the second set argument, and run feeds
 * a mono vector through it in fixed blocks. Tests that index by 72 rely on the lookahead at kRate
 * being 72 frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kx_dsp/limiter.hpp"
#include "kx_dsp/units.hpp"
#include "signals.hpp"

using kx_dsp::limiter::Limiter;
using namespace kx_dsp_test;

namespace {

Limiter hard_on(std::size_t channels = 1, float ceiling_db = 0.0f, std::uint32_t rate = kRate) {
    Limiter l(channels, rate);
    l.set(true, true, ceiling_db);
    return l;
}

// Runs a mono signal through in blocks of `block` frames.
std::vector<float> run(Limiter& l, std::vector<float> x, std::size_t block = 64) {
    // Mono, so the stride (the whole vector length) never reaches a second channel; the last block
    // is shortened to the frames left. x is taken by value and the processed copy is returned.
    for (std::size_t at = 0; at < x.size(); at += block)
        l.process(x.data() + at, x.size(), std::min(block, x.size() - at));
    return x;
}

}  // namespace

// The lookahead is the rate times 1.5 ms rounded half away from zero, e.g. 44100 gives 66.15 → 66
// and 1000 gives 1.5 → 2. Rate 0 still gives 1 frame, and the channel count is clamped to 1..8.
TEST(LimiterLookahead, IsOnePointFiveMillisecondsRoundedHalfAway) {
    EXPECT_EQ(Limiter(1, 44100).lookahead(), 66u);  // 66.15
    EXPECT_EQ(Limiter(1, 48000).lookahead(), 72u);
    EXPECT_EQ(Limiter(1, 96000).lookahead(), 144u);
    EXPECT_EQ(Limiter(1, 1000).lookahead(), 2u);     // 1.5 rounds away from zero
    EXPECT_EQ(Limiter(1, 0).lookahead(), 1u);
    EXPECT_EQ(Limiter(0, 48000).channels, 1u);
    EXPECT_EQ(Limiter(9, 48000).channels, 8u);
}

TEST(LimiterPeaks, ImpulseOfTwoLeavesTheDelayLineAtExactlyTheCeiling) {
    Limiter l = hard_on();
    std::vector<float> x(2000, 0.0f);
    x[0] = 2.0f;
    const auto y = run(l, x, 50);
    for (std::size_t i = 0; i < 72; ++i) EXPECT_EQ(y[i], 0.0f) << i;
    EXPECT_EQ(y[72], 1.0f);
    for (std::size_t i = 73; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(l.gain_meter, 0.5f);
}

TEST(LimiterPeaks, NeverExceedsTheCeilingWhileFullyOn) {
    // 60 seeds vary the ceiling (-30..0 dB), the channel count (1 + seed % 8, so 1..8) and the
    // rate (44100, 48000 or 96000 by seed % 3).
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        std::mt19937 gen(seed);
        const float ceiling_db = std::uniform_real_distribution<float>(-30.0f, 0.0f)(gen);
        const float ceiling = kx_dsp::units::linear_gain(ceiling_db);
        const std::size_t channels = 1 + seed % 8;
        Limiter l = hard_on(channels, ceiling_db, seed % 3 == 0 ? 44100 : seed % 3 == 1 ? 48000 : 96000);
        const std::size_t frames = 9000;
        std::vector<float> buf(channels * frames);
        // Bursts of random level from quiet to +24 dB, some full-scale square
        // waves, some isolated spikes.
        std::uniform_real_distribution<float> level_db(-40.0f, 24.0f);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (std::size_t start = 0; start < frames; start += 300) {
            const float amp = std::pow(10.0f, level_db(gen) / 20.0f);
            const int kind = static_cast<int>(gen() % 3);
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t i = start; i < std::min(frames, start + 300); ++i) {
                    // Kind 0 is noise, kind 1 is a square wave flipping sign every 7 frames, and
                    // kind 2 is silence with rare ±8 spikes, about 1 frame in 97.
                    float v = kind == 0 ? amp * u(gen) : kind == 1 ? ((i / 7) % 2 ? amp : -amp) : 0.0f;
                    if (kind == 2 && gen() % 97 == 0) v = u(gen) > 0 ? 8.0f : -8.0f;
                    buf[c * frames + i] = v;
                }
        }
        for (std::size_t at = 0; at < frames;) {
            // Random block lengths of 1 to 700 frames, trimmed at the end, so the limiter's state
            // must carry across any split.
            const std::size_t n = std::min<std::size_t>(1 + gen() % 700, frames - at);
            l.process(buf.data() + at, frames, n);
            at += n;
        }
        for (float v : buf) ASSERT_LE(std::fabs(v), ceiling) << "seed " << seed;
    }
}

// linear_gain(-120) is 0, so the ceiling is 0 and noise at 0.9 on both channels must come out
// exactly 0.
TEST(LimiterPeaks, CeilingAtMinus120GivesSilence) {
    Limiter l = hard_on(2, -120.0f);
    std::vector<float> buf(2 * 1000);
    const auto n = noise(2000, 0.9);
    std::copy(n.begin(), n.end(), buf.begin());
    l.process(buf.data(), 1000, 1000);
    for (float v : buf) ASSERT_EQ(v, 0.0f);
}

// Bad samples at frames 10, 11 and 12 come out 72 frames later, at 82 to 84, as zeros; y[85]
// keeping its 0.25 shows that none of them lowered the gain.
TEST(LimiterInput, NonFiniteAndSubnormalSamplesBecomeZero) {
    Limiter l = hard_on();
    std::vector<float> x(200, 0.25f);
    x[10] = std::numeric_limits<float>::quiet_NaN();
    x[11] = std::numeric_limits<float>::infinity();
    x[12] = 1e-40f;
    const auto y = run(l, x);
    EXPECT_EQ(y[82], 0.0f);
    EXPECT_EQ(y[83], 0.0f);
    EXPECT_EQ(y[84], 0.0f);
    EXPECT_EQ(y[85], 0.25f);  // the gain was never pulled down
}

// A limiter that was never set starts off. Switched on while its delay line is still empty, it
// passes the first 72 frames straight through. Frame 72 is 479/480 of x[72] plus 1/480 of x[0],
// and from frame 552 (72 + 480) the output is purely the delayed signal.
TEST(LimiterSwitching, SwitchOnPassesTheUndelayedInputThenCrossfadesOver480Frames) {
    Limiter l(1, kRate);
    const auto x = sine(2000, 440.0, 0.5);
    l.set(true, false, 0.0f);
    const auto y = run(l, x, 100);
    for (std::size_t i = 0; i < 72; ++i) ASSERT_EQ(y[i], x[i]) << i;
    // Frame 72 + k carries mix (k + 1) / 480 of the signal delayed by 72.
    for (std::size_t k = 0; k < 480; ++k) {
        const float mix = static_cast<float>(k + 1) / 480.0f;
        const std::size_t i = 72 + k;
        EXPECT_NEAR(y[i], (1.0f - mix) * x[i] + mix * x[i - 72], 1e-5f) << i;
    }
    for (std::size_t i = 552; i < x.size(); ++i) ASSERT_EQ(y[i], x[i - 72]) << i;
}

TEST(LimiterSwitching, SwitchOffFadesToTheUndelayedInputAndResets) {
    Limiter l = hard_on();
    const auto x = sine(3000, 440.0, 0.5);
    auto y = x;
    l.process(y.data(), y.size(), 1000);
    l.set(false, false, 0.0f);
    l.process(y.data() + 1000, y.size(), 2000);
    // The fade-out starts on its first frame: frame 1000 is already 1/480 undelayed input plus
    // 479/480 of the delayed x[928], and by frame 1480 the output is the plain input.
    EXPECT_NEAR(y[1000], x[1000] / 480.0f + (479.0f / 480.0f) * x[928], 1e-5f);
    for (std::size_t i = 1480; i < y.size(); ++i) ASSERT_EQ(y[i], x[i]) << i;
    EXPECT_TRUE(l.bypassed());
    EXPECT_EQ(l.position, 0u);
    // Off and bypassed: nothing touches the buffer, not even a NaN.
    std::vector<float> z{std::numeric_limits<float>::quiet_NaN()};
    l.process(z.data(), 1, 1);
    EXPECT_TRUE(std::isnan(z[0]));
}

// The gain is read as y[n] / 0.01 once only quiet input remains. Worked value: at t = 2880, n is
// 7824 and the expected gain is 1 - 0.5 e^(-2917 / 2880) ≈ 0.818.
TEST(LimiterGain, RecoversWithTheSixtyMillisecondRelease) {
    Limiter l = hard_on();
    // 100 ms at 2.0 (gain 0.5), then quiet at 0.01.
    std::vector<float> x(4800, 2.0f);
    x.resize(4800 + 12000, 0.01f);
    const auto y = run(l, x, 128);
    auto gain = [&](std::size_t n) { return y[n] / 0.01f; };  // output frame n, input n - 72
    // The last loud frame (4799) leaves the 73-frame window at frame 4872;
    // from there the held gain rises as 1 - 0.5 e^(-t / 2880), and the
    // moving average lags it by half its length.
    EXPECT_NEAR(gain(4872), 0.5f, 1e-5f);
    for (std::size_t t : {500u, 2880u, 5760u, 11000u}) {
        const std::size_t n = 4872 + 72 + t;
        const double expected = 1.0 - 0.5 * std::exp(-(static_cast<double>(n) - 4907.0) / 2880.0);
        EXPECT_NEAR(gain(n), expected, 1e-4) << t;
    }
}

// Input 0.9 sits under the old 1.0 ceiling and over the new 0.5 one, so the output tracks the
// ceiling as it glides. At frame 480 the ceiling has taken 481 of its 960 steps, giving 1 - 0.5 ×
// 481 / 960 ≈ 0.7495; by frame 1500 it has settled at 0.5.
TEST(LimiterGain, CeilingChangeGlidesOver20Milliseconds) {
    Limiter l = hard_on(1, 0.0f);
    std::vector<float> x(3000, 0.9f);
    l.set(true, false, -6.0206f);  // half
    const auto y = run(l, x, 256);
    EXPECT_GT(y[100], 0.8f);
    EXPECT_NEAR(y[1500], 0.5f, 1e-4f);
    EXPECT_NEAR(l.ceiling.value, 0.5f, 1e-4f);
    // 960 frames to arrive, linear; the clamp follows it frame by frame.
    EXPECT_NEAR(y[480], 1.0f - 0.5f * 481.0f / 960.0f, 1e-5f);
}
