/*
 * Helpers for the secondary ports: copying between planar and interleaved buffers, reading whole
 * frames from a ring, and sizing the fill a port aims for. PortCore holds the state both port
 * directions share. Each pass starts with begin, which derives the target again from the device's
 * current burst and reports timing jumps to the clock controller; device_gap, age and
 * device_failed read the device thread's shared atomics.
 */
#include "kx_audio_io/ports.hpp"

#include <algorithm>
#include <cmath>

namespace kx_audio_io::ports {

// Frames are clamped to what destination holds, so 2 channels into 10 floats writes at most 5
// frames; a missing or null plane is written as silence so every frame is complete.
void interleave(std::span<const float* const> planes, std::size_t channels, std::size_t frames,
                std::span<float> destination) {
    frames = std::min(frames, channels == 0 ? 0 : destination.size() / channels);
    for (std::size_t j = 0; j < channels; ++j) {
        const float* p = j < planes.size() ? planes[j] : nullptr;
        float* d = destination.data() + j;
        if (p) {
            for (std::size_t i = 0; i < frames; ++i) d[i * channels] = p[i];
        } else {
            for (std::size_t i = 0; i < frames; ++i) d[i * channels] = 0.0f;
        }
    }
}

void deinterleave(std::span<const float> source, std::size_t channels, std::size_t frames,
                  std::span<float* const> planes) {
    // With no channels there is no stride, so nothing is copied; channels without a plane, or with
    // a null one, are left untouched.
    if (channels == 0) return;
    frames = std::min(frames, source.size() / channels);
    const std::size_t n = std::min(channels, planes.size());
    for (std::size_t p = 0; p < n; ++p) {
        float* d = planes[p];
        if (!d) continue;
        const float* s = source.data() + p;
        for (std::size_t k = 0; k < frames; ++k) d[k] = s[k * channels];
    }
}

// Whole frames only: with 2 channels, a 10-float destination and 7 samples waiting, 3 frames (6
// samples) are read.
std::size_t read_ring(ring::SampleConsumer& ring, std::size_t channels, std::span<float> destination) {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    const std::size_t frames = std::min(destination.size(), ring.size()) / ch;
    return ring.read(destination.first(frames * ch)) / ch;
}

// Device period (at least the burst, at most 4096), plus the larger of that and the block, plus
// one millisecond rounded up, plus 128. For 512 frames, no burst, block 256 at 48000 Hz: 512 + 512
// + 48 + 128 = 1200.
double fill_target(std::uint32_t device_frames, std::uint32_t burst, std::uint32_t block, std::uint32_t rate) {
    const std::uint32_t effective = std::min<std::uint32_t>(std::max(device_frames, burst), 4096);
    const std::uint32_t per_ms = (rate + 999) / 1000;
    return static_cast<double>(effective) + static_cast<double>(std::max(effective, block)) + per_ms + 128.0;
}

namespace detail {

// The first target assumes no burst; begin replaces it once one is published.
PortCore::PortCore(std::shared_ptr<device::DevShared> shared, std::size_t channels, std::uint32_t device_frames,
                   std::uint32_t block, std::uint32_t rate, bool output)
    : shared_(std::move(shared)),
      channels_(std::max<std::size_t>(channels, 1)),
      device_frames_(device_frames),
      effective_frames_(std::min<std::uint32_t>(device_frames, 4096)),
      block_(std::max<std::uint32_t>(block, 1)),
      rate_(std::max<std::uint32_t>(rate, 1)),
      target_(fill_target(device_frames, 0, block_, rate_)),
      controller_(clock::Params::secondary(target_, block_, rate_, output)) {}

void PortCore::begin(const Pass& pass) {
    const std::uint32_t burst = shared_->burst.load(std::memory_order_acquire);
    effective_frames_ = std::min<std::uint32_t>(std::max(device_frames_, burst), 4096);
    const double t = fill_target(device_frames_, burst, block_, rate_);
    if (std::abs(t - target_) > 128.0) controller_.restart_boost();  // only when total > proportional limit
    target_ = t;
    controller_.set_target(t);

    // The first call has nothing to compare with.
    if (last_now_ != 0 && pass.ticks_per_second > 0) {
        // A signed tick difference, clamped to ±0.1 s; a pass more than two blocks late (over 10.7
        // ms for 256 frames at 48000 Hz) disturbs the controller.
        const double dt = std::clamp(static_cast<double>(static_cast<std::int64_t>(pass.now - last_now_)) /
                                         static_cast<double>(pass.ticks_per_second),
                                     -0.1, 0.1);
        if (dt > 2.0 * block_ / rate_) controller_.disturb();
    }
    last_now_ = pass.now;
}

PortCore::DeviceLoss PortCore::device_gap() {
    const std::uint32_t gap = shared_->gap_frames.load(std::memory_order_acquire);
    const std::uint32_t xruns = shared_->device_xruns.load(std::memory_order_acquire);
    // Each counter is compared with the value seen last call and then recorded, so one loss is
    // reported once.
    const DeviceLoss moved{gap != seen_gap_, xruns != seen_xruns_};
    if (moved.gap || moved.xruns) controller_.disturb();
    seen_gap_ = gap;
    seen_xruns_ = xruns;
    return moved;
}

std::uint64_t PortCore::last_transfer() const { return shared_->last_transfer.load(std::memory_order_acquire); }

double PortCore::age(const Pass& pass) const {
    // With no tick rate the age is taken as its 0.1 s ceiling.
    if (pass.ticks_per_second == 0) return 0.1;
    const auto diff = static_cast<std::int64_t>(pass.now - last_transfer());
    return std::clamp(static_cast<double>(diff) / static_cast<double>(pass.ticks_per_second), -0.1, 0.1);
}

bool PortCore::device_failed() const { return shared_->current_state() == device::State::Failed; }

std::optional<coreaudio::RtError> PortCore::error() const { return shared_->error(); }

}  // namespace detail

}  // namespace kx_audio_io::ports
