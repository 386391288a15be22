#pragma once
// The built-in equaliser presets that the engine lists for clients. A preset
// holds bands only; applying one is the client's business.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_proto/state/eq.hpp"

namespace kx_proto::presets {

enum class EqPresetCategory : std::uint8_t { Voice = 0, Music = 1, Game = 2, Utility = 3 };

// "voice", "music", "game", "utility".
std::string_view wire_name(EqPresetCategory c);

struct EqPreset {
    std::string id;    // lower-case identifier
    std::string name;  // display name
    EqPresetCategory category = EqPresetCategory::Utility;
    std::vector<state::EqBand> bands;  // always six

    json::Value to_value() const;

    friend bool operator==(const EqPreset&, const EqPreset&) = default;
};

// The result of "eq.presets".
struct EqPresetsResult {
    std::uint32_t version = 1;
    std::vector<EqPreset> presets;

    json::Value to_value() const;

    friend bool operator==(const EqPresetsResult&, const EqPresetsResult&) = default;
};

// A fresh copy of the eight presets, "flat" last, version 1.
EqPresetsResult eq_presets();

}  // namespace kx_proto::presets
