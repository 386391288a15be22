/*
 * Keeps a running RMS over a ring of kRmsBins bins of about 10 ms each: add spreads frames of one
 * mean square across bins, and rms averages all of them.
 */
#include "kx_dsp/level.hpp"

#include <algorithm>
#include <cmath>

namespace kx_dsp::level {

std::uint32_t rms_bin_length(std::uint32_t rate_hz) {
    // 10 ms of frames, truncated, at least 1: 48000 Hz gives 480.
    const float len = static_cast<float>(rate_hz) * 0.01f;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(len), 1);
}

void RmsIntegrator::add(double mean_square, std::uint32_t frames, std::uint32_t bin_len) {
    std::uint32_t left = frames;
    while (left > 0) {
        const std::uint32_t count = counts_[index_];
        // room is at least 1, so the loop advances even with bin_len 0; a filled bin moves the
        // index on and clears the oldest bin for reuse.
        const std::uint32_t room = std::max<std::uint32_t>(count >= bin_len ? 0 : bin_len - count, 1);
        const std::uint32_t take = std::min(room, left);
        sums_[index_] += static_cast<double>(take) * mean_square;
        counts_[index_] += take;
        if (counts_[index_] >= bin_len) {
            index_ = (index_ + 1) % kRmsBins;
            sums_[index_] = 0.0;
            counts_[index_] = 0;
        }
        left -= take;
    }
}

float RmsIntegrator::rms() const {
    std::uint64_t count = 0;
    for (std::uint32_t c : counts_) count += c;
    if (count == 0) return 0.0f;
    double sum = 0.0;
    for (double s : sums_) sum += s;
    // A zero, negative or NaN sum reads 0.
    if (!(sum > 0.0)) return 0.0f;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
}

}  // namespace kx_dsp::level
