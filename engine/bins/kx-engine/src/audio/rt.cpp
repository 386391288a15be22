// One pass of the audio thread, in order: wait for the master or the
// internal clock, apply the waiting messages, pull the inputs (with fades and
// the retiring crossfade), run the mixer, push the outputs, hand replaced
// objects back, update the statistics.
#include "kx_engine/audio/rt.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <thread>

#include "kx_dsp/units.hpp"
#include "kx_mixer/record.hpp"

namespace kx_engine::audio {

using kx_audio_io::coreaudio::RtError;
using kx_audio_io::coreaudio::StreamKind;
using kx_audio_io::ports::Pass;
using kx_audio_io::ports::Report;
using kx_dsp::units::saturate_u32;
using kx_mixer::buffers::Planar;
using kx_mixer::buffers::PortBufs;
using kx_mixer::mixer::MixMsg;

namespace {

// Only secondary and virtual entries count as real ports: only they can retire under a crossfade,
// and a master or empty entry is handed back at once instead.
bool holds_port(const InPort& p) { return p.kind == PortKind::secondary || p.kind == PortKind::virt; }
// True when either pointer is set, whatever the kind; used where every owned object must be
// returned before shut-down.
bool owns_object(const InPort& p) { return p.slave || p.virt; }
bool owns_object(const OutPort& p) { return p.slave || p.virt; }

// Leaves the source as the empty port, so its kind no longer claims an object that has moved away.
InPort take(InPort& p) {
    InPort out = std::move(p);
    p = InPort{};
    return out;
}

OutPort take(OutPort& p) {
    OutPort out = std::move(p);
    p = OutPort{};
    return out;
}

// The first min(channels, 8) channels of buffer `i`, or none when there is no such buffer.
std::size_t channel_planes(PortBufs& bufs, std::size_t i, std::array<float*, kMaxPortChannels>& planes) {
    // An index with no buffer yields zero planes, so every per-channel loop over the returned span
    // does nothing.
    if (i >= bufs.size()) return 0;
    Planar& b = bufs[i];
    const std::size_t n = std::min(b.channels, kMaxPortChannels);
    for (std::size_t c = 0; c < n; ++c) planes[c] = b.channel(c);
    return n;
}

void clear(std::span<float* const> planes, std::size_t frames) {
    for (float* p : planes) std::fill_n(p, frames, 0.0f);
}

// Ticks to milliseconds, with a clock that went backwards counted as 0. The product runs in 128
// bits so it cannot overflow, and tps is at least 1: 25,000,000 ticks at 10,000,000 per second
// gives 2500.
std::uint64_t ms_between(std::uint64_t from, std::uint64_t to, std::uint64_t tps) {
    const std::uint64_t elapsed = to >= from ? to - from : 0;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) * 1000u / std::max<std::uint64_t>(tps, 1));
}

}  // namespace

// --- timing ---------------------------------------------------------------

Timing::Timing(std::uint32_t block_frames, std::uint32_t rate) : clock_(block_frames, rate) {}

std::uint64_t Timing::now() { return kx_audio_io::rt::qpc(); }
std::uint64_t Timing::ticks_per_second() { return clock_.ticks_per_second(); }
// Returns the due time of the tick just reached rather than the moment of waking, so pass times
// stay on the clock's grid.
std::uint64_t Timing::wait_clock() {
    clock_.wait_next();
    return clock_.due(clock_.count());
}
void Timing::resync_clock() { clock_.resync(); }
bool Timing::wait_master(Stream& stream, std::uint32_t ms) { return stream.wait(ms); }

// --- set-up ---------------------------------------------------------------

