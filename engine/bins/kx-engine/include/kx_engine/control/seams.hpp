#pragma once
// The controller's joints with the parts that live beside it: the audio
// thread and graph building, the device plan and restart, the recorder, the
// cable worker, the driver holder, hot keys, the login item and the request
// areas that other parts answer. Each joint is a small interface or a
// function with a harmless default, so the controller runs (and is tested)
// on its own and each part plugs in where its joint is.
//
// Main thread only, unless a member says otherwise.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kx_audio_io/ring.hpp"
#include "kx_config/files/settings.hpp"
#include "kx_engine/audio/stats.hpp"
#include "kx_engine/audio/msg.hpp"
#include "kx_engine/ipc.hpp"
#include "kx_mixer/graph.hpp"
#include "kx_proto/patch/param.hpp"
#include "kx_proto/patch/value.hpp"
#include "kx_proto/pipe/rt/oneshot.hpp"
#include "kx_proto/pipe/server.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/call.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_engine::control {

class Control;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Level = kx_engine::ipc::Level;
using Answer = kx_proto::pipe::server::Answer;
using Reply = kx_proto::pipe::rt::OneShotTx<Answer>;

// Room of the message ring into the audio thread.
inline constexpr std::size_t MSG_RING = 4096;

// ---- Messages into the audio thread ----
// The audio thread's own message: the controller orders and hands them on;
// what they carry is the audio side's business.
using Msg = kx_engine::audio::Msg;

// The producer side of a running audio thread's message ring.
class AudioLink {
public:
    virtual ~AudioLink() = default;
    // Moves `msg` into the ring; false, with `msg` untouched, when full.
    virtual bool push(Msg& msg) = 0;
    // What the diagnostics read of the running thread: its shared counters
    // (none when the link has none), its CPU time (user plus system, in
    // seconds; 0 when unknown) and the own xrun count of each secondary
    // device thread by device key.
    virtual kx_engine::audio::Stats* stats() const { return nullptr; }
    virtual double cpu_seconds() const { return 0.0; }
    virtual std::vector<std::pair<std::string, std::uint64_t>> device_xruns() const { return {}; }
};

// An `AudioLink` over the lock-free ring itself.
class RingLink final : public AudioLink {
public:
    explicit RingLink(kx_audio_io::ring::Producer<Msg> tx) : tx_(std::move(tx)) {}
    bool push(Msg& msg) override { return tx_.push(std::move(msg)); }

private:
    kx_audio_io::ring::Producer<Msg> tx_;
};

// The devices the audio side opens: inputs and outputs in port order, the
// master, and one channel count per input and output.
struct DevicePlan {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::optional<std::string> master;
    std::vector<std::uint16_t> input_channels;
    std::vector<std::uint16_t> output_channels;

    // Same inputs and outputs in the same order and the same master: the
    // running devices can take a new graph without reopening anything.
    bool same_devices(const DevicePlan& o) const {
        return inputs == o.inputs && outputs == o.outputs && master == o.master;
    }
};

struct AudioSeams {
    // Works out the device plan for a state. Default: no devices.
    std::function<DevicePlan(const kx_proto::state::EngineState&)> plan;
    // Starts the audio thread for the plan with a graph built from the
    // state; none when audio cannot run. The previous thread has been
    // dropped before this runs. Default: no audio thread.
    std::function<std::unique_ptr<AudioLink>(Control&, const DevicePlan&)> start;
    // A new graph for the running devices, as a message. Default: none.
    std::function<std::optional<Msg>(Control&, const DevicePlan&)> graph_msg;
    // The message of one applied parameter. Default: none.
    std::function<std::optional<Msg>(const Control&, const kx_proto::patch::Param&,
                                     const kx_proto::patch::PatchValue&)>
        param_msg;
    // The latency catch-up switch. Default: `Msg::set_latency_catch_up`.
    std::function<std::optional<Msg>(bool)> latency_msg;
    // Frees or keeps what a message that never reached an audio thread
    // carries. Default: dropped.
    std::function<void(Msg&&)> dispose;
    // Refreshes the device list; with the device names that state.json
    // remembered at start-up, none afterwards. Default: nothing.
    std::function<void(Control&, const std::map<std::string, std::string>*)> refresh_devices;
};

// The engine-side recorder as the controller uses it at start-up and after
// structural edits. The default keeps the folder that settings.json names
// and drops selection lines whose strip or bus is gone.
class RecorderLink {
public:
    virtual ~RecorderLink() = default;
    // Checks the recording folder against the state and the folder that
    // settings.json names; returns notes about settings.json.
    virtual std::vector<std::string> check_folder(kx_proto::state::EngineState& state,
                                                  const std::optional<std::string>& settings_folder);
    // The folder chosen by the user; none for the default folder.
    virtual std::optional<std::string> folder() const { return folder_; }
    // The idle folder check, inside a state change.
    virtual void idle_check(kx_proto::state::EngineState& /*state*/, bool /*now*/) {}
    // Brings the selection in line with the strips and buses there are.
    virtual void refresh_lines(kx_proto::state::EngineState& state) { state.prune_recorder_selection(); }
    // Starts the repair of takes that a crash interrupted.
    virtual void start_recovery() {}
    // An audio thread runs again, stored as the running one, so that what
    // the recorder sends it arrives.
    virtual void audio_started(Control& /*control*/) {}

protected:
    std::optional<std::string> folder_;
};

