#pragma once
// The long-term average spectrum of speech and of background noise in the 26
// third-octave bands, and the mains-hum test.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kx_voice/bands.hpp"
#include "kx_voice/frames.hpp"

namespace kx_voice::spectrum {

using BandLevels = std::array<std::optional<double>, BAND_COUNT>;

struct Ltas {
    BandLevels speech;              // dB; absent where a band has no bins or is too high
    std::optional<BandLevels> noise;  // present with at least 4 noise segments
};

// Averages Hann-windowed, half-overlapping transforms of 4096 samples (8192
// above 50 kHz) over the segments that are mostly speech and, apart, over
// those that hold no speech at all.
Ltas ltas(std::span<const float> samples, std::uint32_t sample_rate, const frames::Frames& frames);

struct Hum {
    float hz = 0.0f;  // 50 or 60
    float db = 0.0f;  // how far the hum stands above its neighbouring frequencies
};

// Mains hum at 50 or 60 Hz standing at least 15 dB above the frequencies
// around it, measured over the first five whole seconds.
std::optional<Hum> hum(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace kx_voice::spectrum