Rt::Rt(RtSetup setup, std::unique_ptr<Graph> first, std::shared_ptr<kx_mixer::meters::MeterStore> meters,
       MsgConsumer messages, GarbageProducer garbage, EventProducer events, std::shared_ptr<Stats> stats,
       std::shared_ptr<const StopFlag> stop, std::unique_ptr<Timing> timing)
    : timing_(timing ? std::move(timing) : std::make_unique<Timing>(setup.block_frames, setup.rate)),
      inputs_(std::move(setup.inputs)),
      outputs_(std::move(setup.outputs)),
      in_bufs_(std::move(setup.input_bufs)),
      out_bufs_(std::move(setup.output_bufs)),
      block_frames_(setup.block_frames),
      master_(std::move(setup.master)),
      rate_(setup.rate),
      mixer_(std::move(first)),
      meters_(std::move(meters)),
      messages_(std::move(messages)),
      garbage_(std::move(garbage)),
      events_(std::move(events)),
      stats_(std::move(stats)),
      stop_(std::move(stop)),
      in_state_(inputs_.size()),
      out_state_(outputs_.size()),
      capture_buf_(kCaptureSamples, 0.0f),
      tps_(std::max<std::uint64_t>(timing_->ticks_per_second(), 1)),
      short_fade_(std::max<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{rate_} * 5 / 1000), 1)),
      long_fade_(std::max<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{rate_} * 10 / 1000), 1)) {
    // Retire buffers mirror each input buffer's channel count at the largest frame count, so a
    // port fading out pulls into its own planes and never into the buffer the new port fills.
    std::vector<std::size_t> counts;
    counts.reserve(in_bufs_.size());
    for (const Planar& b : in_bufs_.ports) counts.push_back(b.channels);
    retire_bufs_ = PortBufs(counts, kx_mixer::buffers::kMaxFrames);
    enter();
}

// Twice the master's period, at least 4 ms. 512 frames at 48000 Hz gives 10 ms (integer division),
// so 20 ms; 64 frames gives 1 ms, so 2, raised to 4.
std::uint32_t Rt::master_wait_ms(std::uint32_t buffer_frames, std::uint32_t rate) {
    const std::uint64_t period_ms = std::uint64_t{buffer_frames} * 1000 / std::max<std::uint32_t>(rate, 1);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(2 * period_ms, 4));
}

// A master given at set-up is assumed running, and its port fades in over the short fade (5 ms,
// e.g. 240 frames at 48000 Hz); the internal-clock flag is 1 only without one.
void Rt::enter() {
    if (master_) {
        master_running_ = true;
        master_late_ = false;
        const std::size_t i = master_->index;
        if (master_->stream.kind() == StreamKind::Input) {
            if (i < in_state_.size()) in_state_[i].fade = {0, short_fade_};
        } else if (i < out_state_.size()) {
            out_state_[i].fade = {0, short_fade_};
        }
    }
    stats_->internal_clock.store(master_running_ ? 0 : 1, std::memory_order_relaxed);
}

// --- the cycle ------------------------------------------------------------

void Rt::run() {
    // Each pass returns false only when `messages` answers stop; `finish` then hands every
    // remaining object back.
    while (pass()) {
    }
    finish();
}

bool Rt::pass() {
    std::uint64_t pass_time = 0;
    const std::uint32_t frames = wait_for_pass(pass_time);
    const std::uint64_t work_start = timing_->now();

    // Messages are applied after the wait and before any audio work, so a port or graph change
    // takes effect in the same pass.
    switch (messages(frames)) {
        case Next::stop:
            return false;
        case Next::wait:
            // A zero-frame pass (the master just removed) applies messages but processes nothing.
            pass_frames_ = 0;
            return true;
        case Next::process:
            break;
    }
    pass_frames_ = frames;

    const Pass pass{pass_time, tps_, frames, rate_};
    run_inputs(pass);

    // The output gain ramps from `out_gain_` toward `out_target_` over 10 ms of frames (`rate_ /
    // 100`, at least 1); the same ramp goes to the mixer and is then applied to each output
    // buffer.
    const kx_mixer::record::GainRamp ramp(std::max<std::uint32_t>(rate_ / 100, 1), out_gain_, out_target_);
    mixer_.set_ramp(ramp);
    mixer_.process(frames, in_bufs_, out_bufs_, meters_.get());
    for (Planar& b : out_bufs_.ports) ramp.apply(b.samples, b.frames, frames);
    // The gain reached at the end of this pass becomes the next ramp's start, so a ramp longer
    // than one pass continues without a jump.
    out_gain_ = ramp.after(frames);

    run_outputs(pass);
    collect_garbage();
    statistics(work_start, frames);
    return true;
}

