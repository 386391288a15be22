// The device plan and the audio restart: which devices the audio thread
// works with, how each is opened, and the start of the "audio" thread on
// the port tables that come out of it.
#include "kx_engine/control/devices.hpp"

#include <algorithm>
#include <exception>

#include "kx_engine/control/control.hpp"
#include "kx_engine/control/param_msgs.hpp"
#include "kx_engine/control/recorder_coord.hpp"

namespace kx_engine::control {

namespace st = kx_proto::state;
namespace rpc = kx_proto::rpc;
namespace dev = kx_audio_io::device;
namespace ca = kx_audio_io::coreaudio;
using kx_proto::Err;

namespace {

// Ring size, in frames, given to every secondary device thread spawned for an input or an output
// between it and the audio thread.
constexpr std::size_t kEngineRingFrames = 4096;
// Largest block the secondary ports are built to handle, passed to both SlaveIn and SlaveOut
// creation.
constexpr std::size_t kMaxBlock = 4096;

// Clamps a channel count to 1..8 before narrowing, so 0 becomes 1, 2 stays 2 and 12 becomes 8. A
// large 64-bit value such as 70000 ends as 8 rather than being cut down by the cast.
std::uint16_t clamp_channels(std::uint64_t n) { return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(n, 1, 8)); }

// Linear search. The plan lists are built in first-seen order, and that order is the port order,
// so they are vectors rather than sets.
bool contains(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Index of the key within the list, used to tell the master which input or output port it is.
// Gives nullopt when the key is absent.
std::optional<std::size_t> position(const std::vector<std::string>& keys, const std::string& key) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    return static_cast<std::size_t>(it - keys.begin());
}

// Decides which list the master joins: keys with the "wasapi:render:" prefix go to the outputs,
// and every other key, capture included, goes to the inputs.
bool is_render_key(const std::string& key) { return key.size() >= 14 && key.starts_with("wasapi:render:"); }

// A listed device that is not marked missing.
bool listed_present(const st::EngineState& s, const std::string& key) {
    // A key absent from the device list counts as not present, just like a placeholder marked
    // Missing.
    auto it = s.devices.find(key);
    return it != s.devices.end() && it->second.state != st::DeviceState::Missing;
}

// Unlisted keys default to 2 channels. Listed counts are clamped, so a listed device reporting 0
// channels gives 1. These are provisional counts that an opened stream later replaces.
std::uint16_t listed_channels(const st::EngineState& s, const std::string& key) {
    auto it = s.devices.find(key);
    return it == s.devices.end() ? std::uint16_t{2} : clamp_channels(it->second.channels);
}

// The endpoint slot of a "vin:N" or "vout:N" key below 16.
std::optional<std::size_t> virtual_slot(const std::string& key, bool& output) {
    // The out-parameter is written only when a slot is returned. Callers must initialise it
    // themselves.
    auto kind = st::DeviceKeyKind::parse(key);
    if (!kind) return std::nullopt;
    if (kind->tag != st::DeviceKeyKind::Tag::VirtualIn && kind->tag != st::DeviceKeyKind::Tag::VirtualOut)
        return std::nullopt;
    if (kind->slot >= st::virtual_slots) return std::nullopt;
    output = kind->tag == st::DeviceKeyKind::Tag::VirtualOut;
    return kind->slot;
}

// Copies the uid, rate, buffer frames and kind, in that order, into the stream configuration the
// audio backend takes.
ca::StreamConfig config_of(const StreamSpec& spec) {
    return ca::StreamConfig{spec.uid, spec.sample_rate, spec.buffer_frames, spec.kind};
}

}  // namespace

// ---- The controller's handle of a running audio thread ----

AudioLink::AudioLink(audio::AudioThread thread, AudioDevices& owner) : thread_(std::move(thread)), owner_(owner) {
    // Registers itself as the owner's current link. audio_thread, stop_thread, link_graph_returned
    // and devices_changed all read link_ to reach the running thread.
    owner_.link_ = this;
}

