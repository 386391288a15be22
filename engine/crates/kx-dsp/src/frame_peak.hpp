#pragma once
// Per-frame level probes of the dynamics detectors: the loudest channel of one
// frame of a channel-planar buffer. NaN samples are ignored (a NaN compares
// false and never wins), and the result is capped so that one wild sample
// cannot wind a detector up for seconds.
#include <cmath>
#include <cstddef>

namespace kx_dsp::detail {

// Largest squared sample of frame i, at most cap.
inline float frame_max_square(const float* buf, std::size_t stride, std::size_t channels,
                              std::size_t i, float cap) {
    float p = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
        const float x = buf[c * stride + i];
        const float sq = x * x;
        if (sq > p) p = sq;
    }
    return p > cap ? cap : p;
}

// Largest absolute sample of frame i, at most cap.
inline float frame_max_abs(const float* buf, std::size_t stride, std::size_t channels,
                           std::size_t i, float cap) {
    float p = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
        const float a = std::fabs(buf[c * stride + i]);
        if (a > p) p = a;
    }
    return p > cap ? cap : p;
}

}  // namespace kx_dsp::detail
