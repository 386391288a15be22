#pragma once
// The gain stage shared by the compressor and the gate: over one control
// block the gain moves in a straight line from the previous block's value to
// this block's, and each frame is crossfaded with the dry signal by the
// processor's mix ramp. Audio thread; no allocation.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kx_dsp/lanes.hpp"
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
    // Each frame's factor first, then every channel four frames at a time:
    // the same products and the same flush as frame by frame.
    constexpr std::size_t kGroup = 64;
    using lanes::v4f;
    using lanes::v4i;
    float factors[kGroup];
    for (std::size_t done = 0; done < n; done += kGroup) {
        const std::size_t m = std::min(kGroup, n - done);
        std::size_t first = 0;
        if (!fade.running()) {
            // A resting mix: four frames' factors at once.
            const v4f mv = {fade.value, fade.value, fade.value, fade.value};
            const v4f last = {gain, gain, gain, gain};
            for (; first + 4 <= m; first += 4) {
                const std::size_t j = done + first + 1;
                const v4f js = {static_cast<float>(j), static_cast<float>(j + 1), static_cast<float>(j + 2),
                                static_cast<float>(j + 3)};
                const v4i at_end = {j == n ? -1 : 0, j + 1 == n ? -1 : 0, j + 2 == n ? -1 : 0, j + 3 == n ? -1 : 0};
                v4f g = previous_gain + slope * js;
                g = at_end ? last : g;
                lanes::store4(factors + first, (g - 1.0f) * mv + 1.0f);
            }
        }
        for (std::size_t k = first; k < m; ++k) {
            const std::size_t j = done + k + 1;
            const float g = j == n ? gain : previous_gain + slope * static_cast<float>(j);
            factors[k] = (g - 1.0f) * fade.advance() + 1.0f;
        }
        for (std::size_t c = 0; c < channels; ++c) {
            float* x = buffer + c * stride + start + done;
            std::size_t k = 0;
            for (; k + 4 <= m; k += 4) {
                const v4f y = lanes::load4(x + k) * lanes::load4(factors + k);
                const v4f mag = reinterpret_cast<v4f>(reinterpret_cast<v4i>(y) & 0x7FFFFFFF);
                const v4i tiny = mag < units::kSmallestNormal;
                const v4f out = reinterpret_cast<v4f>(reinterpret_cast<v4i>(y) & ~tiny);
                lanes::store4(x + k, out);
            }
            for (; k < m; ++k) x[k] = units::flush_denormal(x[k] * factors[k]);
        }
    }
    mix = fade;
}

}  // namespace kx_dsp::detail