// Step 1: the pass's frame count and time.
std::uint32_t Rt::wait_for_pass(std::uint64_t& pass_time) {
    // Clock-paced passes always run a full block, capped at kMaxPassFrames.
    const std::uint32_t block = std::min(block_frames_, kMaxPassFrames);
    if (master_running_ && !master_) {
        // The master was taken away by a message: one empty pass, then the clock.
        master_running_ = false;
        master_late_ = false;
        pass_time = timing_->now();
        return 0;
    }
    // No master: the internal clock paces the pass.
    if (!master_running_) {
        pass_time = timing_->wait_clock();
        return block;
    }
    Stream& stream = master_->stream;
    const bool capture = stream.kind() == StreamKind::Input;

    // Normal case: wait up to `master_wait_ms` for the master's signal; the frame count then comes
    // from the master, captured frames for an input stream and render space for an output one.
    if (!master_late_) {
        if (timing_->wait_master(stream, master_wait_ms(stream.buffer_frames(), rate_))) {
            pass_time = timing_->now();
            if (auto e = master_step()) {
                // A master that errors is dropped on the spot and this pass falls back to the
                // clock.
                fail_master(e);
                pass_time = timing_->wait_clock();
                return block;
            }
            const std::size_t frames = capture ? captured_ : render_space_;
            return static_cast<std::uint32_t>(std::min<std::size_t>(frames, kMaxPassFrames));
        }
        // Timeout: mark the master late, count a stall, and resync the clock so its ticks start
        // from now rather than from a stale due time. The master is still read once, but the pass
        // runs a full block.
        master_late_ = true;
        late_since_ = timing_->now();
        stats_->master_stalls.fetch_add(1, std::memory_order_relaxed);
        stats_->internal_clock.store(1, std::memory_order_relaxed);
        timing_->resync_clock();
        RtEvent late;
        late.kind = RtEvent::master_late;
        raise(late);
        pass_time = timing_->wait_clock();
        if (auto e = master_step()) fail_master(e);
        return block;
    }

    // While late, the clock paces every pass and the master is only polled with a zero wait.
    pass_time = timing_->wait_clock();
    const std::uint64_t now = timing_->now();
    // The master answered again; the event reports how long it was late, measured from
    // `late_since_` to this pass.
    if (timing_->wait_master(stream, 0)) {
        master_late_ = false;
        stats_->internal_clock.store(0, std::memory_order_relaxed);
        RtEvent back;
        back.kind = RtEvent::master_back;
        back.duration_ms = saturate_u32(static_cast<double>(ms_between(late_since_, now, tps_)));
        raise(back);
        if (auto e = master_step()) fail_master(e);
    } else {
        const std::uint64_t elapsed = now >= late_since_ ? now - late_since_ : 0;
        // Still late after half a second: elapsed * 1000 >= tps * 500 means elapsed >= tps / 2,
        // e.g. 500,000 ticks at 1,000,000 per second. The product is 128-bit to avoid overflow,
        // and the master fails with no error attached.
        if (static_cast<unsigned __int128>(elapsed) * 1000 >= static_cast<unsigned __int128>(tps_) * 500) {
            fail_master(std::nullopt);
        } else if (auto e = master_step()) {
            fail_master(e);
        }
    }
    return block;
}

// All three counts are cleared on every call, so a failed read never leaves the previous pass's
// frames behind.
std::optional<RtError> Rt::master_step() {
    captured_ = 0;
    taken_ = 0;
    render_space_ = 0;
    std::optional<RtError> error;
    if (master_->stream.kind() == StreamKind::Input) {
        master_io(error);
    } else {
        auto space = master_->stream.render_space();
        if (space)
            render_space_ = *space;
        else
            error = space.error();
    }
    return error;
}

// Moves every whole frame waiting in the master's capture ring into the
// capture buffer, as far as it holds; what does not fit is released anyway.
void Rt::master_io(std::optional<RtError>& error) {
    Stream& stream = master_->stream;
    // A channel count of 0 is treated as 1, so the divisions below stay defined.
    const std::size_t ch = std::max<std::uint32_t>(stream.channels(), 1);
    // Room is rounded down to whole frames: with 3 channels, 1000 samples of space leaves room for
    // 999.
    const std::size_t room = kCaptureSamples / ch * ch;
    std::size_t copied = 0;
    auto r = stream.capture([&](std::span<const float> s) {
        // The callback may be called several times; each call copies only what still fits, and the
        // rest is released by the stream anyway.
        const std::size_t n = std::min(s.size(), room - copied);
        std::copy_n(s.data(), n, capture_buf_.data() + copied);
        copied += n;
    });
    if (!r) {
        error = r.error();
        return;
    }
    // The count the stream reports released; `run_inputs` compares it with the frames actually
    // used to count drops.
    taken_ = *r;
    captured_ = copied / ch;
}

