#pragma once
// The one-pole level followers of compressor and ducking detector, for a
// register of processors at once: lane l follows processor l's peaks, with
// exactly the operations, in the order, that its own loop takes.
#include <cstddef>
#include <cstring>

namespace kx_dsp::detail {

// n frames: level += coeff * (peak - level), resting at 0 below floor; with
// Top, top keeps the largest level. peaks holds each frame's peaks of all
// lanes, `row` floats a frame.
template <class V, bool Top>
[[gnu::always_inline]] inline void follow_lanes(float* level, float* top, const float* coeff, const float* peaks,
                                                std::size_t n, std::size_t row, float floor) {
    V l;
    V t;
    V c;
    std::memcpy(&l, level, sizeof l);
    std::memcpy(&c, coeff, sizeof c);
    if constexpr (Top) std::memcpy(&t, top, sizeof t);
    const V fl = V{} + floor;
    for (std::size_t k = 0; k < n; ++k) {
        V p;
        std::memcpy(&p, peaks + k * row, sizeof p);
        l = l + c * (p - l);
        l = l < fl ? V{} : l;
        if constexpr (Top) t = t < l ? l : t;
    }
    std::memcpy(level, &l, sizeof l);
    if constexpr (Top) std::memcpy(top, &t, sizeof t);
}

}  // namespace kx_dsp::detail
