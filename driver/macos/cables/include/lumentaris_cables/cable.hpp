#pragma once
// One cable slot: a 48 kHz stereo loop-back whose output stream's samples
// reappear on its input stream, with the clock the device publishes.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "kx_platform/audioserver/plugin.hpp"

namespace lumentaris_cables {

inline constexpr std::size_t cable_count = 30;
inline constexpr std::uint32_t ring_frames = 16384;
inline constexpr std::uint32_t cable_channels = 2;
inline constexpr double cable_rate_hz = 48000.0;
inline constexpr AudioObjectID box_id = 2;
inline constexpr const char* device_uid_prefix = "dev.pellmor.lumentaris.cable.";

inline constexpr AudioObjectID device_id(std::size_t slot) { return AudioObjectID(16 + 4 * slot); }
inline constexpr AudioObjectID input_stream_id(std::size_t slot) { return AudioObjectID(17 + 4 * slot); }
inline constexpr AudioObjectID output_stream_id(std::size_t slot) { return AudioObjectID(18 + 4 * slot); }

// The slot of a device or stream id (16 to 135, not 3 modulo 4); none for
// any other id.
std::optional<std::size_t> slot_of(AudioObjectID id);

// "dev.pellmor.lumentaris.cable." and slot + 1.
std::string device_uid(std::size_t slot);

// Host ticks per second from the Mach time base (1e9 when it is degenerate).
double host_ticks_per_second();

// Host ticks of one zero-time-stamp period (16384 frames at 48 kHz); at least
// one tick, so that the clock always moves.
std::uint64_t period_ticks(double ticks_per_second);

// A cycle's sample time as the signed frame number it names: the fraction
// dropped, out-of-range values saturated, NaN as frame 0.
std::int64_t frame_of_sample_time(double sample_time);

struct ZeroTimeStamp {
    double sample_time;
    std::uint64_t host_time;
    std::uint64_t seed;
};

class Cable {
public:
    Cable() = default;
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    // Any thread; takes the name lock.
    std::string name() const;
    // The cable-file thread; takes the name lock.
    void set_name(std::string name);

    // Any thread, lock-free.
    bool live() const { return live_.load(); }
    void set_live(bool live) { live_.store(live); }
    std::uint32_t io_clients() const { return io_clients_.load(); }
    std::uint64_t anchor() const { return anchor_.load(); }
    std::uint64_t seed() const { return seed_.load(); }

    // I/O threads: no lock, no allocation, no system call. `now` is the Mach
    // absolute time read by the caller.
    void start_io(std::uint64_t now);
    void stop_io();
    ZeroTimeStamp zero_timestamp(std::uint64_t now, std::uint64_t period);
    // Copies `frames` (1 to 16384) interleaved stereo frames out of or into
    // the ring, starting at ring frame `start` modulo 16384 and wrapping.
    void read_input(std::int64_t start, std::uint32_t frames, float* out) const;
    void write_mix(std::int64_t start, std::uint32_t frames, const float* in);

private:
    void silence();

    // Samples are relaxed atomics: readers and writers of any client may
    // overlap and see a mixture of old and new frames, never a torn float.
    std::array<std::atomic<float>, std::size_t(ring_frames) * cable_channels> ring_{};
    mutable std::mutex name_lock_;
    std::string name_;
    std::atomic<std::int64_t> sample_time_{0};
    std::atomic<std::uint64_t> anchor_{0};
    std::atomic<std::uint64_t> seed_{0};
    std::atomic<std::uint32_t> io_clients_{0};
    std::atomic<bool> live_{false};
};

}  // namespace lumentaris_cables
