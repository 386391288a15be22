#pragma once
// One open direction of one CoreAudio device: an I/O procedure registered on
// the device, a sample ring between that procedure and the thread that owns
// the stream, a semaphore the procedure signals once per cycle, and a
// listener that notices when the device goes away.
//
// Every Stream call belongs to the one thread that owns the stream (the audio
// thread for the master device, a device thread otherwise). start() calls the
// hardware layer; wait(), render(), capture() and render_space() never
// allocate, lock or block beyond the wait itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kx_audio_io/coreaudio.hpp"
#include "kx_audio_io/ring.hpp"
#include "kx_platform/dispatch/semaphore.hpp"

namespace kx_audio_io::coreaudio {

enum class StreamKind : std::uint8_t {
    Output = 0,    // render to the device
    Input = 1,     // capture from the device
    Loopback = 2,  // capture of what the device plays; always refused
};

struct StreamConfig {
    std::string uid;
    std::uint32_t sample_rate = 48000;
    std::uint32_t buffer_frames = 512;
    StreamKind kind = StreamKind::Output;
};

// Shared by the stream, its I/O procedure and its alive listener.
struct Shared {
    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        if (semaphore) dispatch_release(semaphore);
    }

    dispatch_semaphore_t semaphore = nullptr;
    std::atomic<double> last_sample_time{0.0};
    std::atomic<std::uint64_t> last_host_time{0};
    // Where the next cycle's sample time should be; 0 before the first cycle.
    std::atomic<double> reference_sample_time{0.0};
    std::atomic<std::uint32_t> xrun_frames{0};
    std::atomic<std::uint32_t> discontinuities{0};
    // Cycles that lost frames: a capture cycle the ring could not hold whole,
    // or a render cycle it could not fill once rendering has begun. Counted
    // after lost_at is stored, with release order.
    std::atomic<std::uint32_t> xrun_cycles{0};
    // Capture: frames the procedure has stored into the ring since open, and
    // that count where the latest loss lies (a full ring, a jump of the
    // sample time), so that the owner can place the loss in the stream.
    std::atomic<std::uint64_t> stored_frames{0};
    std::atomic<std::uint64_t> lost_at{0};
    std::atomic<std::uint32_t> starts{0};
    std::atomic<bool> rendered{false};
    std::atomic<bool> dead{false};
};

// The I/O procedure's client data: one ring end and the channel count.
struct ProcContext {
    std::shared_ptr<Shared> shared;
    ring::SampleProducer producer;  // capture streams
    ring::SampleConsumer consumer;  // render streams
    std::uint32_t channels = 1;
};

// I/O thread: moves one cycle between the device buffers and the ring, then
// signals the semaphore. Never locks or allocates.
OSStatus io_proc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input_data,
                 const AudioTimeStamp* input_time, AudioBufferList* output_data, const AudioTimeStamp* output_time,
                 void* client_data);
// Notification thread: marks the stream dead when the device is no longer alive.
OSStatus device_alive_changed(AudioObjectID device, UInt32 count, const AudioObjectPropertyAddress* addresses,
                              void* client_data);

class Stream {
public:
    // Main or device thread: opens (does not start) the stream. A failed
    // open leaves nothing registered.
    static kx_proto::Result<Stream, AudioError> open(const StreamConfig& config);

    Stream(Stream&& o) noexcept;
    Stream& operator=(Stream&& o) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Stops the device, removes the listener, destroys the I/O procedure.
    ~Stream();

    // Owner thread: starts the device (a render stream is first primed with
    // two buffers of silence). Starting a started stream succeeds at once.
    kx_proto::Result<void, RtError> start();
    // Owner thread: true when signalled within ms milliseconds.
    bool wait(std::uint32_t ms);
    // Owner thread: free whole frames in a render stream's ring.
    kx_proto::Result<std::size_t, RtError> render_space();

    // Owner thread: fill(std::span<float>) must write frames × channels
    // interleaved samples, which then enter the ring.
    template <class Fill>
    kx_proto::Result<void, RtError> render(std::size_t frames, Fill&& fill) {
        if (shared_->dead.load(std::memory_order_seq_cst)) return kx_proto::Err(RtError::invalidated());
        if (kind_ != StreamKind::Output) return kx_proto::Err(RtError::wrong_direction());
        std::size_t samples = frames * std::max<std::uint32_t>(channels_, 1);
        if (samples > scratch_.size() || samples > producer_.free()) return kx_proto::Err(RtError::too_many_frames());
        std::span<float> block(scratch_.data(), samples);
        fill(block);
        shared_->rendered.store(true, std::memory_order_release);
        producer_.write(std::span<const float>(block));
        return {};
    }

    // Owner thread: take(std::span<const float>) is called once per
    // contiguous run (two when the ring wraps) of every whole frame waiting;
    // they are released afterwards, copied or not. Returns the frames.
    template <class Take>
    kx_proto::Result<std::size_t, RtError> capture(Take&& take) {
        if (shared_->dead.load(std::memory_order_seq_cst)) return kx_proto::Err(RtError::invalidated());
        if (kind_ != StreamKind::Input) return kx_proto::Err(RtError::wrong_direction());
        std::size_t ch = std::max<std::uint32_t>(channels_, 1);
        std::size_t frames = consumer_.size() / ch;
        if (frames == 0) return std::size_t{0};
        auto s = consumer_.read_slices(frames * ch);
        take(s.first);
        if (!s.second.empty()) take(s.second);
        consumer_.advance(s.size());
        return frames;
    }

    std::uint32_t channels() const { return channels_; }
    std::uint32_t buffer_frames() const { return buffer_frames_; }
    // Twice the buffer frames: the silence a render stream starts with.
    std::uint32_t primed_frames() const { return 2 * buffer_frames_; }
    std::uint32_t device() const { return device_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    StreamKind kind() const { return kind_; }
    bool started() const { return started_; }
    // Counters and time stamps that the I/O procedure keeps.
    Shared& shared() { return *shared_; }

private:
    Stream() = default;
    void release() noexcept;

    std::vector<float> scratch_;
    std::shared_ptr<Shared> shared_;
    AudioDeviceIOProcID proc_id_ = nullptr;
    std::unique_ptr<ProcContext> context_;
    Shared* listener_client_ = nullptr;
    std::shared_ptr<Shared> listener_ref_;  // the listener registration's reference
    ring::SampleConsumer consumer_;         // Input streams
    ring::SampleProducer producer_;         // Output streams
    std::uint32_t channels_ = 0;
    std::uint32_t buffer_frames_ = 1;
    std::uint32_t device_ = 0;
    std::uint32_t sample_rate_ = 0;
    bool started_ = false;
    StreamKind kind_ = StreamKind::Output;
};

}  // namespace kx_audio_io::coreaudio