// The audio thread stops with its handle, freeing what it hands back. The
// device threads outlive it: `Control::stop_audio` drops them after the
// thread's taps and a pending capture are settled, and at the controller's
// end the device side, which holds them, goes after this handle.
AudioLink::~AudioLink() {
    // Clears the owner's pointer only if it still points here, so a link registered later is not
    // unset by an older one being destroyed.
    if (owner_.link_ == this) owner_.link_ = nullptr;
}

// Graphs queued in the ring faster than the thread can fade between them
// would otherwise pile up without bound.
bool AudioLink::push(Msg& msg) {
    // At most one graph may be in flight. A second graph is refused until graph_returned is
    // called, while other messages pass freely.
    const bool graph = msg.tag == Msg::graph;
    if (graph && graphs_in_flight_ > 0) return false;
    if (!thread_.send(msg)) return false;
    // Counted only after a successful send, so a graph the ring refused does not block later ones.
    if (graph) ++graphs_in_flight_;
    return true;
}

// A device used both ways adds both of its threads under its one key.
std::vector<std::pair<std::string, std::uint64_t>> AudioLink::device_xruns() const {
    // Slot keys are "in:KEY" or "out:KEY". Cutting at the first ':' gives the device key, e.g.
    // "in:wasapi:capture:X" becomes "wasapi:capture:X". A device used both ways therefore appears
    // twice.
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& [slot, t] : owner_.threads_)
        out.emplace_back(slot.substr(slot.find(':') + 1), t.shared()->device_xruns.load(std::memory_order_relaxed));
    return out;
}

AudioDevices::AudioDevices(Options options) : options_(std::move(options)) {}

AudioDevices::~AudioDevices() = default;

// Without a running link the hand-back has nowhere to go and is dropped.
void AudioDevices::link_graph_returned() {
    if (link_) link_->graph_returned();
}

// Null while no audio thread runs, for example after a failed spawn.
audio::AudioThread* AudioDevices::audio_thread() const { return link_ ? &link_->thread() : nullptr; }

void AudioDevices::stop_thread(Control& c) {
    if (link_ == nullptr) return;
    // Stopping hands back what the thread owned. Recorders go back to the recorder coordinator,
    // and everything else is released when stopped leaves scope.
    audio::AudioThread::Stopped stopped = link_->thread().stop();
    for (audio::Garbage& g : stopped.garbage) {
        if (g.kind == audio::Garbage::recorder && g.released_recorder)
            c.recorder().take_back(std::move(g.released_recorder));
    }
    // Graphs, ports, captures and the master stream are freed here.
}

// ---- Plan ----

bool AudioDevices::available(const Control& c, const std::string& key) const {
    // A device that went away while in use (held in lost_) still counts as available, so the plan
    // keeps its key and port across the loss.
    return listed_present(c.state(), key) || lost_.contains(key);
}

// Picks the first available render output, walking the buses and their outputs in map order.
// Capture keys are never chosen automatically, and no match means the internal clock.
std::optional<std::string> AudioDevices::choose_master(const Control& c) const {
    for (const auto& [id, bus] : c.state().buses) {
        for (const auto& out : bus.outputs) {
            auto kind = st::DeviceKeyKind::parse(out.device);
            if (kind && kind->tag == st::DeviceKeyKind::Tag::Render && available(c, out.device)) return out.device;
        }
    }
    return std::nullopt;
}

