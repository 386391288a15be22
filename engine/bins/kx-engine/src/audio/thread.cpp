/*
 * Starts the real-time audio thread and gives the caller its end of three rings: messages go in,
 * and garbage and events come back. `start` moves everything the thread needs into one Launch
 * object, then builds an Rt on the new thread and runs it. A shared block carries the stop
 * request, a done flag and a panic flag between the two sides. `stop` sets the request, pushes a
 * stop message and drains both return rings until done is seen, then joins. `unthreaded` builds
 * the same rings with no thread and hands the rt-side ends to the caller.
 */
#include "kx_engine/audio/thread.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "kx_audio_io/rt.hpp"
#include "kx_dsp/denoise.hpp"

namespace kx_engine::audio {

namespace {

// Everything the thread takes over, moved in one piece.
struct Launch {
    RtSetup setup;
    std::unique_ptr<Graph> first;
    std::shared_ptr<kx_mixer::meters::MeterStore> meters;
    MsgConsumer messages;
    GarbageProducer garbage;
    EventProducer events;
    std::shared_ptr<Stats> stats;
    // Built with the aliasing constructor: it keeps the whole shared block alive while exposing
    // only its stop flag to the thread.
    std::shared_ptr<const StopFlag> flag;
    TimingFactory timing;
};

}  // namespace

kx_proto::Result<AudioThread, std::string> start(RtSetup setup, std::unique_ptr<Graph> first,
                                                 std::shared_ptr<kx_mixer::meters::MeterStore> meters,
                                                 TimingFactory timing) {
    auto [msg_tx, msg_rx] = kx_audio_io::ring::make<Msg>(kMessageRing);
    auto [garbage_tx, garbage_rx] = kx_audio_io::ring::make<Garbage>(kGarbageRing);
    auto [event_tx, event_rx] = kx_audio_io::ring::make<RtEvent>(kEventRing);

    AudioThread t;
    t.stats_ = std::make_shared<Stats>(setup.inputs.size(), setup.outputs.size());
    t.shared_ = std::make_shared<AudioThread::Shared>();

    auto launch = std::make_unique<Launch>(Launch{std::move(setup), std::move(first), std::move(meters),
                                                  std::move(msg_rx), std::move(garbage_tx), std::move(event_tx),
                                                  t.stats_, std::shared_ptr<const StopFlag>(t.shared_, &t.shared_->flag),
                                                  timing});
    // A separate copy of the pointer, so the lambda can capture it while `t` itself is still
    // returned by value.
    std::shared_ptr<AudioThread::Shared> shared = t.shared_;
    try {
        t.thread_ = std::thread([launch = std::move(launch), shared]() mutable {
            try {
                kx_audio_io::rt::Mmcss::join_pro_audio();
                kx_dsp::denoise::prepare_thread();
                Launch& l = *launch;
                // With no factory, the Rt runs with a null Timing.
                std::unique_ptr<Timing> timing =
                    l.timing ? l.timing(l.setup.block_frames, l.setup.rate) : nullptr;
                auto rt = std::make_unique<Rt>(std::move(l.setup), std::move(l.first), std::move(l.meters),
                                               std::move(l.messages), std::move(l.garbage), std::move(l.events),
                                               std::move(l.stats), std::move(l.flag), std::move(timing));
                rt->run();
            } catch (...) {
                // Swallowed here and reported by `stop`: nothing may cross the thread's edge.
                shared->panicked.store(true, std::memory_order_relaxed);
            }
            // Everything the thread owns is destroyed before done is published with release, so a
            // caller that reads done with acquire also sees those destructors' effects.
            launch.reset();
            shared->done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        // If the thread cannot be created, the rings and the shared block are dropped with `t`,
        // and only the system error text is returned.
        return kx_proto::Err(std::string(e.code().message()));
    }
    pthread_setname_np(t.thread_.native_handle(), "audio");
    t.messages_ = std::move(msg_tx);
    t.garbage_ = std::move(garbage_rx);
    t.events_ = std::move(event_rx);
    return t;
}

std::pair<AudioThread, AudioThread::Ends> AudioThread::unthreaded(std::size_t inputs, std::size_t outputs,
                                                                  std::size_t room) {
    // Here `room` sets the message ring's capacity, where `start` uses kMessageRing; the other two
    // rings keep their fixed sizes.
    auto [msg_tx, msg_rx] = kx_audio_io::ring::make<Msg>(room);
    auto [garbage_tx, garbage_rx] = kx_audio_io::ring::make<Garbage>(kGarbageRing);
    auto [event_tx, event_rx] = kx_audio_io::ring::make<RtEvent>(kEventRing);
    AudioThread t;
    t.stats_ = std::make_shared<Stats>(inputs, outputs);
    t.shared_ = std::make_shared<AudioThread::Shared>();
    t.messages_ = std::move(msg_tx);
    t.garbage_ = std::move(garbage_rx);
    t.events_ = std::move(event_rx);
    Ends ends{std::move(msg_rx), std::move(garbage_tx), std::move(event_tx)};
    t.unthreaded_cpu_ = ends.cpu_seconds;
    return {std::move(t), std::move(ends)};
}

AudioThread& AudioThread::operator=(AudioThread&& o) noexcept {
    if (this != &o) {
        // Overwriting a joinable std::thread calls std::terminate, so the current thread is
        // stopped first; its Stopped result is discarded.
        if (thread_.joinable()) (void)stop();
        messages_ = std::move(o.messages_);
        garbage_ = std::move(o.garbage_);
        events_ = std::move(o.events_);
        stats_ = std::move(o.stats_);
        shared_ = std::move(o.shared_);
        unthreaded_cpu_ = std::move(o.unthreaded_cpu_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

AudioThread::~AudioThread() {
    if (thread_.joinable()) (void)stop();
}

// False when there is no message ring, as in a moved-from AudioThread, or when push refuses the
// message.
bool AudioThread::send(Msg& m) { return messages_ && messages_.push(std::move(m)); }

// False once the thread body has finished, and also for an AudioThread that has no shared block.
bool AudioThread::running() const { return shared_ && !shared_->done.load(std::memory_order_acquire); }

void AudioThread::drain(Stopped& out) {
    while (auto g = garbage_.pop()) out.garbage.push_back(std::move(*g));
    while (auto e = events_.pop()) out.events.push_back(*e);
}

AudioThread::Stopped AudioThread::stop() {
    Stopped out;
    // With no running thread there is nothing to stop; whatever the rings still hold is returned.
    if (!thread_.joinable()) {
        drain(out);
        return out;
    }
    shared_->flag.requested.store(true, std::memory_order_release);
    Msg stop_msg = Msg::make_stop();
    bool sent = false;
    for (;;) {
        // A push that fails is tried again on every pass until the message goes in; the request
        // flag is already set by then.
        if (!sent) sent = messages_.push(std::move(stop_msg));
        // Draining on every pass keeps garbage and events from piling up in their rings while the
        // thread winds down.
        drain(out);
        if (shared_->done.load(std::memory_order_acquire)) break;
        // Polls every 0.5 ms. Because done is stored at the very end of the thread body, the join
        // below returns promptly.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    thread_.join();
    // Collects anything pushed between the last drain and the thread's exit.
    drain(out);
    out.panicked = shared_->panicked.load(std::memory_order_relaxed);
    return out;
}

}  // namespace kx_engine::audio
