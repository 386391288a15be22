/*
 * Validates a capture in a fixed order and returns the first failing check's error. It checks the
 * rate, the length, finite samples within ±4.0 and the clip share, then frames the capture for
 * speech presence, speech level and speech duration. Only then does it measure the spectrum,
 * pitch, hum and noise floor, hand them to `suggest::suggest`, and reject a suggestion holding any
 * non-finite number.
 */
#include "kx_voice/analyze.hpp"

#include <algorithm>
#include <cmath>

#include "kx_voice/frames.hpp"
#include "kx_voice/pitch.hpp"
#include "kx_voice/spectrum.hpp"
#include "kx_voice/suggest.hpp"

namespace kx_voice {

namespace {

using types::VoiceError;
using Outcome = kx_proto::Result<types::VoiceSuggestion, VoiceError>;

constexpr std::uint32_t kMinRateHz = 32000;
constexpr std::uint32_t kMaxRateHz = 192000;
constexpr float kMinSeconds = 3.0f;
constexpr float kMaxMagnitude = 4.0f;
constexpr float kClipLevel = 0.999f;
constexpr float kMaxClippedPercent = 0.1f;
constexpr float kMinLevelDb = -42.0f;
constexpr float kMinSpeechSeconds = 1.5f;
// The noise floor is reported only with at least 50 non-speech frames of 10 ms.
constexpr std::size_t kMinNoiseFrames = 50;  // half a second

// One overload per error kind, so each check returns its error without naming the variant.
Outcome fail(VoiceError::UnsupportedSampleRate e) { return kx_proto::Err(VoiceError{e}); }
Outcome fail(VoiceError::TooShort e) { return kx_proto::Err(VoiceError{e}); }
Outcome fail(VoiceError::InvalidSamples e) { return kx_proto::Err(VoiceError{e}); }
Outcome fail(VoiceError::Clipped e) { return kx_proto::Err(VoiceError{e}); }
Outcome fail(VoiceError::TooQuiet e) { return kx_proto::Err(VoiceError{e}); }
Outcome fail(VoiceError::NoSpeech e) { return kx_proto::Err(VoiceError{e}); }
Outcome fail(VoiceError::AnalysisFailed e) { return kx_proto::Err(VoiceError{e}); }

bool finite(float v) { return std::isfinite(v); }
// An absent optional counts as finite.
bool finite(const std::optional<float>& v) { return !v || std::isfinite(*v); }

bool finite(const types::SuggestedBand& b) { return finite(b.freq_hz) && finite(b.gain_db) && finite(b.q); }
bool finite(const types::CurvePoint& p) { return finite(p.freq_hz) && finite(p.db); }

}  // namespace

// Checks every float of the suggestion, including the high-pass band, the gate threshold and all
// curve points; the strings are not examined.
bool all_finite(const types::VoiceSuggestion& s) {
    const auto& f = s.features;
    return finite(s.high_pass) && std::all_of(s.bands.begin(), s.bands.end(), [](const auto& b) { return finite(b); }) &&
           (!s.gate || finite(s.gate->threshold_db)) &&
           std::all_of(s.measured.begin(), s.measured.end(), [](const auto& p) { return finite(p); }) &&
           std::all_of(s.target.begin(), s.target.end(), [](const auto& p) { return finite(p); }) &&
           finite(f.speech_seconds) && finite(f.speech_level_db) && finite(f.noise_floor_db) && finite(f.f0_hz) &&
           finite(f.f0_low_hz) && finite(f.rumble_db) && finite(f.hum_hz) && finite(f.mud_db) &&
           finite(f.nasal_db) && finite(f.presence_db) && finite(f.sibilance_db) && finite(f.air_db);
}

Outcome analyze(std::span<const float> samples, std::uint32_t sample_rate) {
    // 1.-4. The capture itself.
    if (sample_rate < kMinRateHz || sample_rate > kMaxRateHz) return fail(VoiceError::UnsupportedSampleRate{sample_rate});

    // For example, 144000 samples at 48000 Hz give exactly 3 s, which passes, since only fewer
    // seconds fail.
    const float seconds = static_cast<float>(samples.size()) / static_cast<float>(sample_rate);
    if (seconds < kMinSeconds) return fail(VoiceError::TooShort{seconds, kMinSeconds});

    std::size_t clipped = 0;
    for (const float x : samples) {
        const float a = std::fabs(x);
        // A non-finite or oversized sample fails at once, before the clip share is known.
        if (!std::isfinite(x) || a > kMaxMagnitude) return fail(VoiceError::InvalidSamples{});
        if (a >= kClipLevel) ++clipped;
    }
    // `samples` is non-empty here, since the length check has passed. At 144000 samples, 144
    // clipped gives 0.1 % and passes, while 145 gives about 0.1007 % and fails.
    const float percent = 100.0f * static_cast<float>(clipped) / static_cast<float>(samples.size());
    if (percent > kMaxClippedPercent) return fail(VoiceError::Clipped{percent});

    // 5.-8. Is there enough speech, loud enough?
    const frames::Frames frames(samples, sample_rate);
    const std::size_t speech_frames = frames.speech_count();
    // Without any speech frame, the loudest frame level (floored at -120) tells a capture that is
    // too quiet from one that is loud enough but holds no speech.
    if (speech_frames == 0) {
        float loudest = -120.0f;
        for (const float l : frames.levels) loudest = std::max(loudest, l);
        if (loudest < kMinLevelDb) return fail(VoiceError::TooQuiet{loudest});
        return fail(VoiceError::NoSpeech{0.0f});
    }
    // At least one speech frame exists here, so the level is present; `value_or` only guards.
    const float speech_level_db = frames.level_db(true, 1).value_or(-120.0f);
    if (speech_level_db < kMinLevelDb) return fail(VoiceError::TooQuiet{speech_level_db});
    // Frames are 10 ms, so 150 speech frames are needed for 1.5 s.
    const float speech_seconds = static_cast<float>(speech_frames) / 100.0f;
    if (speech_seconds < kMinSpeechSeconds) return fail(VoiceError::NoSpeech{speech_seconds});

    // 9.-11. Measure, suggest, and never hand out a number that is not one.
    const spectrum::Ltas ltas = spectrum::ltas(samples, sample_rate, frames);
    const auto pitch = pitch::estimate(samples, sample_rate, frames);
    const auto hum = spectrum::hum(samples, sample_rate);
    const auto noise_floor_db = frames.level_db(false, kMinNoiseFrames);

    auto suggestion = suggest::suggest(suggest::Measurements{noise_floor_db, ltas, pitch, hum, speech_seconds,
                                                             speech_level_db});
    // Any non-finite number anywhere becomes AnalysisFailed instead of a partial result.
    if (!all_finite(suggestion)) return fail(VoiceError::AnalysisFailed{});
    return suggestion;
}

}  // namespace kx_voice
