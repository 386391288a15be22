// Suggestions from hand-made measurements: the spectrum is the target curve
// 20 dB up plus chosen departures, so the normalised spectrum is the target
// plus those departures.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "kx_voice/suggest.hpp"
#include "kx_voice/target.hpp"

using kx_voice::BAND_CENTRES_HZ;
using kx_voice::BAND_COUNT;
using kx_voice::pitch::Pitch;
using kx_voice::spectrum::Hum;
using kx_voice::spectrum::Ltas;
using kx_voice::suggest::format_freq;
using kx_voice::suggest::Measurements;
using kx_voice::suggest::suggest;
using kx_voice::types::BandType;
using kx_voice::types::SuggestedBand;
using kx_voice::types::VoiceSuggestion;
using kx_voice::types::VoiceType;

namespace {

// Speech levels: target + 20 dB + the departure of each band; bands listed
// in `absent` have no level.
Ltas spectrum(const std::map<std::size_t, double>& departures, const std::vector<std::size_t>& absent = {}) {
    // A default Ltas has no noise spectrum, so run() sees speech levels only unless a test sets
    // noise.
    Ltas l;
    const auto& target = kx_voice::target::target_curve();
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        const auto d = departures.find(k);
        // For example, departures {{4, 10.0}} make band 4 read target[4] + 30 and every other band
        // target + 20.
        l.speech[k] = target[k] + 20.0 + (d == departures.end() ? 0.0 : d->second);
    }
    // A reset band has no level at all, like a band above the usable range of the rate.
    for (const auto k : absent) l.speech[k].reset();
    return l;
}

// An unset field means that measurement is missing; the speech level of -20 dBFS is the one quoted
// in the gate reasons.
struct Given {
    std::optional<float> noise_floor_db{};
    std::optional<Pitch> pitch{};
    std::optional<Hum> hum{};
    float speech_level_db = -20.0f;
};

VoiceSuggestion run(const Ltas& l, const Given& g = {}) {
    // The speech time is fixed at 3 seconds; FeaturesOfPitchAndRegions reads it back.
    return suggest(Measurements{g.noise_floor_db, l, g.pitch, g.hum, 3.0f, g.speech_level_db});
}

// The band that a region rule produced, found by its text.
std::optional<SuggestedBand> band_of(const VoiceSuggestion& s, std::string_view text) {
    // Rule texts hold "{f}" where the frequency goes, so only the part before it is fixed; with no
    // "{f}", find gives npos and substr keeps the whole text.
    const std::string prefix(text.substr(0, text.find("{f}")));
    for (const auto& b : s.bands)
        if (!prefix.empty() && b.reason.rfind(prefix, 0) == 0) return b;
    return std::nullopt;
}

}  // namespace

// Bands 0 and 1 are absent, so the rumble test finds no level and the voice has no departure to
// correct.
TEST(Suggest, AVoiceOnTargetGetsOnlyTheHighPassAndAGate) {
    const auto s = run(spectrum({}, {0, 1}), {.noise_floor_db = -70.0f});
    EXPECT_TRUE(s.bands.empty());
    EXPECT_TRUE(s.notes.empty());
    EXPECT_EQ(s.high_pass, (SuggestedBand{BandType::HighPass12, 80.0f, 0.0f, 0.707f,
                                          "Removes low rumble below 80 Hz, under the lowest notes of your voice"}));
    ASSERT_TRUE(s.gate.has_value());
    // The floor of -70 plus 6 gives -64.
    EXPECT_EQ(s.gate->threshold_db, -64.0f);
    EXPECT_EQ(s.gate->reason,
              "Background noise is around -70 dBFS and your voice around -20 dBFS; the gate closes below -64 dBFS");
    const auto& target = kx_voice::target::target_curve();
    ASSERT_EQ(s.measured.size(), BAND_COUNT);
    ASSERT_EQ(s.target.size(), BAND_COUNT);
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        EXPECT_EQ(s.measured[k].freq_hz, BAND_CENTRES_HZ[k]);
        EXPECT_EQ(s.target[k].freq_hz, BAND_CENTRES_HZ[k]);
        // An absent band stays null in both curves rather than reading as a number.
        if (k < 2) {
            EXPECT_FALSE(s.measured[k].db.has_value());
            EXPECT_FALSE(s.target[k].db.has_value());
            continue;
        }
        // Target points are rounded to a tenth of a decibel; the measured points are only compared
        // to within 1e-4.
        const float tenth = static_cast<float>(std::round(10.0 * target[k]) / 10.0);
        EXPECT_EQ(s.target[k].db, tenth) << k;
        EXPECT_NEAR(*s.measured[k].db, tenth, 1e-4) << k;
    }
    // The target curve is 0 dB at 1 kHz, band 13, the reference level.
    EXPECT_EQ(s.target[13].db, 0.0f);
    EXPECT_EQ(s.target[0].freq_hz, 50.0f);
    EXPECT_EQ(s.target[25].freq_hz, 16000.0f);
    // With the lowest band absent, rumble reads -60.
    EXPECT_EQ(s.features.rumble_db, -60.0f);
    EXPECT_NEAR(s.features.mud_db, 0.0f, 1e-6);
}