void Rt::fail_master(const std::optional<RtError>& error) {
    // Only the first failure acts; later calls in the same pass find the master stopped and do
    // nothing.
    if (!master_running_) return;
    master_running_ = false;
    master_late_ = false;
    captured_ = 0;
    taken_ = 0;
    render_space_ = 0;
    timing_->resync_clock();
    stats_->internal_clock.store(1, std::memory_order_relaxed);
    // The master object stays in `master_` until `collect_garbage` finds room in the garbage ring
    // for it.
    hand_back_master_ = true;
    raise(RtEvent::with_error(RtEvent::master_failed, error));
}

// Step 3: the parked message first, then the ring until it is empty or a
// message has to wait.
Rt::Next Rt::messages(std::uint32_t frames) {
    // Remembered up front so a parked message or an empty ring still yields the right answer for
    // this pass's frame count.
    const Next after = frames > 0 ? Next::process : Next::wait;
    for (;;) {
        Msg m;
        // A parked message goes first so the order of messages is kept.
        if (parked_) {
            // A stop request is honoured here only while a message is parked, so the thread cannot
            // stay stuck behind a message that never fits; otherwise it stops on a message whose
            // tag no case below lists.
            if (stop_ && stop_->requested.load(std::memory_order_acquire)) return Next::stop;
            m = std::move(*parked_);
            parked_.reset();
        } else if (auto popped = messages_.pop()) {
            m = std::move(*popped);
        } else {
            return after;
        }

        bool taken = true;
        switch (m.tag) {
            case Msg::param:
            case Msg::graph:
            case Msg::capture:
            case Msg::capture_end:
            case Msg::recorder:
            case Msg::recorder_end: {
                // The Msg tag doubles as the mixer's kind; see the matching numbering in msg.cpp.
                m.mix.kind = static_cast<MixMsg::Kind>(m.tag);
                // The mixer returns a message it cannot take yet, for example while a retired
                // graph is still held; it is parked and retried first on the next pass.
                if (auto back = mixer_.apply(std::move(m.mix))) {
                    m.mix = std::move(*back);
                    taken = false;
                }
                break;
            }
            case 6:
                break;  // no such message
            case Msg::in_port:
                taken = apply_in_port(m);
                break;
            case Msg::out_port:
                taken = apply_out_port(m);
                break;
            case Msg::master:
                taken = apply_master(m);
                break;
            case Msg::latency_catch_up:
                latency_catch_up(m.flag);
                break;
            default:
                return Next::stop;
        }
        if (!taken) {
            // Parking stops the loop, so the messages behind it stay in the ring in order.
            parked_ = std::move(m);
            return after;
        }
    }
}

bool Rt::apply_in_port(Msg& m) {
    const std::size_t i = m.index;
    // Room for everything this message hands back: the retiring port and,
    // when it cannot retire, the displaced one.
    std::size_t need = 1;
    // Worst case 2: a port already retiring is cut, and an old entry that is not a real port goes
    // straight to garbage. Past the end, only the incoming port comes back.
    if (i < inputs_.size()) {
        const std::size_t n = (holds_port(in_state_[i].retiring) ? 1 : 0) + (holds_port(inputs_[i]) ? 0 : 1);
        need = std::max<std::size_t>(n, 1);
    }
    // Room is checked before anything changes, so a message is either applied whole or parked
    // untouched.
    if (garbage_.free() < need) return false;
    if (i >= inputs_.size()) {
        give_back(Garbage::of(take(m.in)));
        return true;
    }
    InState& st = in_state_[i];
    // Only one port retires per slot; one still fading out is cut off and handed back.
    if (holds_port(st.retiring)) give_back(Garbage::of(take(st.retiring)));
    InPort old = take(inputs_[i]);
    inputs_[i] = take(m.in);
    if (holds_port(old)) {
        st.retiring = std::move(old);
        st.retire_pos = 0;
    } else {
        give_back(Garbage::of(std::move(old)));
    }
    // Cleared so the new port can raise its own lost event.
    st.lost = false;
    // A new secondary port starts at full level (pos 0 of len 0 skips `apply_fade`) while the old
    // one fades out under it; other kinds fade in over the short fade.
    st.fade = inputs_[i].kind == PortKind::secondary ? Fade{0, 0} : Fade{0, short_fade_};
    return true;
}

