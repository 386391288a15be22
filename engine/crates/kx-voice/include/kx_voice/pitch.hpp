#pragma once
// The voice's fundamental frequency: a YIN-style estimate on a signal
// decimated to about 8 kHz, taken at up to 150 voiced speech frames.
#include <cstdint>
#include <optional>
#include <span>

#include "kx_voice/frames.hpp"

namespace kx_voice::pitch {

struct Pitch {
    float f0_hz = 0.0f;      // median of the frame estimates
    float f0_low_hz = 0.0f;  // their 10th percentile
};

// None with fewer than 10 frame estimates (whispered, unvoiced or too little
// speech).
std::optional<Pitch> estimate(std::span<const float> samples, std::uint32_t sample_rate,
                              const frames::Frames& frames);

}  // namespace kx_voice::pitch
