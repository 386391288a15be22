#pragma once
// The audio thread's ports to secondary devices.
//
// `SlaveIn` delivers one block of a secondary input device per pass and
// `SlaveOut` takes one block for a secondary output device. A port owns the
// audio-thread end of its device thread's engine ring, reads the thread's
// DevShared counters, converts between the device's clock and the master's
// with a sinc resampler steered by the drift controller, and (input only)
// hides gaps with the concealer.
//
// Built on the main thread right after the device thread has reported; from
// then on every member is for the audio thread only: `pull` and `push` never
// allocate, lock or make a system call (the host time arrives in the Pass).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kx_audio_io/clock.hpp"
#include "kx_audio_io/conceal.hpp"
#include "kx_audio_io/coreaudio_error.hpp"
#include "kx_audio_io/devthread.hpp"
#include "kx_audio_io/resample.hpp"
#include "kx_audio_io/ring.hpp"
#include "kx_proto/result.hpp"

namespace kx_audio_io::ports {

// One pass of the audio thread.
struct Pass {
    std::uint64_t now = 0;               // host time of the pass, ticks
    std::uint64_t ticks_per_second = 1;  // host ticks per second
    std::uint32_t frames = 0;            // frames of this pass
    std::uint32_t rate = 48000;          // engine rate, Hz
};

// What one pull or push reports.
struct Report {
    std::uint32_t underrun_frames = 0;  // made up because device audio was not there
    std::uint32_t dropped_frames = 0;   // removed or inserted by re-alignment, skipped on resume
    bool resynced = false;              // the port re-aligned in this call
    bool failed = false;                // the device thread has failed
};

// destination[i x channels + j] = planes[j][i]; 0 for a channel whose plane
// is missing or null. Planes beyond the channel count are ignored.
void interleave(std::span<const float* const> planes, std::size_t channels, std::size_t frames,
                std::span<float> destination);
// planes[p][k] = source[k x channels + p] for the first min(channels, planes) planes.
void deinterleave(std::span<const float> source, std::size_t channels, std::size_t frames,
                  std::span<float* const> planes);
// Copies min(destination, waiting) samples rounded down to whole frames,
// releases them from the ring and returns the frames copied.
std::size_t read_ring(ring::SampleConsumer& ring, std::size_t channels, std::span<float> destination);

// The fill target: effective device frames + max(effective, block) +
// ceil(rate / 1000) + 128, the effective device frames being the buffer
// raised to the published burst, at most 4096.
double fill_target(std::uint32_t device_frames, std::uint32_t burst, std::uint32_t block, std::uint32_t rate);

namespace detail {

// What both directions keep: geometry, target, controller, and what they
// last saw of the device thread.
class PortCore {
public:
    PortCore(std::shared_ptr<device::DevShared> shared, std::size_t channels, std::uint32_t device_frames,
             std::uint32_t block, std::uint32_t rate, bool output);

    // Common first steps of a call: recomputes the target (restarting the
    // catch-up boost when it moves far) and disturbs the controller when the
    // audio thread itself stalled for more than two blocks.
    void begin(const Pass& pass);
    // What moved in the device thread's loss counters since the last call.
    struct DeviceLoss {
        bool gap = false;    // gap frames: the engine ring was full
        bool xruns = false;  // device xruns: the device's stream lost cycles
    };
    // Disturbs the controller when the device's gap frames or xruns moved.
    DeviceLoss device_gap();
    // Host time of the device's latest transfer; 0 before the first.
    std::uint64_t last_transfer() const;
    // Age of the device's latest transfer in seconds, within +-0.1 s.
    double age(const Pass& pass) const;
    bool device_failed() const;
    std::optional<coreaudio::RtError> error() const;
    // The converter's relative ratio for a correction in ppm.
    static double ratio_for(double ppm) { return 1.0 / (1.0 + ppm * 0.000001); }

    std::shared_ptr<device::DevShared> shared_;
    std::size_t channels_;
    std::uint32_t device_frames_;
    std::uint32_t effective_frames_;
    std::uint32_t block_;
    std::uint32_t rate_;
    double target_;
    clock::Controller controller_;
    std::uint64_t last_now_ = 0;
    double fill_ = 0.0;
    std::uint32_t seen_gap_ = 0;
    std::uint32_t seen_xruns_ = 0;
};

}  // namespace detail

class SlaveIn {
public:
    static constexpr std::size_t kMarkers = 4;
    static constexpr std::size_t kLongestConcealment = 3840;
    static constexpr std::size_t kMaxInserted = 2400;

    // Main thread.
    static kx_proto::Result<SlaveIn, resample::ResampleError> create(ring::SampleConsumer ring,
                                                                     std::shared_ptr<device::DevShared> shared,
                                                                     std::size_t channels, std::uint32_t device_frames,
                                                                     std::uint32_t block, std::size_t max_frames,
                                                                     std::uint32_t rate);

