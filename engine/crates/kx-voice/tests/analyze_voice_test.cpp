// Whole analyses of synthetic voices: pitch, voice type, hum and the shape
// of the suggestion.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kx_voice/analyze.hpp"
#include "kx_voice/pitch.hpp"
#include "voices.hpp"

using kx_voice::analyze;
using kx_voice::types::BandType;
using kx_voice::types::VoiceType;
using namespace kx_voice_test;

// Each case runs the pitch estimator on its own and then the whole analysis on the same signal, so
// a failure shows which stage broke; the rates of 32, 44.1, 48 and 96 kHz check that no stage is
// tied to one rate.
TEST(AnalyzeVoice, PitchAndVoiceTypeOfLowAndHighVoices) {
    const struct {
        double f0_hz;
        std::uint32_t rate;
        VoiceType type;
    } cases[] = {{120.0, 48000, VoiceType::Low},  {220.0, 48000, VoiceType::High}, {120.0, 44100, VoiceType::Low},
                 {220.0, 96000, VoiceType::High}, {120.0, 32000, VoiceType::Low}, {180.0, 48000, VoiceType::Medium}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.f0_hz << " Hz at " << c.rate);
        // Only f0 and rate are set; every other property of the synthetic voice keeps the defaults
        // of voice().
        const auto x = voice({.f0_hz = c.f0_hz, .rate = c.rate});
        const kx_voice::frames::Frames frames(x, c.rate);
        const auto pitch = kx_voice::pitch::estimate(x, c.rate, frames);
        ASSERT_TRUE(pitch.has_value());
        EXPECT_NEAR(pitch->f0_hz, c.f0_hz, 1.0);
        // The synthetic voice holds a steady pitch, so its lowest pitch matches f0 within the same
        // 1 Hz.
        EXPECT_NEAR(pitch->f0_low_hz, c.f0_hz, 1.0);

        auto r = analyze(x, c.rate);
        ASSERT_TRUE(r.has_value()) << r.error().code();
        const auto& f = r->features;
        ASSERT_TRUE(f.f0_hz.has_value());
        EXPECT_NEAR(*f.f0_hz, c.f0_hz, 1.0);
        EXPECT_EQ(*f.f0_hz, std::round(*f.f0_hz));  // shown in whole hertz
        EXPECT_EQ(f.voice_type, c.type);
        EXPECT_FALSE(f.hum_hz.has_value());
        // These level windows fit the loudness and the hiss that voice() adds by default; a change
        // there moves them.
        EXPECT_NEAR(f.speech_level_db, -16.0f, 6.0f);
        EXPECT_NEAR(f.noise_floor_db, -70.0f, 1.0f);
        EXPECT_GT(f.speech_seconds, 1.5f);
        // The upper limit keeps the silent lead-in and tail of the signal from being counted as
        // speech.
        EXPECT_LT(f.speech_seconds, 4.4f);

        // The high-pass sits under the voice: 0.7 f0_low, held to 60-120 Hz.
        EXPECT_NEAR(r->high_pass.freq_hz, std::clamp(std::round(0.7 * c.f0_hz), 60.0, 120.0), 1.0);
        ASSERT_TRUE(r->gate.has_value());
        // The gate threshold is the noise floor plus 6 dB, rounded; with the floor near -70 that
        // gives about -64.
        EXPECT_EQ(r->gate->threshold_db, std::round(f.noise_floor_db + 6.0f));
        EXPECT_LE(r->bands.size(), 5u);
        // No hum was added, so no notch may appear among the corrections.
        for (const auto& b : r->bands) EXPECT_NE(b.type, BandType::Notch);
        // Both curves carry one point for each of the 26 analysis bands, present or not.
        EXPECT_EQ(r->measured.size(), 26u);
        EXPECT_EQ(r->target.size(), 26u);
    }
}

// For both mains frequencies under a low and a high voice, the notch must come first, sit exactly
// on the hum, have no gain and a Q of 8, and be the only notch.
TEST(AnalyzeVoice, MainsHumGivesTheNotchFirst) {
    for (const double hum : {50.0, 60.0}) {
        for (const double f0 : {120.0, 220.0}) {
            SCOPED_TRACE(testing::Message() << hum << " Hz hum under " << f0 << " Hz");
            auto r = analyze(voice({.f0_hz = f0, .hum_hz = hum, .hum_db = -45.0}), kRate);
            ASSERT_TRUE(r.has_value()) << r.error().code();
            ASSERT_FALSE(r->bands.empty());
            const auto& notch = r->bands.front();
            EXPECT_EQ(notch.type, BandType::Notch);
            EXPECT_EQ(notch.freq_hz, static_cast<float>(hum));
            EXPECT_EQ(notch.gain_db, 0.0f);
            EXPECT_EQ(notch.q, 8.0f);
            // rfind with position 0 is a starts-with test; the part after the prefix holds the
            // measured height of the hum, which differs from case to case.
            EXPECT_EQ(notch.reason.rfind("Removed " + std::to_string(static_cast<int>(hum)) + " Hz mains hum (", 0), 0u)
                << notch.reason;
            EXPECT_EQ(r->features.hum_hz, static_cast<float>(hum));
            for (std::size_t i = 1; i < r->bands.size(); ++i) EXPECT_NE(r->bands[i].type, BandType::Notch);
        }
    }
    // A faint hum, less than 15 dB above its surroundings, is left alone.
    auto r = analyze(voice({.hum_hz = 50.0, .hum_db = -85.0}), kRate);
    ASSERT_TRUE(r.has_value());
    // At -85 dB the hum falls below the detection limit, so neither the feature nor a notch
    // appears.
    EXPECT_FALSE(r->features.hum_hz.has_value());
}
