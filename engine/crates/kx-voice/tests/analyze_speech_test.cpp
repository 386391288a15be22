// A whole analysis of synthesised speech. The speech is made at run time by
// the speech synthesiser and resampled by the sound converter into a
// temporary folder; the test is skipped when either tool is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kx_test/temp_dir.hpp"
#include "kx_voice/analyze.hpp"
#include "voices.hpp"

using namespace kx_voice_test;

namespace {

bool have(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Mono speech at rate as f32 samples; empty on failure.
std::vector<float> synthesise_speech(const kx_test::TempDir& dir, std::uint32_t rate) {
    const auto wav = (dir / "speech.wav").string();
    const auto raw = (dir / ("speech-" + std::to_string(rate) + ".f32")).string();
    const std::string say = "espeak-ng -v en -s 140 -w '" + wav +
                            "' 'Hello, this is a short test of my microphone. I am reading a few words so that "
                            "the engine can suggest settings for my voice.'";
    const std::string convert = "sox -V1 -G '" + wav + "' -t raw -e floating-point -b 32 -L -c 1 -r " +
                                std::to_string(rate) + " '" + raw + "'";
    if (std::system(say.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> out;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
    return out;
}

}  // namespace

TEST(AnalyzeSpeech, SynthesisedSpeechGivesAPlausiblePitchAndFiniteResults) {
    if (!have("espeak-ng") || !have("sox")) GTEST_SKIP() << "espeak-ng or sox is not installed";
    kx_test::TempDir dir;
    for (const std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const auto speech = synthesise_speech(dir, rate);
        ASSERT_GT(speech.size(), 3u * rate) << "no speech was synthesised";

        // Peaking at -6 dBFS after half a second of room tone, with half a
        // second after it, over hiss at -65 dBFS.
        float peak = 0.0f;
        for (const float s : speech) peak = std::max(peak, std::fabs(s));
        std::vector<float> capture(rate / 2, 0.0f);
        for (const float s : speech) capture.push_back(s * 0.5f / peak);
        capture.resize(capture.size() + rate / 2, 0.0f);
        add(capture, hiss(capture.size(), -65.0));

        auto r = kx_voice::analyze(capture, rate);
        ASSERT_TRUE(r.has_value()) << r.error().code();
        EXPECT_TRUE(kx_voice::all_finite(*r));
        const auto& f = r->features;
        ASSERT_TRUE(f.f0_hz.has_value());
        EXPECT_GE(*f.f0_hz, 70.0f);
        EXPECT_LE(*f.f0_hz, 200.0f);
        EXPECT_LE(*f.f0_low_hz, *f.f0_hz);
        EXPECT_NE(f.voice_type, kx_voice::types::VoiceType::Unknown);
        EXPECT_GT(f.speech_seconds, 1.5f);
        EXPECT_GT(f.speech_level_db, -30.0f);
        EXPECT_LT(f.noise_floor_db, f.speech_level_db - 20.0f);
        EXPECT_GE(r->high_pass.freq_hz, 60.0f);
        EXPECT_LE(r->high_pass.freq_hz, 120.0f);
        EXPECT_LE(r->bands.size(), 5u);
        EXPECT_FALSE(f.hum_hz.has_value());
        std::size_t measured = 0;
        for (const auto& p : r->measured) measured += p.db.has_value() ? 1 : 0;
        EXPECT_EQ(measured, 26u);
    }
}
