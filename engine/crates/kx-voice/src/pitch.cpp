/*
 * Estimates the fundamental frequency from voiced speech. Every second speech frame with a low
 * zero-crossing rate becomes a candidate, thinned to about 150. The samples are averaged down to
 * about 8 kHz, and each candidate's 30 ms window is searched for a dip in the normalised
 * difference between 60 and 400 Hz. At least ten accepted estimates give their median as the pitch
 * and their 10th percentile as its low end.
 */
#include "kx_voice/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kx_voice::pitch {

namespace {

// Frames with more crossings than this per sample are treated as unvoiced and never analysed.
constexpr float kMaxVoicedZcr = 0.15f;
constexpr std::size_t kMaxPoints = 150;
constexpr std::size_t kMinEstimates = 10;
constexpr double kDipThreshold = 0.15;
constexpr double kMinF0Hz = 60.0;
constexpr double kMaxF0Hz = 400.0;

// Two causal running means of length m in a row, then every m-th sample.
std::vector<double> decimate(std::span<const float> x, std::size_t m) {
    const std::size_t n = x.size();
    const double len = static_cast<double>(m);
    std::vector<double> y1(n);
    // Each output averages the m samples ending at j; the first m - 1 outputs still divide by m,
    // so they come out scaled down.
    for (std::size_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (std::size_t i = j + 1 > m ? j + 1 - m : 0; i <= j; ++i) sum += static_cast<double>(x[i]);
        y1[j] = sum / len;
    }
    std::vector<double> d;
    d.reserve(n / m + 1);
    // The second pass smooths y1 the same way but keeps only indices 0, m, 2m and so on, so d[k]
    // lines up with input sample k * m and d holds ceil(n / m) values.
    for (std::size_t j = 0; j < n; j += m) {
        double sum = 0.0;
        for (std::size_t i = j + 1 > m ? j + 1 - m : 0; i <= j; ++i) sum += y1[i];
        d.push_back(sum / len);
    }
    return d;
}

// The first dip of the cumulative mean normalised difference below the
// threshold, followed down to its bottom and refined by a parabola; none
// when no lag dips that low.
std::optional<double> frame_f0(const std::vector<double>& d, std::size_t start, std::size_t w, std::size_t tmin,
                               std::size_t tmax, double rate, std::vector<double>& c) {
    // c has tmax + 2 entries so that c[t + 1] stays in range at t = tmax; c[0] is never read
    // because tmin is at least 2.
    c.assign(tmax + 2, 1.0);
    double running = 0.0;
    for (std::size_t t = 1; t <= tmax + 1; ++t) {
        double diff = 0.0;
        for (std::size_t j = 0; j < w; ++j) {
            const double e = d[start + j] - d[start + j + t];
            diff += e * e;
        }
        running += diff;
        // The difference at lag t is divided by the mean difference over lags 1..t; a window of
        // all-equal samples yields 1 everywhere and so no dip.
        c[t] = running > 0.0 ? diff * static_cast<double>(t) / running : 1.0;
    }
    std::size_t t = tmin;
    while (t <= tmax && !(c[t] < kDipThreshold)) ++t;
    if (t > tmax) return std::nullopt;
    while (t < tmax && c[t + 1] < c[t]) ++t;

    const double den = c[t + 1] + c[t - 1] - 2.0 * c[t];
    double shift = 0.0;
    // The vertex of the parabola through the three points moves the lag by at most one; a flat
    // trio leaves it unmoved.
    if (std::abs(den) > 1e-12) shift = std::clamp((c[t - 1] - c[t + 1]) * 0.5 / den, -1.0, 1.0);
    // For example, at r = 8000 a lag of 40 with no shift gives 200 Hz.
    return rate / (static_cast<double>(t) + shift);
}

}  // namespace

std::optional<Pitch> estimate(std::span<const float> samples, std::uint32_t sample_rate,
                              const frames::Frames& frames) {
    // At 48000 Hz: m = 6, r = 8000, w = 240, tmax = ceil(133.3) = 134 and tmin = 20. At 44100 Hz:
    // m = 5, r = 8820, w = 264, tmax = 147 and tmin = 22.
    const std::size_t m = std::max<std::size_t>(sample_rate / 8000, 1);
    const double r = static_cast<double>(sample_rate) / static_cast<double>(m);
    const auto w = static_cast<std::size_t>(std::floor(0.03 * r));
    const auto tmax = static_cast<std::size_t>(std::ceil(r / 60.0));
    const auto tmin = std::max<std::size_t>(static_cast<std::size_t>(std::floor(r / 400.0)), 2);

    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < frames.count(); i += 2)
        if (frames.speech[i] && frames.zcr[i] <= kMaxVoicedZcr) candidates.push_back(i);
    if (candidates.empty()) return std::nullopt;
    // The step is rounded up: 400 candidates give a step of 3, so 134 are analysed.
    const std::size_t step = (candidates.size() + kMaxPoints - 1) / kMaxPoints;

    const std::vector<double> d = decimate(samples, m);
    std::vector<float> estimates;
    std::vector<double> c;
    for (std::size_t k = 0; k < candidates.size(); k += step) {
        // Converts the frame's first input sample to its index in the decimated signal.
        const std::size_t start = frames.hop * candidates[k] / m;
        // frame_f0 reads up to d[start + w + tmax], so this keeps every read inside d.
        if (d.size() < start + w + tmax + 2) break;  // later frames start later still
        const auto f = frame_f0(d, start, w, tmin, tmax, r, c);
        if (f && *f >= kMinF0Hz && *f <= kMaxF0Hz) estimates.push_back(static_cast<float>(*f));
    }
    if (estimates.size() < kMinEstimates) return std::nullopt;
    // Pitch takes the median as f0 and the 10th percentile as the low end of the voice.
    return Pitch{frames::percentile(estimates, 50.0f), frames::percentile(estimates, 10.0f)};
}

}  // namespace kx_voice::pitch
