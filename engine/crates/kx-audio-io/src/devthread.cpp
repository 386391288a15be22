/*
 * Runs one Core Audio stream per thread and links it to the engine through a sample ring. spawn
 * starts thread_body, which opens the stream, builds a ring sized by engine_ring_frames, hands one
 * end back through a Report and keeps the other for a capture or render loop; spawn waits for that
 * report with a time-out. Each loop waits on the device, moves frames between stream and ring, and
 * publishes counters, burst size, state and any failure through DevShared. DeviceThread owns the
 * thread and stops and joins it on destruction.
 */
#include "kx_audio_io/devthread.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "kx_audio_io/rt.hpp"

namespace kx_audio_io::device {

using coreaudio::AudioError;
using coreaudio::RtError;

namespace {

// Counts threads from just before spawn creates them until thread_body returns, detached ones
// included.
std::atomic<std::size_t> g_live{0};

// Used as ticks per second when the clock reports a frequency of 0, so the five-second and
// one-second spans measured in ticks stay non-zero.
constexpr std::uint64_t kUnknownTicksPerSecond = 1'000'000'000;

void set_state(DevShared& s, State st) { s.state.store(static_cast<std::uint8_t>(st), std::memory_order_release); }

}  // namespace

// ---- shared record -------------------------------------------------------

BurstState::BurstState(std::uint64_t tps) : ticks_per_second(tps == 0 ? kUnknownTicksPerSecond : tps) {}

// Tracks a steady transfer size per wake-up. Each non-zero burst enters a ring of st.window.size()
// entries, and the estimate is the third-largest held value. The published level rises at once but
// falls only after estimates have stayed below it for five seconds, and then only to the largest
// of those lower estimates. Example: held values 512, 4096, 256, 256 give estimate 256. A zero
// burst leaves the window unchanged but still republishes the level.
void DevShared::record_burst(BurstState& st, std::uint64_t frames, std::uint64_t now) {
    if (frames > 0) {
        st.window[st.write] = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, 0xFFFFFFFFu));
        st.write = (st.write + 1) % st.window.size();
        st.held = std::min(st.held + 1, st.window.size());
        if (st.held >= 3) {
            // Third-largest, equal sizes counted separately: two outliers
            // among the last 16 wake-ups are ignored.
            std::uint32_t top[3] = {0, 0, 0};
            // Entries 0 to held - 1 are the filled ones, since write starts at 0 and held grows
            // with it until the ring is full.
            for (std::size_t i = 0; i < st.held; ++i) {
                std::uint32_t v = st.window[i];
                if (v > top[0]) {
                    top[2] = top[1];
                    top[1] = top[0];
                    top[0] = v;
                } else if (v > top[1]) {
                    top[2] = top[1];
                    top[1] = v;
                } else if (v > top[2]) {
                    top[2] = v;
                }
            }
            const std::uint32_t estimate = top[2];
            const std::uint64_t five_s = 5 * st.ticks_per_second;
            if (estimate >= st.level) {
                st.level = estimate;
                st.pending = false;
            } else if (st.pending) {
                st.pending_high = std::max(st.pending_high, estimate);
                if (now - st.pending_since >= five_s) {
                    st.level = st.pending_high;
                    st.pending = false;
                }
            } else {
                st.pending = true;
                st.pending_since = now;
                st.pending_high = estimate;
            }
        }
    }
    burst.store(st.level, std::memory_order_release);
}

void DevShared::fail(const RtError& e) {
    failure.store(failure_code(e), std::memory_order_release);
    set_state(*this, State::Failed);
}

std::optional<RtError> DevShared::error() const { return decode_failure(failure.load(std::memory_order_acquire)); }

std::uint64_t failure_code(const RtError& e) {
    // kind + 1 goes in the high 32 bits so that 0 can mean no failure. The low 32 bits carry the
    // OSStatus bits only for OsStatus errors.
    const std::uint64_t kind = static_cast<std::uint64_t>(e.kind) + 1;
    const std::uint64_t status = e.kind == RtError::Kind::OsStatus ? static_cast<std::uint32_t>(e.status) : 0u;
    return kind << 32 | status;
}

