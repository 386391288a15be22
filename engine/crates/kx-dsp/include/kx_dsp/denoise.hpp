#pragma once
// Noise suppression of every strip. The suppressor works on 480-sample frames
// at 48 kHz, so each channel is converted to 48 kHz by a polyphase filter,
// collected into frames, denoised, converted back, and blended with the dry
// signal delayed by the same latency (the strength, or amount). Switching on
// primes the filters and the suppressor before a 20 ms fade-in; switching off
// fades out over 20 ms. The wrapper also measures how much it removed.
//
// Thread contract: `Denoise` is built and hard-set on the control thread
// (that is where suppressor states are created); afterwards `set`, `process`
// and `continue_from` run on the audio thread only, which also reads and
// resets the meter fields. None of those allocates, frees, locks or calls the
// system. `prepare_thread` runs once on the audio thread when it starts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kx_dsp/denoise/model.hpp"
#include "kx_dsp/ramp.hpp"

namespace kx_dsp::denoise {

inline constexpr std::uint32_t kModelRate = 48000;

// The low-pass prototype shared by both directions of a conversion: a
// Kaiser-windowed sinc of taps_per_phase * up + 1 taps at the common rate
// rate * up, cut off at half the lower of rate and 48 kHz, normalised to unity
// gain at 0 Hz.
std::vector<double> prototype(std::uint32_t taps_per_phase, std::uint32_t up, std::uint32_t rate_hz);

// One polyphase filter. Each phase's taps are stored in reverse order, so that
// a window of input ending at the newest sample is a plain dot product, and
// scaled by the number of phases.
struct Poly {
    // The identity: one phase of one tap of 1.0, step 1.
    Poly() = default;
    // Splits proto into phases; the step is the phase advance per output.
    Poly(std::span<const double> proto, std::uint32_t phases, std::uint32_t step);

    const float* phase_taps(std::uint32_t phase) const { return taps.data() + phase * taps_per_phase; }

    std::vector<float> taps{1.0f};  // phases * taps_per_phase
    std::uint32_t phases = 1;
    std::uint32_t step = 1;
    std::uint32_t taps_per_phase = 1;  // ceil(prototype length / phases)
};

// One side of a conversion inside a channel: input samples in a ring (each
// written twice, so that every window is contiguous) and the position and
// phase of the next output.
struct Stage {
    // size: a power of two larger than the longest window.
    explicit Stage(std::size_t size);

    void clear();
    void push(float x) {
        const std::size_t i = static_cast<std::size_t>(written) & mask;
        ring[i] = x;
        ring[i + mask + 1] = x;
        ++written;
    }
    // One output sample through filter (0 while its window is not yet
    // written), then advances the read position and phase.
    float pull(const Poly& filter);

    std::vector<float> ring;  // 2 * size
    std::size_t mask;         // size - 1
    std::uint64_t written = 0;
    std::uint64_t read_position = 0;  // input index where the next window ends
    std::uint32_t phase = 0;
};

// One channel of the wrapper.
struct Chan {
    std::unique_ptr<model::State> state;
    Stage up;
    Stage down;
    std::vector<float> dry;  // dry delay ring, shared mask in Denoise
    std::array<float, model::kFrame> frame_in{};
    std::size_t fill = 0;
    std::array<float, model::kFrame> frame_out{};
};

class Denoise {
public:
    // Built on the built-in suppressor. channels: at least 1. A rate whose
    // greatest common divisor with 48000 is below 48 gives a wrapper that
    // never switches on. Starts off, amount 1.
    Denoise(std::size_t channels, std::uint32_t rate_hz);
    // The same on another suppressor (facility must outlive the wrapper).
    Denoise(std::size_t channels, std::uint32_t rate_hz, const model::Facility& facility);

    // On or off and the strength 0..1 (non-finite: 1). hard (graph
    // construction): the strength jumps and switching off is immediate;
    // switching on always primes first.
    void set(bool on, bool hard, float amount);

    // Processes min(channels, own channels) channels in place (channel c's
    // frame i at buffer[c * stride + i]). Does nothing while not running.
    // The fading side of a hand-over instead plays the wrapper that took its
    // state over: that wrapper's block of the same length when it has
    // processed one since this side's last block, the unchanged input when
    // that wrapper has stopped, else its delayed dry signal.
    void process(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames);

