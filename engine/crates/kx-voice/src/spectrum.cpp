/*
 * Measures two things. ltas builds a long-term average spectrum from Hann-windowed FFT segments
 * with 50 % overlap, files each segment as speech, noise or neither by the speech flags of the
 * frames it spans, and reduces the summed bin powers to a dB level per band. hum compares Goertzel
 * power at 50 and 60 Hz against four nearby frequencies over up to five one-second chunks, and
 * reports the stronger family when it stands at least 15 dB out.
 */
#include "kx_voice/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "kx_voice/fft.hpp"

namespace kx_voice::spectrum {

namespace {

// With fewer noise segments than this, ltas leaves the noise spectrum out altogether.
constexpr std::size_t kMinNoiseSegments = 4;

// Summed bin powers of one class of segments.
struct Accumulator {
    std::vector<double> power;
    std::size_t segments = 0;
};

// A band covers bins from ceil(lower / df) up to, but not including, ceil(upper / df). For n =
// 4096 at 48000 Hz, df is about 11.72 Hz, so 1000 to 1250 Hz gives bins 86 to 106. Bands reaching
// above 95 % of Nyquist, or with no whole bin, stay unset.
BandLevels band_levels(const Accumulator& acc, std::size_t segments, std::uint32_t sample_rate, std::size_t n) {
    BandLevels out{};
    const double rate = sample_rate;
    const double df = rate / static_cast<double>(n);
    const std::size_t bins = n / 2 + 1;
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        const double upper = band_upper_edge_hz(k);
        if (upper > 0.95 * rate / 2.0) continue;
        const auto lo = static_cast<std::size_t>(std::ceil(band_lower_edge_hz(k) / df));
        const auto hi = std::min(static_cast<std::size_t>(std::ceil(upper / df)), bins);
        if (lo >= hi) continue;
        double sum = 0.0;
        for (std::size_t b = lo; b < hi; ++b) sum += acc.power[b];
        // Bin powers are summed within the band and averaged over segments; the 1e-30 floor turns
        // zero power into -300 dB instead of taking the log of zero.
        const double power = sum / static_cast<double>(segments);
        out[k] = 10.0 * std::log10(std::max(power, 1e-30));
    }
    return out;
}

// Goertzel power of one chunk at f, normalised by the squared length.
double goertzel(std::span<const float> x, double f, double rate) {
    // The standard Goertzel recurrence; the final expression is the squared magnitude at f, and
    // dividing by the squared length keeps chunks of different lengths comparable.
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * f / rate);
    double s1 = 0.0;  // s(n - 1)
    double s2 = 0.0;  // s(n - 2)
    for (const float v : x) {
        const double s = static_cast<double>(v) + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double len = static_cast<double>(x.size());
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (len * len);
}

}  // namespace

Ltas ltas(std::span<const float> samples, std::uint32_t sample_rate, const frames::Frames& frames) {
    // Rates up to 50 kHz use 4096 points and higher rates 8192, which keeps each bin near 11.7 Hz
    // wide at both 48000 and 96000 Hz.
    const std::size_t n = sample_rate <= 50000 ? 4096 : 8192;
    const std::size_t bins = n / 2 + 1;
    std::vector<float> window(n);
    // A periodic Hann window, dividing by n rather than n - 1.
    for (std::size_t i = 0; i < n; ++i)
        window[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));

    fft::RealFft plan(n);
    std::vector<float> segment(n);
    std::vector<std::complex<float>> spectrum(bins);
    Accumulator speech{std::vector<double>(bins, 0.0)};
    Accumulator noise{std::vector<double>(bins, 0.0)};

    // The hop is clamped to 1 so the divisions below cannot divide by zero; an empty Frames then
    // covers no frames.
    const std::size_t hop = std::max<std::size_t>(frames.hop, 1);
    // Segments advance by half their length, and a tail shorter than n is not analysed.
    for (std::size_t s = 0; s + n <= samples.size(); s += n / 2) {
        // For example, with n = 4096, hop 480 and s = 2048, frames 4 to 11 are covered, so covered
        // = 8, unless the frame count is smaller.
        const std::size_t fa = s / hop;
        const std::size_t fb = std::min((s + n) / hop, frames.count());
        const std::size_t covered = fb > fa ? fb - fa : 0;
        std::size_t voiced = 0;
        for (std::size_t f = fa; f < fb; ++f) voiced += frames.speech[f] ? 1 : 0;

        Accumulator* into = nullptr;
        // A segment with no frames counts as noise, one at least half speech counts as speech, one
        // with no speech counts as noise, and mixed segments with a speech minority are skipped: 3
        // speech frames out of 8 skip the segment.
        if (covered == 0) into = &noise;
        else if (2 * voiced >= std::max<std::size_t>(covered, 1)) into = &speech;
        else if (voiced == 0) into = &noise;
        if (!into) continue;

        for (std::size_t i = 0; i < n; ++i) segment[i] = samples[s + i] * window[i];
        plan.forward(segment, spectrum);
        for (std::size_t b = 0; b < bins; ++b) {
            const float re = spectrum[b].real();
            const float im = spectrum[b].imag();
            into->power[b] += static_cast<double>(re * re + im * im);
        }
        ++into->segments;
    }

    Ltas out;
    // With no speech segments the divisor is 1 and the zero sums come out at -300 dB in every
    // usable band.
    out.speech = band_levels(speech, std::max<std::size_t>(speech.segments, 1), sample_rate, n);
    if (noise.segments >= kMinNoiseSegments) out.noise = band_levels(noise, noise.segments, sample_rate, n);
    return out;
}

std::optional<Hum> hum(std::span<const float> samples, std::uint32_t sample_rate) {
    if (sample_rate == 0) return std::nullopt;
    // Only whole seconds are used, at most five, so a capture under one second gives no hum.
    const std::size_t chunks = std::min<std::size_t>(samples.size() / sample_rate, 5);
    if (chunks == 0) return std::nullopt;
    const double rate = sample_rate;

    const auto power = [&](double f) {
        double sum = 0.0;
        for (std::size_t c = 0; c < chunks; ++c) sum += goertzel(samples.subspan(c * sample_rate, sample_rate), f, rate);
        return sum / static_cast<double>(chunks);
    };
    // The ratio compares the main frequency with the mean power at its four neighbours, in dB.
    const auto ratio_db = [&](double main, std::array<double, 4> around) {
        double mean = 0.0;
        for (const double f : around) mean += power(f);
        mean /= 4.0;
        return 10.0 * std::log10(power(main) / std::max(mean, 1e-30));
    };

    struct Family {
        double hz;
        std::array<double, 4> around;
    };
    constexpr std::array<Family, 2> kFamilies{{{50.0, {42.0, 45.0, 55.0, 58.0}}, {60.0, {52.0, 55.0, 65.0, 68.0}}}};

    std::optional<Hum> found;
    double found_ratio = 0.0;
    for (const auto& family : kFamilies) {
        const double ratio = ratio_db(family.hz, family.around);
        // The negated test also rejects a NaN ratio.
        if (!(ratio >= 15.0)) continue;
        // When both families pass, the larger ratio wins, and a tie keeps 50 Hz.
        if (found && !(ratio > found_ratio)) continue;
        found = Hum{static_cast<float>(family.hz), static_cast<float>(ratio)};
        found_ratio = ratio;
    }
    return found;
}

}  // namespace kx_voice::spectrum