std::optional<RtError> decode_failure(std::uint64_t code) {
    // The cases must follow the Kind order that failure_code encodes; 0 and unknown values decode
    // to no error.
    switch (code >> 32) {
        case 1: return RtError::invalidated();
        case 2: return RtError::wrong_direction();
        case 3: return RtError::os_status(static_cast<std::int32_t>(static_cast<std::uint32_t>(code)));
        case 4: return RtError::too_many_frames();
        default: return std::nullopt;
    }
}

std::uint64_t engine_ring_frames(std::uint64_t minimum_frames, std::uint64_t buffer_frames) {
    // Example: minimum 1000 and buffer 512 give max(4096, 2024) * 4 = 16384 frames; minimum 8000
    // and buffer 1024 give 10048 * 4 = 40192.
    return std::max<std::uint64_t>(4096, minimum_frames + 2 * buffer_frames) * 4;
}

std::uint32_t wait_timeout_ms(std::uint64_t buffer_frames, std::uint32_t rate) {
    // Two buffer periods in milliseconds, at least 20; for example 512 frames at 48000 Hz gives 21
    // ms. A rate of 0 is treated as 1.
    const std::uint64_t ms = buffer_frames * 2000 / std::max<std::uint32_t>(rate, 1);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ms, 20, 0xFFFFFFFFu));
}

void fade_at_gap(std::span<float> block, std::size_t samples, std::size_t channels, bool resume, bool gap) {
    // Applies linear ramps to the real part of a block: a fade-in over its first frames when
    // resuming, and a fade-out over its last frames before silence. Each ramp covers at most 240
    // frames with gains 1/(n+1) up to n/(n+1), and the fade-out puts its lowest gain on the last
    // real frame. When both ramps run and there are fewer than 2n frames, the middle frames get
    // both gains.
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    samples = std::min(samples, block.size());
    if (samples < ch || (!resume && !gap)) return;
    const std::size_t frames = samples / ch;
    const std::size_t n = std::min<std::size_t>(frames, 240);
    const float steps = static_cast<float>(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
        const float g = static_cast<float>(k + 1) / steps;
        if (resume) {
            float* f = &block[k * ch];
            for (std::size_t c = 0; c < ch; ++c) f[c] *= g;
        }
        if (gap) {
            float* f = &block[(frames - 1 - k) * ch];
            for (std::size_t c = 0; c < ch; ++c) f[c] *= g;
        }
    }
}

// ---- capture -------------------------------------------------------------

CaptureLoop::CaptureLoop(coreaudio::Stream stream, ring::SampleProducer ring, std::shared_ptr<DevShared> shared)
    : stream_(std::move(stream)),
      ring_(std::move(ring)),
      shared_(std::move(shared)),
      burst_(rt::qpc_freq()),
      channels_(std::max<std::uint32_t>(stream_->channels(), 1)),
      timeout_ms_(wait_timeout_ms(stream_->buffer_frames(), stream_->sample_rate())) {}

bool CaptureLoop::start() {
    // On failure the error is stored in DevShared and the state becomes Failed; run_loop then goes
    // straight to finish.
    if (auto r = stream_->start(); !r) {
        shared_->fail(r.error());
        return false;
    }
    set_state(*shared_, State::Running);
    return true;
}

bool CaptureLoop::step(std::uint32_t wait_ms) {
    stream_->wait(wait_ms);  // a time-out simply polls
    // Losses go out before the frames that follow them, so that the port
    // knows where the sound jumps before it can read that far.
    coreaudio::Shared& ss = stream_->shared();
    // exchange(0) takes each count once, so each loss is reported a single time however many steps
    // follow.
    const std::uint32_t lost = ss.xrun_cycles.exchange(0, std::memory_order_acq_rel) +
                               ss.discontinuities.exchange(0, std::memory_order_acq_rel);
    if (lost) {
        const std::uint64_t at = ss.lost_at.load(std::memory_order_relaxed);
        // lost_at is reduced by the frames this loop has dropped because the ring was full, so it
        // counts only frames that reached the ring. The min stops the result from going below
        // zero.
        shared_->lost_at.store(at - std::min(at, ring_lost_), std::memory_order_relaxed);
        shared_->device_xruns.fetch_add(lost, std::memory_order_release);
    }
    std::uint64_t wake = 0;
    // The callback may run once per contiguous run. Whatever does not fit in the ring is dropped
    // and counted in gap_frames and ring_lost_, while frames counts only what was written. wake
    // totals the device frames for the burst estimate.
    auto r = stream_->capture([&](std::span<const float> run) {
        const std::size_t frames = run.size() / channels_;
        wake += frames;
        const std::size_t fit = std::min(frames, ring_.free() / channels_);
        ring_.write(run.first(fit * channels_));
        if (frames > fit) {
            shared_->gap_frames.fetch_add(static_cast<std::uint32_t>(frames - fit), std::memory_order_release);
            ring_lost_ += frames - fit;
        }
        shared_->frames.fetch_add(fit, std::memory_order_release);
        shared_->last_transfer.store(rt::qpc(), std::memory_order_release);
    });
    if (!r) {
        shared_->fail(r.error());
        return false;
    }
    shared_->record_burst(burst_, wake, rt::qpc());
    return true;
}

