#pragma once
// Channel-planar sample buffers: one per strip, bus and audio port. Sized once
// when a graph or the audio thread's port set is built; the audio thread only
// reads and writes samples in them.
#include <cstddef>
#include <span>
#include <vector>

namespace kx_mixer::buffers {

// Frames every audio-thread buffer holds; the longest block processed.
inline constexpr std::size_t kMaxFrames = 4096;

// The channel slices of a planar buffer, each cut to the same length. A plain
// view: building and indexing it never allocates.
template <class T>
class ChannelView {
public:
    ChannelView(T* data, std::size_t channels, std::size_t stride, std::size_t len)
        : data_(data), channels_(channels), stride_(stride), len_(len) {}

    std::size_t size() const { return channels_; }
    std::span<T> operator[](std::size_t c) const { return {data_ + c * stride_, len_}; }

    class iterator {
    public:
        iterator(const ChannelView* v, std::size_t c) : v_(v), c_(c) {}
        std::span<T> operator*() const { return (*v_)[c_]; }
        iterator& operator++() {
            ++c_;
            return *this;
        }
        bool operator==(const iterator& o) const { return c_ == o.c_; }

    private:
        const ChannelView* v_;
        std::size_t c_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, channels_}; }

private:
    T* data_;
    std::size_t channels_;
    std::size_t stride_;
    std::size_t len_;
};

// Channel c occupies samples[c * frames, (c + 1) * frames).
struct Planar {
    std::vector<float> samples;  // channels x frames, zero-filled at creation
    std::size_t len = 0;         // channels x frames
    std::size_t channels = 0;
    std::size_t frames = 0;      // also the stride between channels

    Planar() = default;
    // A zero-filled buffer. Control thread (allocates).
    Planar(std::size_t channels, std::size_t frames);

    // The channel slices, each cut to its first min(frames, n) samples.
    ChannelView<const float> channels_ref(std::size_t n) const;
    ChannelView<float> channels_mut(std::size_t n);

    float* channel(std::size_t c) { return samples.data() + c * frames; }
    const float* channel(std::size_t c) const { return samples.data() + c * frames; }
    float* data() { return samples.data(); }
    const float* data() const { return samples.data(); }
};

// One planar buffer per audio port, in port order.
struct PortBufs {
    std::vector<Planar> ports;

    PortBufs() = default;
    // One zero-filled buffer of `frames` frames per channel count. Control thread.
    PortBufs(std::span<const std::size_t> channel_counts, std::size_t frames);

    std::size_t size() const { return ports.size(); }
    Planar& operator[](std::size_t i) { return ports[i]; }
    const Planar& operator[](std::size_t i) const { return ports[i]; }
};

}  // namespace kx_mixer::buffers
