/*
 * Builds a virtual-cable port: a drift controller aimed at a block plus two milliseconds of
 * frames, and one resampler for each other cable rate and channel count. For example, 48000 Hz
 * with block 256 gives a target of 256 + 2 × 48 = 352 frames. At 44100 Hz, per_ms rounds up to 45.
 */
#include "kx_audio_io/virt.hpp"

namespace kx_audio_io::ports {

double virt_target(std::uint32_t rate_hz, std::size_t block) {
    const std::uint32_t per_ms = (rate_hz + 999) / 1000;
    return static_cast<double>(block) + 2.0 * per_ms;
}

template <class Resampler>
VirtPort<Resampler>::VirtPort(std::uint32_t rate_hz, std::size_t block, std::size_t max_frames, bool input)
    : controller_(clock::Params::virtual_cable(virt_target(rate_hz, block), static_cast<double>(block))),
      scratch_(2 * max_frames),
      rate_(rate_hz),
      block_(block) {
    for (std::uint32_t cable : kCableRates) {
        if (cable == rate_hz) continue;
        // For input the ratio is port rate over cable rate; for output it is the inverse.
        const double ratio = input ? static_cast<double>(rate_hz) / cable : static_cast<double>(cable) / rate_hz;
        for (std::uint32_t ch : kCableChannels) {
            auto r = Resampler::create(ch, max_frames, ratio);
            if (!r) continue;  // a converter that cannot be built is left out
            // keys_ and converters_ grow together, so equal indices pair a key with its converter.
            keys_.push_back(VirtKey{cable, ch});
            converters_.push_back(std::move(*r));
        }
    }
}

template class VirtPort<resample::InputResampler>;
template class VirtPort<resample::OutputResampler>;

}  // namespace kx_audio_io::ports