    // Takes over the running state of the same strip's wrapper in the graph
    // being replaced, when rate and channel count match: the two exchange
    // their contents (the old graph carries this one's away to be freed), and
    // this wrapper's own on/off and amount are then applied (not hard).
    // `other` then becomes the fading side of the hand-over: while the old
    // graph is still heard, each of its blocks is the block this wrapper
    // processed just before (see `process`). Both must stay where they are
    // until `end_handover`, or until `other` is no longer processed.
    void continue_from(Denoise& other);

    // The fading side is no longer processed: stop keeping processed blocks
    // for it. Audio thread.
    void end_handover() { publishing_ = false; }

    std::size_t channel_count() const { return chans.size(); }

    // The reduction in dB to show for the block just processed: the deepest
    // complete period since the last read, else the latest one, 0 once the
    // wrapper has stopped. Clears the period record for the next read.
    float take_reduction_db();

    // --- conversion (fixed by the rate) ---
    bool supported;
    std::uint32_t up_factor;       // Q: 48 kHz = rate * Q / P
    std::uint32_t down_factor;     // P
    std::uint32_t taps_per_phase;  // T: 0 at 48 kHz
    std::uint32_t frame_48k;       // F: smallest multiple of Q of at least 960
    Poly up;
    Poly down;

    // --- state ---
    std::vector<Chan> chans;
    std::size_t dry_mask;
    std::uint32_t latency;           // frames at the engine's rate
    std::uint64_t position = 0;      // frames since the last switch-on
    ramp::Ramp mix;                  // per frame: 0 off, 1 fully on
    ramp::Ramp amount;               // per frame: strength 0..1
    std::uint32_t priming = 0;       // frames the mix stays at 0 after switching on
    std::uint32_t fade_frames;       // 20 ms
    std::uint64_t meter_counter = 0; // frames in the current meter period
    std::uint32_t meter_period;      // 10 ms
    std::uint32_t rate_hz;
    std::uint32_t amount_glide;      // 50 ms
    std::uint32_t priming_length;    // latency + 50 ms
    float energy_before = 0.0f;
    float energy_after = 0.0f;
    float reduction_meter_db = 0.0f;  // deepest period since the owner's last read
    float latest_reduction_db = 0.0f; // the last complete period
    bool enabled = false;  // the user's on state
    bool running = false;  // processing (on, or still fading out)
    bool fresh = false;    // a period completed since the owner's last read

private:
    void reset_channels();
    void run_controls(std::size_t frames);
    void run_channel(Chan& ch, float* x, std::size_t frames);
    void run_channel_direct(Chan& ch, float* x, std::size_t frames);  // at the model's rate
    void complete_frame(Chan& ch);  // denoises the collected frame into the down stage
    void meter(std::size_t channels, std::size_t frames);
    void fade_as_side_of(Denoise& successor);
    // Plays the successor's block; false when it has none for this block.
    bool play_successor(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames);
    void publish(const float* buffer, std::size_t stride, std::size_t channels, std::size_t frames);

    // Per-frame mix and amount of the chunk being processed, shared by all
    // channels so that each one sees the same ramp values.
    std::vector<float> mix_frames_;
    std::vector<float> amount_frames_;

    // --- hand-over between two graphs ---
    // The running wrapper keeps a copy of each processed block for the
    // fading side; blocks are counted from the hand-over on both sides, so
    // the fading side never plays a block that is not its own.
    std::vector<float> handed_;           // own channels x the longest block
    bool publishing_ = false;
    std::size_t handed_frames_ = 0;
    std::size_t handed_channels_ = 0;
    std::uint64_t handed_blocks_ = 0;
    Denoise* successor_ = nullptr;        // set on the fading side only
    std::uint64_t played_blocks_ = 0;
};

// Makes sure the shared model exists and runs one suppressor state over four
// frames of pseudo-random samples, so that the first real frame on this
// thread pays no first-use costs. Audio thread, once at start.
void prepare_thread();

}  // namespace kx_dsp::denoise