// The cable worker's handle; dropping it stops the worker.
class CableWorker {
public:
    virtual ~CableWorker() = default;
    // Asks the worker to write the empty cable list and end, waiting at most
    // `timeout`; true when it acknowledged (and was joined). Spends the
    // handle either way.
    virtual bool shutdown(std::chrono::milliseconds /*timeout*/) { return true; }
};
// Start-up of the cable worker with the configured cables; none without
// one (as under "--null-audio").
using CableStart = std::function<std::unique_ptr<CableWorker>(std::vector<kx_config::files::CableConfig>)>;

using LogFn = std::function<void(Level, std::string_view)>;

// What the timer step asks of the parts beside the controller, each at its
// place in the step's fixed order. Empty: that part has nothing to do.
struct TickHooks {
    std::function<void(Control&)> drain_audio;     // the audio thread's hand-backs and events
    std::function<void(Control&)> finish_voice;    // a voice analysis that has finished
    std::function<void(Control&)> poll_recorder;   // the recorder's take and recovery
    std::function<void(Control&)> poll_cables;     // the cable worker's updates
    std::function<void(Control&)> reopen_devices;  // lost devices due for another try
    std::function<void(Control&)> retry_hotkeys;   // hot keys that could not be registered
    // Once a second while the cable worker runs: the cable devices' streams.
    std::function<void(Control&)> refresh_virtual_streams;
};

// What shut-down asks of the parts beside the controller, each at its step.
// Empty: that part has nothing to stop.
struct ShutdownHooks {
    std::function<void(Control&)> clear_hotkeys;  // unregisters every hot key
    // Stops a running take with the reason "engine_exit", commits and
    // applies its effects; false when no take ran.
    std::function<bool(Control&)> stop_take;
    std::function<bool(Control&)> take_ended;      // the stopped take has ended
    std::function<void(Control&)> cancel_capture;  // answers a pending voice capture
    std::function<void(Control&)> stop_devices;    // the device threads, once the audio thread is gone
    std::function<void(Control&)> release_driver;  // the driver link's shared regions
    // The pause between two looks at a stopping take. Default: a real sleep.
    std::function<void(Clock::duration)> sleep;
};

// What the control loop's menu, hot-key and device operations ask of the
// parts that own them. Empty: the engine handler's fallback.
struct HandlerHooks {
    std::function<void(Control&)> devices_changed;                         // the device list changed
    std::function<void(Control&, std::uint32_t, std::uint32_t)> session;  // kind, session id
    // A problem mark from the menu (no note, source "tray"); the seconds
    // of history that it wrote.
    std::function<std::uint32_t(Control&)> mark_problem;
    // A user restart from the menu (source "tray"); the failure text.
    std::function<std::optional<std::string>(Control&)> restart_audio;
    // The profile names of the last listing, sorted.
    std::function<std::vector<std::string>(Control&)> profile_names;
    // Loads a profile, with a balloon on failure (source "tray").
    std::function<void(Control&, const std::string&)> load_profile;
    std::function<void(Control&, std::uint32_t)> hotkey;  // a pressed hot key's registration id
};

// Why the mixer program did not start: whether none of the names exists
// next to the engine, and the error's text.
struct LaunchFailure {
    bool not_found = false;
    std::string text;
};

struct Seams {
    std::function<Instant()> now;
    LogFn log;
    AudioSeams audio;
    std::shared_ptr<RecorderLink> recorder;
    // Polls the driver holder, forced, and applies what it reports.
    std::function<void(Control&)> poll_driver;
    // Brings the registered hot keys in line with the state's.
    std::function<void(Control&)> sync_hotkeys;
    // Writes or removes the login item for the executable.
    std::function<kx_proto::Result<void, std::string>(const std::filesystem::path&, bool)> set_autostart;
    // The requests whose work other parts do: diagnostics, profile save,
    // load and delete, hot keys, the user's audio restart, cables, the
    // recorder. Default: the fallbacks of `default_service`.
    std::function<Answer(Control&, const kx_proto::rpc::Call&)> service;
    // The parts that answer some of those requests, asked in order before
    // `service`; each answers the calls it owns and passes on the others
    // (none).
    std::vector<std::function<std::optional<Answer>(Control&, const kx_proto::rpc::Call&)>> services;
    TickHooks tick;
    // "voice.capture": answered through the reply, now or later.
    std::function<void(Control&, const kx_proto::rpc::VoiceCaptureParams&, Reply)> voice_capture;
    ShutdownHooks shutdown;
    HandlerHooks handler;
    // Starts the first of the names that exists next to the engine, not
    // waiting for it. Default: the engine's own folder.
    std::function<kx_proto::Result<void, LaunchFailure>(const std::vector<std::string>&)> launch_sibling;

    // Every empty member takes its default.
    void fill_defaults();
};

// What the controller answers for a method whose part is not plugged in.
Answer default_service(Control& control, const kx_proto::rpc::Call& call);

}  // namespace kx_engine::control