void CaptureLoop::finish() {
    stream_.reset();  // stops the device
    // A Failed state is left as it is so that error() still explains the stop.
    if (shared_->current_state() != State::Failed) set_state(*shared_, State::Stopped);
    // Assigning a default producer gives up this thread's end of the ring.
    ring_ = ring::SampleProducer();
}

// ---- render --------------------------------------------------------------

RenderLoop::RenderLoop(coreaudio::Stream stream, ring::SampleConsumer ring, std::shared_ptr<DevShared> shared)
    : stream_(std::move(stream)),
      ring_(std::move(ring)),
      shared_(std::move(shared)),
      burst_(rt::qpc_freq()),
      channels_(std::max<std::uint32_t>(stream_->channels(), 1)),
      timeout_ms_(wait_timeout_ms(stream_->buffer_frames(), stream_->sample_rate())) {}

bool RenderLoop::start() {
    if (auto r = stream_->start(); !r) {  // primes the device ring with silence
        shared_->fail(r.error());
        return false;
    }
    set_state(*shared_, State::Running);
    // start_time_ lets step leave short renders uncounted during the first second after start.
    start_time_ = rt::qpc();
    previous_short_ = false;
    return true;
}

bool RenderLoop::step(std::uint32_t wait_ms) {
    stream_->wait(wait_ms);
    coreaudio::Shared& ss = stream_->shared();
    // A device reported dead ends the loop as invalidated before anything else is read.
    if (ss.dead.load(std::memory_order_seq_cst)) {
        shared_->fail(RtError::invalidated());
        return false;
    }
    // Cycles the device played short (silence where audio should be) or
    // skipped.
    const std::uint32_t lost = ss.xrun_cycles.exchange(0, std::memory_order_acq_rel) +
                               ss.discontinuities.exchange(0, std::memory_order_acq_rel);
    if (lost) shared_->device_xruns.fetch_add(lost, std::memory_order_release);
    auto space_r = stream_->render_space();
    if (!space_r) {
        shared_->fail(space_r.error());
        return false;
    }
    const std::size_t space = *space_r;
    // There is no room in the device buffer, so nothing is rendered this time.
    if (space == 0) return true;
    const std::size_t available = ring_.size() / channels_;
    const std::size_t take = std::min(space, available);
    // A fade-in is needed only when the previous render ran short and real frames are now
    // available.
    const bool resume = previous_short_ && available >= 1;
    auto r = stream_->render(space, [&](std::span<float> block) {
        const std::size_t real = take * channels_;
        ring_.read(block.first(real));
        // Frames the ring could not supply become silence; fade_at_gap ramps the real part into
        // and out of it.
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(real), block.end(), 0.0f);
        fade_at_gap(block, real, channels_, resume, take < space);
    });
    // Updated before the error check; a failed render ends the loop anyway.
    previous_short_ = take < space;
    if (!r) {
        shared_->fail(r.error());
        return false;
    }
    const std::uint64_t now = rt::qpc();
    // Shortfalls count as gaps only after the first second, measured in clock ticks from
    // start_time_.
    if (take < space && now - start_time_ > burst_.ticks_per_second)
        shared_->gap_frames.fetch_add(static_cast<std::uint32_t>(space - take), std::memory_order_release);
    // The burst size recorded is the device's demand, space, not what the ring could supply;
    // frames counts only real frames.
    shared_->record_burst(burst_, space, now);
    shared_->frames.fetch_add(take, std::memory_order_release);
    shared_->last_transfer.store(now, std::memory_order_release);
    return true;
}

