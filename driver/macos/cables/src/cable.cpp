/*
 * Maps slot ids to device and stream objects, converts the Mach host clock into zero-time-stamp
 * periods, and runs each cable's loop-back. The first start_io silences the ring and sets a new
 * anchor and seed, and stop_io silences it once no client is left. zero_timestamp moves the anchor
 * forward only by whole periods, adding 16384 frames per period. write_mix and read_input share
 * the ring, wrapping at 16384 frames.
 */
#include "lumentaris_cables/cable.hpp"

#include <cmath>
#include <limits>

#include "kx_platform/mach/time.hpp"

namespace lumentaris_cables {

// Each slot owns four ids from 16 + 4 * slot: device, input stream, output stream, and one unused
// id (3 modulo 4); id 21 gives (21 - 16) / 4 = 1.
std::optional<std::size_t> slot_of(AudioObjectID id) {
    if (id < 16 || id > 135 || id % 4 == 3) return std::nullopt;
    return std::size_t((id - 16) / 4);
}

std::string device_uid(std::size_t slot) { return device_uid_prefix + std::to_string(slot + 1); }

double host_ticks_per_second() {
    mach_timebase_info_data_t base{};
    if (mach_timebase_info(&base) != KERN_SUCCESS || base.numer == 0 || base.denom == 0) return 1e9;
    // Mach ticks times numer / denom are nanoseconds, so a base of 125 / 3 gives 3 * 1e9 / 125 =
    // 24e6 ticks per second.
    return double(base.denom) * 1e9 / double(base.numer);
}

std::uint64_t period_ticks(double ticks_per_second) {
    // At 1e9 ticks per second: 1e9 * 16384 / 48000 = 341333333.33, floored to 341333333.
    double p = std::floor(ticks_per_second * double(ring_frames) / cable_rate_hz);
    if (!(p >= 1.0)) return 1;  // also NaN
    if (p >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(p);
}

std::int64_t frame_of_sample_time(double t) {
    if (std::isnan(t)) return 0;
    if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(t);  // drops the fraction
}

std::string Cable::name() const {
    std::lock_guard lock(name_lock_);
    return name_;
}

void Cable::set_name(std::string name) {
    std::lock_guard lock(name_lock_);
    name_ = std::move(name);
}

void Cable::silence() {
    for (auto& s : ring_) s.store(0.0f, std::memory_order_relaxed);
}

void Cable::start_io(std::uint64_t now) {
    // Only the first client resets the ring, anchor and sample time, and bumps the seed so the
    // host sees a new timeline.
    if (io_clients_.fetch_add(1) != 0) return;
    silence();
    anchor_.store(now);
    sample_time_.store(0);
    seed_.fetch_add(1);
}

void Cable::stop_io() {
    std::uint32_t n = io_clients_.load();
    // Decrements only when not zero, so an unmatched stop never wraps the count.
    while (n != 0 && !io_clients_.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 1) silence();  // no client is left, whether or not this call counted
}

ZeroTimeStamp Cable::zero_timestamp(std::uint64_t now, std::uint64_t period) {
    std::uint64_t anchor = anchor_.load();
    std::int64_t sample = sample_time_.load();
    if (anchor == 0) {
        anchor = now;
        sample = 0;
    } else if (now >= anchor && now - anchor >= period) {
        // Whole periods since the anchor, in one step rather than a loop.
        std::uint64_t n = (now - anchor) / period;
        // Anchor 1000, period 100, now 1350: n = 3, anchor becomes 1300, and the sample time grows
        // by 3 * 16384 = 49152.
        anchor += n * period;
        sample += std::int64_t(n) * std::int64_t(ring_frames);
    }
    anchor_.store(anchor);
    sample_time_.store(sample);
    return {double(sample), anchor, seed_.load()};
}

void Cable::read_input(std::int64_t start, std::uint32_t frames, float* out) const {
    // Two's complement modulo: negative times wrap into 0..16383.
    std::uint32_t f = std::uint32_t(std::uint64_t(start) & (ring_frames - 1));
    for (std::uint32_t i = 0; i < frames; ++i) {
        out[2 * i] = ring_[2 * f].load(std::memory_order_relaxed);
        out[2 * i + 1] = ring_[2 * f + 1].load(std::memory_order_relaxed);
        f = (f + 1) & (ring_frames - 1);
    }
}

void Cable::write_mix(std::int64_t start, std::uint32_t frames, const float* in) {
    std::uint32_t f = std::uint32_t(std::uint64_t(start) & (ring_frames - 1));
    for (std::uint32_t i = 0; i < frames; ++i) {
        ring_[2 * f].store(in[2 * i], std::memory_order_relaxed);
        ring_[2 * f + 1].store(in[2 * i + 1], std::memory_order_relaxed);
        f = (f + 1) & (ring_frames - 1);
    }
}

}  // namespace lumentaris_cables
