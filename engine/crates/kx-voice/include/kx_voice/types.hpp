#pragma once
// The two outcomes of a voice analysis, a suggestion or an error, and their
// JSON form. Nothing reads these back: they only travel out in the answer to
// a voice capture, as value trees with sorted keys and every float widened
// exactly (a non-finite one would become null).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kx_proto/json/value.hpp"

namespace kx_voice::types {

// Filter shapes, numbered as the engine's equaliser numbers them.
enum class BandType : std::uint8_t {
    HighPass12 = 0,  // 12 dB per octave
    HighPass24 = 1,  // 24 dB per octave
    LowShelf = 2,    // never suggested
    Bell = 3,        // region corrections
    HighShelf = 4,   // the air / hiss region
    LowPass = 5,     // never suggested
    Notch = 6,       // mains hum
};
std::string_view wire_name(BandType t);  // "high_pass_12", ..., "notch"
kx_proto::json::Value to_value(BandType t);

enum class VoiceType : std::uint8_t { Low = 0, Medium = 1, High = 2, Unknown = 3 };
std::string_view wire_name(VoiceType t);  // "low", "medium", "high", "unknown"
kx_proto::json::Value to_value(VoiceType t);

struct SuggestedBand {
    BandType type = BandType::Bell;
    float freq_hz = 0.0f;
    float gain_db = 0.0f;
    float q = 0.0f;
    std::string reason;

    kx_proto::json::Value to_value() const;
    friend bool operator==(const SuggestedBand&, const SuggestedBand&) = default;
};

struct GateSuggestion {
    float threshold_db = 0.0f;
    std::string reason;

    kx_proto::json::Value to_value() const;
    friend bool operator==(const GateSuggestion&, const GateSuggestion&) = default;
};

// One point of the measured or target curve; db is null where the band has
// no speech level.
struct CurvePoint {
    float freq_hz = 0.0f;
    std::optional<float> db;

    kx_proto::json::Value to_value() const;
    friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};

struct VoiceFeatures {
    float speech_seconds = 0.0f;
    float speech_level_db = 0.0f;
    float noise_floor_db = -120.0f;  // -120 when unknown
    std::optional<float> f0_hz;
    std::optional<float> f0_low_hz;
    VoiceType voice_type = VoiceType::Unknown;
    float rumble_db = 0.0f;
    std::optional<float> hum_hz;
    float mud_db = 0.0f;
    float nasal_db = 0.0f;
    float presence_db = 0.0f;
    float sibilance_db = 0.0f;
    float air_db = 0.0f;

    kx_proto::json::Value to_value() const;
    friend bool operator==(const VoiceFeatures&, const VoiceFeatures&) = default;
};

struct VoiceSuggestion {
    SuggestedBand high_pass;            // always suggested
    std::vector<SuggestedBand> bands;   // at most 5, most important first
    std::optional<GateSuggestion> gate;
    std::vector<std::string> notes;
    std::vector<CurvePoint> measured;   // 26 points, rising frequency
    std::vector<CurvePoint> target;     // 26 points, rising frequency
    VoiceFeatures features;

    kx_proto::json::Value to_value() const;
    friend bool operator==(const VoiceSuggestion&, const VoiceSuggestion&) = default;
};

// Why a capture could not be analysed. JSON: {"code": <name>, ...fields}.
struct VoiceError {
    struct UnsupportedSampleRate {
        std::uint32_t sample_rate = 0;
        friend bool operator==(const UnsupportedSampleRate&, const UnsupportedSampleRate&) = default;
    };
    struct TooShort {
        float seconds = 0.0f;
        float min_seconds = 3.0f;
        friend bool operator==(const TooShort&, const TooShort&) = default;
    };
    struct InvalidSamples {
        friend bool operator==(const InvalidSamples&, const InvalidSamples&) = default;
    };
    struct Clipped {
        float percent = 0.0f;
        friend bool operator==(const Clipped&, const Clipped&) = default;
    };
    struct TooQuiet {
        float level_db = 0.0f;
        friend bool operator==(const TooQuiet&, const TooQuiet&) = default;
    };
    struct NoSpeech {
        float speech_seconds = 0.0f;
        friend bool operator==(const NoSpeech&, const NoSpeech&) = default;
    };
    struct AnalysisFailed {
        friend bool operator==(const AnalysisFailed&, const AnalysisFailed&) = default;
    };

    std::variant<UnsupportedSampleRate, TooShort, InvalidSamples, Clipped, TooQuiet, NoSpeech, AnalysisFailed>
        kind;

    // "unsupported_sample_rate", "too_short", "invalid_samples", "clipped",
    // "too_quiet", "no_speech" or "analysis_failed".
    std::string_view code() const;
    kx_proto::json::Value to_value() const;
    friend bool operator==(const VoiceError&, const VoiceError&) = default;
};

}  // namespace kx_voice::types