void RenderLoop::finish() {
    stream_.reset();
    if (shared_->current_state() != State::Failed) set_state(*shared_, State::Stopped);
    ring_ = ring::SampleConsumer();
}

// ---- thread wrappers -----------------------------------------------------

namespace {

template <class Loop>
void run_loop(Loop& loop, const std::atomic<bool>& stop) {
    // finish runs even when start fails, so the device and the ring end are always released on
    // this thread.
    if (loop.start()) {
        while (!stop.load(std::memory_order_acquire)) {
            if (!loop.step(loop.timeout_ms())) break;
        }
    }
    loop.finish();
}

}  // namespace

void capture_loop(coreaudio::Stream stream, ring::SampleProducer ring, std::shared_ptr<DevShared> shared,
                  const std::atomic<bool>& stop) {
    CaptureLoop loop(std::move(stream), std::move(ring), std::move(shared));
    run_loop(loop, stop);
}

void render_loop(coreaudio::Stream stream, ring::SampleConsumer ring, std::shared_ptr<DevShared> shared,
                 const std::atomic<bool>& stop) {
    RenderLoop loop(std::move(stream), std::move(ring), std::move(shared));
    run_loop(loop, stop);
}

// ---- handle --------------------------------------------------------------

DeviceThread::DeviceThread(std::thread thread, std::shared_ptr<DevShared> shared,
                           std::shared_ptr<std::atomic<bool>> stop)
    : thread_(std::move(thread)), shared_(std::move(shared)), stop_(std::move(stop)) {}

DeviceThread& DeviceThread::operator=(DeviceThread&& o) noexcept {
    // The current thread is stopped and joined before o's is taken over, so no running thread is
    // left without an owner.
    if (this != &o) {
        stop_and_join();
        thread_ = std::move(o.thread_);
        shared_ = std::move(o.shared_);
        stop_ = std::move(o.stop_);
    }
    return *this;
}

DeviceThread::~DeviceThread() { stop_and_join(); }

void DeviceThread::stop_and_join() noexcept {
    // stop_ is null after a move; only the join of any thread still held then remains.
    if (stop_) stop_->store(true, std::memory_order_seq_cst);
    if (thread_.joinable()) thread_.join();
}

// ---- spawn ---------------------------------------------------------------

namespace {

// The one-result channel between spawn and the thread it starts.
template <class End>
struct Report {
    // done is set by whichever send comes first, and later sends are ignored. receiver_gone is set
    // by spawn on time-out; it makes send_ok refuse, so the thread keeps the ring end and drops it
    // itself.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool receiver_gone = false;
    std::optional<AudioError> error;
    StreamInfo info;
    End end;