bool Rt::apply_out_port(Msg& m) {
    // Outputs have no crossfade: the old entry is always handed back, so one free slot is enough.
    if (garbage_.free() == 0) return false;
    const std::size_t j = m.index;
    if (j >= outputs_.size()) {
        give_back(Garbage::of(take(m.out)));
        return true;
    }
    OutPort old = take(outputs_[j]);
    outputs_[j] = take(m.out);
    give_back(Garbage::of(std::move(old)));
    out_state_[j].lost = false;
    out_state_[j].fade = {0, short_fade_};
    return true;
}

bool Rt::apply_master(Msg& m) {
    if (garbage_.free() == 0) return false;
    if (master_) give_back(Garbage::of(std::move(master_)));
    // The master is replaced, so any pending hand-back from a failure no longer applies.
    hand_back_master_ = false;
    master_ = std::move(m.master_io);
    if (!master_) return true;  // the next pass finds no master and runs on the clock
    master_running_ = true;
    master_late_ = false;
    stats_->internal_clock.store(0, std::memory_order_relaxed);
    const std::size_t i = master_->index;
    // The new master's port fades in over the short fade, as in `enter`.
    if (master_->stream.kind() == StreamKind::Input) {
        if (i < in_state_.size()) in_state_[i].fade = {0, short_fade_};
    } else if (i < out_state_.size()) {
        out_state_[i].fade = {0, short_fade_};
    }
    RtEvent running;
    running.kind = RtEvent::master_running;
    raise(running);
    return true;
}

void Rt::latency_catch_up(bool on) {
    // The ports raise their re-settle flags themselves when the switch goes off.
    for (InPort& p : inputs_)
        if (p.kind == PortKind::secondary && p.slave) p.slave->set_latency_catch_up(on);
    for (OutPort& p : outputs_)
        if (p.kind == PortKind::secondary && p.slave) p.slave->set_latency_catch_up(on);
}

namespace {

// Linear fade-in starting at pos / len. With len 240, pos 0 and 512 frames, the first 240 samples
// are scaled by 0/240 to 239/240, the rest are left alone, and pos ends at 240, so later passes
// skip the fade.
void apply_fade(std::span<float* const> planes, std::size_t frames, std::uint32_t& pos, std::uint32_t len) {
    if (pos >= len) return;
    const std::size_t n = std::min<std::size_t>(frames, len - pos);
    const float scale = 1.0f / static_cast<float>(len);
    for (float* p : planes)
        for (std::size_t k = 0; k < n; ++k) p[k] *= static_cast<float>(pos + k) * scale;
    pos += static_cast<std::uint32_t>(n);
}

template <class Port>
void copy_gauges(PortStats& slot, const Port& port) {
    // Relaxed stores: each gauge is read on its own, with no ordering against the other gauges.
    slot.ppm.store(port.ppm(), std::memory_order_relaxed);
    slot.drift_ppm.store(port.drift_ppm(), std::memory_order_relaxed);
    slot.fill_frames.store(saturate_u32(port.fill()), std::memory_order_relaxed);
    slot.target_frames.store(saturate_u32(port.target()), std::memory_order_relaxed);
    slot.state.store(port.state(), std::memory_order_relaxed);
}

}  // namespace

