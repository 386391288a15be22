/*
 * Moves float samples in one direction between a Core Audio device and a sample ring, with the
 * device's I/O procedure on one end and the Stream on the other. open finds the device by UID,
 * sums its channels in the chosen scope, sets the nominal rate and buffer size, and sizes the ring
 * at four buffers. It then registers io_proc with a ProcContext that holds the callback's ring
 * end. Each callback captures into or renders from the ring, updates the counters and sample-time
 * fields in Shared, and signals the semaphore that wait blocks on. The alive listener sets
 * Shared::dead, after which start and render_space fail as invalidated.
 */
#include "kx_audio_io/stream.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kx_audio_io::coreaudio {

namespace {

using kx_proto::Err;

// Without a format argument to_chars writes the shortest text that reads back as the same double,
// so 44100.0 prints as "44100".
std::string rate_text(double hz) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, hz);
    return std::string(buf, r.ptr);
}

// An unreadable or short property yields 0.0, which open's 0.5 Hz comparison treats as a rate
// mismatch.
double read_rate(std::uint32_t device) {
    auto raw = bytes(device, address(kAudioDevicePropertyNominalSampleRate));
    if (!raw || raw->size() < 8) return 0.0;
    double r;
    std::memcpy(&r, raw->data(), 8);
    return r;
}

// The single-buffer and the multi-buffer moves work on one cycle of one
// direction. Device buffers are interleaved per buffer; the ring carries
// every channel of the device, buffer after buffer, as one interleaved frame.

std::size_t buffer_frames(const AudioBuffer& b) {
    // Bytes divided by four bytes per float, then by channels: 4096 bytes of stereo is 512 frames.
    // Zero channels gives zero frames rather than a division by zero.
    return b.mNumberChannels == 0 ? 0 : b.mDataByteSize / 4 / b.mNumberChannels;
}

// Frames of the shortest buffer that carries data; nothing when none does.
std::optional<std::size_t> cycle_frames(const AudioBufferList& l) {
    // io_proc skips the cycle when this comes back empty, so the capture and render paths can
    // dereference it without checking.
    std::optional<std::size_t> n;
    for (UInt32 b = 0; b < l.mNumberBuffers; ++b) {
        const AudioBuffer& buf = l.mBuffers[b];
        if (!buf.mData || buf.mNumberChannels == 0) continue;
        n = std::min(n.value_or(SIZE_MAX), buffer_frames(buf));
    }
    return n;
}

// Sample i of a write or read run of the ring.
template <class T>
T& at(const ring::Slices<T>& s, std::size_t i) {
    // An index past the first span continues into the second, which covers a run that wraps around
    // the ring's end.
    return i < s.first.size() ? s.first[i] : s.second[i - s.first.size()];
}

// A capture cycle stored `stored` frames and lost the `lost` that followed.
// Only the I/O procedure writes the stored count.
void count_capture(Shared& sh, std::size_t stored, std::size_t lost) {
    // A plain load and store is used instead of fetch_add because only one thread writes this
    // count. lost_at records the running stored total at which the loss began. The release
    // increment of xrun_cycles publishes the relaxed stores before it.
    const std::uint64_t at = sh.stored_frames.load(std::memory_order_relaxed) + stored;
    sh.stored_frames.store(at, std::memory_order_relaxed);
    if (lost == 0) return;
    sh.xrun_frames.fetch_add(std::uint32_t(lost), std::memory_order_relaxed);
    sh.lost_at.store(at, std::memory_order_relaxed);
    sh.xrun_cycles.fetch_add(1, std::memory_order_release);
}

// Only whole frames are stored, as many as the ring's free space allows, and the rest count as
// lost. For example, 1024 samples of stereo with 601 free gives n = 2 × 300 = 600, so 300 frames
// are stored and 212 lost. The return value is the device's frame count, which io_proc adds to the
// reference sample time.
std::size_t capture_cycle(ProcContext& ctx, const AudioBufferList& in) {
    const std::size_t ch = ctx.channels;
    if (in.mNumberBuffers == 1) {
        const AudioBuffer& b = in.mBuffers[0];
        std::size_t samples = b.mDataByteSize / 4;
        std::size_t n = ch * (std::min(samples, ctx.producer.free()) / ch);
        ctx.producer.write(std::span<const float>(static_cast<const float*>(b.mData), n));
        count_capture(*ctx.shared, n / ch, (samples - n) / ch);
        return samples / ch;
    }
    std::size_t frames = *cycle_frames(in);
    std::size_t n = std::min(frames, ctx.producer.free() / ch);
    auto w = ctx.producer.write_slices(n * ch);
    // Zeroing first leaves silent any channel that no buffer covers or whose buffer has null data.
    std::fill(w.first.begin(), w.first.end(), 0.0f);
    std::fill(w.second.begin(), w.second.end(), 0.0f);
    std::size_t offset = 0;
    for (UInt32 k = 0; k < in.mNumberBuffers && offset < ch; ++k) {
        const AudioBuffer& b = in.mBuffers[k];
        std::size_t bch = b.mNumberChannels;
        std::size_t use = std::min(bch, ch - offset);
        if (b.mData) {
            const float* src = static_cast<const float*>(b.mData);
            for (std::size_t f = 0; f < n; ++f) {
                for (std::size_t j = 0; j < use; ++j) at(w, f * ch + offset + j) = src[f * bch + j];
            }
        }
        // The offset advances even for a buffer without data, so later buffers keep their channel
        // position in the interleaved frame. The loop stops once every ring channel is placed, and
        // use trims the last buffer.
        offset += bch;
    }
    ctx.producer.commit(n * ch);
    count_capture(*ctx.shared, n, frames - n);
    return frames;
}

