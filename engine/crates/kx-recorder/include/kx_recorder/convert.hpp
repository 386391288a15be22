#pragma once
// Turning the tap's 32-bit float samples into the 24-bit integers of a take
// file. Full scale is 1.0 = 8388608; rounding is half away from zero and the
// result is held to -8388608..8388607, so a sample of exactly 1.0 becomes
// 8388607 without counting as clipped. A not-a-number sample becomes 0.
// Pure functions, writer thread.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kx_recorder::writer {

inline constexpr float kFullScale = 8388608.0f;
inline constexpr std::int32_t kMinSample = -8388608;
inline constexpr std::int32_t kMaxSample = 8388607;

// One sample: NaN gives 0; everything else is scaled, rounded and held in range.
std::int32_t to_pcm24(float x);

// Whether a sample lies beyond full scale (|x| > 1.0; NaN never does).
inline bool clips(float x) { return x > 1.0f || x < -1.0f; }

// Interleaves the first `frames` frames of a planar slice (channel c at
// planar[c * stride]) into `out` (frames x channels values) as 24-bit
// samples. Returns the number of clipped samples.
std::uint64_t convert_planar(std::span<const float> planar, std::size_t channels, std::size_t stride,
                             std::size_t frames, std::span<std::int32_t> out);

}  // namespace kx_recorder::writer