// Neither a missing pitch nor a lowest pitch of 100 Hz lets the 125 Hz excess be cut; a lowest
// pitch of 60 Hz does.
TEST(Suggest, BandsUnderTheLowestNotesTakeNoPart) {
    // 125 Hz stands 10 dB too loud; only a limit of 110 Hz lets it be seen.
    const auto l = spectrum({{4, 10.0}});
    const struct {
        std::optional<Pitch> pitch;
        bool cut_at_125;
    } cases[] = {{std::nullopt, false}, {Pitch{120.0f, 100.0f}, false}, {Pitch{70.0f, 60.0f}, true}};
    for (const auto& c : cases) {
        const auto s = run(l, {.pitch = c.pitch});
        // RULES[0] is the row that cuts boominess or adds warmth; its cut text finds the band.
        const auto boom = band_of(s, kx_voice::suggest::RULES[0].cut);
        if (!c.cut_at_125) {
            EXPECT_FALSE(boom.has_value());
            continue;
        }
        ASSERT_TRUE(boom.has_value());
        // Smoothed 20/3 at 125 Hz and 10/4 at 160 Hz: their mean, 4.58, is
        // cut and rounded to the half decibel.
        EXPECT_EQ(*boom, (SuggestedBand{BandType::Bell, 125.0f, -4.5f, 1.0f, "Reduced boominess around 125 Hz"}));
    }
}