// Inputs are the distinct strip sources in strip order, and outputs the distinct bus outputs in
// bus order. A key used by many strips gets a single port.
DevicePlan AudioDevices::plan(const Control& c) const {
    const st::EngineState& s = c.state();
    DevicePlan p;
    for (const auto& [id, strip] : s.strips)
        if (!contains(p.inputs, strip.source.device)) p.inputs.push_back(strip.source.device);
    for (const auto& [id, bus] : s.buses)
        for (const auto& out : bus.outputs)
            if (!contains(p.outputs, out.device)) p.outputs.push_back(out.device);

    // "internal" forces no master, and an empty setting chooses automatically. Any other value is
    // used only if it parses as render or capture and is available; otherwise there is no master.
    const std::string& wanted = c.settings().engine.master;
    if (wanted == "internal") {
        p.master = std::nullopt;
    } else if (wanted.empty()) {
        p.master = choose_master(c);
    } else {
        auto kind = st::DeviceKeyKind::parse(wanted);
        const bool usable = kind && (kind->tag == st::DeviceKeyKind::Tag::Render ||
                                     kind->tag == st::DeviceKeyKind::Tag::Capture);
        if (usable && available(c, wanted)) p.master = wanted;
    }
    // The master always gets a port: it is appended to the list its prefix selects if no strip or
    // bus already used it.
    if (p.master) {
        std::vector<std::string>& list = is_render_key(*p.master) ? p.outputs : p.inputs;
        if (!contains(list, *p.master)) list.push_back(*p.master);
    }
    // Channel counts here come from the device list. start() overwrites them with what the opened
    // streams actually report.
    for (const auto& k : p.inputs) p.input_channels.push_back(listed_channels(s, k));
    for (const auto& k : p.outputs) p.output_channels.push_back(listed_channels(s, k));
    return p;
}

// Cable keys found in streams_ take precedence and open the cable's own device uid. Other keys
// must parse as render, capture or loopback; app keys, and virtual keys without a live cable, give
// nullopt.
std::optional<StreamSpec> AudioDevices::stream_config(const Control& c, const std::string& key) const {
    StreamSpec spec;
    if (auto cable = streams_.find(key); cable != streams_.end()) {
        // A cable endpoint opens the cable's own device.
        spec.uid = cable->second.uid;
        spec.kind = cable->second.kind;
    } else {
        auto kind = st::DeviceKeyKind::parse(key);
        if (!kind) return std::nullopt;
        switch (kind->tag) {
            case st::DeviceKeyKind::Tag::Render: spec.kind = StreamKind::Output; break;
            case st::DeviceKeyKind::Tag::Capture: spec.kind = StreamKind::Input; break;
            case st::DeviceKeyKind::Tag::Loopback: spec.kind = StreamKind::Loopback; break;
            default: return std::nullopt;
        }
        spec.uid = std::string(kind->id);
    }
    // Rate and buffer come from the engine, and per-device settings may override the period.
    // Exclusive mode applies only when configured, and never to loopback streams.
    spec.sample_rate = c.state().engine.sample_rate;
    spec.buffer_frames = c.state().engine.block_frames;
    spec.exclusive = false;
    if (auto it = c.settings().devices.find(key); it != c.settings().devices.end()) {
        if (it->second.period_frames) spec.buffer_frames = *it->second.period_frames;
        spec.exclusive = it->second.mode == st::DeviceMode::Exclusive && spec.kind != StreamKind::Loopback;
    }
    return spec;
}

// With null audio every open fails as unsupported. A stream that opens but fails to start is
// returned as an error.
kx_proto::Result<audio::Stream, AudioError> AudioDevices::open_stream(bool null_audio, const StreamSpec& spec) {
    if (null_audio) return Err(AudioError::unsupported(NULL_AUDIO_ERROR));
    auto stream = audio::Stream::open(config_of(spec));
    if (!stream) return Err(std::move(stream).error());
    if (auto started = stream->start(); !started) return Err(AudioError::from(started.error()));
    return std::move(*stream);
}

// ---- Secondary devices ----

template <class Port>
static void settle_port(Port& port, bool catch_up) {
    // Built with catch-up on and the re-settle flags down; turning the
    // switch off raises them, as a later switch message would.
    if (!catch_up) port.set_latency_catch_up(false);
}

