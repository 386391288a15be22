/*
 * Computes a block's peak absolute value and mean square, skipping NaN samples in both while still
 * counting them in the divisor.
 */
#include "kx_recorder/levels.hpp"

#include <cmath>

namespace kx_recorder::writer {

BlockLevel measure(std::span<const float> samples) {
    BlockLevel out;
    if (samples.empty()) return out;
    double sum = 0.0;
    for (float x : samples) {
        if (std::isnan(x)) continue;
        const float a = std::fabs(x);
        if (a > out.peak) out.peak = a;
        sum += static_cast<double>(x) * static_cast<double>(x);
    }
    out.mean_square = sum / static_cast<double>(samples.size());
    return out;
}

}  // namespace kx_recorder::writer
