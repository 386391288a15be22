#pragma once
// The "audio" thread and the controller's handle to it: the producer end of
// the message ring, the consumer ends of the garbage and event rings, the
// shared `Stats` and the thread itself.
//
// Thread contract: main thread only. The handle never touches the thread's
// objects; they reach the main thread as `Garbage`.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx_engine/audio/msg.hpp"
#include "kx_engine/audio/rt.hpp"
#include "kx_engine/audio/stats.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::audio {

// Makes the timing a new thread's `Rt` uses; empty for the host clock.
using TimingFactory = std::unique_ptr<Timing> (*)(std::uint32_t block_frames, std::uint32_t rate);

class AudioThread {
public:
    // What came back while the thread stopped, in arrival order. A
    // `Garbage::recorder` goes back to the recorder; the rest is freed.
    struct Stopped {
        std::vector<Garbage> garbage;
        std::vector<RtEvent> events;
        bool panicked = false;  // the thread ended by an exception
    };

    // The thread's side of the three rings, for a test that stands in for
    // the thread itself: it reads what the controller sends and hands back
    // what the thread would.
    struct Ends {
        MsgConsumer messages;
        GarbageProducer garbage;
        EventProducer events;
        // What `cpu_seconds` reports.
        std::shared_ptr<std::atomic<double>> cpu_seconds = std::make_shared<std::atomic<double>>(0.0);
    };
    // A handle with no thread behind it, over a message ring of `room` and
    // `Stats` for the given ports; `stop` only drains what was handed back.
    static std::pair<AudioThread, Ends> unthreaded(std::size_t inputs, std::size_t outputs,
                                                   std::size_t room = kMessageRing);

    AudioThread(AudioThread&&) noexcept = default;
    AudioThread& operator=(AudioThread&& o) noexcept;
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;
    // Stops the thread like `stop` and frees what came back.
    ~AudioThread();

    // Queues a message; false (the message left as it was) when the ring is full.
    bool send(Msg& m);
    // Free places in the message ring.
    std::size_t room() const { return messages_.free(); }
    std::optional<Garbage> pop_garbage() { return garbage_.pop(); }
    std::optional<RtEvent> pop_event() { return events_.pop(); }
    const std::shared_ptr<Stats>& stats() const { return stats_; }
    // False once the thread body has returned.
    bool running() const;
    // The thread's CPU time so far (user plus system), in seconds; 0 when
    // the system cannot tell.
    double cpu_seconds() const;

    // Asks the thread to stop (the stop message, retried until it fits) and
    // waits for it, draining the garbage and event rings all the while so
    // that a thread waiting for room to hand something back can finish.
    // Afterwards the rings are empty and the thread is joined.
    Stopped stop();

private:
    friend kx_proto::Result<AudioThread, std::string> start(RtSetup, std::unique_ptr<Graph>,
                                                            std::shared_ptr<kx_mixer::meters::MeterStore>,
                                                            TimingFactory);
    struct Shared {
        StopFlag flag;
        std::atomic<bool> done{false};
        std::atomic<bool> panicked{false};
    };
    AudioThread() = default;
    void drain(Stopped& out);

    MsgProducer messages_;
    GarbageConsumer garbage_;
    EventConsumer events_;
    std::shared_ptr<Stats> stats_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<double>> unthreaded_cpu_;
    std::thread thread_;
};

// Main thread: creates the three rings (4096 messages, 64 hand-backs, 1024
// events) and the `Stats` with one slot per port table entry, then starts
// the thread "audio", which builds its `Rt` from the set-up and the first
// graph and runs until stopped. On failure to spawn returns the system's
// error text; everything handed in is released and nothing runs.
kx_proto::Result<AudioThread, std::string> start(RtSetup setup, std::unique_ptr<Graph> first,
                                                 std::shared_ptr<kx_mixer::meters::MeterStore> meters,
                                                 TimingFactory timing = nullptr);

}  // namespace kx_engine::audio
