#include "kx_dsp/units.hpp"

namespace kx_dsp::units {

float pow10_rounded(double exponent) {
    // In single precision the power lands one float step off for many
    // whole-dB values (6 dB gave 1.9952624).
    const double v = std::pow(10.0, exponent);
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

float linear_gain(float gain_db) {
    if (!std::isfinite(gain_db) || gain_db <= -120.0f) return 0.0f;
    return pow10_rounded(static_cast<double>(gain_db) / 20.0);
}

std::uint32_t frames_at_least_one(float ms, std::uint32_t rate) {
    const std::uint32_t frames =
        saturate_u32(round_half_away(static_cast<double>(ms) * rate / 1000.0));
    return frames < 1 ? 1 : frames;
}

}  // namespace kx_dsp::units