// A render cycle played `missing` frames of silence for want of audio.
void count_render_short(Shared& sh, std::size_t missing) {
    sh.xrun_frames.fetch_add(std::uint32_t(missing), std::memory_order_relaxed);
    sh.xrun_cycles.fetch_add(1, std::memory_order_release);
}

std::size_t render_cycle(ProcContext& ctx, AudioBufferList& out) {
    const std::size_t ch = ctx.channels;
    // A shortfall counts as an xrun only while rendered reads true.
    const bool counting = ctx.shared->rendered.load(std::memory_order_acquire);
    if (out.mNumberBuffers == 1) {
        AudioBuffer& b = out.mBuffers[0];
        float* dst = static_cast<float*>(b.mData);
        std::size_t samples = b.mDataByteSize / 4;
        std::size_t n = ch * (std::min(samples, ctx.consumer.size()) / ch);
        ctx.consumer.read(std::span<float>(dst, n));
        // Whatever the ring could not supply is played as silence.
        std::fill(dst + n, dst + samples, 0.0f);
        if (n < samples && counting) count_render_short(*ctx.shared, (samples - n) / ch);
        return samples / ch;
    }
    std::size_t frames = *cycle_frames(out);
    std::size_t n = std::min(frames, ctx.consumer.size() / ch);
    auto r = ctx.consumer.read_slices(n * ch);
    std::size_t offset = 0;
    for (UInt32 k = 0; k < out.mNumberBuffers; ++k) {
        AudioBuffer& b = out.mBuffers[k];
        std::size_t bch = b.mNumberChannels;
        if (b.mData) {
            float* dst = static_cast<float*>(b.mData);
            for (std::size_t f = 0; f < n; ++f) {
                for (std::size_t j = 0; j < bch; ++j) {
                    // Device channels beyond the ring's channel count are written as zeros.
                    dst[f * bch + j] = offset + j < ch ? at(r, f * ch + offset + j) : 0.0f;
                }
            }
            // Frames past n, up to the buffer's full byte size, are cleared.
            std::fill(dst + n * bch, dst + b.mDataByteSize / 4, 0.0f);
        }
        offset += bch;
    }
    ctx.consumer.advance(n * ch);
    if (n < frames && counting) count_render_short(*ctx.shared, frames - n);
    return frames;
}

}  // namespace

OSStatus io_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input_data,
                 const AudioTimeStamp* input_time, AudioBufferList* output_data, const AudioTimeStamp* output_time,
                 void* client_data) {
    auto& ctx = *static_cast<ProcContext*>(client_data);
    Shared& sh = *ctx.shared;
    std::size_t frames = 0;
    const AudioTimeStamp* stamp = nullptr;
    // Where a jump of the sample time lies among the captured frames: before
    // this cycle's.
    const std::uint64_t stored_before = sh.stored_frames.load(std::memory_order_relaxed);
    // Which ring end the context holds decides capture or render, and which timestamp is checked.
    if (ctx.producer) {
        stamp = input_time;
        if (input_data && input_data->mNumberBuffers > 0 && cycle_frames(*input_data)) frames = capture_cycle(ctx, *input_data);
    } else if (ctx.consumer) {
        stamp = output_time;
        if (output_data && output_data->mNumberBuffers > 0 && cycle_frames(*output_data)) frames = render_cycle(ctx, *output_data);
    }
    if (stamp && stamp->mHostTime != 0) {
        // The reference follows the device: where this cycle's sample time
        // should have been after the previous cycle.
        double ref = sh.reference_sample_time.load(std::memory_order_relaxed);
        // ref is 0.0 until a cycle has been stamped. For example, a stamp of 1000 with 512 frames
        // sets ref to 1512, and a next stamp of 1536 counts as one discontinuity.
        if (ref != 0.0 && std::fabs(stamp->mSampleTime - ref) > 0.5) {
            if (ctx.producer) sh.lost_at.store(stored_before, std::memory_order_relaxed);
            sh.discontinuities.fetch_add(1, std::memory_order_release);
        }
        sh.reference_sample_time.store(stamp->mSampleTime + double(frames), std::memory_order_relaxed);
        sh.last_sample_time.store(stamp->mSampleTime, std::memory_order_relaxed);
        // last_host_time is stored last, with release, so a reader that acquires it sees the
        // sample time of the same cycle.
        sh.last_host_time.store(stamp->mHostTime, std::memory_order_release);
    }
    // The semaphore is signalled on every callback, including ones that moved no frames.
    dispatch_semaphore_signal(sh.semaphore);
    return 0;
}

