#pragma once
// The controller's device side: which devices the audio thread works with
// (the device plan), the audio restart that opens them and starts the
// "audio" thread, the secondary devices on their own threads, the device
// list the state shows, and what happens when devices fail and come back.
//
// One `AudioDevices` object per controller, which owns it. Main thread only: it blocks while a device opens
// (at most the open time-out per device) and never waits on the audio thread
// except while stopping it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_audio_io/coreaudio.hpp"
#include "kx_audio_io/devthread.hpp"
#include "kx_audio_io/stream.hpp"
#include "kx_engine/cables/platform.hpp"
#include "kx_engine/audio/thread.hpp"
#include "kx_engine/control/graph.hpp"
#include "kx_engine/control/platform.hpp"
#include "kx_mixer/mixer.hpp"
#include "kx_mixer/record.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::control {

using kx_audio_io::coreaudio::AudioError;
using kx_audio_io::coreaudio::DeviceInfo;
using kx_audio_io::coreaudio::StreamKind;

// How one device is opened.
struct StreamSpec {
    std::string uid;
    std::uint32_t sample_rate = 48000;
    std::uint32_t buffer_frames = 256;
    bool exclusive = false;  // never for a loopback stream
    StreamKind kind = StreamKind::Output;
    friend bool operator==(const StreamSpec&, const StreamSpec&) = default;
};

// A device that did not open in a restart: its key (empty for the audio
// thread itself) and the error text.
using Failure = std::pair<std::string, std::string>;
// The first failure of each key, in order.
std::vector<Failure> dedupe_failures(const std::vector<Failure>& failures);

// A failure as the "audio_restarted" notice lists it.
struct RestartFailure {
    std::string key;
    std::string name;
    std::string error;
    // {"key":…,"name":…,"error":…}, compact, in that order.
    std::string to_json() const;
};
// The list as a compact JSON array ("[]" when empty).
std::string to_json(const std::vector<RestartFailure>& failures);

// Keeps a device that drops out again and again from flooding clients with
// notices: per key, the first three announcements less than a minute apart
// are made, later ones only after a quiet minute.
class Flapping {
public:
    bool announce(const std::string& key, Instant now);

private:
    std::map<std::string, std::pair<std::uint32_t, Instant>> entries_;
};

// The two devices of the null backend ("--null-audio").
std::vector<DeviceInfo> null_devices();
// Most channels a listed device shows.
inline constexpr std::uint16_t MAX_LISTED_CHANNELS = 64;
// Back-off of the reopen passes, indexed by the step.
inline constexpr std::chrono::milliseconds REOPEN_BACKOFF[] = {std::chrono::milliseconds(500),
                                                               std::chrono::milliseconds(1000),
                                                               std::chrono::milliseconds(2000),
                                                               std::chrono::milliseconds(5000)};
inline constexpr const char* NULL_AUDIO_ERROR = "null audio backend: devices are never opened";

// The listed name of a key, else the key.
std::string device_name(const kx_proto::state::EngineState& state, const std::string& key);
// "Audio engine" for the empty key, else `device_name`.
std::string device_label(const kx_proto::state::EngineState& state, const std::string& key);

// How a cable endpoint key is opened: the CoreAudio UID and the direction.
struct CableStream {
    std::string uid;
    StreamKind kind = StreamKind::Output;
    friend bool operator==(const CableStream&, const CableStream&) = default;
};

class AudioDevices;

// The controller's handle on the running audio thread: the producer end of
// its message ring, its counters and those of the device threads running
// beside it. Dropping it stops the audio thread; the device threads belong
// to the device side, which stops them after it.
class AudioLink {
public:
    AudioLink(audio::AudioThread thread, AudioDevices& owner);
    ~AudioLink();
    AudioLink(const AudioLink&) = delete;
    AudioLink& operator=(const AudioLink&) = delete;

    // Moves `msg` into the ring; false, with `msg` untouched, when full.
    // One graph at a time: the next waits in the controller's backlog until
    // the thread hands back the graph it displaced.
    bool push(Msg& msg);
    // The thread handed back a graph that a swap displaced.
    void graph_returned() {
        if (graphs_in_flight_ > 0) --graphs_in_flight_;
    }
    // What the diagnostics read: the thread's shared counters, its CPU time
    // (user plus system, in seconds; 0 when unknown) and the own xrun count
    // of each secondary device thread by device key.
    audio::Stats* stats() const { return thread_.stats().get(); }
    double cpu_seconds() const { return thread_.cpu_seconds(); }
    std::vector<std::pair<std::string, std::uint64_t>> device_xruns() const;
    audio::AudioThread& thread() { return thread_; }

private:
    audio::AudioThread thread_;
    AudioDevices& owner_;
    std::size_t graphs_in_flight_ = 0;
};

class AudioDevices {
public:
    using Options = DeviceOptions;

    explicit AudioDevices(Options options);
    ~AudioDevices();
    AudioDevices(const AudioDevices&) = delete;
    AudioDevices& operator=(const AudioDevices&) = delete;

