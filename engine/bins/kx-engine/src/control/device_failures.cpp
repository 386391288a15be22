// Devices that fail and come back: what the audio thread hands back and
// reports, lost devices and their reopen passes with a back-off, the limit
// on repeated announcements, and the restart a user asks for.
#include <algorithm>
#include <exception>

#include "kx_engine/control/control.hpp"
#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/control/voice_capture.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_engine::control {

namespace st = kx_proto::state;
namespace rpc = kx_proto::rpc;
using kx_audio_io::coreaudio::RtError;

// Keeps the first failure of each key, in order: (a,x),(b,y),(a,z) gives (a,x),(b,y).
std::vector<Failure> dedupe_failures(const std::vector<Failure>& failures) {
    std::vector<Failure> out;
    std::set<std::string> seen;
    for (const auto& f : failures)
        if (seen.insert(f.first).second) out.push_back(f);
    return out;
}

// Built by hand with quoted strings, for example {"key":"k","name":"n","error":"e"}.
std::string RestartFailure::to_json() const {
    std::string out = "{\"key\":";
    kx_proto::json::append_quoted(out, key);
    out += ",\"name\":";
    kx_proto::json::append_quoted(out, name);
    out += ",\"error\":";
    kx_proto::json::append_quoted(out, error);
    out += "}";
    return out;
}

// A JSON array with a comma between entries; an empty list gives [].
std::string to_json(const std::vector<RestartFailure>& failures) {
    std::string out = "[";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) out += ",";
        out += failures[i].to_json();
    }
    return out + "]";
}

// A new key starts with its last announcement 60 s back, so the first call counts 1. A call within
// 59 whole seconds of the previous one increments the count; a later call resets it to 1. Counts 1
// to 3 announce and a fourth within a minute is held back. The window runs from the last call, so
// repeats under a minute apart stay suppressed. Seconds are truncated, so 59.9 s still counts as
// within.
bool Flapping::announce(const std::string& key, Instant now) {
    auto [it, fresh] = entries_.try_emplace(key, 0u, now - std::chrono::seconds(60));
    auto& [count, last] = it->second;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
    count = elapsed <= 59 ? count + 1 : 1;
    last = now;
    return count < 4;
}

namespace {

// The error's message, or the fallback text from describe when there is no error.
std::string rt_text(const std::optional<RtError>& e) {
    return describe(e ? std::optional<std::string>(e->message()) : std::nullopt);
}

// An index beyond the list gives an empty key.
std::string entry(const std::vector<std::string>& keys, std::size_t n) { return n < keys.size() ? keys[n] : ""; }

}  // namespace

// Captures are gathered in caps rather than handed back at once. The voice capture gets them only
// after all garbage has been drained.
void AudioDevices::take_garbage(Control& c, audio::Garbage&& g,
                                std::vector<std::unique_ptr<kx_mixer::mixer::Capture>>& caps) {
    if (g.kind == audio::Garbage::capture && g.ended_capture) {
        caps.push_back(std::move(g.ended_capture));
    } else if (g.kind == audio::Garbage::recorder && g.released_recorder) {
        c.recorder().take_back(std::move(g.released_recorder));
    } else if (g.kind == audio::Garbage::graph && link_ != nullptr) {
        link_graph_returned();
    }
    // Graphs, ports and old masters are freed with `g`.
}

// Without a link there is no audio thread to drain. Garbage is taken before events, and captures
// are returned before events are handled.
void AudioDevices::drain_audio(Control& c) {
    if (link_ == nullptr) return;
    audio::AudioThread& t = *audio_thread();
    std::vector<std::unique_ptr<kx_mixer::mixer::Capture>> caps;
    while (auto g = t.pop_garbage()) take_garbage(c, std::move(*g), caps);
    std::vector<audio::RtEvent> events;
    while (auto e = t.pop_event()) events.push_back(*e);
    for (auto& cap : caps) c.voice().returned(c, std::move(cap));
    handle_events(c, events);
}