// Spawns a capture thread named "dev-inN" feeding a ring, then wraps it in a port built from the
// device's real channels and buffer plus the engine's block and rate. Port creation failures are
// reported with a "resampler: " prefix.
kx_proto::Result<AudioDevices::Opened<audio::SlaveIn>, std::string> AudioDevices::open_slave_in(
    const Control& c, std::size_t n, const StreamSpec& spec) {
    if (c.null_audio()) return Err(AudioError::unsupported(NULL_AUDIO_ERROR).message());
    dev::SpawnOptions opts;
    opts.report_timeout = options_.open_timeout;
    auto spawned = dev::spawn_capture(config_of(spec), "dev-in" + std::to_string(n), kEngineRingFrames, opts);
    if (!spawned) return Err(spawned.error().message());
    auto port = audio::SlaveIn::create(std::move(spawned->ring), spawned->thread.shared(),
                                       static_cast<std::size_t>(spawned->info.channels),
                                       static_cast<std::uint32_t>(spawned->info.buffer_frames),
                                       c.state().engine.block_frames, kMaxBlock, c.state().engine.sample_rate);
    if (!port) return Err("resampler: " + std::string(kx_audio_io::resample::name(port.error())));
    // Boxed before being settled and given its loopback flag. The box is later moved into
    // InPort::secondary.
    auto boxed = std::make_unique<audio::SlaveIn>(std::move(*port));
    settle_port(*boxed, c.state().engine.latency_catch_up);
    boxed->set_loopback(spec.kind == StreamKind::Loopback);
    return Opened<audio::SlaveIn>{std::move(spawned->thread), spawned->info, std::move(boxed)};
}

// Mirrors open_slave_in for rendering, with a "dev-outN" thread name and no loopback flag.
kx_proto::Result<AudioDevices::Opened<audio::SlaveOut>, std::string> AudioDevices::open_slave_out(
    const Control& c, std::size_t n, const StreamSpec& spec) {
    if (c.null_audio()) return Err(AudioError::unsupported(NULL_AUDIO_ERROR).message());
    dev::SpawnOptions opts;
    opts.report_timeout = options_.open_timeout;
    auto spawned = dev::spawn_render(config_of(spec), "dev-out" + std::to_string(n), kEngineRingFrames, opts);
    if (!spawned) return Err(spawned.error().message());
    auto port = audio::SlaveOut::create(std::move(spawned->ring), spawned->thread.shared(),
                                        static_cast<std::size_t>(spawned->info.channels),
                                        static_cast<std::uint32_t>(spawned->info.buffer_frames),
                                        c.state().engine.block_frames, kMaxBlock, c.state().engine.sample_rate);
    if (!port) return Err("resampler: " + std::string(kx_audio_io::resample::name(port.error())));
    auto boxed = std::make_unique<audio::SlaveOut>(std::move(*port));
    settle_port(*boxed, c.state().engine.latency_catch_up);
    return Opened<audio::SlaveOut>{std::move(spawned->thread), spawned->info, std::move(boxed)};
}

// Carries a slot's xrun count to the controller under the bare device key, so the count survives
// the thread being dropped. Unknown slots are ignored.
void AudioDevices::fold_slave(Control& c, const std::string& slot) {
    auto it = threads_.find(slot);
    if (it == threads_.end()) return;
    c.carry_device_xruns(slot.substr(slot.find(':') + 1),
                         it->second.shared()->device_xruns.load(std::memory_order_relaxed));
}

bool AudioDevices::has_device_thread(const std::string& key) const {
    return threads_.contains("in:" + key) || threads_.contains("out:" + key);
}

void AudioDevices::set_thread(const std::string& slot, dev::DeviceThread t) {
    // The erase is required: emplace never replaces an existing key, so without it the new thread
    // would be discarded and the old one kept.
    threads_.erase(slot);  // the old thread stops here
    threads_.emplace(slot, std::move(t));
}

