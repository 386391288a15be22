/*
 * Converts the suggestion and error types to kx_proto JSON values. Enums become lower-case wire
 * names, absent optional numbers become null, and lists call each item's own to_value in order. An
 * error always carries its code, plus the fields of its kind.
 */
#include "kx_voice/types.hpp"

namespace kx_voice::types {

namespace {

using kx_proto::json::from_f32;
using kx_proto::json::Value;

// An empty optional becomes JSON null rather than a number.
Value optional_f32(const std::optional<float>& v) { return v ? from_f32(*v) : Value(nullptr); }

template <class T>
Value list(const std::vector<T>& items) {
    Value a = Value::array();
    for (const auto& i : items) a.push_back(i.to_value());
    return a;
}

}  // namespace

// The return after the switch covers a value outside the listed enumerators, which falls back to
// "bell".
std::string_view wire_name(BandType t) {
    switch (t) {
        case BandType::HighPass12: return "high_pass_12";
        case BandType::HighPass24: return "high_pass_24";
        case BandType::LowShelf: return "low_shelf";
        case BandType::Bell: return "bell";
        case BandType::HighShelf: return "high_shelf";
        case BandType::LowPass: return "low_pass";
        case BandType::Notch: return "notch";
    }
    return "bell";
}

Value to_value(BandType t) { return Value(std::string(wire_name(t))); }

// As with band types, a value outside the enumerators falls back to "unknown".
std::string_view wire_name(VoiceType t) {
    switch (t) {
        case VoiceType::Low: return "low";
        case VoiceType::Medium: return "medium";
        case VoiceType::High: return "high";
        case VoiceType::Unknown: return "unknown";
    }
    return "unknown";
}

Value to_value(VoiceType t) { return Value(std::string(wire_name(t))); }

Value SuggestedBand::to_value() const {
    Value o = Value::object();
    o["type"] = types::to_value(type);
    o["freq_hz"] = from_f32(freq_hz);
    o["gain_db"] = from_f32(gain_db);
    o["q"] = from_f32(q);
    o["reason"] = reason;
    return o;
}

Value GateSuggestion::to_value() const {
    Value o = Value::object();
    o["threshold_db"] = from_f32(threshold_db);
    o["reason"] = reason;
    return o;
}

Value CurvePoint::to_value() const {
    Value o = Value::object();
    o["freq_hz"] = from_f32(freq_hz);
    o["db"] = optional_f32(db);
    return o;
}

Value VoiceFeatures::to_value() const {
    Value o = Value::object();
    o["speech_seconds"] = from_f32(speech_seconds);
    o["speech_level_db"] = from_f32(speech_level_db);
    o["noise_floor_db"] = from_f32(noise_floor_db);
    o["f0_hz"] = optional_f32(f0_hz);
    o["f0_low_hz"] = optional_f32(f0_low_hz);
    o["voice_type"] = types::to_value(voice_type);
    o["rumble_db"] = from_f32(rumble_db);
    o["hum_hz"] = optional_f32(hum_hz);
    o["mud_db"] = from_f32(mud_db);
    o["nasal_db"] = from_f32(nasal_db);
    o["presence_db"] = from_f32(presence_db);
    o["sibilance_db"] = from_f32(sibilance_db);
    o["air_db"] = from_f32(air_db);
    return o;
}

Value VoiceSuggestion::to_value() const {
    Value o = Value::object();
    o["high_pass"] = high_pass.to_value();
    o["bands"] = list(bands);
    // A missing gate is written as null, so the key is always present.
    o["gate"] = gate ? gate->to_value() : Value(nullptr);
    Value n = Value::array();
    // Notes are plain strings, so they are pushed directly rather than through to_value.
    for (const auto& s : notes) n.push_back(s);
    o["notes"] = std::move(n);
    o["measured"] = list(measured);
    o["target"] = list(target);
    o["features"] = features.to_value();
    return o;
}

// std::visit needs an overload for every alternative of kind, so a new error kind fails to compile
// until it is named here.
std::string_view VoiceError::code() const {
    struct Name {
        std::string_view operator()(const UnsupportedSampleRate&) const { return "unsupported_sample_rate"; }
        std::string_view operator()(const TooShort&) const { return "too_short"; }
        std::string_view operator()(const InvalidSamples&) const { return "invalid_samples"; }
        std::string_view operator()(const Clipped&) const { return "clipped"; }
        std::string_view operator()(const TooQuiet&) const { return "too_quiet"; }
        std::string_view operator()(const NoSpeech&) const { return "no_speech"; }
        std::string_view operator()(const AnalysisFailed&) const { return "analysis_failed"; }
    };
    return std::visit(Name{}, kind);
}

// The code comes first; InvalidSamples and AnalysisFailed add no further fields.
Value VoiceError::to_value() const {
    Value o = Value::object();
    o["code"] = std::string(code());
    struct Fields {
        Value& o;
        // The sample rate is stored as an integer rather than through from_f32.
        void operator()(const UnsupportedSampleRate& e) const { o["sample_rate"] = e.sample_rate; }
        void operator()(const TooShort& e) const {
            o["seconds"] = from_f32(e.seconds);
            o["min_seconds"] = from_f32(e.min_seconds);
        }
        void operator()(const InvalidSamples&) const {}
        void operator()(const Clipped& e) const { o["percent"] = from_f32(e.percent); }
        void operator()(const TooQuiet& e) const { o["level_db"] = from_f32(e.level_db); }
        void operator()(const NoSpeech& e) const { o["speech_seconds"] = from_f32(e.speech_seconds); }
        void operator()(const AnalysisFailed&) const {}
    };
    std::visit(Fields{o}, kind);
    return o;
}

}  // namespace kx_voice::types
