#pragma once
// Test signals and measurements shared by the processor tests.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace kx_dsp_test {

inline constexpr std::uint32_t kRate = 48000;

inline std::vector<float> sine(std::size_t frames, double freq_hz, double amplitude,
                               std::uint32_t rate = kRate) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * i / rate));
    return out;
}

inline std::vector<float> noise(std::size_t frames, double amplitude, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    std::vector<float> out(frames);
    for (float& x : out) x = static_cast<float>(d(gen));
    return out;
}

inline double rms(const float* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(n));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// Gain in dB between output and input over frames [from, from + n).
inline double gain_db(const std::vector<float>& in, const std::vector<float>& out, std::size_t from,
                      std::size_t n) {
    return db(rms(out.data() + from, n) / rms(in.data() + from, n));
}

// 10^(db / per_decade) worked in double and rounded once to f32: how every
// level in the settings becomes a linear value (per_decade 20 for gains, 10
// for powers).
inline float rounded_ratio(double db, double per_decade) {
    return static_cast<float>(std::pow(10.0, db / per_decade));
}

// Settings levels in tenths of a dB from `from` to `to`, as the f32 that
// a setting holds.
inline std::vector<float> tenths_db(int from_tenths, int to_tenths) {
    std::vector<float> out;
    for (int t = from_tenths; t <= to_tenths; ++t) out.push_back(static_cast<float>(t) / 10.0f);
    return out;
}

// Finite and never subnormal.
inline bool clean_sample(float x) {
    return std::isfinite(x) && (x == 0.0f || std::fabs(x) >= 1.1754944e-38f);
}

}  // namespace kx_dsp_test
