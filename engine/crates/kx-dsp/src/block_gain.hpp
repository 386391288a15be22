#pragma once
// The gain stage shared by the compressor and the gate: over one control
// block the gain moves in a straight line from the previous block's value to
// this block's, and each frame is crossfaded with the dry signal by the
// processor's mix ramp. Audio thread; no allocation.
#include <cstddef>

#include "kx_dsp/ramp.hpp"
#include "kx_dsp/units.hpp"

namespace kx_dsp::detail {

// Applies the gain to frames [start, start + n) of a planar buffer whose
// channels are `stride` samples apart, unless nothing would change.
inline void apply_block_gain(float* buffer, std::size_t stride, std::size_t channels, std::size_t start,
                             std::size_t n, float previous_gain, float gain, ramp::Ramp& mix) {
    if (!mix.running() && mix.value == 1.0f && previous_gain == 1.0f && gain == 1.0f) return;
    const float slope = (gain - previous_gain) / static_cast<float>(n);
    // A local copy of the ramp: stores into the buffer could alias it.
    ramp::Ramp fade = mix;
    for (std::size_t j = 1; j <= n; ++j) {
        const float g = j == n ? gain : previous_gain + slope * static_cast<float>(j);
        const float factor = (g - 1.0f) * fade.advance() + 1.0f;
        const std::size_t i = start + j - 1;
        for (std::size_t c = 0; c < channels; ++c) {
            float& x = buffer[c * stride + i];
            x = units::flush_denormal(x * factor);
        }
    }
    mix = fade;
}

}  // namespace kx_dsp::detail
