#pragma once
// The noise-suppressor facility behind the strip's noise-suppression wrapper.
// The wrapper needs only this: a shared model created once, suppressor states
// bound to it, and one call that denoises a frame of 480 samples at 48 kHz on
// the 16-bit scale (full scale 32768.0). Every suppressor must delay its
// output by exactly kFrame samples, because the wrapper's dry path is delayed
// by a latency that counts on it; a suppressor whose own delay is shorter pads
// it. Another suppressor replaces this one by implementing `Facility`.
#include <cstddef>
#include <memory>

namespace kx_dsp::denoise::model {

inline constexpr std::size_t kFrame = 480;        // samples per frame at 48 kHz
inline constexpr float kFullScale = 32768.0f;     // the 16-bit scale
inline constexpr std::size_t kFacilityDelay = 480;  // output lags input by this many samples

// One suppressor state: its history carries from frame to frame.
class State {
public:
    virtual ~State() = default;
    // Denoises one frame: kFrame samples in, kFrame samples out (audio thread;
    // no allocation, lock or system call).
    virtual void process(const float* in, float* out) = 0;
};

// A suppressor and its shared model.
class Facility {
public:
    virtual ~Facility() = default;
    // A new state bound to the model (allocates: control thread, or the audio
    // thread's one-time preparation). Dropping the pointer drops the state.
    virtual std::unique_ptr<State> create_state() const = 0;
};

// The built-in suppressor's shared model, created on the first call by
// whichever thread asks first and read-only afterwards.
const Facility& MODEL();

}  // namespace kx_dsp::denoise::model
