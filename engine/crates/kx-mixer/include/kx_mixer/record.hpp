#pragma once
// The audio-thread side of a recording take. The recorder builds a `RecRt`
// with the lines to record and the producer ends of two rings whose consumer
// is the take's writer thread: samples and `RecBlock` descriptors. Each block
// the graph taps the recorded strips and buses into their line buffers (and
// an optional stereo mix); `finish` then applies the engine's output gain
// ramp and queues the block, or drops it when a ring is full.
//
// Thread contract: built on the main thread (allocates every buffer); then
// owned by one thread at a time. On the audio thread `tap`, `mix`,
// `begin_block`, `finish` and `push_end` never lock, wait or allocate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kx_audio_io/ring.hpp"
#include "kx_mixer/buffers.hpp"

namespace kx_mixer::record {

// Line kinds.
inline constexpr std::uint32_t kLineStrip = 0;
inline constexpr std::uint32_t kLineBus = 1;

// Descriptor kinds.
inline constexpr std::uint32_t kBlockAudio = 0;
inline constexpr std::uint32_t kBlockEnd = 1;
inline constexpr std::uint32_t kBlockGap = 2;

// One line of a take, as the recorder asks for it.
struct RecLineSpec {
    std::uint32_t kind = kLineStrip;  // kLineStrip or kLineBus
    std::uint32_t id = 0;             // strip or bus id
    std::size_t channels = 0;
    bool own_file = false;            // written to a file of its own (mode not "combined")
};

// One element of the block ring. An audio block is followed in the sample
// ring by ring channels x count samples: each own-file line's channels in
// line order, each channel as count consecutive samples, then the mix's left
// and right. An end marker has count 0; a gap carries the missing frames as
// count. Neither carries samples.
struct RecBlock {
    std::uint64_t position = 0;  // take position of the block's first frame
    std::uint32_t count = 0;     // frames
    std::uint32_t kind = kBlockAudio;
    friend bool operator==(const RecBlock&, const RecBlock&) = default;
};

using BlockProducer = kx_audio_io::ring::Producer<RecBlock>;
using BlockConsumer = kx_audio_io::ring::Consumer<RecBlock>;

// Capacities of a take's rings: (samples, blocks). Two seconds of audio at
// the take's rate and total channel count, and an eighth of the rate in
// descriptors (at least 8).
std::pair<std::size_t, std::size_t> ring_sizes(std::uint32_t rate, std::size_t channels);

// The linear 0..1 output fade that the audio thread sets per block. A plain value.
struct GainRamp {
    float value = 1.0f;
    float target = 1.0f;
    float step = 0.0f;  // per frame

    GainRamp() = default;
    // Starts at `start`; a full 0-to-1 swing takes `frames` frames.
    GainRamp(std::uint32_t frames, float start, float target);

    // Scales min(frames, stride) frames of every channel of a planar buffer
    // (channel c at buffer[c * stride]) without advancing the ramp.
    void apply(std::span<float> buffer, std::size_t stride, std::size_t frames) const;

    // The ramp's value after `frames` frames.
    float after(std::size_t frames) const;
};

struct RecLine {
    std::uint32_t kind = kLineStrip;
    std::uint32_t id = 0;
    std::vector<float> buffer;  // channels x stride, planar; empty unless own file
    std::size_t channels = 1;
    std::size_t stride = buffers::kMaxFrames;
    bool tapped = false;        // the graph tapped the line in the current block
};

class RecRt {
public:
    // Main thread: builds the lines and zeroed buffers (4096 frames per
    // channel); position, pending gap and dropped blocks 0.
    RecRt(std::vector<RecLineSpec> specs, bool mix, bool pre, kx_audio_io::ring::SampleProducer samples,
          BlockProducer blocks);
    RecRt(RecRt&&) = default;
    RecRt& operator=(RecRt&&) = default;

    // The first line of this kind and id.
    std::optional<std::size_t> find_line(std::uint32_t kind, std::uint32_t id) const;

    // Audio thread, before the graph runs: clears every tapped flag and the
    // first `frames` frames of the mix.
    void begin_block(std::size_t frames);

    // Copies `frames` frames of the first channels of `source` into the line,
    // times `gains` frame by frame when given. A line index beyond the lines
    // is ignored; channels beyond the source's are zeroed.
    void tap(std::size_t line, const buffers::Planar& source, std::size_t source_channels,
             std::optional<std::span<const float>> gains, std::size_t frames);

    // Adds a strip or bus into the stereo mix: mono at -3 dB on both sides,
    // wider sources even channels left and odd channels right.
    void mix(const buffers::Planar& source, std::size_t source_channels, std::optional<std::span<const float>> gains,
             std::size_t frames);

    // Completes the block: fades the lines, reports a pending gap, queues the
    // samples and their descriptor, or drops the block when a ring is full.
    void finish(std::size_t frames, const GainRamp& ramp);

    // Queues the end marker once. False while the block ring is full; true
    // when queued now or before, or when the writer has let go of its end.
    bool push_end();

    bool pre() const { return pre_; }
    bool has_mix() const { return !mix_.empty(); }
    std::size_t ring_channels() const { return ring_channels_; }
    const std::vector<RecLine>& lines() const { return lines_; }
    std::span<const float> mix_buffer() const { return mix_; }

    // --- state the recorder reads and changes while it holds the tap ---
    std::uint64_t position = 0;        // take position of the next block, frames
    std::uint64_t pending_gap = 0;     // frames of silence still to report
    std::uint64_t dropped_blocks = 0;  // blocks that found a ring full
    bool end_pushed = false;

private:
    void write_samples(std::size_t frames);

    std::vector<float> mix_;  // 2 x stride, planar; empty without a mix line
    std::vector<RecLine> lines_;
    std::size_t ring_channels_ = 0;
    kx_audio_io::ring::SampleProducer samples_;
    BlockProducer blocks_;
    bool pre_ = false;
};

}  // namespace kx_mixer::record
