#pragma once
// Device threads: every device other than the master runs on a thread of its
// own ("dev-in{n}" / "dev-out{n}"), so that a slow, stalling or vanishing
// device never holds up the audio thread. The thread opens the device's
// stream, reports its geometry with one end of the engine ring, then moves
// samples between the stream and the engine ring until it is told to stop.
//
//   auto dev = kx_audio_io::device::spawn_capture(config, "dev-in0", 4096);
//   // dev->thread, dev->info, dev->ring (the audio thread's consumer end)
//
// The loops are written as step objects (`CaptureLoop`, `RenderLoop`: start,
// one step per wake, finish) with a thin thread wrapper (`capture_loop`,
// `render_loop`), so that a test can run them in the simulator's virtual time.
//
// Parties: the device thread (owns the stream; engine-ring producer on
// capture, consumer on render), the device's I/O procedure (the stream ring's
// other end), the audio thread (the engine ring's other end; reads DevShared)
// and the controller (spawns and drops the handle). Apart from the start-up
// report they share only atomics and single-producer single-consumer rings.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "kx_audio_io/coreaudio_error.hpp"
#include "kx_audio_io/ring.hpp"
#include "kx_audio_io/stream.hpp"
#include "kx_proto/result.hpp"

namespace kx_audio_io::device {

// What the thread reports after opening its stream.
struct StreamInfo {
    std::uint64_t channels = 0;
    std::uint64_t buffer_frames = 0;
    std::uint64_t primed_frames = 0;  // twice the buffer frames
    bool flag = false;                // false for device threads
};

enum class State : std::uint8_t { Starting = 0, Running = 1, Failed = 2, Stopped = 3 };

// The burst estimator's private state (device thread only): the last 16
// wake-up sizes and a pending decrease of the published level.
struct BurstState {
    explicit BurstState(std::uint64_t ticks_per_second);

    std::uint64_t ticks_per_second;  // 1e9 when the time base is unknown
    std::array<std::uint32_t, 16> window{};
    std::size_t write = 0;
    std::size_t held = 0;
    std::uint32_t level = 0;
    bool pending = false;
    std::uint64_t pending_since = 0;
    std::uint32_t pending_high = 0;
};

// Shared by the device thread and the engine's port. All fields atomic:
// the thread stores with release order, the port loads with acquire order.
struct DevShared {
    // Frames moved through the engine ring (capture: stored; render: taken).
    std::atomic<std::uint64_t> frames{0};
    // Host time of the latest transfer; 0 before the first.
    std::atomic<std::uint64_t> last_transfer{0};
    // 0 while none; else (kind + 1) << 32 | the status as u32 (failure_code).
    std::atomic<std::uint64_t> failure{0};
    // Capture: frames lost to a full engine ring. Render: frames of silence
    // played because the engine ring ran short, after the first second.
    std::atomic<std::uint32_t> gap_frames{0};
    // Cycles the device lost: its stream's discontinuities (jumps of the
    // sample time) and the cycles its stream ring could not hold (capture)
    // or fill (render), moved here by the loop at every wake.
    std::atomic<std::uint32_t> device_xruns{0};
    // Capture: where the latest of those losses lies in the engine ring, as
    // the count of frames stored into it before the loss. Stored before
    // device xruns counts the loss, and before the frames after it enter
    // the ring.
    std::atomic<std::uint64_t> lost_at{0};
    // Smoothed size of the device's wake-ups in frames (record_burst).
    std::atomic<std::uint32_t> burst{0};
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(State::Starting)};

    // Device thread: adds one wake-up of `frames` at host time `now` to the
    // estimator and publishes the level: the third-largest of the last 16
    // wake-ups, raised at once, lowered only after 5 quiet seconds.
    void record_burst(BurstState& state, std::uint64_t frames, std::uint64_t now);
    // Device thread: stores the failure code, then state Failed.
    void fail(const coreaudio::RtError& e);

    State current_state() const { return static_cast<State>(state.load(std::memory_order_acquire)); }
    // Any thread: the failure decoded back, or nothing.
    std::optional<coreaudio::RtError> error() const;
};

// (kind + 1) << 32, or-ed with the status reinterpreted as u32 (so a negative
// status never spills into the kind bits).
std::uint64_t failure_code(const coreaudio::RtError& e);
// The inverse of failure_code; nothing for 0 or an unknown kind.
std::optional<coreaudio::RtError> decode_failure(std::uint64_t code);

// Frames of the engine ring: max(4096, minimum + 2 x buffer frames) x 4.
std::uint64_t engine_ring_frames(std::uint64_t minimum_frames, std::uint64_t buffer_frames);
// The loops' wait: max(20, buffer frames x 2000 / max(rate, 1)) ms, twice
// the buffer period and at least 20 ms.
std::uint32_t wait_timeout_ms(std::uint64_t buffer_frames, std::uint32_t rate);

