/*
 * Turns the measurements into an EQ suggestion. The speech spectrum is shifted by the median gap
 * to the target over the middle bands, and its deviation from the target is smoothed. Each rule's
 * region then yields at most one correction. Results go out in a fixed order: a notch for mains
 * hum first, then region bands by decreasing gain size, up to five bands in all. A high-pass
 * filter, a gate or a note about it, user notes, the measured and target curves, and a set of
 * features complete the result.
 */
#include "kx_voice/suggest.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kx_voice/frames.hpp"
#include "kx_voice/target.hpp"
#include "text.hpp"

namespace kx_voice::suggest {

namespace {

using types::BandType;
using types::CurvePoint;
using types::SuggestedBand;
using Levels = std::array<std::optional<double>, BAND_COUNT>;

// The limit counts the hum notch as well as the region corrections.
constexpr std::size_t kMaxBands = 5;
// Cuts go no deeper than this, whatever the rule allows.
constexpr double kMinGainDb = -6.0;
// A boost needs the speech level at least this far above the noise in the chosen band.
constexpr double kMinNoiseMarginDb = 15.0;

constexpr std::string_view kNotBoostedNote =
    "Some frequencies were not boosted because background noise is strong there. A quieter room would allow "
    "more clarity.";
constexpr std::string_view kSibilanceNote =
    "Your s-sounds are strong (sibilance). A de-esser would help most; until then the EQ softens them a little.";
constexpr std::string_view kNoGateNote =
    "Background noise is close to your voice level, so no gate is suggested (it would cut words). Try a quieter "
    "room or move closer to the microphone.";

// std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double round_half_away(double v) { return std::round(v); }

// The mean of the present values among bands first..last, or none.
std::optional<double> mean_present(const Levels& v, std::size_t first, std::size_t last) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t k = first; k <= last; ++k) {
        if (!v[k]) continue;
        sum += *v[k];
        ++n;
    }
    if (n == 0) return std::nullopt;
    return sum / static_cast<double>(n);
}

float region_mean(const Levels& smoothed, std::size_t first, std::size_t last) {
    // A region with no present band reports 0 dB.
    return static_cast<float>(mean_present(smoothed, first, last).value_or(0.0));
}

std::string fill(std::string_view text, float freq_hz) {
    // The placeholder {f} in a rule's text becomes the formatted frequency of the band.
    return text::replace_all(std::string(text), "{f}", format_freq(freq_hz));
}

// The correction of one region, if any; sets `not_boosted` when a boost is
// held back by background noise.
std::optional<SuggestedBand> region_band(const Rule& rule, const Measurements& m, const Levels& smoothed,
                                         bool& not_boosted) {
    std::optional<std::size_t> chosen;
    for (std::size_t k = rule.first_band; k <= rule.last_band; ++k) {
        if (!smoothed[k]) continue;
        // Picks the band with the largest smoothed deviation in size; through the >=, a tie goes
        // to the higher band.
        if (!chosen || std::abs(*smoothed[k]) >= std::abs(*smoothed[*chosen])) chosen = k;
    }
    if (!chosen) return std::nullopt;
    const std::size_t c = *chosen;

    // The gain comes from the chosen band and its neighbours, clipped to the rule's range.
    const std::size_t from = std::max(rule.first_band, c > 0 ? c - 1 : 0);
    const std::size_t to = std::min(rule.last_band, c + 1);
    const double mean = mean_present(smoothed, from, to).value_or(0.0);
    // The gain opposes the mean deviation within [-6, max(max_gain_db, -6)]: a mean of +4.2 gives
    // -4.2, and a mean of -3 under a max_gain_db of 2 gives 2.
    double gain = std::clamp(-mean, kMinGainDb, std::max(rule.max_gain_db, kMinGainDb));

    if (gain > 0.0) {
        // A boost below twice the voice's fundamental is dropped without setting the noise flag.
        if (m.pitch && BAND_CENTRES_HZ[c] < 2.0f * m.pitch->f0_hz) return std::nullopt;
        const auto& speech = m.ltas.speech[c];
        // The check applies only when both noise and speech levels exist for the band.
        if (m.ltas.noise && speech && (*m.ltas.noise)[c] && *speech - *(*m.ltas.noise)[c] < kMinNoiseMarginDb) {
            not_boosted = true;
            return std::nullopt;
        }
    }
    // Rounds to the nearest half dB: -4.2 becomes -8.4, then -8, then -4.0, and 1.75 becomes 2.0.
    gain = round_half_away(2.0 * gain) / 2.0;
    // The smallest gain kept is therefore ±2.0 dB.
    if (std::abs(gain) <= 1.5) return std::nullopt;

    SuggestedBand band;
    band.type = rule.type;
    band.q = rule.q;
    // A high shelf sits at the rule's first band; every other type sits at the chosen band.
    band.freq_hz = BAND_CENTRES_HZ[rule.type == BandType::HighShelf ? rule.first_band : c];
    band.gain_db = static_cast<float>(gain);
    band.reason = fill(gain < 0.0 ? rule.cut : rule.boost, band.freq_hz);
    return band;
}

