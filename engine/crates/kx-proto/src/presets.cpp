/*
 * Builds the fixed list of equaliser presets sent to clients, and turns a preset or the whole list
 * into JSON values. Each preset holds an id, a display name, a category and six bands made by
 * small helpers that set the enabled flag. eq_presets builds a new result on every call, with
 * version 1. The to_value methods run the records through field tables that pair JSON keys with
 * members.
 */
#include "kx_proto/presets.hpp"

#include <array>

#include "kx_proto/json/table.hpp"

namespace kx_proto::presets {
namespace {

using state::EqBand;
using state::EqType;
using enum state::EqType;

// Q of a Butterworth section, 1/sqrt(2) in single precision.
constexpr float kButterworthQ = 0.70710677f;

// on and off differ only in the enabled flag, so a disabled band still carries its type,
// frequency, gain and Q in the preset.
constexpr EqBand on(EqType t, float freq_hz, float gain_db, float q) { return {true, t, freq_hz, gain_db, q}; }
constexpr EqBand off(EqType t, float freq_hz, float gain_db, float q) { return {false, t, freq_hz, gain_db, q}; }
// An unused band, as in the default equaliser.
constexpr EqBand idle(float freq_hz) { return off(Bell, freq_hz, 0.0f, 0.7f); }

// Each field pairs a JSON key with a member pointer; to_value below writes through this table, and
// kPresets writes the list and its version the same way.
constexpr auto kPreset = json::table<EqPreset>("EqPreset", json::field("id", &EqPreset::id),
                                               json::field("name", &EqPreset::name),
                                               json::field("category", &EqPreset::category),
                                               json::field("bands", &EqPreset::bands));
constexpr auto kPresets = json::table<EqPresetsResult>("EqPresetsResult",
                                                       json::field("version", &EqPresetsResult::version),
                                                       json::field("presets", &EqPresetsResult::presets));

}  // namespace

// Indexes by the enum's underlying value, so the enumerators must stay numbered 0..3 in the order
// voice, music, game, utility; a value of 4 or more has no entry.
std::string_view wire_name(EqPresetCategory c) {
    static constexpr std::array<std::string_view, 4> kNames{"voice", "music", "game", "utility"};
    return kNames[static_cast<std::size_t>(c)];
}

json::Value EqPreset::to_value() const { return json::write_table<json::Value>(*this, kPreset); }
json::Value EqPresetsResult::to_value() const { return json::write_table<json::Value>(*this, kPresets); }

// The order of the list below is the order the presets are written in; every entry gives id,
// display name, category, then six bands of type, frequency in Hz, gain in dB and Q.
EqPresetsResult eq_presets() {
    // Filters and shelves use the Butterworth Q; bells mostly give their own Q, for example
    // on(Bell, 3500, 3, 1) is an enabled 3 dB bell at 3.5 kHz with Q 1.
    constexpr float bq = kButterworthQ;
    using C = EqPresetCategory;
    EqPresetsResult r;
    r.version = 1;
    // The display names use U+2013 (en dash) between the group and the variant, as in "Voice –
    // clear".
    r.presets = {
        {"voice_clear", "Voice \u2013 clear", C::Voice,
         {on(HighPass24, 80, 0, bq), on(Bell, 250, -3, 1), off(Bell, 1000, 0, 0.7f), on(Bell, 3500, 3, 1),
          on(HighShelf, 10000, 2, bq), off(Bell, 14000, 0, 0.7f)}},
        {"voice_warm", "Voice \u2013 warm", C::Voice,
         {on(HighPass12, 70, 0, bq), on(LowShelf, 180, 2.5f, bq), off(Bell, 1000, 0, 0.7f),
          on(Bell, 2500, 1.5f, 0.8f), on(Bell, 6500, -2, 2), on(HighShelf, 12000, -1, bq)}},
        {"podcast_radio", "Podcast / radio", C::Voice,
         {on(HighPass24, 90, 0, bq), on(Bell, 150, 2, 0.9f), on(Bell, 400, -3, 1.2f), on(Bell, 3000, 4, 1),
          on(HighShelf, 9000, -1.5f, bq), on(LowPass, 15000, 0, bq)}},
        {"low_cut", "Low cut (rumble)", C::Utility,
         {on(HighPass24, 70, 0, bq), idle(250), idle(1000), idle(3000), idle(8000), idle(12000)}},
        {"bass_boost", "Bass boost", C::Music,
         {on(HighPass12, 25, 0, bq), on(LowShelf, 90, 6, bq), on(Bell, 250, -1.5f, 1), idle(3000), idle(8000),
          idle(12000)}},
        {"music_loudness", "Music \u2013 loudness", C::Music,
         {idle(40), on(LowShelf, 80, 4, bq), on(Bell, 1000, -1, 0.5f), idle(3000), on(HighShelf, 10000, 3, bq),
          off(Bell, 14000, 0, 0.7f)}},
        {"game_footsteps", "Game \u2013 footsteps", C::Game,
         {on(HighPass12, 50, 0, bq), on(LowShelf, 120, -3, bq), on(Bell, 400, -2, 1), on(Bell, 2500, 4, 1.2f),
          on(Bell, 5000, 3, 1.5f), on(HighShelf, 12000, -2, bq)}},
        {"flat", "Flat", C::Utility, {idle(80), idle(250), idle(1000), idle(3000), idle(8000), idle(12000)}},
    };
    return r;
}

}  // namespace kx_proto::presets