OSStatus device_alive_changed(AudioObjectID device, UInt32, const AudioObjectPropertyAddress*, void* client_data) {
    auto* sh = static_cast<Shared*>(client_data);
    auto alive = bytes(device, address(kAudioDevicePropertyDeviceIsAlive));
    // A failed read, or any value other than 1, marks the device dead.
    if (alive && alive->size() >= 4) {
        std::uint32_t v;
        std::memcpy(&v, alive->data(), 4);
        if (v == 1) return 0;
    }
    sh->dead.store(true, std::memory_order_seq_cst);
    dispatch_semaphore_signal(sh->semaphore);
    return 0;
}

kx_proto::Result<Stream, AudioError> Stream::open(const StreamConfig& config) {
    if (config.kind == StreamKind::Loopback) {
        return Err(AudioError::unsupported("loopback capture needs a process tap or a virtual device (port Phase 2)"));
    }
    const bool input = config.kind == StreamKind::Input;

    auto list = bytes(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices));
    if (!list) return Err(AudioError::invalidated());
    std::uint32_t device = 0;
    bool found = false;
    // The device list holds 4-byte object IDs. The loop stops at the first UID match, leaving that
    // ID in device.
    for (std::size_t i = 0; i + 4 <= list->size() && !found; i += 4) {
        std::memcpy(&device, list->data() + i, 4);
        auto uid = string_prop(device, address(kAudioDevicePropertyDeviceUID));
        found = uid && *uid == config.uid;
    }
    if (!found) return Err(AudioError::invalidated());

    auto scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    auto layout = bytes(device, address(kAudioDevicePropertyStreamConfiguration, scope));
    std::uint32_t channels = layout && layout->size() >= 4 ? sum_channels(*layout) : 0;
    if (channels == 0) {
        return Err(AudioError::unsupported(std::string("device has no ") + (input ? "input" : "output") + " channels"));
    }

    const double want = double(config.sample_rate);
    // The rate is changed only when it is more than 0.5 Hz off, then read back, because the device
    // may keep another rate.
    if (std::fabs(read_rate(device) - want) > 0.5) {
        auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
        OSStatus st = AudioObjectSetPropertyData(device, &nsrt, 0, nullptr, sizeof want, &want);
        if (st != 0) return Err(AudioError::from_status(st));
        double now = read_rate(device);
        if (std::fabs(now - want) > 0.5) {
            return Err(AudioError::unsupported("device stays at " + rate_text(now) + " Hz, engine runs at " +
                                               std::to_string(config.sample_rate) + " Hz"));
        }
    }

    const std::uint32_t asked = std::max<std::uint32_t>(config.buffer_frames, 1);
    auto fsiz = address(kAudioDevicePropertyBufferFrameSize);
    (void)AudioObjectSetPropertyData(device, &fsiz, 0, nullptr, sizeof asked, &asked);
    // The set result is ignored, and the size read back wins, clamped to at least 1. If the read
    // fails, the requested size is kept.
    std::uint32_t frames = asked;
    if (auto back = bytes(device, fsiz); back && back->size() >= 4) {
        std::memcpy(&frames, back->data(), 4);
        frames = std::max<std::uint32_t>(frames, 1);
    }

    Stream s;
    s.shared_ = std::make_shared<Shared>();
    s.shared_->semaphore = dispatch_semaphore_create(0);
    if (!s.shared_->semaphore) return Err(AudioError::other("dispatch_semaphore_create"));

    // For example, 512 frames of stereo gives 4 × 512 × 2 = 4096 samples.
    const std::size_t ring_samples = std::size_t(4) * frames * channels;
    auto [producer, consumer] = ring::make_samples(ring_samples);
    s.context_ = std::make_unique<ProcContext>();
    s.context_->shared = s.shared_;
    s.context_->channels = std::max<std::uint32_t>(channels, 1);
    // For input the callback produces and the Stream consumes; for output the roles are swapped.
    if (input) {
        s.context_->producer = std::move(producer);
        s.consumer_ = std::move(consumer);
    } else {
        s.context_->consumer = std::move(consumer);
        s.producer_ = std::move(producer);
    }
    s.channels_ = channels;
    s.buffer_frames_ = frames;
    s.device_ = device;
    s.sample_rate_ = config.sample_rate;
    s.kind_ = config.kind;

    AudioDeviceIOProcID id = nullptr;
    OSStatus st = AudioDeviceCreateIOProcID(device, io_proc, s.context_.get(), &id);
    // A zero status with no ID is treated as an invalidated device, the same as the two
    // device-state statuses.
    if (st != 0 || !id) {
        // Whatever the stream holds so far is released by its destructor;
        // nothing is registered yet.
        if (st == 0 || st == kStatusBadDevice || st == kStatusNotRunning) return Err(AudioError::invalidated());
        return Err(AudioError::from(RtError::os_status(st)));
    }
    s.proc_id_ = id;

    auto livn = address(kAudioDevicePropertyDeviceIsAlive);
    // listener_ref_ holds a shared_ptr so Shared outlives the registration. Both fields are set
    // only when adding the listener succeeded, so release removes only a listener that exists.
    if (AudioObjectAddPropertyListener(device, &livn, device_alive_changed, s.shared_.get()) == 0) {
        s.listener_client_ = s.shared_.get();
        s.listener_ref_ = s.shared_;
    }
    s.scratch_.assign(ring_samples, 0.0f);
    return s;
}

