#pragma once
// Test captures: a synthetic voice (a harmonic series in syllables and
// phrases over a faint background hiss), tones, hum and noise.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

namespace kx_voice_test {

inline constexpr std::uint32_t kRate = 48000;

inline std::size_t samples_for(double seconds, std::uint32_t rate) {
    return static_cast<std::size_t>(std::llround(seconds * rate));
}

inline std::vector<float> sine(std::size_t n, double freq_hz, double amplitude, std::uint32_t rate = kRate) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * i / rate));
    return out;
}

// White noise of the given RMS level in dBFS.
inline std::vector<float> hiss(std::size_t n, double rms_db, std::uint32_t seed = 1) {
    const double a = std::pow(10.0, rms_db / 20.0) * std::sqrt(3.0);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-a, a);
    std::vector<float> out(n);
    for (float& x : out) x = static_cast<float>(d(gen));
    return out;
}

inline void add(std::vector<float>& into, const std::vector<float>& what) {
    for (std::size_t i = 0; i < std::min(into.size(), what.size()); ++i) into[i] += what[i];
}

struct VoiceSpec {
    double f0_hz = 120.0;
    double seconds = 5.0;
    std::uint32_t rate = kRate;
    double peak = 0.3;            // of the voice alone
    double hiss_db = -70.0;       // background, RMS dBFS
    std::optional<double> hum_hz{};  // mains hum added at hum_db (peak)
    double hum_db = -40.0;
};

// Harmonics of f0 up to 4 kHz, falling 6 dB per octave; syllables of 180 ms
// with 70 ms between them, in phrases of 1.5 s with 0.4 s pauses, after
// 0.3 s of background and before the last 0.3 s.
inline std::vector<float> voice(const VoiceSpec& spec) {
    const std::uint32_t rate = spec.rate;
    const std::size_t n = samples_for(spec.seconds, rate);
    std::vector<double> tone(n, 0.0);
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
    for (int k = 1; k * spec.f0_hz <= 4000.0; ++k) {
        const double w = 2.0 * std::numbers::pi * k * spec.f0_hz / rate;
        const double p = phase(gen);
        for (std::size_t i = 0; i < n; ++i) tone[i] += std::sin(w * static_cast<double>(i) + p) / k;
    }

    const double lead = 0.3, tail = 0.3, phrase = 1.5, pause = 0.4, on = 0.18, off = 0.07, ramp = 0.02;
    std::vector<float> out(n, 0.0f);
    double peak = 0.0;
    std::vector<double> shaped(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        if (t < lead || t >= spec.seconds - tail) continue;
        const double in_phrase = std::fmod(t - lead, phrase + pause);
        if (in_phrase >= phrase) continue;
        const double in_syllable = std::fmod(in_phrase, on + off);
        if (in_syllable >= on) continue;
        const double edge = std::min(in_syllable, on - in_syllable);
        const double env = edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / ramp);
        shaped[i] = tone[i] * env;
        peak = std::max(peak, std::fabs(shaped[i]));
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(shaped[i] * spec.peak / peak);
    add(out, hiss(n, spec.hiss_db, 3));
    if (spec.hum_hz) add(out, sine(n, *spec.hum_hz, std::pow(10.0, spec.hum_db / 20.0), rate));
    return out;
}

}  // namespace kx_voice_test