// Step 4.
void Rt::run_inputs(const Pass& pass) {
    const std::size_t frames = pass.frames;
    // Reset each pass so the first-input gauges come from the first secondary port with an object,
    // in index order.
    first_in_seen_ = false;
    std::size_t master_used = 0;
    std::array<float*, kMaxPortChannels> planes{};
    std::array<float*, kMaxPortChannels> retiring_planes{};

    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        InPort& port = inputs_[i];
        InState& st = in_state_[i];
        PortStats& slot = stats_->input_ports[i];
        const std::span<float* const> chans(planes.data(), channel_planes(in_bufs_, i, planes));
        Report report{};
        std::optional<RtError> error;

        switch (port.kind) {
            case PortKind::master:
                // Cleared first so frames past what was captured stay silent, and the port is
                // silent whenever the master is not a running input at this index.
                clear(chans, frames);
                if (master_running_ && master_ && master_->index == i &&
                    master_->stream.kind() == StreamKind::Input) {
                    const std::size_t ch = std::max<std::uint32_t>(master_->stream.channels(), 1);
                    // At most the pass length is taken; captured frames beyond it are counted as
                    // dropped below.
                    master_used = std::min(frames, captured_);
                    kx_audio_io::ports::deinterleave(std::span<const float>(capture_buf_.data(), captured_ * ch), ch,
                                                     master_used, chans);
                }
                break;
            case PortKind::secondary:
                if (!port.slave) {
                    clear(chans, frames);
                    break;
                }
                report = port.slave->pull(pass, chans);
                copy_gauges(slot, *port.slave);
                if (!first_in_seen_) {
                    first_in_seen_ = true;
                    stats_->first_in_ppm.store(port.slave->ppm(), std::memory_order_relaxed);
                    stats_->first_in_fill.store(port.slave->fill(), std::memory_order_relaxed);
                    stats_->first_in_ring_frames.store(port.slave->ring_frames(), std::memory_order_relaxed);
                }
                if (report.failed) error = port.slave->error();
                break;
            case PortKind::virt:
            case PortKind::none:
                // Virtual and empty inputs give silence in this pass.
                clear(chans, frames);
                break;
        }

        apply_fade(chans, frames, st.fade.pos, st.fade.len);
        // Direction 0 marks inputs in events.
        count(slot, report, i, 0, st.lost, error);

        // The displaced port fades out under the new one.
        if (holds_port(st.retiring)) {
            // The old port's gain falls as 1 - (pos + k + 1) / len and reaches 0 on its last
            // frame: with len 480 the first frame has 479/480 and frame 480 has 0. It is added on
            // top of the new port's signal.
            if (st.retire_pos < long_fade_) {
                const std::span<float* const> old(retiring_planes.data(),
                                                  channel_planes(retire_bufs_, i, retiring_planes));
                clear(old, frames);
                if (st.retiring.kind == PortKind::secondary && st.retiring.slave) st.retiring.slave->pull(pass, old);
                const std::size_t n = std::min<std::size_t>(frames, long_fade_ - st.retire_pos);
                const float len = static_cast<float>(long_fade_);
                // Channels are mixed only up to the smaller count of the two ports.
                const std::size_t shared = std::min(chans.size(), old.size());
                for (std::size_t c = 0; c < shared; ++c)
                    for (std::size_t k = 0; k < n; ++k)
                        chans[c][k] += old[c][k] * (1.0f - static_cast<float>(st.retire_pos + k + 1) / len);
                st.retire_pos += static_cast<std::uint32_t>(n);
            }
            // Once faded it is handed back when the ring has room; otherwise it waits with
            // `retire_pos` at the end, adding nothing.
            if (st.retire_pos >= long_fade_ && garbage_.free() > 0) give_back(Garbage::of(take(st.retiring)));
        }
    }

    // Frames the master's capture released but this pass did not use are lost.
    if (taken_ > 0) {
        // Example: 512 frames released with 480 used leaves 32 dropped.
        const std::uint64_t dropped = taken_ - std::min(master_used, taken_);
        if (dropped > 0) {
            if (master_ && master_->index < stats_->input_ports.size())
                stats_->input_ports[master_->index].dropped_frames.fetch_add(dropped, std::memory_order_relaxed);
            stats_->dropped_frames.fetch_add(dropped, std::memory_order_relaxed);
        }
        // Cleared so the same frames are not counted again on a clock-paced pass.
        taken_ = 0;
    }
}