Stream::Stream(Stream&& o) noexcept { *this = std::move(o); }

Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        release();
        scratch_ = std::move(o.scratch_);
        shared_ = std::move(o.shared_);
        // Exchanging in nulls and false means the moved-from stream's release neither stops nor
        // unregisters anything. Moving the unique_ptr context keeps the heap object that io_proc
        // was registered with at the same address.
        proc_id_ = std::exchange(o.proc_id_, nullptr);
        context_ = std::move(o.context_);
        listener_client_ = std::exchange(o.listener_client_, nullptr);
        listener_ref_ = std::move(o.listener_ref_);
        consumer_ = std::move(o.consumer_);
        producer_ = std::move(o.producer_);
        channels_ = o.channels_;
        buffer_frames_ = o.buffer_frames_;
        device_ = o.device_;
        sample_rate_ = o.sample_rate_;
        started_ = std::exchange(o.started_, false);
        kind_ = o.kind_;
    }
    return *this;
}

Stream::~Stream() { release(); }

void Stream::release() noexcept {
    // Teardown goes in this order: stop the device, remove the listener, destroy the I/O proc,
    // then free the ProcContext the callback reads.
    if (started_ && proc_id_) (void)AudioDeviceStop(device_, proc_id_);
    started_ = false;
    if (listener_client_) {
        auto livn = address(kAudioDevicePropertyDeviceIsAlive);
        (void)AudioObjectRemovePropertyListener(device_, &livn, device_alive_changed, listener_client_);
        listener_client_ = nullptr;
        listener_ref_.reset();
    }
    if (proc_id_) {
        (void)AudioDeviceDestroyIOProcID(device_, proc_id_);
        proc_id_ = nullptr;
    }
    context_.reset();
}

kx_proto::Result<void, RtError> Stream::start() {
    if (started_) return {};
    if (shared_->dead.load(std::memory_order_seq_cst)) return Err(RtError::invalidated());
    if (kind_ == StreamKind::Output) {
        // Output is primed with up to two buffers of silence, bounded by free space: 2 × 512 × 2 =
        // 2048 samples for 512-frame stereo.
        std::size_t n = std::min(producer_.free(), std::size_t(2) * buffer_frames_ * channels_);
        auto w = producer_.write_slices(n);
        std::fill(w.first.begin(), w.first.end(), 0.0f);
        std::fill(w.second.begin(), w.second.end(), 0.0f);
        producer_.commit(w.size());
    }
    if (proc_id_) {
        OSStatus st = AudioDeviceStart(device_, proc_id_);
        if (st == kStatusBadDevice || st == kStatusNotRunning) return Err(RtError::invalidated());
        if (st != 0) return Err(RtError::os_status(st));
    }
    started_ = true;
    shared_->starts.fetch_add(1, std::memory_order_relaxed);
    return {};
}

bool Stream::wait(std::uint32_t ms) {
    // Milliseconds are converted to nanoseconds. The result is true only if a callback or the
    // listener signalled before the timeout.
    return dispatch_semaphore_wait(shared_->semaphore, dispatch_time(DISPATCH_TIME_NOW, std::int64_t(ms) * 1'000'000)) == 0;
}

kx_proto::Result<std::size_t, RtError> Stream::render_space() {
    if (shared_->dead.load(std::memory_order_seq_cst)) return Err(RtError::invalidated());
    if (kind_ != StreamKind::Output) return Err(RtError::wrong_direction());
    // Free ring samples divided by channels gives whole frames of space.
    return producer_.free() / std::max<std::uint32_t>(channels_, 1);
}

}  // namespace kx_audio_io::coreaudio