    // ---- Plan and restart ----
    DevicePlan plan(const Control& c) const;
    std::optional<std::string> choose_master(const Control& c) const;
    bool available(const Control& c, const std::string& key) const;
    std::optional<StreamSpec> stream_config(const Control& c, const std::string& key) const;
    static kx_proto::Result<audio::Stream, AudioError> open_stream(bool null_audio, const StreamSpec& spec);
    // The restart after the previous audio thread has gone: opens the plan's
    // devices and starts the audio thread, whose handle goes to `running`
    // at once, before the tooltip, the "audio started" line and the device
    // states are published; keeps the failure list (`last_failures`).
    // `running` is not called when the thread cannot start.
    void start(Control& c, const DevicePlan& plan,
               const std::function<void(std::unique_ptr<AudioLink>)>& running);
    // Stops the running audio thread and gives every take's tap it hands
    // back to the recorder; the rest is freed. The controller drops the
    // handle next.
    void stop_thread(Control& c);
    // Stops and joins every device thread.
    void stop_device_threads() { threads_.clear(); }
    const std::vector<Failure>& last_failures() const { return failures_; }
    // The plan of the last restart with its channel counts.
    const DevicePlan& current_plan() const { return plan_; }

    // ---- Secondary devices ----
    template <class Port>
    struct Opened {
        kx_audio_io::device::DeviceThread thread;
        kx_audio_io::device::StreamInfo info;  // the stream as the device thread opened it
        std::unique_ptr<Port> port;
    };
    kx_proto::Result<Opened<audio::SlaveIn>, std::string> open_slave_in(const Control& c, std::size_t n,
                                                                         const StreamSpec& spec);
    kx_proto::Result<Opened<audio::SlaveOut>, std::string> open_slave_out(const Control& c, std::size_t n,
                                                                           const StreamSpec& spec);
    // Carries the xruns of the device thread in `slot` ("in:" or "out:" and
    // the key) into the controller's carried totals, before that thread is
    // replaced or stopped; the other direction's thread keeps counting live.
    void fold_slave(Control& c, const std::string& slot);
    bool has_device_thread(const std::string& key) const;

    // ---- Device list ----
    // Rebuilds and publishes `devices`; the referenced keys that are present.
    std::set<std::string> refresh_devices(Control& c, const std::map<std::string, std::string>* names);
    // The device list changed: refresh, and bring a reopen pass forward when
    // it may bring devices back.
    void devices_changed(Control& c);
    const std::vector<DeviceInfo>& device_list() const { return device_list_; }
    // Cable endpoint keys ("vin:N", "vout:N") found by the last refresh while
    // the cable worker ran.
    const std::map<std::string, CableStream>& streams() const { return streams_; }

    // ---- Failures and reopening ----
    void drain_audio(Control& c);
    // What the controller does with the audio thread's events, in order.
    void handle_events(Control& c, const std::vector<audio::RtEvent>& events);
    void device_lost(Control& c, const std::string& key);
    // The reopen pass when it is due.
    void reopen_due(Control& c);
    void try_reopen(Control& c);
    // The restart a user asked for; the failure message, or nothing.
    std::optional<std::string> user_restart_audio(Control& c, std::string_view source);
    // For the cables: puts the keys in the reopen list and brings the pass
    // forward, also when no key is given but the plan has changed.
    void reopen_keys(Control& c, const std::vector<std::string>& keys);
    // For the cables: gives up a key that is not the master. It leaves the
    // reopen list, its ports in the audio thread are emptied and its device
    // threads stop, their counts kept.
    void release_key(Control& c, const std::string& key);
    const std::set<std::string>& lost() const { return lost_; }
    std::optional<Instant> reopen_at() const { return reopen_at_; }
    unsigned reopen_step() const { return reopen_step_; }

    // ---- Graph and parameters ----
    std::optional<Msg> graph_msg(Control& c);
    std::optional<Msg> param_msg(const Control& c, const kx_proto::patch::Param& param,
                                 const kx_proto::patch::PatchValue& value) const;

    // The running audio thread, if any (for diagnostics and tests).
    audio::AudioThread* audio_thread() const;

private:
    friend class AudioLink;

    // The running thread handed back a graph that a swap displaced.
    void link_graph_returned();
    void take_garbage(Control& c, audio::Garbage&& g, std::vector<std::unique_ptr<kx_mixer::mixer::Capture>>& caps);
    void publish_restart(Control& c, const std::map<std::string, kx_proto::state::DeviceState>& states,
                         const std::map<std::string, std::uint32_t>& periods, bool master_open, bool running,
                         const std::optional<std::string>& spawn_error);
    void full_restart(Control& c);
    void set_thread(const std::string& slot, kx_audio_io::device::DeviceThread t);

    Options options_;
    AudioLink* link_ = nullptr;  // owned by the controller
    DevicePlan plan_;
    // Device threads by direction and key ("in:" or "out:" and the key), so
    // a device used both ways keeps both threads.
    std::map<std::string, kx_audio_io::device::DeviceThread> threads_;
    std::vector<Failure> failures_;
    bool user_restart_ = false;

    std::vector<DeviceInfo> device_list_;
    std::map<std::string, CableStream> streams_;
    std::uint64_t generation_ = 0;
    GraphIndex index_;

    std::set<std::string> lost_;
    unsigned reopen_step_ = 0;
    std::optional<Instant> reopen_at_;
    Flapping flapping_;
    std::map<std::string, Instant> resync_logged_;
    std::optional<Instant> last_user_restart_;
};

}  // namespace kx_engine::control