// Each row of RULES gives a region a cut text and a boost text; each case checks one row's band
// for type, frequency, gain, Q and reason.
TEST(Suggest, RegionCorrectionsAreClampedRoundedAndSmallOnesDropped) {
    using kx_voice::suggest::RULES;
    // Each region gets a broad departure with a peak, so that the chosen band
    // never hangs on a tie.
    const auto broad = [](std::vector<std::size_t> bands, std::size_t peak, double d) {
        std::map<std::size_t, double> m;
        // For example, broad({6, 7, 8, 9, 10}, 8, 10.0) gives 10 dB everywhere and 12 dB at band
        // 8.
        for (const auto k : bands) m[k] = k == peak ? d * 1.2 : d;
        return m;
    };
    const struct {
        std::size_t row;
        std::map<std::size_t, double> departures;
        std::optional<SuggestedBand> expected;
    } cases[] = {
        {1, broad({6, 7, 8, 9, 10}, 8, 10.0),
         SuggestedBand{BandType::Bell, 315.0f, -6.0f, 1.2f, "Reduced muddiness around 315 Hz"}},
        {1, broad({6, 7, 8, 9, 10}, 9, -10.0), SuggestedBand{BandType::Bell, 400.0f, 6.0f, 1.2f, "Added body around 400 Hz"}},
        {0, broad({3, 4, 5}, 5, -10.0), SuggestedBand{BandType::Bell, 160.0f, 3.0f, 1.0f, "Added warmth around 160 Hz"}},
        {4, broad({20, 21, 22}, 21, -10.0), std::nullopt},  // never boosted
        {4, broad({20, 21, 22}, 21, 10.0),
         SuggestedBand{BandType::Bell, 6300.0f, -6.0f, 2.0f, "Softened sharp s-sounds around 6.3 kHz"}},
        {5, broad({23, 24}, 23, 10.0),  // a shelf always starts at the region's first band
         SuggestedBand{BandType::HighShelf, 10000.0f, -6.0f, 0.7f, "Reduced hiss and brightness above 10 kHz"}},
        {5, broad({23, 24}, 24, -10.0), SuggestedBand{BandType::HighShelf, 10000.0f, 6.0f, 0.7f, "Added air above 10 kHz"}},
        // Smoothed -2.25, -3, -2.25 around 1 kHz: a 2.5 dB boost.
        {2, {{12, -3.0}, {13, -3.0}, {14, -3.0}},
         SuggestedBand{BandType::Bell, 1000.0f, 2.5f, 1.4f, "Added clarity around 1 kHz"}},
        // Smoothed 1.5, 2.2, 2.4, 1.7 from 2 to 4 kHz: the mean around 3.15 kHz, 2.1, rounds to 2.
        {3, {{16, 2.0}, {17, 2.0}, {18, 2.8}, {19, 2.0}},
         SuggestedBand{BandType::Bell, 3150.0f, -2.0f, 1.0f, "Reduced harshness around 3.2 kHz"}},
        {3, broad({16, 17, 18, 19}, 17, -4.0),
         SuggestedBand{BandType::Bell, 2500.0f, 4.0f, 1.0f, "Added presence (clearer speech) around 2.5 kHz"}},
        // Smoothed 1.2, 1.625, 1.65, 1.225: the mean, 1.5 dB, is too small.
        {3, {{16, 1.6}, {17, 1.6}, {18, 1.7}, {19, 1.6}}, std::nullopt},
    };
    // Rows are looked up by the text that matches the expected sign of gain.
    for (const auto& c : cases) {
        const auto s = run(spectrum(c.departures));
        const auto& rule = RULES[c.row];
        auto got = band_of(s, c.expected && c.expected->gain_db > 0 ? rule.boost : rule.cut);
        // When no band is expected, the boost text is tried too, so a band of either kind fails
        // the case.
        if (!got && !c.expected) got = band_of(s, rule.boost);
        EXPECT_EQ(got, c.expected) << "row " << c.row + 1;
    }
}

// Boosts are refused below twice the pitch: 2 × 120 = 240 Hz rules out 125 Hz, while 2 × 62 = 124
// Hz lets it through.
TEST(Suggest, NoBoostBelowTwiceThePitch) {
    const auto l = spectrum({{4, -10.0}});  // 125 Hz 10 dB short
    // f0 120 Hz: 125 Hz lies below 240 Hz, the boost goes without a note.
    auto s = run(l, {.pitch = Pitch{120.0f, 90.0f}});
    EXPECT_FALSE(band_of(s, kx_voice::suggest::RULES[0].boost).has_value());
    // A refusal for pitch adds no note, unlike a refusal for noise.
    EXPECT_TRUE(s.notes.empty());
    // f0 62 Hz: 125 Hz is above 124 Hz and may be boosted.
    s = run(l, {.pitch = Pitch{62.0f, 60.0f}});
    const auto warmth = band_of(s, kx_voice::suggest::RULES[0].boost);
    ASSERT_TRUE(warmth.has_value());
    EXPECT_EQ(warmth->freq_hz, 125.0f);
    EXPECT_EQ(warmth->gain_db, 3.0f);
}

// Bands 7 to 9 and 17 to 18 ask for boosts in two regions; noise 10 dB under the speech stops
// both, 15 dB under lets both through.
TEST(Suggest, NoBoostWhereBackgroundNoiseIsStrong) {
    const std::string note =
        "Some frequencies were not boosted because background noise is strong there. A quieter room would allow "
        "more clarity.";
    // Two regions want a boost.
    auto l = spectrum({{7, -8.0}, {8, -8.0}, {9, -8.0}, {17, -8.0}, {18, -8.0}});
    const auto with_noise_below = [&](double margin_db) {
        kx_voice::spectrum::BandLevels noise;
        // The noise is the speech level minus the margin in every band, so the margin is the same
        // throughout.
        for (std::size_t k = 0; k < BAND_COUNT; ++k) noise[k] = *l.speech[k] - margin_db;
        l.noise = noise;
        return run(l);
    };
    auto s = with_noise_below(10.0);
    EXPECT_TRUE(s.bands.empty());
    // One note covers every refused region, not one per region.
    EXPECT_EQ(s.notes, std::vector<std::string>{note});  // once for both regions

    s = with_noise_below(15.0);
    EXPECT_EQ(s.bands.size(), 2u);
    EXPECT_TRUE(s.notes.empty());
}

