#pragma once
// Unit conversions shared by every processor and by the graph. All of them
// are plain arithmetic, safe on the audio thread.
#include <cmath>
#include <cstdint>
#include <limits>

namespace kx_dsp::units {

// The smallest normal f32; processed samples below it in magnitude are
// written as 0 so that decaying signals never reach denormal numbers.
inline constexpr float kSmallestNormal = 1.1754944e-38f;

// 10^exponent worked in double and rounded once to f32: every processor
// turns its decibels into linear values this way, so each is the f32 nearest
// to the exact figure. Beyond the f32 range the result is +inf.
float pow10_rounded(double exponent);

// pow10_rounded that keeps its last exponent and result: a gain held from
// one control block to the next is worked out once.
struct Pow10Memo {
    double exponent = 0.0;
    float value = 1.0f;

    float operator()(double e) {
        if (e != exponent) {
            value = pow10_rounded(e);
            exponent = e;
        }
        return value;
    }
};

// Linear gain of a level in dB: 10^(dB / 20); -120 dB and below, or a value
// that is not finite, is silence (0).
float linear_gain(float gain_db);

// Nearest integer with halves away from zero (220.5 -> 221, -0.5 -> -1).
inline double round_half_away(double v) { return std::round(v); }

// Float to u32 without undefined behaviour: NaN and negative values give 0,
// values beyond the range give the largest u32; the fraction is cut.
inline std::uint32_t saturate_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// A length in milliseconds as whole frames: round(ms * rate / 1000), at
// least 1 frame (used for attack and release lengths).
std::uint32_t frames_at_least_one(float ms, std::uint32_t rate);

// A sample with magnitude below the smallest normal f32 becomes 0.
inline float flush_denormal(float x) { return std::fabs(x) < kSmallestNormal ? 0.0f : x; }

}  // namespace kx_dsp::units