// ---- Restart ----

void AudioDevices::start(Control& c, const DevicePlan& planned,
                         const std::function<void(std::unique_ptr<AudioLink>)>& running) {
    // Emptied first, then refilled only at the end from the local list. A restart therefore never
    // shows failures from an earlier one.
    failures_.clear();

    const st::EngineState& s = c.state();
    const std::uint32_t rate = s.engine.sample_rate;
    const std::uint32_t block = s.engine.block_frames;
    const bool null_audio = c.null_audio();
    // Works on a copy whose channel counts start at 2 for every key. Each loop below then
    // overwrites them per key.
    DevicePlan plan = planned;
    plan.input_channels.assign(plan.inputs.size(), 2);
    plan.output_channels.assign(plan.outputs.size(), 2);
    // Per-key results are gathered here and published in a single mutation. Keys missing from
    // states become Unused.
    std::map<std::string, st::DeviceState> states;
    std::map<std::string, std::uint32_t> periods;
    std::vector<Failure> failures;

    // The master.
    std::unique_ptr<audio::MasterIo> master_io;
    std::optional<std::uint16_t> master_channels;
    // The master opens before any secondary, so its channel count and port index are known when
    // the loops reach its key.
    if (plan.master) {
        const std::string& key = *plan.master;
        std::optional<StreamSpec> spec = listed_present(s, key) ? stream_config(c, key) : std::nullopt;
        if (!listed_present(s, key)) {
            failures.emplace_back(key, "device not connected");
        } else if (!spec) {
            failures.emplace_back(key, "no usable audio format");
        } else if (auto stream = open_stream(null_audio, *spec); !stream) {
            const std::string text = stream.error().message();
            c.log(Level::Warn, "master " + key + " failed to open: " + text + "; using the internal clock");
            if (!null_audio) failures.emplace_back(key, text);
            states[key] = st::DeviceState::Error;
        } else {
            states[key] = st::DeviceState::Active;
            periods[key] = stream->buffer_frames();
            master_channels = clamp_channels(stream->channels());
            const bool render = stream->kind() == StreamKind::Output;
            // Dereferences without a check. This relies on the plan holding the master in the list
            // matching its stream kind, as plan() arranges for render and capture keys.
            const std::size_t index = *position(render ? plan.outputs : plan.inputs, key);
            master_io = std::make_unique<audio::MasterIo>(std::move(*stream), index);
        }
    }
    const bool master_open = master_io != nullptr;
    const bool master_render = master_open && master_io->stream.kind() == StreamKind::Output;

    // Explains a missing port: listed devices without a usable configuration differ from unlisted
    // ones.
    const auto missing_failure = [&](const std::string& key) {
        failures.emplace_back(key, listed_present(s, key) ? "no usable audio format" : "device not connected");
    };
    // Records a failure only when the driver is reported present; otherwise a virtual key without
    // the worker fails silently.
    const auto virtual_failure = [&](const std::string& key) {
        // No shared region of the driver link on this platform: an endpoint
        // key without the cable worker has nothing to attach to.
        if (s.driver.present) failures.emplace_back(key, "virtual audio driver not attached");
    };

    // Inputs.
    std::vector<audio::InPort> in_table;
    // Exactly one port is pushed per input, so in_table index n matches plan.inputs[n]. The same n
    // names the device thread.
    for (std::size_t n = 0; n < plan.inputs.size(); ++n) {
        const std::string& key = plan.inputs[n];
        plan.input_channels[n] = listed_channels(s, key);
        bool output = false;
        // The master's key gets the master port even if the master failed to open. Its channel
        // count is taken only when it opened as a capture stream.
        if (plan.master && key == *plan.master) {
            in_table.push_back(audio::InPort::master_input());
            if (master_open && !master_render) plan.input_channels[n] = *master_channels;
        } else if (!c.cable_worker_running() && virtual_slot(key, output)) {
            virtual_failure(key);
            in_table.push_back(audio::InPort::empty());
        } else if (auto spec = listed_present(s, key) ? stream_config(c, key) : std::nullopt) {
            auto opened = open_slave_in(c, n, *spec);
            if (!opened) {
                c.log(Level::Warn, "input " + key + " failed to open: " + opened.error());
                if (!null_audio) failures.emplace_back(key, opened.error());
                states[key] = st::DeviceState::Error;
                in_table.push_back(audio::InPort::empty());
            } else {
                states[key] = st::DeviceState::Active;
                periods[key] = static_cast<std::uint32_t>(opened->info.buffer_frames);
                plan.input_channels[n] = clamp_channels(opened->info.channels);
                // Stores the thread under "in:KEY", which stops any thread already held for that
                // slot.
                set_thread("in:" + key, std::move(opened->thread));
                in_table.push_back(audio::InPort::secondary(std::move(opened->port)));
            }
        } else {
            missing_failure(key);
            in_table.push_back(audio::InPort::empty());
        }
    }

    // Outputs.
    std::vector<audio::OutPort> out_table;
    // Same rules as the inputs loop, using output ports and "out:KEY" thread slots.
    for (std::size_t n = 0; n < plan.outputs.size(); ++n) {
        const std::string& key = plan.outputs[n];
        plan.output_channels[n] = listed_channels(s, key);
        bool output = false;
        if (plan.master && key == *plan.master) {
            out_table.push_back(audio::OutPort::master_output());
            if (master_open && master_render) plan.output_channels[n] = *master_channels;
        } else if (!c.cable_worker_running() && virtual_slot(key, output)) {
            virtual_failure(key);
            out_table.push_back(audio::OutPort::empty());
        } else if (auto spec = listed_present(s, key) ? stream_config(c, key) : std::nullopt) {
            auto opened = open_slave_out(c, n, *spec);
            if (!opened) {
                c.log(Level::Warn, "output " + key + " failed to open: " + opened.error());
                if (!null_audio) failures.emplace_back(key, opened.error());
                states[key] = st::DeviceState::Error;
                out_table.push_back(audio::OutPort::empty());
            } else {
                states[key] = st::DeviceState::Active;
                periods[key] = static_cast<std::uint32_t>(opened->info.buffer_frames);
                plan.output_channels[n] = clamp_channels(opened->info.channels);
                set_thread("out:" + key, std::move(opened->thread));
                out_table.push_back(audio::OutPort::secondary(std::move(opened->port)));
            }
        } else {
            missing_failure(key);
            out_table.push_back(audio::OutPort::empty());
        }
    }
    // Kept for graph_msg and for devices_changed, which compares a fresh plan against it.
    plan_ = plan;

    // The first graph and the port buffers.
    std::vector<std::size_t> in_counts(plan_.input_channels.begin(), plan_.input_channels.end());
    std::vector<std::size_t> out_counts(plan_.output_channels.begin(), plan_.output_channels.end());
    auto graph = build_graph(s, PlanPorts{plan_.inputs, plan_.outputs, out_counts}, generation_, index_,
                             c.meters().get());
    audio::RtSetup setup;
    setup.inputs = std::move(in_table);
    setup.outputs = std::move(out_table);
    setup.input_bufs = kx_mixer::buffers::PortBufs(in_counts, audio::kMaxPassFrames);
    setup.output_bufs = kx_mixer::buffers::PortBufs(out_counts, audio::kMaxPassFrames);
    setup.block_frames = block;
    // Null when no master opened, in which case the thread runs on the internal clock.
    setup.master = std::move(master_io);
    setup.rate = rate;

    std::optional<std::string> spawn_error;
    // Spawning consumes the setup and the graph. On failure the port tables are gone with them.
    auto spawned = options_.spawn(std::move(setup), std::move(graph), c.meters());
    if (spawned) {
        // Before anything is published: what follows the thread (a running
        // take) is settled in the state that the restart then commits.
        running(std::make_unique<AudioLink>(std::move(*spawned), *this));
    } else {
        // Recorded under an empty key, which the failure list shows as the engine itself.
        spawn_error = spawned.error();
        c.log(Level::Error, "audio thread failed to start: " + *spawn_error);
        failures.emplace_back("", *spawn_error);
        threads_.clear();  // nothing reads their rings
    }

    c.refresh_tooltip();

    c.log(Level::Info, "audio started: " + std::to_string(rate) + " Hz, block " + std::to_string(block) +
                           ", master " + plan_.master.value_or("internal") +
                           (plan_.master && !master_open ? " (not open: internal clock)" : "") + ", " +
                           std::to_string(plan_.inputs.size()) + " inputs, " + std::to_string(plan_.outputs.size()) +
                           " outputs");
    // The thread counts as running only if it spawned; opened devices alone do not make it so.
    publish_restart(c, states, periods, master_open, !spawn_error, spawn_error);
    // Duplicate entries, such as a device failing both as input and output, are folded here.
    failures_ = dedupe_failures(failures);
}