void AudioDevices::handle_events(Control& c, const std::vector<audio::RtEvent>& events) {
    // Read once for all events; empty when the plan has no master.
    const std::string master = plan_.master.value_or("");
    for (const audio::RtEvent& e : events) {
        switch (e.kind) {
            // The notice is throttled under "master:" plus the key, separately from the
            // device-loss count of the same key, which device_lost throttles on its own.
            case audio::RtEvent::master_failed: {
                const auto err = e.error();
                c.log(Level::Warn, err ? "master " + master + " failed: " + err->message()
                                       : "master " + master + ": no event within two periods");
                device_lost(c, master);
                auto done = c.mutate([](st::EngineState& s) -> st::Check {
                    s.engine.clock = st::ClockKind::Internal;
                    return {};
                });
                if (!done) std::terminate();  // infallible
                if (flapping_.announce("master:" + master, c.now())) {
                    c.notice(rpc::NoticeLevel::Warn, rpc::NoticeCode::MasterFallback,
                             "master clock device lost; running on the internal clock", master);
                }
                break;
            }
            case audio::RtEvent::master_running: {
                c.log(Level::Info, "master " + master + " clocks the engine again");
                auto done = c.mutate([](st::EngineState& s) -> st::Check {
                    s.engine.clock = st::ClockKind::Device;
                    return {};
                });
                if (!done) std::terminate();  // infallible
                break;
            }
            case audio::RtEvent::master_late:
                c.log(Level::Info, "master " + master + ": event late (> 2 periods); internal clock until it returns");
                break;
            case audio::RtEvent::master_back:
                c.log(Level::Info, "master " + master + ": events back after " + std::to_string(e.duration_ms) + " ms");
                break;
            // A port index outside the plan's list is ignored.
            case audio::RtEvent::input_lost:
            case audio::RtEvent::output_lost: {
                const bool out = e.kind == audio::RtEvent::output_lost;
                const std::vector<std::string>& keys = out ? plan_.outputs : plan_.inputs;
                if (e.port >= keys.size()) break;
                const std::string key = keys[e.port];
                c.log(Level::Warn, std::string(out ? "output " : "input ") + key + " lost: " + rt_text(e.error()));
                device_lost(c, key);
                break;
            }
            // Direction 1 means outputs, anything else inputs. Each key is logged at most once a
            // minute; later resyncs within the minute are only counted elsewhere.
            case audio::RtEvent::resync: {
                const std::string key = entry(e.direction == 1 ? plan_.outputs : plan_.inputs, e.port);
                const Instant now = c.now();
                auto it = resync_logged_.find(key);
                if (it != resync_logged_.end() &&
                    std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() <= 59)
                    break;
                c.log(Level::Info, "resync: " + device_name(c.state(), key) + " [" + key +
                                       "] ring out of range, re-aligned (further resyncs within a minute are "
                                       "counted in the device lines)");
                resync_logged_[key] = now;
                break;
            }
            default: break;
        }
    }
}

// Empty keys are ignored. A cable key claimed by cable coordination while the worker runs goes no
// further. A key already in lost_ returns without a second notice. Each new loss marks the device
// Missing and restarts the back-off at step 0.
void AudioDevices::device_lost(Control& c, const std::string& key) {
    if (key.empty()) return;
    // Cable endpoints while the cable worker runs belong to cable coordination.
    if (c.cable_worker_running() && c.cables().key_lost(c, key)) return;
    if (!lost_.insert(key).second) return;
    const std::string name = device_name(c.state(), key);
    auto done = c.mutate([&key](st::EngineState& s) -> st::Check {
        if (auto it = s.devices.find(key); it != s.devices.end()) it->second.state = st::DeviceState::Missing;
        return {};
    });
    if (!done) std::terminate();  // infallible
    const Instant now = c.now();
    if (flapping_.announce(key, now))
        c.notice(rpc::NoticeLevel::Warn, rpc::NoticeCode::DeviceLost, name + " disconnected", key);
    reopen_step_ = 0;
    reopen_at_ = now + REOPEN_BACKOFF[0];
}

// reopen_at_ is set only while something is lost or a reopen was asked for.
void AudioDevices::reopen_due(Control& c) {
    if (reopen_at_ && c.now() >= *reopen_at_) try_reopen(c);
}

void AudioDevices::full_restart(Control& c) { c.restart_audio(); }

