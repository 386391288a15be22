/*
 * Names resample errors, provides Fifo, a planar first-in first-out queue of float frames, and
 * builds the input and output resamplers around a sinc::Converter whose input or output side is
 * fixed. Fifo keeps each channel in its own span of capacity frames inside one vector, filled from
 * the front; push appends and pop removes from the start. Each resampler's constructor sizes its
 * buffers from the converter's maximum chunk sizes and points its plane tables into a flat output
 * vector.
 */
#include "kx_audio_io/resample.hpp"

#include <algorithm>
#include <cstring>

namespace kx_audio_io::resample {

std::string_view name(ResampleError e) {
    switch (e) {
        case ResampleError::Construction: return "Construction";
        case ResampleError::Process: return "Process";
    }
    // Reached only when e holds no listed enumerator; it is then named as a processing error.
    return "Process";
}

// ---- Fifo --------------------------------------------------------------

Fifo::Fifo(std::size_t channels, std::size_t capacity_frames)
    : channels_(channels), capacity_(capacity_frames), data_(channels * capacity_frames, 0.0f) {}

std::size_t Fifo::push(std::size_t frames, const float* const* src, std::size_t planes, std::size_t offset) {
    // At most room() frames are taken, so a full fifo accepts nothing; a missing source, a channel
    // past planes or a null plane is queued as silence, keeping every channel at the same fill.
    const std::size_t n = std::min(frames, room());
    for (std::size_t ch = 0; ch < channels_; ++ch) {
        float* to = &data_[ch * capacity_ + fill_];
        if (src && ch < planes && src[ch])
            std::memcpy(to, src[ch] + offset, n * sizeof(float));
        else
            std::fill(to, to + n, 0.0f);
    }
    fill_ += n;
    return n;
}

std::size_t Fifo::pop(std::size_t frames, float* const* dst, std::size_t planes, std::size_t offset) {
    const std::size_t n = std::min(frames, fill_);
    for (std::size_t ch = 0; ch < channels_; ++ch) {
        float* plane = &data_[ch * capacity_];
        // Frames are copied out only to planes that exist, but every channel is shifted down by n
        // so all planes stay aligned; each pop moves all remaining frames.
        if (dst && ch < planes && dst[ch]) std::memcpy(dst[ch] + offset, plane, n * sizeof(float));
        std::memmove(plane, plane + n, (fill_ - n) * sizeof(float));
    }
    fill_ -= n;
    return n;
}

// ---- InputResampler ----------------------------------------------------

kx_proto::Result<InputResampler, ResampleError> InputResampler::create(std::size_t channels, std::size_t max_frames,
                                                                       double ratio) {
    // A zero request size could never be served, so it fails like a converter that cannot be
    // built.
    if (max_frames == 0) return kx_proto::Err(ResampleError::Construction);
    auto conv = sinc::Converter::create(channels, ratio, sinc::Fixed::Input);
    if (!conv) return kx_proto::Err(ResampleError::Construction);
    return InputResampler(std::move(*conv), channels, max_frames);
}

InputResampler::InputResampler(sinc::Converter conv, std::size_t channels, std::size_t max_frames)
    : conv_(std::move(conv)),
      channels_(channels),
      max_frames_(max_frames),
      chunk_(sinc::Converter::kChunkFrames * channels, 0.0f),
      out_(channels * conv_.output_frames_max(), 0.0f),
      out_planes_(channels),
      // Room for the largest request plus the largest output of the chunk
      // that completes it, so converted audio never has to be dropped.
      fifo_(channels, max_frames + conv_.output_frames_max()) {
    // Each output plane is a window of output_frames_max() floats in out_, channel after channel.
    for (std::size_t ch = 0; ch < channels; ++ch) out_planes_[ch] = &out_[ch * conv_.output_frames_max()];
}

// ---- OutputResampler ---------------------------------------------------

kx_proto::Result<OutputResampler, ResampleError> OutputResampler::create(std::size_t channels, std::size_t max_frames,
                                                                         double ratio) {
    if (max_frames == 0) return kx_proto::Err(ResampleError::Construction);
    auto conv = sinc::Converter::create(channels, ratio, sinc::Fixed::Output);
    if (!conv) return kx_proto::Err(ResampleError::Construction);
    return OutputResampler(std::move(*conv), channels, max_frames);
}

// The store holds the largest request plus one converter input chunk; output planes point into
// out_ at a stride of output_frames_max().
OutputResampler::OutputResampler(sinc::Converter conv, std::size_t channels, std::size_t max_frames)
    : conv_(std::move(conv)),
      channels_(channels),
      max_frames_(max_frames),
      store_(channels, max_frames + conv_.input_frames_max()),
      in_planes_(channels, nullptr),
      out_(channels * conv_.output_frames_max(), 0.0f),
      out_planes_(channels) {
    for (std::size_t ch = 0; ch < channels; ++ch) out_planes_[ch] = &out_[ch * conv_.output_frames_max()];
}

}  // namespace kx_audio_io::resample