void AudioDevices::publish_restart(Control& c, const std::map<std::string, st::DeviceState>& states,
                                   const std::map<std::string, std::uint32_t>& periods, bool master_open,
                                   bool running, const std::optional<std::string>& spawn_error) {
    // Missing placeholders keep their state. Every other device takes its restart result or
    // becomes Unused, and gets the period it actually opened with.
    auto done = c.mutate([&](st::EngineState& s) -> st::Check {
        for (auto& [key, d] : s.devices) {
            if (d.state == st::DeviceState::Missing) continue;
            auto it = states.find(key);
            d.state = it == states.end() ? st::DeviceState::Unused : it->second;
            if (auto p = periods.find(key); p != periods.end()) d.period_frames = p->second;
        }
        // Shows the planned master even when it failed to open, while the clock field tells
        // whether it actually drives timing.
        s.engine.master = plan_.master.value_or("internal");
        s.engine.clock = master_open ? st::ClockKind::Device : st::ClockKind::Internal;
        // An engine without its audio thread is not running, whatever opened.
        s.engine.status = running ? st::EngineStatus::Running : st::EngineStatus::Stopped;
        return {};
    });
    // The closure always returns an empty check, so a failed mutation cannot be handled here and
    // ends the process.
    if (!done) std::terminate();  // infallible
    // A failed start raises a notice only when the restart was not requested by the user.
    if (spawn_error && !user_restart_) {
        c.notice(rpc::NoticeLevel::Warn, rpc::NoticeCode::AudioRestarted,
                 "The audio engine could not start: " + *spawn_error + ".");
    }
}

// ---- Graph, parameters, hand-backs ----

std::optional<Msg> AudioDevices::graph_msg(Control& c) {
    // The output counts come from the last restart. The resize pads any extra outputs with 2
    // channels and trims surplus ones, keeping counts aligned with plan_.outputs.
    std::vector<std::size_t> out_counts(plan_.output_channels.begin(), plan_.output_channels.end());
    // A structural edit may have changed the outputs' order only through a
    // restart, so the kept counts belong to these outputs.
    out_counts.resize(plan_.outputs.size(), 2);
    auto graph = build_graph(c.state(), PlanPorts{plan_.inputs, plan_.outputs, out_counts}, generation_, index_,
                             c.meters().get());
    return Msg::swap_graph(std::move(graph));
}

std::optional<Msg> AudioDevices::param_msg(const Control& c, const kx_proto::patch::Param& param,
                                           const kx_proto::patch::PatchValue& value) const {
    // Parameter messages are built from the current state and the graph index kept by the last
    // build_graph call.
    return param_msgs(c.state(), index_, param, value);
}

}  // namespace kx_engine::control