// Step 6.
void Rt::run_outputs(const Pass& pass) {
    const std::size_t frames = pass.frames;
    std::array<float*, kMaxPortChannels> planes{};
    for (std::size_t j = 0; j < outputs_.size(); ++j) {
        OutPort& port = outputs_[j];
        OutState& st = out_state_[j];
        PortStats& slot = stats_->output_ports[j];
        // The fade covers every channel, each starting from the same position, and the position
        // then moves once per pass.
        if (j < out_bufs_.size() && st.fade.pos < st.fade.len) {
            // Every channel of the buffer, not only the ones a port takes.
            Planar& b = out_bufs_[j];
            const std::uint32_t start = st.fade.pos;
            for (std::size_t c = 0; c < b.channels; ++c) {
                float* p = b.channel(c);
                std::uint32_t pos = start;
                apply_fade(std::span<float* const>(&p, 1), frames, pos, st.fade.len);
            }
            st.fade.pos = start + static_cast<std::uint32_t>(std::min<std::size_t>(frames, st.fade.len - start));
        }
        const std::size_t n = channel_planes(out_bufs_, j, planes);
        Report report{};
        std::optional<RtError> error;

        switch (port.kind) {
            case PortKind::master:
                // Only the running master output at this index renders; otherwise the master entry
                // pushes nothing.
                if (master_running_ && master_ && master_->index == j &&
                    master_->stream.kind() == StreamKind::Output)
                    process_outputs(j, pass.frames);
                break;
            case PortKind::secondary: {
                if (!port.slave) break;
                std::array<const float*, kMaxPortChannels> in{};
                // The push takes const planes, so the pointers are copied into a const array.
                std::copy_n(planes.begin(), n, in.begin());
                report = port.slave->push(pass, std::span<const float* const>(in.data(), n));
                copy_gauges(slot, *port.slave);
                if (report.failed) error = port.slave->error();
                break;
            }
            case PortKind::virt:
            case PortKind::none:
                break;
        }
        // Direction 1 marks outputs in events.
        count(slot, report, j, 1, st.lost, error);
    }
}

// The master render step: the output buffer, interleaved, into the stream.
void Rt::process_outputs(std::size_t j, std::uint32_t frames) {
    // Never more than the render space `master_step` read; zero space skips the render.
    const std::size_t n = std::min<std::size_t>(render_space_, frames);
    if (n == 0) return;
    std::array<const float*, kMaxPortChannels> planes{};
    std::size_t count = 0;
    if (j < out_bufs_.size()) {
        const Planar& b = out_bufs_[j];
        count = std::min(b.channels, kMaxPortChannels);
        for (std::size_t c = 0; c < count; ++c) planes[c] = b.channel(c);
    }
    Stream& stream = master_->stream;
    auto r = stream.render(n, [&](std::span<float> block) {
        kx_audio_io::ports::interleave(std::span<const float* const>(planes.data(), count), stream.channels(), n,
                                       block);
    });
    // A failed render drops the master; the next pass runs on the clock.
    if (!r) fail_master(r.error());
}

void Rt::count(PortStats& slot, const Report& r, std::size_t port, std::uint8_t direction, bool& lost,
               const std::optional<RtError>& error) {
    if (r.underrun_frames > 0) {
        slot.underrun_frames.fetch_add(r.underrun_frames, std::memory_order_relaxed);
        stats_->underrun_frames.fetch_add(r.underrun_frames, std::memory_order_relaxed);
    }
    if (r.dropped_frames > 0) {
        slot.dropped_frames.fetch_add(r.dropped_frames, std::memory_order_relaxed);
        stats_->dropped_frames.fetch_add(r.dropped_frames, std::memory_order_relaxed);
    }
    // A resync is counted and reported every time it happens.
    if (r.resynced) {
        slot.resyncs.fetch_add(1, std::memory_order_relaxed);
        RtEvent e;
        e.kind = RtEvent::resync;
        e.direction = direction;
        e.port = port;
        raise(e);
    }
    // A lost event is raised once per port, until a new port placed in the slot clears `lost`.
    if (r.failed && !lost) {
        lost = true;
        RtEvent e = RtEvent::with_error(direction == 0 ? RtEvent::input_lost : RtEvent::output_lost, error);
        e.port = port;
        e.direction = direction;
        raise(e);
    }
}

// Step 7: each object only when the ring has room; the rest waits a pass.
void Rt::collect_garbage() {
    // The master object of a failed master goes first, once there is room.
    if (hand_back_master_ && master_ && garbage_.free() > 0) {
        give_back(Garbage::of(std::move(master_)));
        hand_back_master_ = false;
    }
    if (mixer_.has_finished_capture() && garbage_.free() > 0) give_back(Garbage::of(mixer_.take_finished_capture()));
    if (mixer_.has_released_recorder() && garbage_.free() > 0)
        give_back(Garbage::of(mixer_.take_released_recorder()));
    // A held graph leaves before another is taken, so at most one graph is held at a time.
    if (held_graph_) {
        if (garbage_.free() > 0) give_back(Garbage::of(std::move(held_graph_)));
    } else if (mixer_.has_retired()) {
        // Held here when the ring is full, so the mixer can take the next swap.
        if (garbage_.free() > 0)
            give_back(Garbage::of(mixer_.take_retired()));
        else
            held_graph_ = mixer_.take_retired();
    }
}

