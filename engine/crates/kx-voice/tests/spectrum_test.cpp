// The long-term spectrum of speech and noise, and the hum test.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "kx_voice/spectrum.hpp"
#include "voices.hpp"

using kx_voice::frames::Frames;
using namespace kx_voice_test;

namespace {

// A framing of n samples at rate with the speech mask given per frame.
Frames mask(std::size_t n, std::uint32_t rate, const std::function<bool(std::size_t)>& speech) {
    Frames f(std::vector<float>{}, rate);
    const std::size_t count = n / f.hop;
    f.levels.assign(count, -20.0f);
    f.zcr.assign(count, 0.0f);
    f.speech.resize(count);
    for (std::size_t i = 0; i < count; ++i) f.speech[i] = speech(i);
    return f;
}

// Band level of a sine of amplitude a averaged over Hann-windowed segments
// of n samples: the window keeps 3/8 of the power and the positive bins half
// of it, times n for the unnormalised transform.
double windowed_sine_db(double a, std::size_t n) {
    const double nn = static_cast<double>(n);
    return 10.0 * std::log10(nn * (a * a / 2.0) * (3.0 * nn / 8.0) / 2.0);
}

}  // namespace

TEST(Ltas, ASineLandsInItsBandAtTheWindowedPower) {
    const struct {
        std::uint32_t rate;
        std::size_t n;
    } cases[] = {{48000, 4096}, {44100, 4096}, {96000, 8192}};
    for (const auto& c : cases) {
        const std::size_t len = 3 * c.rate;
        const auto x = sine(len, 1000.0, 0.5, c.rate);
        const auto l = kx_voice::spectrum::ltas(x, c.rate, mask(len, c.rate, [](std::size_t) { return true; }));
        ASSERT_TRUE(l.speech[13].has_value()) << c.rate;
        EXPECT_NEAR(*l.speech[13], windowed_sine_db(0.5, c.n), 0.05) << c.rate;
        for (std::size_t k : {11u, 15u, 20u}) EXPECT_LT(*l.speech[k], *l.speech[13] - 40.0) << k;
        EXPECT_FALSE(l.noise.has_value());
    }
}

TEST(Ltas, BandsAboveTheUsableRangeAreAbsent) {
    const struct {
        std::uint32_t rate;
        std::size_t present;
    } cases[] = {{32000, 25}, {44100, 26}, {48000, 26}, {96000, 26}};
    for (const auto& c : cases) {
        const std::size_t len = 3 * c.rate;
        const auto x = hiss(len, -30.0);
        const auto l = kx_voice::spectrum::ltas(x, c.rate, mask(len, c.rate, [](std::size_t) { return true; }));
        std::size_t present = 0;
        for (const auto& b : l.speech) present += b.has_value() ? 1 : 0;
        EXPECT_EQ(present, c.present) << c.rate;
        EXPECT_TRUE(l.speech[0].has_value());
    }
    // At 192 kHz the 63 Hz band lies between two bins and has none.
    const std::size_t len = 3 * 192000;
    const auto l = kx_voice::spectrum::ltas(hiss(len, -30.0), 192000, mask(len, 192000, [](std::size_t) { return true; }));
    EXPECT_FALSE(l.speech[1].has_value());
    EXPECT_TRUE(l.speech[0].has_value() && l.speech[2].has_value() && l.speech[25].has_value());
}

TEST(Ltas, SegmentsAreSortedIntoSpeechNoiseOrNeither) {
    // Speech (a 1 kHz tone) in frames 0-199, a silent guard, then noise (a
    // 250 Hz tone); frame 300 alone is marked speech and holds a 4 kHz burst,
    // so the two segments over it are mostly noise with some speech: neither.
    const std::size_t len = 6 * kRate;
    std::vector<float> x(len, 0.0f);
    auto a = sine(90000, 1000.0, 0.5);
    for (std::size_t i = 0; i < 4800; ++i)  // faded out, so that its end spreads no splatter
        a[a.size() - 1 - i] *= static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / 4800.0));
    std::copy(a.begin(), a.end(), x.begin());
    const auto b = sine(len - 102000, 250.0, 0.05);
    std::copy(b.begin(), b.end(), x.begin() + 102000);
    const auto c = sine(480, 4000.0, 0.5);
    std::copy(c.begin(), c.end(), x.begin() + 300 * 480);
    const auto l = kx_voice::spectrum::ltas(x, kRate, mask(len, kRate, [](std::size_t f) { return f < 200 || f == 300; }));

    ASSERT_TRUE(l.noise.has_value());
    const auto& noise = *l.noise;
    EXPECT_NEAR(*l.speech[13], windowed_sine_db(0.5, 4096), 1.0);
    EXPECT_NEAR(*noise[7], windowed_sine_db(0.05, 4096), 1.0);  // 250 Hz band
    EXPECT_LT(*l.speech[7], *noise[7] - 40.0);
    EXPECT_LT(*noise[13], *l.speech[13] - 60.0);
    // The burst reaches neither class.
    const double burst_db = windowed_sine_db(0.5, 4096);
    EXPECT_LT(*l.speech[19], burst_db - 60.0);
    EXPECT_LT(*noise[19], burst_db - 60.0);

    // Three noise segments are too few for a noise spectrum.
    const std::size_t short_len = 2 * kRate + 4096 + 2 * 2048;
    const auto l3 = kx_voice::spectrum::ltas(std::vector<float>(short_len, 0.0f), kRate,
                                             mask(short_len, kRate, [](std::size_t f) { return f < 200; }));
    EXPECT_FALSE(l3.noise.has_value());
    // Digital silence reads the floor of -300 dB.
    EXPECT_EQ(*l3.speech[13], -300.0);
}

TEST(Hum, FamilyWithTheLargerRatioAtLeastFifteenDecibels) {
    const std::size_t len = 5 * kRate;
    const auto with = [&](double a50, double a60) {
        auto x = hiss(len, -60.0);
        if (a50 > 0) add(x, sine(len, 50.0, a50));
        if (a60 > 0) add(x, sine(len, 60.0, a60));
        return kx_voice::spectrum::hum(x, kRate);
    };
    const auto h50 = with(0.01, 0.0);
    ASSERT_TRUE(h50.has_value());
    EXPECT_EQ(h50->hz, 50.0f);
    // -40 dB of hum against hiss at -60 dB RMS spread over 24 kHz: the
    // hum stands about 60 dB above the 1 Hz neighbourhoods.
    EXPECT_GT(h50->db, 40.0f);

    const auto h60 = with(0.0, 0.01);
    ASSERT_TRUE(h60.has_value());
    EXPECT_EQ(h60->hz, 60.0f);

    EXPECT_EQ(with(0.001, 0.01)->hz, 60.0f);   // both qualify, 60 stands higher
    EXPECT_EQ(with(0.01, 0.001)->hz, 50.0f);   // both qualify, 50 stands higher
    EXPECT_FALSE(with(0.0, 0.0).has_value());  // hiss alone
    EXPECT_FALSE(kx_voice::spectrum::hum(sine(kRate - 1, 50.0, 0.1), kRate).has_value());  // no whole second
}

TEST(Hum, OnlyTheFirstFiveSecondsCount) {
    // Hum only after five seconds of hiss is not heard.
    auto x = hiss(8 * kRate, -60.0);
    const auto late = sine(3 * kRate, 50.0, 0.1);
    for (std::size_t i = 0; i < late.size(); ++i) x[5 * kRate + i] += late[i];
    EXPECT_FALSE(kx_voice::spectrum::hum(x, kRate).has_value());
}
