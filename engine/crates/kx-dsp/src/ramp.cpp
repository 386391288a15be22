/*
 * Turns millisecond times into frame counts and drives a linear ramp. set picks a per-frame step
 * toward the target, and fill writes stepped values while frames remain, then the settled value
 * for the rest of the span.
 */
#include "kx_dsp/ramp.hpp"

#include <algorithm>

#include "kx_dsp/lanes.hpp"
#include "kx_dsp/units.hpp"

namespace kx_dsp::ramp {

std::uint32_t ms_to_samples(std::uint32_t rate, float ms) {
    const float frames = ms * static_cast<float>(rate) / 1000.0f;
    const std::uint32_t n = units::saturate_u32(units::round_half_away(frames));
    // 0 ms and sub-frame times still give one frame.
    return std::max<std::uint32_t>(n, 1);
}

void Ramp::set(float new_target, std::uint32_t frames) {
    target = new_target;
    // Zero frames or an unchanged target jump at once, so the step never divides by zero.
    if (frames != 0 && new_target != value) {
        remaining = frames;
        step = (new_target - value) / static_cast<float>(frames);
    } else {
        value = new_target;
        step = 0.0f;
        remaining = 0;
    }
}

void Ramp::fill(std::span<float> out) {
    std::size_t i = 0;
    for (; i < out.size() && remaining > 0; ++i) out[i] = advance();
    lanes::fill(out.data() + i, value, out.size() - i);
}

}  // namespace kx_dsp::ramp
