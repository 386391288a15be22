#pragma once
// The 10 ms framing of a capture: one level and one zero-crossing rate per
// whole frame, and the speech mask (frames well above the quiet floor,
// widened by two frames on each side). A partial frame at the end is left out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kx_voice::frames {

// The p-th percentile (p from 0 to 100) of values: the element at
// round(p / 100 * (count - 1)) of the sorted copy. Never called on an empty
// sequence (it then gives 0).
float percentile(std::span<const float> values, float p);

struct Frames {
    std::vector<float> levels;  // dB, never below -120
    std::vector<float> zcr;     // sign changes per sample
    std::vector<bool> speech;   // the speech mask
    std::size_t hop = 0;        // frame length in samples: rate / 100

    // `Frames::new`. The rate is one that the analysis accepts (32 to 192 kHz).
    Frames(std::span<const float> samples, std::uint32_t sample_rate);

    std::size_t count() const { return levels.size(); }
    std::size_t speech_count() const;

    // Power-average level in dB of the frames whose speech flag equals
    // `speech_flag`; none with fewer than max(minimum, 1) such frames.
    std::optional<float> level_db(bool speech_flag, std::size_t minimum) const;
};

}  // namespace kx_voice::frames
