#pragma once
// Per-frame level probes of the dynamics detectors: the loudest channel of one
// frame of a channel-planar buffer. NaN samples are ignored (a NaN compares
// false and never wins), and the result is capped so that one wild sample
// cannot wind a detector up for seconds.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kx_dsp/lanes.hpp"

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

// The same for frames [first, first + n), into out: four frames at a time,
// each lane doing exactly what one frame's loop does.
template <bool Square>
inline void frame_peaks(const float* buf, std::size_t stride, std::size_t channels, std::size_t first,
                        std::size_t n, float cap, float* out) {
    using lanes::v4f;
    using lanes::v4i;
    const v4f caps = {cap, cap, cap, cap};
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        v4f p = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::size_t c = 0; c < channels; ++c) {
            const v4f x = lanes::load4(buf + c * stride + first + k);
            const v4f v = Square ? x * x : reinterpret_cast<v4f>(reinterpret_cast<v4i>(x) & 0x7FFFFFFF);
            p = v > p ? v : p;
        }
        p = p > caps ? caps : p;
        lanes::store4(out + k, p);
    }
    for (; k < n; ++k)
        out[k] = Square ? frame_max_square(buf, stride, channels, first + k, cap)
                        : frame_max_abs(buf, stride, channels, first + k, cap);
}

}  // namespace kx_dsp::detail