// Shapes the edges of a rendered block whose first `samples` samples are real
// audio: a gap fades the last min(frames, 240) frames out (the last at
// 1/(n + 1)), a resume fades the first ones in. The silence after the audio
// is left alone. Device thread.
void fade_at_gap(std::span<float> block, std::size_t samples, std::size_t channels, bool resume, bool gap);

// Capture: from the device's stream into the engine ring.
class CaptureLoop {
public:
    CaptureLoop(coreaudio::Stream stream, ring::SampleProducer ring, std::shared_ptr<DevShared> shared);

    // Starts the stream; false (failure stored, state Failed) when it cannot.
    bool start();
    // One wake: waits up to `wait_ms` for the device, moves what it captured.
    // False once the loop has failed. Allocates nothing.
    bool step(std::uint32_t wait_ms);
    // Stops and releases the device and the ring; state Stopped unless failed.
    void finish();

    std::uint32_t timeout_ms() const { return timeout_ms_; }
    coreaudio::Stream& stream() { return *stream_; }

private:
    std::optional<coreaudio::Stream> stream_;
    ring::SampleProducer ring_;
    std::shared_ptr<DevShared> shared_;
    BurstState burst_;
    std::size_t channels_;
    std::uint32_t timeout_ms_;
    std::uint64_t ring_lost_ = 0;  // frames read from the stream that the engine ring could not take
};

// Render: from the engine ring into the device's stream.
class RenderLoop {
public:
    RenderLoop(coreaudio::Stream stream, ring::SampleConsumer ring, std::shared_ptr<DevShared> shared);

    bool start();
    bool step(std::uint32_t wait_ms);
    void finish();

    std::uint32_t timeout_ms() const { return timeout_ms_; }
    coreaudio::Stream& stream() { return *stream_; }

private:
    std::optional<coreaudio::Stream> stream_;
    ring::SampleConsumer ring_;
    std::shared_ptr<DevShared> shared_;
    BurstState burst_;
    std::size_t channels_;
    std::uint32_t timeout_ms_;
    std::uint64_t start_time_ = 0;
    bool previous_short_ = false;
};

// Thread wrappers: start, step with the wait time-out until `stop` is set (or
// the loop fails), finish.
void capture_loop(coreaudio::Stream stream, ring::SampleProducer ring, std::shared_ptr<DevShared> shared,
                  const std::atomic<bool>& stop);
void render_loop(coreaudio::Stream stream, ring::SampleConsumer ring, std::shared_ptr<DevShared> shared,
                 const std::atomic<bool>& stop);

// The controller's handle. Dropping it sets the stop flag and joins the
// thread, which notices within one wait time-out.
class DeviceThread {
public:
    DeviceThread(std::thread thread, std::shared_ptr<DevShared> shared, std::shared_ptr<std::atomic<bool>> stop);
    DeviceThread(DeviceThread&&) noexcept = default;
    DeviceThread& operator=(DeviceThread&& o) noexcept;
    DeviceThread(const DeviceThread&) = delete;
    DeviceThread& operator=(const DeviceThread&) = delete;
    ~DeviceThread();

    const std::shared_ptr<DevShared>& shared() const { return shared_; }

private:
    void stop_and_join() noexcept;

    std::thread thread_;
    std::shared_ptr<DevShared> shared_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

enum class Direction { Capture, Render };

struct SpawnOptions {
    // How long spawn waits for the thread's report.
    std::chrono::milliseconds report_timeout{5000};
};

template <class End>
struct Spawned {
    DeviceThread thread;
    StreamInfo info;
    End ring;  // the engine side: consumer for capture, producer for render
};

// Main thread: starts the device thread named `name` and waits (at most the
// report time-out) for it to open its stream. Errors: the stream's open
// error; "device open timed out" (the thread is told to stop and left to end
// by itself); "spawn device thread: {}"; "device thread ended without
// reporting".
template <Direction D>
using SpawnResult =
    kx_proto::Result<Spawned<std::conditional_t<D == Direction::Capture, ring::SampleConsumer, ring::SampleProducer>>,
                     coreaudio::AudioError>;

template <Direction D>
SpawnResult<D> spawn(const coreaudio::StreamConfig& config, const std::string& name, std::uint64_t minimum_frames,
                     const SpawnOptions& options = {});

SpawnResult<Direction::Capture> spawn_capture(const coreaudio::StreamConfig& config, const std::string& name,
                                              std::uint64_t minimum_frames, const SpawnOptions& options = {});
SpawnResult<Direction::Render> spawn_render(const coreaudio::StreamConfig& config, const std::string& name,
                                            std::uint64_t minimum_frames, const SpawnOptions& options = {});

// Device threads whose body has not yet returned, process-wide (a thread
// left behind by a time-out counts until it ends).
std::size_t live_threads();

}  // namespace kx_audio_io::device
