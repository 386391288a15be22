#pragma once
// The recording meters: what the writer measures of each block of a
// recorded channel and the lock-free words through which the meter sampler
// reads it.
//
// Thread contract: `measure` is a pure function (writer thread). A
// `ChannelLevel` is written by the writer (`raise_peak`, `set_rms`) and read
// by the meter sampler (`take_peak`, `rms`) without any lock.
#include <atomic>
#include <bit>
#include <cstdint>
#include <span>

namespace kx_recorder::writer {

// One block of one channel.
struct BlockLevel {
    float peak = 0.0f;         // largest absolute value; NaN ignored
    double mean_square = 0.0;  // sum of squares over the block's length; NaN counts as silence
};

// Measures a block. An empty block reads 0 and 0. Not-a-number samples
// neither raise the peak nor reach the mean square, so one bad sample cannot
// hold the RMS meter at an undefined value for the whole window.
BlockLevel measure(std::span<const float> samples);

class ChannelLevel {
public:
    // Writer thread: the peak word becomes the larger of itself and `peak`
    // (non-negative floats order like their bit patterns).
    void raise_peak(float peak) noexcept {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
        std::uint32_t seen = peak_.load(std::memory_order_relaxed);
        while (seen < bits && !peak_.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
        }
    }
    void set_rms(float rms) noexcept { rms_.store(rms, std::memory_order_relaxed); }

    // Meter sampler: the peak since the last read, which clears it.
    float take_peak() noexcept { return std::bit_cast<float>(peak_.exchange(0, std::memory_order_relaxed)); }
    float rms() const noexcept { return rms_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> peak_{0};
    std::atomic<float> rms_{0.0f};
};

}  // namespace kx_recorder::writer