float round_tenth(double v) { return static_cast<float>(round_half_away(10.0 * v) / 10.0); }

}  // namespace

std::string format_freq(float hz) {
    // text::fixed rounds, so 999.6 shows as "1000 Hz"; from 1000 Hz up, one decimal of kHz is
    // shown and a trailing ".0" is removed, as in "2 kHz" or "2.5 kHz".
    if (hz < 1000.0f) return text::fixed(hz, 0) + " Hz";
    const float khz = hz / 1000.0f;
    return text::replace_all(text::fixed(khz, 1) + " kHz", ".0 kHz", " kHz");
}

// Sums the linear powers of the present levels, not their mean, and returns none when every level
// is missing.
std::optional<double> range_power_db(std::span<const std::optional<double>> levels) {
    double sum = 0.0;
    bool any = false;
    for (const auto& l : levels) {
        if (!l) continue;
        sum += std::pow(10.0, *l / 10.0);
        any = true;
    }
    if (!any) return std::nullopt;
    return 10.0 * std::log10(sum);
}

types::VoiceSuggestion suggest(const Measurements& m) {
    const auto& target = target::target_curve();
    const auto& speech = m.ltas.speech;

    // 1. Bands below the limit (under the voice's lowest notes) are left out
    // of the normalisation and the corrections.
    const float limit = m.pitch ? std::max(1.3f * m.pitch->f0_low_hz, 110.0f) : 150.0f;
    // The limit is 1.3 times the low end of the voice, at least 110 Hz, or 150 Hz without a pitch:
    // a low end of 90 Hz gives 117 Hz, and 70 Hz gives 110 Hz.
    const auto in_use = [&](std::size_t k) { return BAND_CENTRES_HZ[k] >= limit; };

    // 2. Offset: the median departure of the voice's middle bands.
    std::vector<float> diffs;
    // Only bands 5 to 22 that are in use and measured feed the median offset.
    for (std::size_t k = 5; k <= 22; ++k)
        if (in_use(k) && speech[k]) diffs.push_back(static_cast<float>(*speech[k] - target[k]));
    double offset = 0.0;
    if (!diffs.empty()) offset = frames::percentile(diffs, 50.0f);
    else if (speech[13]) offset = *speech[13];

    // 3.-5. Normalised spectrum, deviation from the target, and the deviation
    // smoothed with its neighbours.
    Levels normalised{};
    // The normalised level exists for every measured band, but the deviation exists only for bands
    // in use.
    Levels deviation{};
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        if (speech[k]) normalised[k] = *speech[k] - offset;
        if (normalised[k] && in_use(k)) deviation[k] = *normalised[k] - target[k];
    }
    Levels smoothed{};
    // The band weighs 2 and each present neighbour 1: deviations of 3 and 6 beside a missing band
    // give (12 + 3) / 3 = 5 for the 6.
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        if (!deviation[k]) continue;
        double sum = 2.0 * *deviation[k];
        double weight = 2.0;
        if (k > 0 && deviation[k - 1]) {
            sum += *deviation[k - 1];
            weight += 1.0;
        }
        if (k + 1 < BAND_COUNT && deviation[k + 1]) {
            sum += *deviation[k + 1];
            weight += 1.0;
        }
        smoothed[k] = sum / weight;
    }

    types::VoiceSuggestion out;

    // 6. Mains hum.
    if (m.hum) {
        // The notch has no gain, a Q of 8, and sits at the detected hum frequency.
        out.bands.push_back(SuggestedBand{BandType::Notch, m.hum->hz, 0.0f, 8.0f,
                                          "Removed " + text::fixed(m.hum->hz, 0) + " Hz mains hum (" +
                                              text::fixed(m.hum->db, 0) + " dB above its surroundings)"});
    }

    // 7.-8. Region corrections, largest first, after the notch.
    bool not_boosted = false;
    std::vector<SuggestedBand> regions;
    for (const auto& rule : RULES)
        if (auto band = region_band(rule, m, smoothed, not_boosted)) regions.push_back(std::move(*band));
    // Sorting is stable, so equal gains keep the order of RULES.
    std::stable_sort(regions.begin(), regions.end(), [](const SuggestedBand& a, const SuggestedBand& b) {
        return std::abs(a.gain_db) > std::abs(b.gain_db);
    });
    for (auto& band : regions) {
        // The cap counts the notch already in the list, so hum leaves room for four regions.
        if (out.bands.size() >= kMaxBands) break;
        out.bands.push_back(std::move(band));
    }

    // 9. Notes (the gate's own note follows with the gate).
    if (not_boosted) out.notes.emplace_back(kNotBoostedNote);
    // The mean smoothed deviation of bands 20 to 22 must exceed 4 dB to bring the sibilance note.
    const double sibilance = mean_present(smoothed, 20, 22).value_or(0.0);
    if (sibilance > 4.0) out.notes.emplace_back(kSibilanceNote);

    // 10. Rumble: the lowest two bands against the middle of the voice.
    const auto mid = range_power_db(std::span(speech).subspan(10, 6));
    // Rumble is the summed power of bands 0 and 1 minus that of bands 10 to 15; it is -60 dB when
    // either is missing.
    const auto low = range_power_db(std::span(speech).subspan(0, 2));
    const double rumble = mid && low ? *low - *mid : -60.0;

    // 11. High-pass filter, under the lowest notes of the voice.
    float hp_hz = 80.0f;
    // Without pitch the filter stays at 80 Hz. Otherwise 0.7 times the low end is held to 60 to
    // 120 Hz, and hum can raise it: a low end of 100 Hz with 60 Hz hum gives max(70, min(96, 80,
    // 120)) = 80 Hz.
    if (m.pitch) {
        const double f0_low = m.pitch->f0_low_hz;
        double f = std::clamp(0.7 * f0_low, 60.0, 120.0);
        if (m.hum) f = std::max(f, std::min({1.6 * static_cast<double>(m.hum->hz), 0.8 * f0_low, 120.0}));
        hp_hz = static_cast<float>(round_half_away(f));
    }
    // Rumble above -20 dB asks for the steeper slope, and above -30 dB switches to the wording
    // that quotes it.
    out.high_pass.type = rumble > -20.0 ? BandType::HighPass24 : BandType::HighPass12;
    out.high_pass.freq_hz = hp_hz;
    out.high_pass.gain_db = 0.0f;
    out.high_pass.q = 0.707f;
    out.high_pass.reason = rumble > -30.0 ? "Removed rumble below " + format_freq(hp_hz) + " (it was only " +
                                                text::fixed(-rumble, 0) + " dB below your voice)"
                                          : "Removes low rumble below " + format_freq(hp_hz) +
                                                ", under the lowest notes of your voice";

    // 12. Gate, when the background level is known.
    if (m.noise_floor_db) {
        // For example, noise at -65 dB and speech at -25 dB give a threshold of -59 dB, which is
        // at least 10 dB below the speech, so a gate is suggested; noise at -40 dB with speech at
        // -30 dB gives -34 dB and the note instead.
        const float threshold = std::max(*m.noise_floor_db + 6.0f, -80.0f);
        if (static_cast<double>(threshold) <= static_cast<double>(m.speech_level_db) - 10.0) {
            const float rounded = std::round(threshold);
            out.gate = types::GateSuggestion{
                rounded, "Background noise is around " + text::fixed(*m.noise_floor_db, 0) +
                             " dBFS and your voice around " + text::fixed(m.speech_level_db, 0) +
                             " dBFS; the gate closes below " + text::fixed(rounded, 0) + " dBFS"};
        } else {
            out.notes.emplace_back(kNoGateNote);
        }
    }

    // 13.-14. The measured and the target curve.
    out.measured.reserve(BAND_COUNT);
    out.target.reserve(BAND_COUNT);
    // Measured points carry the normalised level, target points appear only where speech was
    // measured, and both are rounded to a tenth.
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        CurvePoint measured{BAND_CENTRES_HZ[k], std::nullopt};
        CurvePoint wanted{BAND_CENTRES_HZ[k], std::nullopt};
        if (normalised[k]) measured.db = round_tenth(*normalised[k]);
        if (speech[k]) wanted.db = round_tenth(target[k]);
        out.measured.push_back(measured);
        out.target.push_back(wanted);
    }

    // 15. Features.
    auto& f = out.features;
    f.speech_seconds = m.speech_seconds;
    f.speech_level_db = m.speech_level_db;
    // An unknown noise floor is reported as -120 dB.
    f.noise_floor_db = m.noise_floor_db.value_or(-120.0f);
    if (m.pitch) {
        f.f0_hz = std::round(m.pitch->f0_hz);
        f.f0_low_hz = std::round(m.pitch->f0_low_hz);
        // Under 150 Hz is low, 150 to 210 Hz medium, and above that high.
        f.voice_type = m.pitch->f0_hz < 150.0f    ? types::VoiceType::Low
                       : m.pitch->f0_hz <= 210.0f ? types::VoiceType::Medium
                                                  : types::VoiceType::High;
    }
    f.rumble_db = static_cast<float>(rumble);
    if (m.hum) f.hum_hz = m.hum->hz;
    // Each region reports the mean smoothed deviation of its bands, or 0 when none is present.
    f.mud_db = region_mean(smoothed, 6, 10);
    f.nasal_db = region_mean(smoothed, 12, 14);
    f.presence_db = region_mean(smoothed, 16, 19);
    f.sibilance_db = region_mean(smoothed, 20, 22);
    f.air_db = region_mean(smoothed, 23, 24);
    return out;
}

}  // namespace kx_voice::suggest
