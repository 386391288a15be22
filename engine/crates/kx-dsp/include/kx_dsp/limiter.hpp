#pragma once
// Look-ahead peak limiter at the end of every strip and bus. The signal is
// delayed by 1.5 ms; the lowest gain needed over the look-ahead window comes
// from a sliding-window minimum, releases with a 60 ms one-pole and is
// smoothed by a moving average as long as the window, so that the gain is
// fully down when the loud sample leaves the delay line. A final clamp to the
// ceiling catches what remains. Off, the limiter passes the signal without
// delay; switched on live it first fills the delay line, then fades in over
// 10 ms.
//
// Thread contract: built and hard-set on the control thread; afterwards
// `set` and `process` run on the audio thread only, which also reads and
// resets `gain_meter`. Nothing here allocates, locks or calls the system
// after construction.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kx_dsp/ramp.hpp"

namespace kx_dsp::limiter {

inline constexpr std::size_t kMaxChannels = 8;

class Limiter {
public:
    // channels clamped to 1..8, rate to at least 1 Hz; sizes every buffer.
    // Starts off, ceiling 0 dBFS.
    Limiter(std::size_t channels, std::uint32_t rate_hz);

    // on/off and the ceiling in dB; hard (graph construction) applies at
    // once, otherwise switching fades over 10 ms and the ceiling glides over
    // 20 ms.
    void set(bool on, bool hard, float ceiling_db);

    // Limits `frames` frames of every channel in place (channel c's frame i at
    // buffer[c * stride + i]). Returns at once when fully bypassed.
    void process(float* buffer, std::size_t stride, std::size_t frames);

    // Disabled with no fade left: `process` would change nothing.
    bool bypassed() const { return !enabled && !mix.running() && mix.value == 0.0f; }

    // Look-ahead in frames: round(1.5 ms), at least 1.
    std::size_t lookahead() const { return lookahead_; }

    // --- state ---
    std::vector<float> delay;  // channel c's slot i at c * L + i
    struct MinEntry {
        std::uint64_t position;
        float gain;
    };
    std::vector<MinEntry> min_queue;  // ring of W entries, gains rising head to tail
    std::size_t min_head = 0;
    std::size_t min_len = 0;
    std::vector<double> window;  // moving average of the held gain, W values
    std::size_t window_index = 0;
    double window_sum;
    std::size_t channels;
    std::size_t window_len;  // W = L + 1
    std::size_t delay_index = 0;
    std::uint64_t position = 0;  // frames since the last reset
    double held_gain = 1.0;      // window minimum after the release
    std::size_t quiet = 0;       // frames in a row with the held gain at 1, up to W
    double release_coeff;        // 60 ms one-pole
    ramp::Ramp ceiling;          // linear, per frame
    ramp::Ramp mix;              // per frame: 0 dry and undelayed, 1 fully limited
    std::uint64_t priming = 0;   // frames the mix stays at 0 while the delay line fills
    std::uint32_t fade_frames;   // 10 ms
    std::uint32_t glide_frames;  // 20 ms
    float gain_meter = 1.0f;     // lowest applied gain since the owner reset it to 1
    bool enabled = false;

private:
    static constexpr std::size_t kChunk = 256;  // frames per pass over the samples
    void reset();
    void process_chunk(float* buffer, std::size_t stride, std::size_t frames);
    std::size_t lookahead_;
};

}  // namespace kx_dsp::limiter