void AudioDevices::try_reopen(Control& c) {
    // Only lost keys that the fresh list shows again are tried; the others stay in lost_.
    const std::set<std::string> present = refresh_devices(c, nullptr);
    std::vector<std::string> reopen;
    for (const auto& k : lost_)
        if (present.contains(k)) reopen.push_back(k);

    struct Restored {
        std::string key;
        bool reopened;
        std::uint32_t frames;
    };
    std::vector<Restored> restored;
    // A full restart is forced when no link exists or when the plan built now differs in devices
    // from the running plan_.
    bool restart = link_ == nullptr || !plan(c).same_devices(plan_);

    // Keys are spliced one by one. A key that fails to open skips the erase below and stays lost
    // for a later pass. A channel count that, clamped to 1..8, differs from the plan aborts
    // splicing in favour of a full restart.
    for (std::size_t r = 0; r < reopen.size() && !restart; ++r) {
        const std::string& key = reopen[r];
        std::optional<StreamSpec> spec = stream_config(c, key);
        if (!spec) {
            restart = true;
            break;
        }
        auto in_pos = std::find(plan_.inputs.begin(), plan_.inputs.end(), key);
        auto out_pos = std::find(plan_.outputs.begin(), plan_.outputs.end(), key);
        // The master is tested first, so a master key that also appears in a list is reopened as
        // the master.
        if (plan_.master && key == *plan_.master) {
            const bool render = spec->kind == StreamKind::Output;
            const auto& list = render ? plan_.outputs : plan_.inputs;
            const auto& counts = render ? plan_.output_channels : plan_.input_channels;
            auto at = std::find(list.begin(), list.end(), key);
            if (at == list.end()) {
                restart = true;
                break;
            }
            const std::size_t i = static_cast<std::size_t>(at - list.begin());
            auto stream = open_stream(c.null_audio(), *spec);
            if (!stream) {
                c.log(Level::Warn, "master " + key + " failed to reopen: " + stream.error().message());
                continue;
            }
            // A mismatched stream is dropped unopened into the graph and the whole engine is
            // restarted instead.
            if (std::clamp<std::uint32_t>(stream->channels(), 1, 8) != counts[i]) {
                restart = true;  // the stream closes here
                break;
            }
            const std::uint32_t frames = stream->buffer_frames();
            c.send(Msg::set_master(std::make_unique<audio::MasterIo>(std::move(*stream), i)));
            restored.push_back({key, true, frames});
        } else if (in_pos != plan_.inputs.end()) {
            const std::size_t i = static_cast<std::size_t>(in_pos - plan_.inputs.begin());
            auto opened = open_slave_in(c, i, *spec);
            if (!opened) {
                c.log(Level::Warn, "input " + key + " failed to reopen: " + opened.error());
                continue;
            }
            if (std::clamp<std::uint64_t>(opened->info.channels, 1, 8) != plan_.input_channels[i]) {
                restart = true;
                break;
            }
            // The old thread's counters are folded in before it is replaced, so the totals keep
            // them.
            fold_slave(c, "in:" + key);
            set_thread("in:" + key, std::move(opened->thread));
            c.send(Msg::place_input(i, audio::InPort::secondary(std::move(opened->port))));
            restored.push_back({key, true, static_cast<std::uint32_t>(opened->info.buffer_frames)});
        } else if (out_pos != plan_.outputs.end()) {
            const std::size_t i = static_cast<std::size_t>(out_pos - plan_.outputs.begin());
            auto opened = open_slave_out(c, i, *spec);
            if (!opened) {
                c.log(Level::Warn, "output " + key + " failed to reopen: " + opened.error());
                continue;
            }
            if (std::clamp<std::uint64_t>(opened->info.channels, 1, 8) != plan_.output_channels[i]) {
                restart = true;
                break;
            }
            fold_slave(c, "out:" + key);
            set_thread("out:" + key, std::move(opened->thread));
            c.send(Msg::place_output(i, audio::OutPort::secondary(std::move(opened->port))));
            restored.push_back({key, true, static_cast<std::uint32_t>(opened->info.buffer_frames)});
        } else {
            restored.push_back({key, false, 0});
        }
        lost_.erase(key);
    }

    // On restart, every present key counts as restored, including those already spliced, and
    // period frames are left to the restart. Keys not present stay lost.
    if (restart) {
        restored.clear();
        for (const auto& k : reopen) {
            lost_.erase(k);
            restored.push_back({k, false, 0});
        }
        full_restart(c);
    } else if (!restored.empty()) {
        auto done = c.mutate([&restored](st::EngineState& s) -> st::Check {
            for (const auto& r : restored) {
                auto it = s.devices.find(r.key);
                if (it == s.devices.end()) continue;
                it->second.state = st::DeviceState::Active;
                if (r.reopened) it->second.period_frames = r.frames;
            }
            return {};
        });
        if (!done) std::terminate();  // infallible
    }

    const Instant now = c.now();
    // Each restored key is always logged, while its notice is throttled per key.
    for (const auto& r : restored) {
        c.log(Level::Info, r.key + " reconnected (" + (restart ? "audio restarted" : "spliced in") + ")");
        if (flapping_.announce(r.key, now)) {
            c.notice(rpc::NoticeLevel::Info, rpc::NoticeCode::DeviceRestored,
                     device_name(c.state(), r.key) + " reconnected", r.key);
        }
    }
    // A pass that restores nothing moves one step down the back-off, capped at step 3; any restore
    // resets it to 0. The next pass is scheduled only while something is still lost.
    reopen_step_ = restored.empty() ? std::min(reopen_step_ + 1, 3u) : 0;
    if (lost_.empty()) {
        reopen_at_.reset();
    } else {
        reopen_at_ = now + REOPEN_BACKOFF[reopen_step_];
    }
}