// Six regions ask for cuts but at most five bands come out, ordered from the deepest cut; here the
// -2.5 dB cut is the one left out.
TEST(Suggest, HumNotchComesFirstAndFourRegionsFollow) {
    // One departure per region; the cuts come out as -4, -5, -3, -5.5, -2.5
    // and -4.5 dB in row order.
    const auto l = spectrum({{5, 6.0}, {8, 15.0}, {13, 9.0}, {17, 16.5}, {21, 7.5}, {24, 12.0}});
    const auto plain = run(l);
    ASSERT_EQ(plain.bands.size(), 5u);
    std::vector<float> gains;
    for (const auto& b : plain.bands) gains.push_back(b.gain_db);
    EXPECT_EQ(gains, (std::vector<float>{-5.5f, -5.0f, -4.5f, -4.0f, -3.0f}));

    // A hum of 24.5 dB is printed as 24, rounded half to even like the gate texts.
    const auto hummed = run(l, {.hum = Hum{50.0f, 24.5f}});
    ASSERT_EQ(hummed.bands.size(), 5u);
    EXPECT_EQ(hummed.bands[0],
              (SuggestedBand{BandType::Notch, 50.0f, 0.0f, 8.0f, "Removed 50 Hz mains hum (24 dB above its surroundings)"}));
    // The notch takes the first slot and pushes the shallowest cut, -3 dB, out of the five.
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(hummed.bands[i], plain.bands[i - 1]);
    EXPECT_EQ(hummed.features.hum_hz, 50.0f);
}

// The note depends on how far bands 20 to 22 stand out: 8 dB each gives the note, 4 dB each
// (smoothed mean 3.33) does not.
TEST(Suggest, SibilanceNoteWhenTheEssesStandOut) {
    const std::string note =
        "Your s-sounds are strong (sibilance). A de-esser would help most; until then the EQ softens them a little.";
    EXPECT_EQ(run(spectrum({{20, 8.0}, {21, 8.0}, {22, 8.0}})).notes, std::vector<std::string>{note});
    EXPECT_TRUE(run(spectrum({{20, 4.0}, {21, 4.0}, {22, 4.0}})).notes.empty());  // mean 3.33: no note
}

