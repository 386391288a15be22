#pragma once
// Band-limited sinc sample-rate converter whose ratio can move while it runs.
//
// A 128-tap windowed sinc (squared Blackman-Harris) is tabulated at 256
// points per input sample; the kernel for an output instant is interpolated
// cubically between the tabulated points, once per output frame, and shared
// by every channel. Work is done in chunks of 64 frames, fixed on the input
// side (`Fixed::Input`) or on the output side (`Fixed::Output`).
//
// Ratio = output rate / input rate. The nominal ratio is set at creation; the
// relative ratio may then move within a factor of 1.06 either way, and every
// change is ramped over the next chunk so that the pitch glides instead of
// jumping. The history is kept between chunks; nothing resets it.
//
// Output frame m corresponds to input instant m / ratio - 64: the converter
// delays the signal by 64 input frames but starts producing output at once,
// so frames in x ratio = frames out over any run.
//
// Built on the main thread; `process` is for the audio thread: no allocation,
// no locks.
#include <cstddef>
#include <optional>
#include <vector>

namespace kx_audio_io::sinc {

enum class Fixed { Input, Output };

class Converter {
public:
    static constexpr std::size_t kTaps = 128;
    static constexpr std::size_t kOversampling = 256;
    static constexpr std::size_t kChunkFrames = 64;
    static constexpr double kMaxRelative = 1.06;
    // Delay of the output behind the input, in input frames.
    static constexpr std::size_t kDelayFrames = kTaps / 2;

    // Refuses (nullopt) no channels or a ratio that is not finite, not
    // positive or outside 1/16..16. Main thread.
    static std::optional<Converter> create(std::size_t channels, double ratio, Fixed fixed);

    // Relative ratio, clamped to 1/1.06..1.06; a value that is not finite is
    // ignored. Takes effect ramped over the next chunk. Audio thread.
    void set_relative_ratio(double relative);
    double relative_ratio() const { return target_rel_; }
    double nominal_ratio() const { return nominal_; }

    // Input frames the next `process` call needs: 64 for Fixed::Input, for
    // Fixed::Output whatever the 64 output frames reach (ramp included).
    std::size_t input_frames_next() const;
    // Largest input or output of one chunk over the whole relative range.
    std::size_t input_frames_max() const { return max_in_; }
    std::size_t output_frames_max() const { return max_out_; }
    std::size_t channels() const { return channels_; }
    // Cut-off of the anti-alias filter in cycles per input frame.
    double cutoff() const { return cutoff_; }

    // Converts one chunk of exactly input_frames_next() frames, given as one
    // plane per channel or interleaved; the output planes must hold
    // output_frames_max() frames. Returns the frames written, or nullopt when
    // the input count is not the one asked for. Audio thread.
    std::optional<std::size_t> process(const float* const* planes, std::size_t frames, float* const* out);
    std::optional<std::size_t> process_interleaved(const float* input, std::size_t frames, float* const* out);

private:
    Converter(std::size_t channels, double ratio, Fixed fixed);
    void build_table();
    bool append_check(std::size_t frames) const;
    std::size_t run(float* const* out);
    double step_at(double progress) const { return step_from_ + (step_to_ - step_from_) * progress; }
    void render(double t, float* const* out, std::size_t index);

    std::size_t channels_;
    Fixed fixed_;
    double nominal_;
    double cutoff_;
    double target_rel_ = 1.0;
    double step_from_;  // input frames per output frame at the end of the last chunk
    double step_to_;    // the same for the target ratio
    std::size_t max_in_;
    std::size_t max_out_;

    std::vector<float> table_;   // (kOversampling + 3) rows of kTaps, rows for phases -1..257
    std::vector<float> kernel_;  // kTaps, the interpolated kernel of one output frame (over four channels)
    std::vector<float> hist_;    // channels x cap_, planar input history
    std::size_t cap_;
    std::size_t len_;            // valid frames in every history plane
    double pos_;                 // input position of the next output frame in the history
};

}  // namespace kx_audio_io::sinc
