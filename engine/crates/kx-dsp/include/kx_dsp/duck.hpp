#pragma once
// Ducking: strips of up to four groups key the group while they carry signal,
// and every strip ducked by a group is lowered while that group's key is on.
// The detector is a 10 ms mean-square follower with 3 dB of hysteresis that
// marks each frame active or not; the ducker turns the keys of the groups in
// its mask into a per-frame gain with attack, hold and release, linear in dB,
// computed once per control block of 16 frames and interpolated across it.
//
// Thread contract: built on the control thread; afterwards every member runs
// on the audio thread only, which also sets the plain fields (thresholds,
// depth) and reads and resets `level_peak`. Nothing here allocates, locks or
// calls the system.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kx_dsp/ramp.hpp"
#include "kx_dsp/units.hpp"
#include "kx_dsp/lanes.hpp"

namespace kx_dsp::duck {

inline constexpr std::uint32_t kControlBlock = 16;  // frames per gain computation
inline constexpr std::size_t kGroups = 4;           // groups 1..4 are mask bits 0..3

class Detector {
public:
    // Not active, level 0, thresholds from threshold_db.
    Detector(std::uint32_t rate_hz, float threshold_db);

    // Recomputes both thresholds: on at the threshold, off 3 dB below it.
    void set_threshold(float threshold_db);

    // Follows the level without deciding anything.
    void track(const float* buffer, std::size_t stride, std::size_t channels, std::size_t frames);

    // Follows the level and writes each frame's active state (1 or 0) into
    // flags, one byte per frame; flags.size() frames are processed.
    void process(const float* buffer, std::size_t stride, std::size_t channels,
                 std::span<std::uint8_t> flags);

    float coeff;              // one-pole, 10 ms
    float level = 0.0f;       // smoothed mean square of the loudest channel
    float level_peak = 0.0f;  // largest level since the owner reset it to 0
    float on_threshold;       // power
    float off_threshold;      // power, 3 dB lower
    bool active = false;      // hysteresis state

private:
    void follow(float p);
};

// Follows the levels of many detectors together, as each one's `track`
// would: the level of each frame waits for the frame before, so here the
// detectors advance side by side, one to a lane, eight to an AVX2 register
// where the processor has them, four to an SSE2 register otherwise. Every
// detector gets bit for bit what its own `track` gives it.
//
// Audio thread: a TrackBatch lives for one block on the stack and allocates
// nothing.
class TrackBatch : public lanes::Gathered<TrackBatch, Detector, const float> {
public:
    // Every detector added follows the same `frames` frames.
    explicit TrackBatch(std::size_t frames);

    // Follows the buffer's level, now or by `finish`; neither the detector
    // nor the buffer may be touched until then.
    void add(Detector& detector, const float* buffer, std::size_t stride, std::size_t channels);

private:
    friend Gathered;
    void run();
};

// The mix's ducking times (one set for all strips).
struct DuckTimes {
    float attack_ms = 10.0f;
    float hold_ms = 500.0f;
    float release_ms = 800.0f;
};

class Ducker {
public:
    // Released (gain 1); depth min(depth_db, 0), NaN as 0.
    Ducker(std::uint32_t rate_hz, const DuckTimes& times, float depth_db);

    // New attack, hold and release; a running hold is shortened to the new hold.
    void set_times(const DuckTimes& times);

    // Glides the depth to min(depth_db, 0) (NaN as 0) over 20 ms.
    void set_depth(float depth_db);

    // Writes the duck gain of gains.size() frames. A frame is triggered when
    // some group whose bit is set in mask has a non-zero key byte there; the
    // key spans of those groups must hold at least gains.size() bytes.
    void process(std::uint8_t mask, const std::array<std::span<const std::uint8_t>, kGroups>& keys,
                 std::span<float> gains);

    ramp::Ramp depth_db;                // per frame, 0 or below
    std::uint32_t rate_hz;
    float amount = 0.0f;                // 0 released .. 1 fully ducked
    float attack_increment;             // per frame
    float release_increment;            // per frame
    std::uint32_t hold_frames;
    std::uint32_t hold_counter = 0;
    std::uint32_t depth_ramp_frames;    // 20 ms
    float previous_gain = 1.0f;         // linear gain at the end of the last control block

private:
    units::Pow10Memo pow10_;  // a held duck needs no new power
};

}  // namespace kx_dsp::duck