// Step 8.
void Rt::statistics(std::uint64_t work_start, std::uint32_t frames) {
    Stats& s = *stats_;
    const std::uint64_t now = timing_->now();
    // Work time in seconds, from after the wait to now.
    const double elapsed = static_cast<double>(now >= work_start ? now - work_start : 0) / static_cast<double>(tps_);
    const double period = static_cast<double>(frames) / static_cast<double>(std::max<std::uint32_t>(rate_, 1));
    // Moving average weighted by the pass length: with a 0.01 s period and 0.005 s of work, load
    // moves 1% of the way toward 0.5.
    load_ += std::min(period, 1.0) * (elapsed / period - load_);
    // Stored in thousandths: a load of 0.5 reads 500.
    s.cpu_load.store(saturate_u32(std::floor(load_ * 1000.0)), std::memory_order_relaxed);
    s.cycles.fetch_add(1, std::memory_order_relaxed);
    s.frames.fetch_add(frames, std::memory_order_relaxed);
    s.last_frames.store(frames, std::memory_order_relaxed);
    const std::uint32_t us = saturate_u32(std::floor(elapsed * 1'000'000.0));
    s.histogram[histogram_bucket(us)].fetch_add(1, std::memory_order_relaxed);
    if (us > s.cycle_us_max.load(std::memory_order_relaxed)) s.cycle_us_max.store(us, std::memory_order_relaxed);
    // Work that took longer than the audio it produced counts as an xrun.
    if (elapsed > period) s.xruns.fetch_add(1, std::memory_order_relaxed);
}

// The push result is discarded, so an event that does not fit in the ring is lost, not retried.
void Rt::raise(const RtEvent& e) { (void)events_.push(RtEvent(e)); }

bool Rt::give_back(Garbage&& g) { return garbage_.push(std::move(g)); }

// --- after the cycle ------------------------------------------------------

void Rt::hand_back_waiting(Garbage&& g) {
    // Unlike `give_back`, this blocks, retrying every millisecond; used only after the cycle has
    // ended.
    while (!garbage_.push(std::move(g))) {
        if (garbage_.consumer_released()) return;  // nobody left to take it
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns every object a message carried but never applied, so none is destroyed on the audio
// thread.
void Rt::hand_back_message(Msg&& m) {
    if (m.mix.new_graph) hand_back_waiting(Garbage::of(std::move(m.mix.new_graph)));
    if (m.mix.capture) hand_back_waiting(Garbage::of(std::move(m.mix.capture)));
    if (m.mix.recorder) hand_back_waiting(Garbage::of(std::move(m.mix.recorder)));
    if (owns_object(m.in)) hand_back_waiting(Garbage::of(take(m.in)));
    if (owns_object(m.out)) hand_back_waiting(Garbage::of(take(m.out)));
    if (m.master_io) hand_back_waiting(Garbage::of(std::move(m.master_io)));
}

void Rt::finish() {
    // A normal collection first, then the blocking hand-backs for whatever it could not place.
    collect_garbage();
    if (held_graph_) hand_back_waiting(Garbage::of(std::move(held_graph_)));
    if (mixer_.has_retired()) hand_back_waiting(Garbage::of(mixer_.take_retired()));
    if (mixer_.has_finished_capture()) hand_back_waiting(Garbage::of(mixer_.take_finished_capture()));
    (void)mixer_.apply(MixMsg::end_capture());
    if (mixer_.has_finished_capture()) hand_back_waiting(Garbage::of(mixer_.take_finished_capture()));
    if (auto rec = mixer_.release_recorder()) hand_back_waiting(Garbage::of(std::move(rec)));
    if (master_) hand_back_waiting(Garbage::of(std::move(master_)));
    if (parked_) {
        hand_back_message(std::move(*parked_));
        parked_.reset();
    }
    while (auto m = messages_.pop()) hand_back_message(std::move(*m));
    // Retiring ports go before the current ones in each slot, then every output.
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        if (owns_object(in_state_[i].retiring)) hand_back_waiting(Garbage::of(take(in_state_[i].retiring)));
        if (owns_object(inputs_[i])) hand_back_waiting(Garbage::of(take(inputs_[i])));
    }
    for (OutPort& p : outputs_)
        if (owns_object(p)) hand_back_waiting(Garbage::of(take(p)));
}

}  // namespace kx_engine::audio
