#pragma once
// The linear ramp behind every smooth change of a gain or parameter. A plain
// value: no allocation, used by one thread at a time.
#include <cstdint>
#include <span>

namespace kx_dsp::ramp {

// Length of a ramp or fade in frames: ms * rate / 1000 in f32, rounded with
// halves away from zero, never below 1 (negative and NaN count as 0 first).
std::uint32_t ms_to_samples(std::uint32_t rate, float ms);

struct Ramp {
    float value = 0.0f;           // the value the last produced frame carried
    float target = 0.0f;          // where the ramp is heading
    float step = 0.0f;            // added per frame (or per control block) while running
    std::uint32_t remaining = 0;  // frames still to go; 0 = resting at value

    // A resting ramp at v.
    static Ramp at(float v) { return Ramp{v, v, 0.0f, 0}; }

    // Heads for target over frames; jumps when frames is 0 or target equals value.
    void set(float target, std::uint32_t frames);

    // Writes one value per element, advancing the ramp by out.size() frames.
    void fill(std::span<float> out);

    // Advances one frame (or one control block) and returns the new value;
    // the last step lands exactly on the target.
    float advance() {
        if (remaining > 0) {
            --remaining;
            value = remaining == 0 ? target : value + step;
        }
        return value;
    }

    bool running() const { return remaining > 0; }
};

}  // namespace kx_dsp::ramp
