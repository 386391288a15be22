#pragma once
// From measurements to suggested processing: the speech spectrum is shifted
// so that its middle matches the target curve, the largest departure in each
// of six regions is corrected within fixed limits, and a high-pass filter, an
// optional hum notch and an optional gate are added, each with a reason
// addressed to the user. A boost is never suggested below twice the voice's
// pitch or where background noise is strong.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kx_voice/pitch.hpp"
#include "kx_voice/spectrum.hpp"
#include "kx_voice/types.hpp"

namespace kx_voice::suggest {

struct Measurements {
    std::optional<float> noise_floor_db;
    const spectrum::Ltas& ltas;
    std::optional<pitch::Pitch> pitch;
    std::optional<spectrum::Hum> hum;
    float speech_seconds = 0.0f;
    float speech_level_db = 0.0f;
};

// One region of the spectrum and how it may be corrected. "{f}" in a text
// stands for the formatted frequency.
struct Rule {
    std::string_view cut;
    std::string_view boost;     // empty: the region is never boosted
    std::size_t first_band;     // inclusive
    std::size_t last_band;      // inclusive
    double max_gain_db;
    float q;
    types::BandType type;
};

inline constexpr std::array<Rule, 6> RULES{{
    {"Reduced boominess around {f}", "Added warmth around {f}", 3, 5, 3.0, 1.0f, types::BandType::Bell},
    {"Reduced muddiness around {f}", "Added body around {f}", 6, 10, 6.0, 1.2f, types::BandType::Bell},
    {"Reduced the nasal, boxy sound around {f}", "Added clarity around {f}", 12, 14, 6.0, 1.4f,
     types::BandType::Bell},
    {"Reduced harshness around {f}", "Added presence (clearer speech) around {f}", 16, 19, 6.0, 1.0f,
     types::BandType::Bell},
    {"Softened sharp s-sounds around {f}", "", 20, 22, 0.0, 2.0f, types::BandType::Bell},
    {"Reduced hiss and brightness above {f}", "Added air above {f}", 23, 24, 6.0, 0.7f,
     types::BandType::HighShelf},
}};

// Cannot fail; the caller checks the result for non-finite numbers.
types::VoiceSuggestion suggest(const Measurements& m);

// "125 Hz" below 1 kHz, else kilohertz with one decimal and no ".0":
// "1 kHz", "2.5 kHz", "3.2 kHz" (3150 Hz), "16 kHz".
std::string format_freq(float hz);

// 10 log10 of the summed powers of the present levels; none when no level
// of the range is present.
std::optional<double> range_power_db(std::span<const std::optional<double>> levels);

}  // namespace kx_voice::suggest