    // Audio thread: fills `planes` (each at least pass.frames long) with one
    // block of the device, resampled to the master clock.
    Report pull(const Pass& pass, std::span<float* const> planes);

    // Audio thread: whole frames waiting in the engine ring.
    std::size_t ring_frames() const;
    // The device thread's failure, or nothing.
    std::optional<coreaudio::RtError> error() const { return core_.error(); }

    // Gauges, read after a pass.
    double ppm() const { return core_.controller_.last_output(); }
    double drift_ppm() const { return core_.controller_.drift_ppm(); }
    double fill() const { return core_.fill_; }
    double target() const { return core_.target_; }
    // 0 priming, 1 running, 2 stalled, 3 running or stalled while not yet
    // counted as started, 4 failed.
    std::uint8_t state() const { return state_; }
    std::uint64_t consumed() const { return consumed_; }

    // Settings (the controller's latency catch-up switch; turning it off
    // raises the re-settle flags), and the loopback flag the controller keeps.
    void set_latency_catch_up(bool on) { core_.controller_.set_latency_catch_up(on); }
    void set_loopback(bool on) { loopback_ = on; }
    bool loopback() const { return loopback_; }

    clock::Controller& controller() { return core_.controller_; }
    const clock::Controller& controller() const { return core_.controller_; }
    const conceal::Conceal& concealer() const { return conceal_; }

private:
    SlaveIn(ring::SampleConsumer ring, detail::PortCore core, resample::InputResampler resampler,
            std::size_t capacity_frames);

    // What one pull's chunks did.
    struct Block {
        std::uint32_t underrun = 0;  // frames concealed for lack of audio
        std::uint32_t inserted = 0;  // frames concealed on the concealer's own request
        std::uint32_t skipped = 0;   // waiting frames skipped on resume
    };
    std::size_t fill_chunk(std::span<float> chunk, bool conceal_only, Block& b);
    void synthesise(float* at, std::size_t frames, Block& b);
    std::size_t skip(std::size_t frames);
    void add_marker(std::uint64_t at);
    void drop_passed_markers();
    std::size_t next_marker_room() const;

    ring::SampleConsumer ring_;
    detail::PortCore core_;
    resample::InputResampler resampler_;
    conceal::Conceal conceal_;
    std::size_t realign_extra_ = 0;  // inserted frames of a re-alignment still to come
    std::array<std::uint64_t, kMarkers> markers_{};
    std::size_t marker_count_ = 0;
    std::uint64_t consumed_ = 0;
    std::size_t capacity_frames_;
    bool priming_ = true;
    bool started_ = false;
    bool has_run_ = false;
    bool loopback_ = false;
    std::uint8_t state_ = 0;
};

class SlaveOut {
public:
    static constexpr std::size_t kFadeFrames = 240;

    // Main thread.
    static kx_proto::Result<SlaveOut, resample::ResampleError> create(ring::SampleProducer ring,
                                                                      std::shared_ptr<device::DevShared> shared,
                                                                      std::size_t channels,
                                                                      std::uint32_t device_frames, std::uint32_t block,
                                                                      std::size_t max_frames, std::uint32_t rate);

    // Audio thread: takes pass.frames frames of every plane (a missing or
    // null plane counts as silence).
    Report push(const Pass& pass, std::span<const float* const> planes);

    std::optional<coreaudio::RtError> error() const { return core_.error(); }
    // 4 when the device thread has failed, else 1 once primed, 0 before.
    std::uint8_t state() const;

    double ppm() const { return core_.controller_.last_output(); }
    double drift_ppm() const { return core_.controller_.drift_ppm(); }
    double fill() const { return core_.fill_; }
    double target() const { return core_.target_; }
    void set_latency_catch_up(bool on) { core_.controller_.set_latency_catch_up(on); }

    clock::Controller& controller() { return core_.controller_; }
    const clock::Controller& controller() const { return core_.controller_; }

private:
    SlaveOut(ring::SampleProducer ring, detail::PortCore core, resample::OutputResampler resampler);

    std::size_t write_silence(std::size_t frames);
    void sink(const float* const* planes, std::size_t frames, Report& r);

    static constexpr std::size_t kChunkFrames = 256;

    ring::SampleProducer ring_;
    detail::PortCore core_;
    resample::OutputResampler resampler_;
    std::vector<float> chunk_;  // kChunkFrames interleaved frames for the ring
    bool primed_ = false;
    bool started_ = false;
    std::size_t pending_drop_ = 0;
    std::size_t fade_out_ = 0;
    std::size_t fade_in_ = 0;
};

}  // namespace kx_audio_io::ports