    // False when spawn has given up waiting: the caller then cleans up.
    bool send_ok(const StreamInfo& i, End&& e) {
        std::lock_guard lk(m);
        if (receiver_gone) return false;
        info = i;
        end = std::move(e);
        done = true;
        cv.notify_all();
        return true;
    }
    void send_error(AudioError e) {
        // Does nothing once a result exists, which lets thread_body call it unconditionally on the
        // way out.
        std::lock_guard lk(m);
        if (done) return;
        error = std::move(e);
        done = true;
        cv.notify_all();
    }
};

// The engine gets the opposite end to the device loop: the consumer for capture, the producer for
// render.
template <Direction D>
using EngineEnd = std::conditional_t<D == Direction::Capture, ring::SampleConsumer, ring::SampleProducer>;

template <Direction D>
void thread_body(coreaudio::StreamConfig config, std::uint64_t minimum_frames, std::shared_ptr<Report<EngineEnd<D>>> report,
                 std::shared_ptr<DevShared> shared, std::shared_ptr<std::atomic<bool>> stop) {
    try {
        auto opened = coreaudio::Stream::open(config);
        if (!opened) {
            report->send_error(std::move(opened.error()));
        } else {
            coreaudio::Stream stream = std::move(*opened);
            const std::uint64_t ch = std::max<std::uint32_t>(stream.channels(), 1);
            const std::uint64_t frames = engine_ring_frames(minimum_frames, stream.buffer_frames());
            // The ring holds frames * ch interleaved samples.
            auto [tx, rx] = ring::make_samples(static_cast<std::size_t>(frames * ch));
            const StreamInfo info{stream.channels(), stream.buffer_frames(), stream.primed_frames(), false};
            bool sent;
            if constexpr (D == Direction::Capture) {
                sent = report->send_ok(info, std::move(rx));
            } else {
                sent = report->send_ok(info, std::move(tx));
            }
            // When spawn has already given up, the stream and both ring ends are destroyed here
            // without running a loop.
            if (sent) {
                rt::Mmcss::join_pro_audio();
                if constexpr (D == Direction::Capture) {
                    capture_loop(std::move(stream), std::move(tx), shared, *stop);
                } else {
                    render_loop(std::move(stream), std::move(rx), shared, *stop);
                }
            }
        }
    } catch (...) {
        // A fault inside the thread ends it; the port sees the device as lost.
        report->send_error(AudioError::other("device thread ended without reporting"));
        // A thread that reached Stopped had already finished cleanly. Any other state is marked
        // failed so the port sees the device as lost.
        if (shared->current_state() != State::Stopped) shared->fail(RtError::invalidated());
    }
    // Whatever the thread never handed over is dropped with it.
    report->send_error(AudioError::other("device thread ended without reporting"));
    // Decremented last, after every report, so live_threads covers the whole thread body.
    g_live.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

template <Direction D>
SpawnResult<D> spawn(const coreaudio::StreamConfig& config, const std::string& name, std::uint64_t minimum_frames,
                     const SpawnOptions& options) {
    auto shared = std::make_shared<DevShared>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto report = std::make_shared<Report<EngineEnd<D>>>();

    std::thread thread;
    // Counted before the thread exists, so a thread that ends quickly cannot decrement first.
    g_live.fetch_add(1, std::memory_order_acq_rel);
    try {
        thread = std::thread(thread_body<D>, config, minimum_frames, report, shared, stop);
    } catch (const std::system_error& e) {
        g_live.fetch_sub(1, std::memory_order_acq_rel);
        return kx_proto::Err(AudioError::other("spawn device thread: " + e.code().message()));
    }
    // Linux names are limited to 15 bytes; ours are short ("dev-out12").
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());

    std::unique_lock lk(report->m);
    // On time-out, receiver_gone is set under the lock so a later send_ok fails. The thread is
    // told to stop and is detached, and it still decrements g_live when it ends.
    if (!report->cv.wait_for(lk, options.report_timeout, [&] { return report->done; })) {
        report->receiver_gone = true;
        lk.unlock();
        stop->store(true, std::memory_order_seq_cst);
        thread.detach();
        return kx_proto::Err(AudioError::other("device open timed out"));
    }
    if (report->error) {
        AudioError e = std::move(*report->error);
        lk.unlock();
        // After an error report the thread only unwinds and returns, so it is joined here.
        thread.join();
        return kx_proto::Err(std::move(e));
    }
    // The lock is still held, so info and end are moved out while no send can touch them.
    Spawned<EngineEnd<D>> out{DeviceThread(std::move(thread), std::move(shared), std::move(stop)), report->info,
                              std::move(report->end)};
    return out;
}

// Explicit instantiations let other files call spawn for either direction while its body stays in
// this file.
template SpawnResult<Direction::Capture> spawn<Direction::Capture>(const coreaudio::StreamConfig&, const std::string&,
                                                                   std::uint64_t, const SpawnOptions&);
template SpawnResult<Direction::Render> spawn<Direction::Render>(const coreaudio::StreamConfig&, const std::string&,
                                                                 std::uint64_t, const SpawnOptions&);

SpawnResult<Direction::Capture> spawn_capture(const coreaudio::StreamConfig& config, const std::string& name,
                                              std::uint64_t minimum_frames, const SpawnOptions& options) {
    return spawn<Direction::Capture>(config, name, minimum_frames, options);
}

SpawnResult<Direction::Render> spawn_render(const coreaudio::StreamConfig& config, const std::string& name,
                                            std::uint64_t minimum_frames, const SpawnOptions& options) {
    return spawn<Direction::Render>(config, name, minimum_frames, options);
}

// Includes detached threads that outlived a timed-out spawn.
std::size_t live_threads() { return g_live.load(std::memory_order_acquire); }

}  // namespace kx_audio_io::device
