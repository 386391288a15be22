#include "kx_recorder/convert.hpp"

#include <cmath>

namespace kx_recorder::writer {

std::int32_t to_pcm24(float x) {
    if (std::isnan(x)) return 0;
    // Scaling by a power of two is exact, so the rounding sees the sample as
    // it is; the limits are compared before any conversion to an integer.
    const float scaled = std::round(x * kFullScale);
    if (scaled >= static_cast<float>(kMaxSample)) return kMaxSample;
    if (scaled <= static_cast<float>(kMinSample)) return kMinSample;
    return static_cast<std::int32_t>(scaled);
}

std::uint64_t convert_planar(std::span<const float> planar, std::size_t channels, std::size_t stride,
                             std::size_t frames, std::span<std::int32_t> out) {
    std::uint64_t clipped = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        const float* in = planar.data() + c * stride;
        std::int32_t* dst = out.data() + c;
        for (std::size_t f = 0; f < frames; ++f) {
            const float x = in[f];
            clipped += clips(x) ? 1 : 0;
            dst[f * channels] = to_pcm24(x);
        }
    }
    return clipped;
}

}  // namespace kx_recorder::writer
