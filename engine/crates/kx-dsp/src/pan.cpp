#include "kx_dsp/pan.hpp"

#include <algorithm>
#include <cmath>

namespace kx_dsp::pan {

namespace {
constexpr float kHalfPi = 1.5707964f;

// NaN would otherwise pass through the clamp and silence or poison the output.
float clamp_unit(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f); }
}  // namespace

StereoGains mono_pan(float pan) {
    const float theta = (clamp_unit(pan) + 1.0f) * 0.5f * kHalfPi;
    return {std::cos(theta), std::sin(theta)};
}

StereoGains balance(float balance) {
    const float b = clamp_unit(balance);
    if (b >= 0.0f) return {std::cos(b * kHalfPi), 1.0f};
    return {1.0f, std::cos(-b * kHalfPi)};
}

}  // namespace kx_dsp::pan
