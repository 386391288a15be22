#pragma once
// Noise gate of every strip. A peak envelope (20 ms decay) is compared with
// an opening threshold and a closing threshold 3 dB lower; triggered, the
// gate opens with a linear attack and holds; after the hold it closes with a
// linear release. The attenuation is linear in dB (a closed gate attenuates
// by the full range), computed once per control block of 16 frames and
// interpolated across it. Switching on or off crossfades over 20 ms; live
// threshold and range changes glide over 50 ms.
//
// Thread contract: built and hard-set on the control thread; afterwards
// `set`, `process` and `continue_from` run on the audio thread only, which
// also reads and resets `gain_meter` and `open_flag`. Nothing here
// allocates, locks or calls the system.
#include <array>
#include <cstddef>
#include <cstdint>

#include "kx_dsp/ramp.hpp"
#include "kx_dsp/units.hpp"
#include "kx_dsp/lanes.hpp"

namespace kx_dsp::gate {

inline constexpr std::uint32_t kControlBlock = 16;  // frames per gain computation

// What the graph hands in (the state model's gate record).
struct GateSettings {
    float threshold_db = -50.0f;
    float range_db = 40.0f;
    float attack_ms = 1.0f;
    float hold_ms = 50.0f;
    float release_ms = 200.0f;
    bool enabled = false;
};

class Gate {
public:
    // Defaults: threshold -50 dB, range 40 dB, attack 1 ms, hold 50 ms,
    // release 200 ms; disabled and silent.
    explicit Gate(std::uint32_t rate_hz);

    // New settings. hard (graph construction): at once, no fades. A gate
    // switched on from silence starts open and holding.
    void set(bool on, const GateSettings& settings, bool hard);

    // Gates `frames` frames of `channels` channels in place (channel c's
    // frame i at buffer[c * stride + i]). Returns at once when fully bypassed.
    void process(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames);

    // Carries on from the same strip's gate of the graph being replaced, when
    // both are enabled: envelope, open state, position and hold.
    void continue_from(const Gate& other);

    // Disabled with no fade left: `process` would change nothing.
    bool bypassed() const { return !enabled && !mix.running() && mix.value == 0.0f; }

    // --- state (fields the graph reads and resets) ---
    ramp::Ramp threshold_db;  // counts control blocks
    ramp::Ramp range_db;      // counts control blocks, 0 or above
    ramp::Ramp mix;           // per frame: 0 the gate does nothing, 1 fully gating
    std::uint32_t rate_hz;
    float envelope_coeff;     // 20 ms exponential decay per frame
    float envelope = 0.0f;    // peak envelope, linear
    float open_threshold;     // linear; 0 for -120 dB and below
    float close_threshold;    // linear, 3 dB below the opening threshold
    float gate_gain = 1.0f;   // position: 0 closed .. 1 open
    float attack_increment;   // per frame
    float release_increment;  // per frame
    std::uint32_t hold_frames;
    std::uint32_t hold_counter = 0;
    std::uint32_t glide_blocks;      // 50 ms in control blocks
    float previous_gain = 1.0f;      // linear gain at the end of the last control block
    std::uint32_t crossfade_frames;  // 20 ms
    float gain_meter = 1.0f;  // lowest mix-weighted gain since the owner reset it to 1
    bool open = false;        // hysteresis state
    bool enabled = false;
    bool open_flag = false;   // some frame triggered or held since the owner cleared it

private:
    friend class Batch;

    void update_thresholds();
    void set_times(const GateSettings& settings);
    // A control block's settings, before its detector runs; returns the range.
    float begin_block();
    // A control block's gain stage, frames [start, start + n), after its detector.
    void end_block(float* buffer, std::size_t stride, std::size_t channels, std::size_t start, std::size_t n,
                   float range);

    units::Pow10Memo pow10_;  // a gate held shut needs no new power
};

// Runs the blocks of many gates together. Their detectors follow the
// envelope frame by frame, each frame waiting for the one before; here they
// advance side by side, one gate to a lane, eight to an AVX2 register where
// the processor has them, four to an SSE2 register otherwise. The gain
// stage then runs gate by gate, control block by control block. Every gate
// gets bit for bit what its own `process` gives it.
//
// Audio thread: a Batch lives for one block on the stack and allocates
// nothing.
class Batch : public lanes::Gathered<Batch, Gate, float> {
public:
    // Every gate added is run over the same `frames` frames.
    explicit Batch(std::size_t frames);

    // Gates the buffer in place, now or by `finish` (as `process` does: a
    // bypassed gate is left alone). Neither the gate nor the buffer may be
    // touched until `finish`, and buffers of one batch must not overlap.
    void add(Gate& gate, float* buffer, std::size_t stride, std::size_t channels);

private:
    friend Gathered;
    void run();
};

}  // namespace kx_dsp::gate
