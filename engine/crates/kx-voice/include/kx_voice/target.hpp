#pragma once
// The target curve of a clear speaking voice: one level per band, 0 dB at
// 1 kHz.
#include <array>

#include "kx_voice/bands.hpp"

namespace kx_voice::target {

const std::array<double, BAND_COUNT>& target_curve();

}  // namespace kx_voice::target
