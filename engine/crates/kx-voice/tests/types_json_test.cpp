// The JSON form of the analysis records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/rpc/results.hpp"
#include "kx_voice/analyze.hpp"
#include "kx_voice/suggest.hpp"
#include "kx_voice/target.hpp"

using kx_proto::json::to_compact;
using namespace kx_voice::types;

// Each VoiceError variant writes an object with its "code" and its own fields, keys in
// alphabetical order (min_seconds before seconds). Floats are widened to double before writing, so
// 2.99f comes out as 2.990000009536743, while floats that are exact in binary, like 0.25 or
// -120.0, print short with a ".0" kept on whole numbers.
TEST(VoiceJson, ErrorsCarryTheirCodeAndFieldsInSortedOrder) {
    const struct {
        VoiceError error;
        const char* json;
    } cases[] = {
        {{VoiceError::UnsupportedSampleRate{31999}}, R"({"code":"unsupported_sample_rate","sample_rate":31999})"},
        {{VoiceError::TooShort{2.99f, 3.0f}}, R"({"code":"too_short","min_seconds":3.0,"seconds":2.990000009536743})"},
        {{VoiceError::InvalidSamples{}}, R"({"code":"invalid_samples"})"},
        {{VoiceError::Clipped{0.25f}}, R"({"code":"clipped","percent":0.25})"},
        {{VoiceError::TooQuiet{-120.0f}}, R"({"code":"too_quiet","level_db":-120.0})"},
        {{VoiceError::NoSpeech{0.05f}}, R"({"code":"no_speech","speech_seconds":0.05000000074505806})"},
        {{VoiceError::AnalysisFailed{}}, R"({"code":"analysis_failed"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact(c.error.to_value()), c.json);
}

// Band, gate and curve-point records widen each float field the same way, so 0.707f appears as
// 0.7070000171661377. A CurvePoint without a level still writes its "db" key, as null.
TEST(VoiceJson, BandsAndGateWidenTheirFloatsExactly) {
    const SuggestedBand hp{BandType::HighPass12, 80.0f, 0.0f, 0.707f, "r"};
    EXPECT_EQ(to_compact(hp.to_value()),
              R"({"freq_hz":80.0,"gain_db":0.0,"q":0.7070000171661377,"reason":"r","type":"high_pass_12"})");
    const SuggestedBand cut{BandType::Bell, 315.0f, -2.5f, 1.2f, "x"};
    EXPECT_EQ(to_compact(cut.to_value()),
              R"({"freq_hz":315.0,"gain_db":-2.5,"q":1.2000000476837158,"reason":"x","type":"bell"})");
    EXPECT_EQ(to_compact(GateSuggestion{-64.0f, "g"}.to_value()), R"({"reason":"g","threshold_db":-64.0})");
    EXPECT_EQ(to_compact(CurvePoint{50.0f, std::nullopt}.to_value()), R"({"db":null,"freq_hz":50.0})");

    const struct {
        BandType type;
        const char* name;
    } names[] = {{BandType::HighPass12, "high_pass_12"}, {BandType::HighPass24, "high_pass_24"},
                 {BandType::LowShelf, "low_shelf"},      {BandType::Bell, "bell"},
                 {BandType::HighShelf, "high_shelf"},    {BandType::LowPass, "low_pass"},
                 {BandType::Notch, "notch"}};
    // The name of each BandType and VoiceType is checked apart from the records that contain them.
    for (const auto& n : names) EXPECT_EQ(to_value(n.type), n.name);
    EXPECT_EQ(to_value(VoiceType::Low), "low");
    EXPECT_EQ(to_value(VoiceType::Medium), "medium");
    EXPECT_EQ(to_value(VoiceType::High), "high");
    EXPECT_EQ(to_value(VoiceType::Unknown), "unknown");
}

// The suggestion is built with its first, third and fourth inputs empty. It is expected to give no
// gate, no bands and no notes, only the fixed 80 Hz high-pass. Its pitch and hum features are
// null, and noise_floor_db reads -120.0.
TEST(VoiceJson, SuggestionWithoutPitchHumOrGateShowsNulls) {
    kx_voice::spectrum::Ltas l;
    const auto& target = kx_voice::target::target_curve();
    // Bands 0 and 1 keep their default level. From band 2 on, the speech level follows the target
    // shape 30 dB lower, and the checks below expect that shape to produce no bands.
    for (std::size_t k = 2; k < kx_voice::BAND_COUNT; ++k) l.speech[k] = target[k] - 30.0;
    const auto s = kx_voice::suggest::suggest({std::nullopt, l, std::nullopt, std::nullopt, 2.5f, -30.0f});
    const auto v = s.to_value();

    EXPECT_EQ(v["gate"], nullptr);
    EXPECT_TRUE(v["bands"].empty());
    EXPECT_TRUE(v["notes"].empty());
    EXPECT_EQ(to_compact(v["high_pass"]),
              R"({"freq_hz":80.0,"gain_db":0.0,"q":0.7070000171661377,)"
              R"("reason":"Removes low rumble below 80 Hz, under the lowest notes of your voice","type":"high_pass_12"})");
    const auto& f = v["features"];
    EXPECT_EQ(f["f0_hz"], nullptr);
    EXPECT_EQ(f["f0_low_hz"], nullptr);
    EXPECT_EQ(f["hum_hz"], nullptr);
    EXPECT_EQ(f["voice_type"], "unknown");
    EXPECT_EQ(to_compact(f["noise_floor_db"]), "-120.0");
    EXPECT_EQ(to_compact(f["speech_seconds"]), "2.5");
    // Features keep all 13 keys even when several are null, so a missing pitch or hum removes no
    // key.
    EXPECT_EQ(f.size(), 13u);

    // Both curves hold 26 points from 50 Hz to 16000 Hz with strictly rising frequencies. Point 0
    // has a null level in each.
    for (const char* curve : {"measured", "target"}) {
        const auto& points = v[curve];
        ASSERT_EQ(points.size(), 26u) << curve;
        EXPECT_EQ(to_compact(points[0]), R"({"db":null,"freq_hz":50.0})") << curve;
        EXPECT_EQ(to_compact(points[25]["freq_hz"]), "16000.0");
        for (std::size_t k = 1; k < 26; ++k)
            EXPECT_LT(points[k - 1]["freq_hz"].get<double>(), points[k]["freq_hz"].get<double>());
    }
    // The target curve's point 13 is 1000 Hz at exactly 0.0 dB.
    EXPECT_EQ(to_compact(v["target"][13]), R"({"db":0.0,"freq_hz":1000.0})");
    // The keys of the suggestion, sorted.
    std::string keys;
    // items() walks keys in order, so the joined names show both the sort and the full set of
    // seven top-level keys.
    for (const auto& [k, _] : v.items()) keys += k + " ";
    EXPECT_EQ(keys, "bands features gate high_pass measured notes target ");
}

// A fully filled suggestion that passes all_finite is copied, and one float is spoiled per copy.
// Each spoiled copy must fail, whether the bad value sits in the high-pass, the bands, the
// optional gate, either curve or the features.
TEST(VoiceJson, AnySuggestionNumberThatIsNotFiniteFailsTheCheck) {
    kx_voice::spectrum::Ltas l;
    l.speech[13] = -20.0;
    const auto good = kx_voice::suggest::suggest({-70.0f, l, kx_voice::pitch::Pitch{120.0f, 100.0f},
                                                  kx_voice::spectrum::Hum{50.0f, 20.0f}, 3.0f, -20.0f});
    ASSERT_TRUE(kx_voice::all_finite(good));
    // The gate must be present, because the third spoiler dereferences it.
    ASSERT_TRUE(good.gate.has_value());
    const float nan = std::nanf("");
    const std::function<void(VoiceSuggestion&)> spoil[] = {
        [&](VoiceSuggestion& s) { s.high_pass.q = nan; },
        [&](VoiceSuggestion& s) { s.bands.front().freq_hz = INFINITY; },
        [&](VoiceSuggestion& s) { s.gate->threshold_db = -INFINITY; },
        [&](VoiceSuggestion& s) { s.measured[13].db = nan; },
        [&](VoiceSuggestion& s) { s.target[5].freq_hz = nan; },
        [&](VoiceSuggestion& s) { s.features.f0_low_hz = nan; },
        [&](VoiceSuggestion& s) { s.features.hum_hz = nan; },
        [&](VoiceSuggestion& s) { s.features.air_db = nan; },
        [&](VoiceSuggestion& s) { s.features.speech_level_db = nan; },
    };
    for (std::size_t i = 0; i < std::size(spoil); ++i) {
        // A fresh copy per spoiler leaves exactly one non-finite value per check, and the streamed
        // index names the spoiler that slipped through.
        auto s = good;
        spoil[i](s);
        EXPECT_FALSE(kx_voice::all_finite(s)) << i;
    }
    // A non-finite float would be written as null.
    auto s = good;
    s.features.air_db = nan;
    EXPECT_EQ(s.to_value()["features"]["air_db"], nullptr);
}

// 143520 samples at 48000 Hz last 2.99 s, just under the 3 s minimum, so analyze returns TooShort.
// Its value is nested under "error" beside sample_rate, seconds and status.
TEST(VoiceJson, AnalysisOutcomeFitsTheCaptureAnswer) {
    // What the engine sends for a capture that came back too short.
    const std::vector<float> capture(143520, 0.0f);
    auto r = kx_voice::analyze(capture, 48000);
    ASSERT_FALSE(r.has_value());
    const kx_proto::rpc::VoiceCaptureResult answer{
        kx_proto::rpc::VoiceCaptureResult::Failed{48000, 2.99f, r.error().to_value()}};
    EXPECT_EQ(to_compact(answer.to_value()),
              R"({"error":{"code":"too_short","min_seconds":3.0,"seconds":2.990000009536743},)"
              R"("sample_rate":48000,"seconds":2.990000009536743,"status":"failed"})");
}
