#pragma once
// The running RMS meter of a strip, bus or recorded line: a sliding window of
// 31 bins of 10 ms each (300 to 310 ms of signal). Fixed-size, no allocation.
#include <array>
#include <cstdint>

namespace kx_dsp::level {

inline constexpr std::size_t kRmsBins = 31;

// Samples per bin for a sample rate: max(trunc(f32(rate) * 0.01f), 1)
// (441 at 44100 Hz, 480 at 48000 Hz, 960 at 96000 Hz).
std::uint32_t rms_bin_length(std::uint32_t rate_hz);

class RmsIntegrator {
public:
    // Places one block of one channel: its mean square, its length in frames
    // and the owner's bin length. A block of 0 frames changes nothing.
    void add(double mean_square, std::uint32_t frames, std::uint32_t bin_len);

    // RMS of the window; 0 when nothing (or only silence) has been added.
    float rms() const;

    std::uint32_t index() const { return index_; }                      // bin being filled
    std::uint32_t count(std::size_t bin) const { return counts_[bin]; }  // samples in a bin

private:
    std::array<double, kRmsBins> sums_{};
    std::array<std::uint32_t, kRmsBins> counts_{};
    std::uint32_t index_ = 0;
};

}  // namespace kx_dsp::level
