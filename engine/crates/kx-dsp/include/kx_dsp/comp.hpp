#pragma once
// Feed-forward soft-knee compressor of every strip and bus. One mean-square
// detector (5 ms) is shared by all channels; the gain is computed once per
// control block of 16 frames and interpolated across it. Switching on or off
// crossfades dry and compressed signal over 20 ms; live settings glide over
// 50 ms.
//
// Thread contract: built and hard-set on the control thread; afterwards
// `set` and `process` run on the audio thread only, which also reads and
// resets `gr_meter_db`. Nothing here allocates, locks or calls the system.
#include <array>
#include <cstddef>
#include <cstdint>

#include "kx_dsp/ramp.hpp"
#include "kx_dsp/units.hpp"
#include "kx_dsp/lanes.hpp"

namespace kx_dsp::comp {

inline constexpr std::uint32_t kControlBlock = 16;  // frames per gain computation

// What the graph hands in (the state model's compressor record).
struct CompSettings {
    float threshold_db = -20.0f;
    float ratio = 3.0f;
    float attack_ms = 10.0f;
    float release_ms = 150.0f;
    float knee_db = 6.0f;
    float makeup_db = 0.0f;
    bool enabled = false;
};

class Comp {
public:
    // Defaults: threshold -20 dB, ratio 3, knee 6 dB, makeup 0 dB, attack
    // 10 ms, release 150 ms; disabled and silent.
    explicit Comp(std::uint32_t rate_hz);

    // New settings. hard (graph construction): the settings and the on/off
    // state take effect at once. Otherwise the settings glide over 50 ms and
    // switching fades over 20 ms; switching on from silence starts with a
    // cleared detector.
    void set(bool on, const CompSettings& settings, bool hard);

    // Compresses `frames` frames of `channels` channels in place (channel c's
    // frame i at buffer[c * stride + i]). Returns at once when fully bypassed.
    void process(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames);

    // Disabled with no fade left: `process` would change nothing.
    bool bypassed() const { return !enabled && !mix.running() && mix.value == 0.0f; }

    // --- state (fields the graph reads, resets or carries into a new graph) ---
    std::uint32_t rate_hz;
    float detector_coeff;        // one-pole, 5 ms
    float detector_level = 0.0f; // smoothed mean square
    float reduction_db = 0.0f;   // smoothed gain reduction, 0 or below
    float attack_exponent;       // -1 / (seconds * rate), per frame
    float release_exponent;
    float attack_block_coeff;    // exp(16 * exponent)
    float release_block_coeff;
    ramp::Ramp threshold_db;     // these four count control blocks, not frames
    ramp::Ramp ratio;
    ramp::Ramp knee_db;
    ramp::Ramp makeup_db;
    std::uint32_t glide_blocks;  // 50 ms in control blocks
    float previous_gain = 1.0f;  // linear gain at the end of the last control block
    ramp::Ramp mix;              // per frame: 0 dry, 1 fully compressed
    std::uint32_t crossfade_frames;  // 20 ms
    float gr_meter_db = 0.0f;    // deepest mix-weighted reduction since the owner reset it to 0
    bool enabled = false;

private:
    friend class Batch;

    // The gain computer and gain stage of frames [start, start + n), one
    // control block, once the detector has followed those frames.
    void gain_block(float* buffer, std::size_t stride, std::size_t channels, std::size_t start, std::size_t n);
    units::Pow10Memo pow10_;  // a steady gain (makeup alone, a held reduction) needs no new power
};

// Runs the blocks of many compressors together. Their detectors follow the
// level frame by frame, each frame waiting for the one before; here they
// advance side by side, one compressor to a lane, eight to an AVX2 register
// where the processor has them, four to an SSE2 register otherwise. The
// gain computer and gain stage then run compressor by compressor, control
// block by control block. Every compressor gets bit for bit what its own
// `process` gives it.
//
// Audio thread: a Batch lives for one block on the stack and allocates
// nothing.
class Batch : public lanes::Gathered<Batch, Comp, float> {
public:
    // Every compressor added is run over the same `frames` frames.
    explicit Batch(std::size_t frames);

    // Compresses the buffer in place, now or by `finish` (as `process` does:
    // a bypassed compressor is left alone). Neither the compressor nor the
    // buffer may be touched until `finish`, and buffers of one batch must
    // not overlap.
    void add(Comp& comp, float* buffer, std::size_t stride, std::size_t channels);

private:
    friend Gathered;
    void run();
};

}  // namespace kx_dsp::comp
