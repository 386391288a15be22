// The checks of a capture, in their order, at their boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kx_voice/analyze.hpp"
#include "voices.hpp"

using kx_voice::analyze;
using kx_voice::types::VoiceError;
using namespace kx_voice_test;

namespace {

std::string code_of(const std::vector<float>& x, std::uint32_t rate = kRate) {
    auto r = analyze(x, rate);
    return r ? std::string("ok") : std::string(r.error().code());
}

VoiceError error_of(const std::vector<float>& x, std::uint32_t rate = kRate) {
    auto r = analyze(x, rate);
    if (r) return VoiceError{VoiceError::AnalysisFailed{}};  // never expected below
    return r.error();
}

}  // namespace

TEST(AnalyzeChecks, SampleRateLimitsAreInclusive) {
    const struct {
        std::uint32_t rate;
        const char* code;
    } cases[] = {{31999, "unsupported_sample_rate"}, {32000, "ok"}, {192000, "ok"}, {192001, "unsupported_sample_rate"},
                 {0, "unsupported_sample_rate"}};
    for (const auto& c : cases) {
        const std::uint32_t voice_rate = c.rate >= 32000 && c.rate <= 192000 ? c.rate : kRate;
        const auto x = voice({.seconds = 3.0, .rate = voice_rate});
        EXPECT_EQ(code_of(x, c.rate), c.code) << c.rate;
    }
    EXPECT_EQ(error_of(std::vector<float>(10), 31999), (VoiceError{VoiceError::UnsupportedSampleRate{31999}}));
}

TEST(AnalyzeChecks, ExactlyThreeSecondsIsLongEnoughAndShorterIsTooShort) {
    EXPECT_EQ(code_of(voice({.seconds = 3.0})), "ok");
    const auto short_capture = voice({.seconds = 2.99});
    EXPECT_EQ(short_capture.size(), 143520u);
    EXPECT_EQ(error_of(short_capture), (VoiceError{VoiceError::TooShort{2.99f, 3.0f}}));
    // The length is judged before the samples: a short capture full of NaN
    // is still too short.
    EXPECT_EQ(code_of(std::vector<float>(1000, std::nanf(""))), "too_short");
}

TEST(AnalyzeChecks, SamplesBeyondFourOrNotFiniteAreInvalid) {
    const auto base = voice({.seconds = 3.0});
    const struct {
        float value;
        const char* code;
    } cases[] = {{4.0f, "ok"},
                 {-4.0f, "ok"},
                 {std::nextafter(4.0f, 5.0f), "invalid_samples"},
                 {-4.5f, "invalid_samples"},
                 {std::numeric_limits<float>::quiet_NaN(), "invalid_samples"},
                 {std::numeric_limits<float>::infinity(), "invalid_samples"},
                 {-std::numeric_limits<float>::infinity(), "invalid_samples"}};
    for (const auto& c : cases) {
        for (const std::size_t at : {std::size_t{0}, base.size() / 2, base.size() - 1}) {
            auto x = base;
            x[at] = c.value;
            EXPECT_EQ(code_of(x), c.code) << c.value << " at " << at;
        }
    }
}

TEST(AnalyzeChecks, OneTenthOfAPercentAtFullScaleIsAllowedAndOneSampleMoreIsClipped) {
    const auto base = voice({.seconds = 3.0});  // 144000 samples: 144 is 0.1 %
    const auto with_full_scale = [&](std::size_t count) {
        auto x = base;
        std::size_t placed = 0;
        for (std::size_t i = 0; i < x.size() && placed < count; i += 97) {
            if (std::fabs(x[i]) < 0.05f) continue;  // inside syllables only
            x[i] = x[i] > 0.0f ? 0.999f : -1.0f;
            ++placed;
        }
        return x;
    };
    EXPECT_EQ(code_of(with_full_scale(144)), "ok");
    EXPECT_EQ(error_of(with_full_scale(145)), (VoiceError{VoiceError::Clipped{100.0f * 145.0f / 144000.0f}}));
}

TEST(AnalyzeChecks, SilenceAndSteadySoundsHaveNoSpeech) {
    const std::size_t n = 3 * kRate;
    // Digital silence: every level -120, nothing above the -60 floor.
    EXPECT_EQ(error_of(std::vector<float>(n, 0.0f)), (VoiceError{VoiceError::TooQuiet{-120.0f}}));
    // A steady tone never rises 12 dB above its own 10th percentile.
    EXPECT_EQ(error_of(sine(n, 440.0, 0.1)), (VoiceError{VoiceError::NoSpeech{0.0f}}));
    EXPECT_EQ(code_of(hiss(n, -30.0)), "no_speech");
    // The same tone below -42 dB is too quiet; the level is the loudest frame.
    const auto quiet = error_of(sine(n, 500.0, 0.005));  // about -49 dB
    const auto* too_quiet = std::get_if<VoiceError::TooQuiet>(&quiet.kind);
    ASSERT_NE(too_quiet, nullptr) << quiet.code();
    EXPECT_NEAR(too_quiet->level_db, 20.0 * std::log10(0.005 / std::sqrt(2.0)), 0.01);
}

TEST(AnalyzeChecks, OneLoudFrameInSilenceIsFiveFramesOfSpeech) {
    std::vector<float> x(3 * kRate, 0.0f);
    for (std::size_t i = 0; i < 480; ++i) x[100 * 480 + i] = 0.5f;  // frame 100 at -6 dB
    EXPECT_EQ(error_of(x), (VoiceError{VoiceError::NoSpeech{0.05f}}));
}

TEST(AnalyzeChecks, QuietOrBriefSpeechIsRefused) {
    // A voice whose speech level lies below -42 dB.
    const auto quiet = error_of(voice({.peak = 0.01, .hiss_db = -90.0}));
    const auto* too_quiet = std::get_if<VoiceError::TooQuiet>(&quiet.kind);
    ASSERT_NE(too_quiet, nullptr) << quiet.code();
    EXPECT_LT(too_quiet->level_db, -42.0f);
    EXPECT_GT(too_quiet->level_db, -60.0f);

    // One second of speech in five seconds of hiss.
    auto brief = hiss(5 * kRate, -70.0);
    add(brief, voice({.seconds = 1.6}));  // 0.3 s lead, one second of syllables
    const auto e = error_of(brief);
    const auto* no_speech = std::get_if<VoiceError::NoSpeech>(&e.kind);
    ASSERT_NE(no_speech, nullptr) << e.code();
    EXPECT_GT(no_speech->speech_seconds, 0.5f);
    EXPECT_LT(no_speech->speech_seconds, 1.5f);
}
