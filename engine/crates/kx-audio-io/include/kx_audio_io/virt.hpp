#pragma once
// Virtual-cable ports: converters prepared in advance for every cable rate
// that differs from the engine's, with the drift controller that would steer
// them. The audio thread does not run these ports yet (a virtual input yields
// silence and a virtual output drops its block); they are built, held and
// dropped with the rest of the audio set-up.
//
// Built on the main thread; handed to the audio thread and back whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kx_audio_io/clock.hpp"
#include "kx_audio_io/resample.hpp"

namespace kx_audio_io::ports {

// Work area for up to 8 channels of `frames` frames.
struct Scratch {
    static constexpr std::size_t kChannels = 8;
    explicit Scratch(std::size_t frames)
        : frames(frames), samples(frames * kChannels, 0.0f), bytes(frames * kChannels * sizeof(float), 0) {}

    std::size_t frames;
    std::vector<float> samples;       // frames x 8 samples
    std::vector<std::uint8_t> bytes;  // frames x 32 bytes
};

// (cable rate, channels) of one prepared converter.
struct VirtKey {
    std::uint32_t rate_hz;
    std::uint32_t channels;
    bool operator==(const VirtKey&) const = default;
};

struct VirtCounters {
    std::uint64_t frames = 0;
    std::uint32_t underrun_frames = 0;
    std::uint32_t dropped_frames = 0;
};

// Cable rates a converter is prepared for (those other than the engine rate)
// and the channel counts, in the order the keys are listed.
inline constexpr std::uint32_t kCableRates[] = {44100, 48000, 96000};
inline constexpr std::uint32_t kCableChannels[] = {1, 2, 4, 6, 8};
inline constexpr std::uint8_t kNoConverter = 255;

// Fill target of a virtual port's controller: the block plus 2 x ceil(rate / 1000).
double virt_target(std::uint32_t rate_hz, std::size_t block);

template <class Resampler>
class VirtPort {
public:
    const std::vector<VirtKey>& keys() const { return keys_; }
    std::vector<Resampler>& converters() { return converters_; }
    const std::vector<Resampler>& converters() const { return converters_; }
    // Index of the converter in use, kNoConverter while none.
    std::uint8_t active() const { return active_; }
    clock::Controller& controller() { return controller_; }
    const clock::Controller& controller() const { return controller_; }
    Scratch& scratch() { return scratch_; }
    VirtCounters& counters() { return counters_; }
    const VirtCounters& counters() const { return counters_; }
    std::uint32_t rate_hz() const { return rate_; }
    std::size_t block() const { return block_; }

protected:
    VirtPort(std::uint32_t rate_hz, std::size_t block, std::size_t max_frames, bool input);

private:
    std::vector<VirtKey> keys_;
    std::vector<Resampler> converters_;
    std::uint8_t active_ = kNoConverter;
    clock::Controller controller_;
    Scratch scratch_;
    VirtCounters counters_;
    std::uint32_t rate_;
    std::size_t block_;
};

// Cable audio (at the cable's rate) into the engine: ratio engine / cable.
class VirtIn : public VirtPort<resample::InputResampler> {
public:
    VirtIn(std::uint32_t rate_hz, std::size_t block, std::size_t max_frames)
        : VirtPort(rate_hz, block, max_frames, true) {}
};

// Engine audio out to a cable: ratio cable / engine.
class VirtOut : public VirtPort<resample::OutputResampler> {
public:
    VirtOut(std::uint32_t rate_hz, std::size_t block, std::size_t max_frames)
        : VirtPort(rate_hz, block, max_frames, false) {}
};

extern template class VirtPort<resample::InputResampler>;
extern template class VirtPort<resample::OutputResampler>;

}  // namespace kx_audio_io::ports
