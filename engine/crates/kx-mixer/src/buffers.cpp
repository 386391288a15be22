/*
 * Planar keeps a block's channels in one zeroed vector, each channel `frames` long and stored
 * after the previous one; the view methods slice it to a requested frame count, and PortBufs holds
 * one Planar per port.
 */
#include "kx_mixer/buffers.hpp"

#include <algorithm>

namespace kx_mixer::buffers {

Planar::Planar(std::size_t ch, std::size_t fr) : samples(ch * fr, 0.0f), len(ch * fr), channels(ch), frames(fr) {}

ChannelView<const float> Planar::channels_ref(std::size_t n) const {
    // A zero-frame buffer still yields one (empty) slice per channel.
    const std::size_t stride = std::max<std::size_t>(frames, 1);
    // A request longer than the buffer is cut to its frames (frames 512, n 1024 gives 512), and a
    // cut of 0 yields a null, zero-stride view.
    const std::size_t cut = std::min(frames, n);
    return {cut == 0 ? nullptr : samples.data(), channels, cut == 0 ? 0 : stride, cut};
}

ChannelView<float> Planar::channels_mut(std::size_t n) {
    const std::size_t stride = std::max<std::size_t>(frames, 1);
    const std::size_t cut = std::min(frames, n);
    return {cut == 0 ? nullptr : samples.data(), channels, cut == 0 ? 0 : stride, cut};
}

PortBufs::PortBufs(std::span<const std::size_t> channel_counts, std::size_t frames) {
    ports.reserve(channel_counts.size());
    for (std::size_t c : channel_counts) ports.emplace_back(c, frames);
}

}  // namespace kx_mixer::buffers