// A threshold of floor + 6 is held at or above -80, so -95 gives -80; a gate is offered only if
// the unrounded threshold is at least 10 dB under the voice: -36 + 6 = -30 passes, but -35.5 + 6 =
// -29.5 fails though it would round to -30.
TEST(Suggest, GateSitsSixDecibelsOverTheNoiseWhenTheVoiceIsClearOfIt) {
    const std::string no_gate =
        "Background noise is close to your voice level, so no gate is suggested (it would cut words). Try a quieter "
        "room or move closer to the microphone.";
    const struct {
        std::optional<float> noise_floor;
        float speech;
        std::optional<float> threshold;
        const char* reason;
    } cases[] = {
        {-70.0f, -20.0f, -64.0f,
         "Background noise is around -70 dBFS and your voice around -20 dBFS; the gate closes below -64 dBFS"},
        {-95.0f, -20.0f, -80.0f,
         "Background noise is around -95 dBFS and your voice around -20 dBFS; the gate closes below -80 dBFS"},
        {-70.5f, -20.0f, -65.0f,  // threshold -64.5 rounds away from zero; the text rounds half to even
         "Background noise is around -70 dBFS and your voice around -20 dBFS; the gate closes below -65 dBFS"},
        {-36.0f, -20.0f, -30.0f,  // exactly 10 dB under the voice
         "Background noise is around -36 dBFS and your voice around -20 dBFS; the gate closes below -30 dBFS"},
        {-35.5f, -20.0f, std::nullopt, nullptr},
        {-35.0f, -30.0f, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        const auto s = run(spectrum({}), {.noise_floor_db = c.noise_floor, .speech_level_db = c.speech});
        // The floor is reported in the features whether or not a gate is offered.
        EXPECT_EQ(s.features.noise_floor_db, *c.noise_floor);
        if (!c.threshold) {
            EXPECT_FALSE(s.gate.has_value()) << *c.noise_floor;
            EXPECT_EQ(s.notes, std::vector<std::string>{no_gate});
            continue;
        }
        ASSERT_TRUE(s.gate.has_value()) << *c.noise_floor;
        EXPECT_EQ(s.gate->threshold_db, *c.threshold);
        EXPECT_EQ(s.gate->reason, c.reason);
        EXPECT_TRUE(s.notes.empty());
    }
    // Without a noise floor: no gate, no note, -120 in the features.
    const auto s = run(spectrum({}));
    EXPECT_FALSE(s.gate.has_value());
    EXPECT_TRUE(s.notes.empty());
    EXPECT_EQ(s.features.noise_floor_db, -120.0f);
}

// Rumble is the level of the lowest band against the summed power of bands 10 to 15; 25 dB under
// keeps the 12 dB slope with a rumble reason, 15 dB under takes the 24 dB slope, and 40 dB under
// gets the plain reason.
TEST(Suggest, RumbleChoosesTheHighPassSlopeAndReason) {
    const auto base = spectrum({}, {0, 1});
    const auto mid = *kx_voice::suggest::range_power_db(std::span(base.speech).subspan(10, 6));
    const struct {
        double rumble;
        BandType type;
        const char* reason;
    } cases[] = {
        {-25.0, BandType::HighPass12, "Removed rumble below 80 Hz (it was only 25 dB below your voice)"},
        {-15.0, BandType::HighPass24, "Removed rumble below 80 Hz (it was only 15 dB below your voice)"},
        {-40.0, BandType::HighPass12, "Removes low rumble below 80 Hz, under the lowest notes of your voice"},
    };
    for (const auto& c : cases) {
        auto l = base;
        // Setting band 0 to mid plus the offset makes rumble_db equal that offset.
        l.speech[0] = mid + c.rumble;
        const auto s = run(l);
        EXPECT_EQ(s.high_pass.type, c.type) << c.rumble;
        EXPECT_EQ(s.high_pass.reason, c.reason);
        EXPECT_NEAR(s.features.rumble_db, c.rumble, 1e-4);
    }
}

// The cutoff is 0.7 times the lowest pitch, held to 60 to 120 Hz: 100 gives 70, 200 gives 120 and
// 50 gives 60; a 60 Hz hum moves 70 to 80 and 56 to 64, while a 50 Hz hum leaves 105 as it is.
TEST(Suggest, HighPassFollowsTheLowestNotesAndClearsTheHum) {
    const struct {
        float f0_low;
        std::optional<float> hum;
        float expected;
    } cases[] = {{100.0f, std::nullopt, 70.0f}, {100.0f, 60.0f, 80.0f}, {200.0f, std::nullopt, 120.0f},
                 {50.0f, std::nullopt, 60.0f},  {150.0f, 50.0f, 105.0f},  {80.0f, 60.0f, 64.0f}};
    for (const auto& c : cases) {
        std::optional<Hum> hum;
        if (c.hum) hum = Hum{*c.hum, 30.0f};
        const auto s = run(spectrum({}, {0, 1}), {.pitch = Pitch{c.f0_low * 1.2f, c.f0_low}, .hum = hum});
        EXPECT_EQ(s.high_pass.freq_hz, c.expected) << c.f0_low;
        EXPECT_EQ(s.high_pass.reason, "Removes low rumble below " + format_freq(c.expected) +
                                          ", under the lowest notes of your voice");
    }
}

// The bounds are inclusive for Medium: 150 and 210 are Medium, 149.9 is Low and 210.1 is High.
TEST(Suggest, FeaturesOfPitchAndRegions) {
    const struct {
        float f0;
        VoiceType type;
    } cases[] = {{149.9f, VoiceType::Low}, {150.0f, VoiceType::Medium}, {210.0f, VoiceType::Medium},
                 {210.1f, VoiceType::High}};
    for (const auto& c : cases)
        EXPECT_EQ(run(spectrum({}), {.pitch = Pitch{c.f0, 100.0f}}).features.voice_type, c.type) << c.f0;

    // 120.5 rounds to 121 and 99.5 to 100, halves going away from zero.
    auto f = run(spectrum({{8, 15.0}}), {.pitch = Pitch{120.5f, 99.5f}}).features;
    EXPECT_EQ(f.f0_hz, 121.0f);  // whole hertz, halves away from zero
    EXPECT_EQ(f.f0_low_hz, 100.0f);
    EXPECT_NEAR(f.mud_db, 3.0f, 1e-5);  // (0 + 3.75 + 7.5 + 3.75 + 0) / 5
    EXPECT_NEAR(f.nasal_db, 0.0f, 1e-6);
    EXPECT_FALSE(f.hum_hz.has_value());
    EXPECT_EQ(f.speech_seconds, 3.0f);
    EXPECT_EQ(f.speech_level_db, -20.0f);

    // Without a pitch, both pitch features are empty and the voice type is Unknown.
    f = run(spectrum({})).features;
    EXPECT_FALSE(f.f0_hz.has_value());
    EXPECT_FALSE(f.f0_low_hz.has_value());
    EXPECT_EQ(f.voice_type, VoiceType::Unknown);
}

TEST(Suggest, OffsetFallsBackToTheKilohertzBandAndThenToZero) {
    // Only 50 Hz and 1 kHz have a level: no middle band above the limit but
    // 1 kHz, whose level then sets the offset.
    Ltas l;
    l.speech[0] = -30.0;
    l.speech[13] = -10.0;
    auto s = run(l);
    // The 1 kHz level of -10 becomes the offset, so -30 at 50 Hz reads -20.
    EXPECT_EQ(s.measured[0].db, -20.0f);
    EXPECT_EQ(s.measured[13].db, 0.0f);
    // Nothing at all: every point is null and nothing is suggested.
    s = run(Ltas{});
    for (const auto& p : s.measured) EXPECT_FALSE(p.db.has_value());
    for (const auto& p : s.target) EXPECT_FALSE(p.db.has_value());
    EXPECT_TRUE(s.bands.empty());
}

// The unit is chosen before rounding, so 999.6 reads "1000 Hz", and 62.5 reads "62 Hz"; kilohertz
// keep one decimal unless it is zero, so 1000 reads "1 kHz" and 2500 reads "2.5 kHz".
TEST(FormatFreq, HertzBelowOneKilohertzAndTrimmedKilohertzAbove) {
    const struct {
        float hz;
        const char* text;
    } cases[] = {{125.0f, "125 Hz"},   {62.5f, "62 Hz"},     {999.6f, "1000 Hz"}, {1000.0f, "1 kHz"},
                 {1250.0f, "1.2 kHz"}, {2500.0f, "2.5 kHz"}, {3150.0f, "3.2 kHz"}, {10000.0f, "10 kHz"},
                 {16000.0f, "16 kHz"}, {6300.0f, "6.3 kHz"}, {80.0f, "80 Hz"}};
    for (const auto& c : cases) EXPECT_EQ(format_freq(c.hz), c.text) << c.hz;
}

// Levels are summed as powers: two bands at 0 dB give 10·log10(2) ≈ 3.0103, absent bands are
// skipped, and when every band is absent there is no result.
TEST(RangePower, SumsThePresentBandsOnly) {
    using kx_voice::suggest::range_power_db;
    const std::vector<std::optional<double>> none{std::nullopt, std::nullopt};
    EXPECT_FALSE(range_power_db(none).has_value());
    const std::vector<std::optional<double>> two{0.0, 0.0};
    EXPECT_NEAR(*range_power_db(two), 3.0103, 1e-4);
    const std::vector<std::optional<double>> one{std::nullopt, 10.0};
    EXPECT_NEAR(*range_power_db(one), 10.0, 1e-12);
}
