#pragma once
// The two shapes of the sinc converter that the device ports need.
//
// `InputResampler` pulls device audio from a source in chunks of 64 input
// frames and delivers exactly the number of engine frames asked for;
// `OutputResampler` takes engine blocks of any size and hands converted audio
// to a sink in chunks of 64 output frames. Both are built on the main thread
// with every buffer sized for the largest call, and used on the audio thread
// only: `process` never allocates, locks or blocks.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "kx_audio_io/sinc.hpp"
#include "kx_proto/result.hpp"

namespace kx_audio_io::resample {

enum class ResampleError {
    Construction,  // the converter refused its settings
    Process,       // a conversion failed
};

// "Construction" or "Process", for "resampler: {}".
std::string_view name(ResampleError e);

// Planar first-in first-out store of a fixed number of frames per channel.
class Fifo {
public:
    Fifo(std::size_t channels, std::size_t capacity_frames);

    std::size_t channels() const { return channels_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t fill() const { return fill_; }
    std::size_t room() const { return capacity_ - fill_; }
    // Stored frames of one channel, oldest first.
    const float* plane(std::size_t ch) const { return &data_[ch * capacity_]; }

    // Appends min(frames, room) frames of every channel, read from `offset`
    // on in each source plane; a missing plane (index beyond `planes`)
    // appends silence. Returns the frames appended.
    std::size_t push(std::size_t frames, const float* const* src, std::size_t planes, std::size_t offset = 0);
    // Takes min(frames, fill) frames of every channel, copying them to the
    // destination planes from `offset` on when given (planes beyond the
    // channels are left alone), and keeps the rest at the front. Returns the
    // frames taken.
    std::size_t pop(std::size_t frames, float* const* dst, std::size_t planes, std::size_t offset = 0);

private:
    std::size_t channels_;
    std::size_t capacity_;
    std::size_t fill_ = 0;
    std::vector<float> data_;
};

class InputResampler {
public:
    // `ratio` = engine rate / device rate. Main thread.
    static kx_proto::Result<InputResampler, ResampleError> create(std::size_t channels, std::size_t max_frames,
                                                                  double ratio);

    // Fills every destination plane with exactly `frames` frames (planes
    // beyond the channel count are zeroed). While the store is short it
    // calls `source(chunk, channels)` for one interleaved chunk of 64 frames;
    // the source returns how many frames it filled, the rest is zeroed.
    // Returns the frames the source could not supply. Audio thread.
    template <class Source>
    kx_proto::Result<std::size_t, ResampleError> process(std::size_t frames, float* const* dst, std::size_t planes,
                                                         Source&& source);

    // Relative ratio, ramped over the next chunk. Audio thread.
    void set_relative_ratio(double relative) { conv_.set_relative_ratio(relative); }
    double relative_ratio() const { return conv_.relative_ratio(); }
    std::size_t channels() const { return channels_; }
    std::size_t max_frames() const { return max_frames_; }
    double ratio() const { return conv_.nominal_ratio(); }
    const Fifo& fifo() const { return fifo_; }
    // Device frames already taken from the source whose converted output
    // still waits in the store: the store's fill over the current ratio.
    double held_input_frames() const {
        return static_cast<double>(fifo_.fill()) / (conv_.nominal_ratio() * conv_.relative_ratio());
    }

private:
    InputResampler(sinc::Converter conv, std::size_t channels, std::size_t max_frames);

    sinc::Converter conv_;
    std::size_t channels_;
    std::size_t max_frames_;
    std::vector<float> chunk_;       // 64 x channels, interleaved
    std::vector<float> out_;         // channels x output_frames_max(), planar
    std::vector<float*> out_planes_;
    Fifo fifo_;                      // max_frames + one chunk's largest output
};

class OutputResampler {
public:
    // `ratio` = device rate / engine rate. Main thread.
    static kx_proto::Result<OutputResampler, ResampleError> create(std::size_t channels, std::size_t max_frames,
                                                                   double ratio);

    // Appends `frames` frames of every source plane (a missing plane counts as
    // silence); whenever the store holds what the converter's next chunk
    // needs, converts it and calls `sink(planes, channels, frames)` with the
    // 64 converted frames. Audio thread.
    template <class Sink>
    kx_proto::Result<void, ResampleError> process(std::size_t frames, const float* const* src, std::size_t planes,
                                                  Sink&& sink);

    void set_relative_ratio(double relative) { conv_.set_relative_ratio(relative); }
    double relative_ratio() const { return conv_.relative_ratio(); }
    std::size_t channels() const { return channels_; }
    std::size_t max_frames() const { return max_frames_; }
    double ratio() const { return conv_.nominal_ratio(); }
    // Engine frames waiting for the next conversion.
    std::size_t pending() const { return store_.fill(); }
    // The same in device frames: what they will become at the current ratio.
    double pending_output_frames() const {
        return static_cast<double>(store_.fill()) * conv_.nominal_ratio() * conv_.relative_ratio();
    }

private:
    OutputResampler(sinc::Converter conv, std::size_t channels, std::size_t max_frames);

    sinc::Converter conv_;
    std::size_t channels_;
    std::size_t max_frames_;
    Fifo store_;                     // max_frames + one chunk's largest input
    std::vector<const float*> in_planes_;
    std::vector<float> out_;         // channels x 64, planar
    std::vector<float*> out_planes_;
};

// ---- templates ---------------------------------------------------------

template <class Source>
kx_proto::Result<std::size_t, ResampleError> InputResampler::process(std::size_t frames, float* const* dst,
                                                                     std::size_t planes, Source&& source) {
    std::size_t missing = 0;
    std::size_t done = 0;
    while (done < frames) {
        // A request larger than the store was sized for is served in parts.
        const std::size_t part = std::min(frames - done, max_frames_);
        while (fifo_.fill() < part) {
            const std::size_t want = sinc::Converter::kChunkFrames;
            std::size_t got = source(std::span<float>(chunk_), channels_);
            if (got > want) got = want;
            std::fill(chunk_.begin() + static_cast<std::ptrdiff_t>(got * channels_), chunk_.end(), 0.0f);
            missing += want - got;
            const auto n = conv_.process_interleaved(chunk_.data(), want, out_planes_.data());
            if (!n) return kx_proto::Err(ResampleError::Process);
            // The store has room for max_frames plus one chunk's output, and
            // it held fewer than `part` frames: nothing is ever dropped here.
            fifo_.push(*n, out_planes_.data(), channels_);
        }
        fifo_.pop(part, dst, planes, done);
        done += part;
    }
    for (std::size_t p = channels_; p < planes; ++p) std::fill(dst[p], dst[p] + frames, 0.0f);
    return missing;
}

template <class Sink>
kx_proto::Result<void, ResampleError> OutputResampler::process(std::size_t frames, const float* const* src,
                                                               std::size_t planes, Sink&& sink) {
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t pushed = store_.push(frames - done, src, planes, done);
        done += pushed;
        bool converted = false;
        for (std::size_t need = conv_.input_frames_next(); store_.fill() >= need; need = conv_.input_frames_next()) {
            for (std::size_t ch = 0; ch < channels_; ++ch) in_planes_[ch] = store_.plane(ch);
            const auto n = conv_.process(in_planes_.data(), need, out_planes_.data());
            if (!n) return kx_proto::Err(ResampleError::Process);
            store_.pop(need, nullptr, 0);
            sink(static_cast<const float* const*>(out_planes_.data()), channels_, *n);
            converted = true;
        }
        if (pushed == 0 && !converted) return kx_proto::Err(ResampleError::Process);
    }
    return {};
}

}  // namespace kx_audio_io::resample