// A pass is scheduled at once when anything is lost or the device plan has changed.
void AudioDevices::reopen_keys(Control& c, const std::vector<std::string>& keys) {
    lost_.insert(keys.begin(), keys.end());
    if (!lost_.empty() || !plan(c).same_devices(c.plan())) reopen_at_ = c.now();
}

// The key's ports are emptied by position in the controller's plan, so the audio thread stops
// using the device. Its threads are then dropped for both directions.
void AudioDevices::release_key(Control& c, const std::string& key) {
    lost_.erase(key);
    const DevicePlan& p = c.plan();
    if (auto in = std::find(p.inputs.begin(), p.inputs.end(), key); in != p.inputs.end())
        c.send(Msg::place_input(static_cast<std::size_t>(in - p.inputs.begin()), audio::InPort::empty()));
    if (auto out = std::find(p.outputs.begin(), p.outputs.end(), key); out != p.outputs.end())
        c.send(Msg::place_output(static_cast<std::size_t>(out - p.outputs.begin()), audio::OutPort::empty()));
    // Its counters stay in the totals after its threads have gone.
    for (const std::string& slot : {"in:" + key, "out:" + key}) {
        fold_slave(c, slot);
        threads_.erase(slot);
    }
}

// A restart within the same whole second as the previous one is ignored: 0.9 s later is ignored,
// 1.0 s is accepted. user_restart_ is set only for the duration of restart_audio. The notice
// summarises failures_: none gives "All devices are open again.", one gives "name: error", and
// more adds "(+N more)". The message is returned only when something failed.
std::optional<std::string> AudioDevices::user_restart_audio(Control& c, std::string_view source) {
    const Instant now = c.now();
    if (last_user_restart_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_user_restart_).count() == 0) {
        c.log(Level::Info, "audio restart ignored (less than 1 s after the previous one)");
        return std::nullopt;
    }
    last_user_restart_ = now;
    c.log(Level::Info, "audio restart requested (" + std::string(source) + ")");
    user_restart_ = true;
    c.restart_audio();
    user_restart_ = false;

    std::vector<RestartFailure> failures;
    for (const auto& [key, error] : failures_) failures.push_back({key, device_label(c.state(), key), error});
    std::string message;
    if (failures.empty()) {
        message = "All devices are open again.";
    } else if (failures.size() == 1) {
        message = failures[0].name + ": " + failures[0].error;
    } else {
        message = failures[0].name + ": " + failures[0].error + " (+" + std::to_string(failures.size() - 1) + " more)";
    }
    rpc::Notice n(rpc::NoticeLevel::Info, rpc::NoticeCode::AudioRestarted, message);
    n = std::move(n).with("reason", std::string(source));
    n = std::move(n).with("ok", failures.empty() ? "true" : "false");
    n = std::move(n).with("failed", to_json(failures));
    c.broadcast_notice(std::move(n));
    if (failures.empty()) return std::nullopt;
    return message;
}

}  // namespace kx_engine::control
