/*
 * Cuts a capture into 10 ms frames, with hop = rate / 100, and records each frame's mean power in
 * dB and its zero-crossing rate. It then flags speech frames: each frame louder than 12 dB above
 * the 10th-percentile level, raised to at least -60 dB, marks itself and two neighbours on each
 * side. level_db averages the linear power of the speech or non-speech frames back into dB, and
 * percentile is shared with the pitch and suggestion code.
 */
#include "kx_voice/frames.hpp"

#include <algorithm>
#include <cmath>

#include "kx_proto/json/numbers.hpp"

namespace kx_voice::frames {

namespace {

constexpr float kFloorDb = -120.0f;

float db_of_mean_power(double mean) {
    // The negated test sends zero, negative and NaN means to the floor; for example, a mean of
    // 1e-3 gives -30 dB.
    if (!(mean > 0.0)) return kFloorDb;
    return static_cast<float>(std::max(10.0 * std::log10(mean), static_cast<double>(kFloorDb)));
}

}  // namespace

// Takes the nearest rank, rounded: for 5 values, p = 50 gives index round(0.5 * 4) = 2 and p = 10
// gives round(0.4) = 0. An empty span yields 0, and the min keeps p above 100 inside the array.
float percentile(std::span<const float> values, float p) {
    if (values.empty()) return 0.0f;
    std::vector<float> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    const float at = std::round(p / 100.0f * static_cast<float>(sorted.size() - 1));
    const auto index = kx_proto::json::saturate_cast<std::size_t>(at);
    return sorted[std::min(index, sorted.size() - 1)];
}

// At 48000 Hz the hop is 480 samples; a tail shorter than one hop is dropped, and a rate under 100
// leaves every vector empty.
Frames::Frames(std::span<const float> samples, std::uint32_t sample_rate) : hop(sample_rate / 100) {
    if (hop == 0) return;
    const std::size_t n = samples.size() / hop;
    levels.reserve(n);
    zcr.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto frame = samples.subspan(i * hop, hop);
        double energy = 0.0;
        std::size_t crossings = 0;
        for (std::size_t j = 0; j < hop; ++j) {
            const double x = frame[j];
            energy += x * x;
            // A sign change between neighbours inside the frame counts, with zero treated as
            // positive; a crossing across a frame boundary is not counted.
            if (j > 0 && (frame[j - 1] >= 0.0f) != (frame[j] >= 0.0f)) ++crossings;
        }
        levels.push_back(db_of_mean_power(energy / static_cast<double>(hop)));
        zcr.push_back(static_cast<float>(crossings) / static_cast<float>(hop));
    }

    speech.assign(n, false);
    if (n == 0) return;
    // For example, a 10th percentile of -70 dB gives -58 dB, while -90 dB gives -78 dB, which is
    // raised to -60 dB, so digital silence never counts as speech.
    const float threshold = std::max(percentile(levels, 10.0f) + 12.0f, -60.0f);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(levels[i] > threshold)) continue;
        // The window is clamped to the ends, so one loud frame in the middle marks five frames.
        const std::size_t from = i >= 2 ? i - 2 : 0;
        const std::size_t to = std::min(i + 2, n - 1);
        for (std::size_t j = from; j <= to; ++j) speech[j] = true;
    }
}

std::size_t Frames::speech_count() const {
    return static_cast<std::size_t>(std::count(speech.begin(), speech.end(), true));
}

// Powers are averaged in linear terms: frames at -10 and -20 dB give (0.1 + 0.01) / 2 = 0.055, or
// about -12.6 dB. Fewer than max(minimum, 1) matching frames yield none.
std::optional<float> Frames::level_db(bool speech_flag, std::size_t minimum) const {
    double sum = 0.0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (speech[i] != speech_flag) continue;
        sum += std::pow(10.0, static_cast<double>(levels[i]) / 10.0);
        ++used;
    }
    if (used < std::max<std::size_t>(minimum, 1)) return std::nullopt;
    return db_of_mean_power(sum / static_cast<double>(used));
}

}  // namespace kx_voice::frames
