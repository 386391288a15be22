#pragma once
// The engine controller: the one owner of the live `EngineState` and of
// everything that follows it (settings, the two files, the audio thread's
// messages, notices, profile listings). It answers every request, commits
// and broadcasts every change, and saves the mix and the settings. It owns
// its parts (the device side, recording, cables, hot keys, the voice
// capture) and calls them by name.
//
// A request's road: `Engine::on_ipc` -> `handle` -> `call` (dispatch.cpp)
// -> the edit (edits.cpp, or the part that owns the method) -> `commit`
// (the delta to every client) and `send` (commit.cpp) -> `push_backlog` ->
// `AudioLink::push` into the audio thread's ring. What the thread hands back
// comes home in `tick` (tick.cpp) through `AudioDevices::drain_audio`, which
// gives each thing to the part that owns it.
//
// Main thread only. Other threads reach it through the control loop.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx_config/files/mix.hpp"
#include "kx_config/files/settings.hpp"
#include "kx_config/profiles/store.hpp"
#include "kx_engine/control/diagnostics.hpp"
#include "kx_engine/cables/mac.hpp"
#include "kx_engine/control/platform.hpp"
#include "kx_engine/driver/driver.hpp"
#include "kx_engine/ipc.hpp"
#include "kx_engine/win.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_proto/pipe/rt/sync_channel.hpp"
#include "kx_proto/pipe/server.hpp"
#include "kx_proto/rpc/call.hpp"
#include "kx_proto/rpc/response.hpp"
#include "kx_proto/rpc/results.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_engine::control {

class AudioDevices;
class AudioLink;
class RecorderCoord;
class CableCoord;
class HotkeyCoord;
class VoiceCapture;

// Where one configuration folder keeps its files.
struct Paths {
    std::filesystem::path dir;
    std::filesystem::path settings;  // dir/settings.json
    std::filesystem::path state;     // dir/state.json
    std::filesystem::path profiles;  // dir/profiles

    static Paths make(std::filesystem::path dir);  // `Paths::new`
};

// The state of a fresh start from the loaded settings: revision 1, the
// engine section from the settings on the internal clock, status
// "starting", default endpoints and ducking, no devices, strips, buses or
// hot keys.
kx_proto::state::EngineState initial_state(const kx_config::files::Settings& settings);
// A copy of `state` with the stereo bus "A1" under id 1.
kx_proto::state::EngineState default_mix(const kx_proto::state::EngineState& state);
// The check handed to the load of state.json: the mix must apply to the
// start-up state of the default settings.
kx_config::files::Valid validate_mix_file(const kx_config::files::Mix& mix);
// What state.json holds when it is missing: the default mix.
kx_config::files::Mix default_mix_file();

// Whether the mix equals the live state in what a profile holds: strips,
// buses, matrix, hot keys (registration status aside), virtual endpoints
// and ducking.
bool same_mix(const kx_config::files::Mix& mix, const kx_proto::state::EngineState& state);

// The notice code of a driver status code text.
kx_proto::rpc::NoticeCode notice_code(std::string_view status_code);
// The text of a device thread's failure; "device thread stopped" for none.
std::string describe(const std::optional<std::string>& failure);

// The reply for a profile store error: its code and path by kind, its
// display text as the message.
kx_proto::rpc::RpcError profile_error(const kx_config::profiles::ProfileError& e);
// Sorts profile names by their full Unicode lower case, then bytes; names
// equal after lower-casing keep their order.
void sort_profile_names(std::vector<std::string>& names);

// "only profile.delete takes file" at "/file" when a file is given.
kx_proto::Result<void, kx_proto::rpc::RpcError> no_file(const std::optional<std::string>& file);

// Most "profile.list" callers waiting at a time.
inline constexpr std::size_t MAX_LISTING_WAITERS = 64;
inline constexpr auto MIX_SAVE_DELAY = std::chrono::seconds(2);
inline constexpr auto SETTINGS_SAVE_DELAY = std::chrono::milliseconds(200);
// How long shut-down waits for a running take to end, looking this often.
inline constexpr auto TAKE_END_WAIT = std::chrono::seconds(5);
inline constexpr auto TAKE_END_POLL = std::chrono::milliseconds(10);
// How long shut-down waits for the cable worker's acknowledgement.
inline constexpr auto CABLE_SHUTDOWN_WAIT = std::chrono::seconds(60);
// The mixer program, looked for next to the engine in this order.
inline constexpr std::string_view MIXER_NAMES[] = {"Lumentaris", "kx-app"};

class Control {
public:
    using EventTx = kx_proto::pipe::server::EventTx;
    using MeterStore = kx_mixer::meters::MeterStore;

    // `Control::new`: loads the settings and the mix, repairs what it must,
    // holds the load notices, creates its parts, starts the cable worker
    // (through `cable_start`, which gives none under "--null-audio"), audio,
    // the first profile listing and the take recovery, and commits. Cannot
    // fail; a platform with a member missing is a fault of the caller and
    // throws `std::invalid_argument`.
    static std::unique_ptr<Control> create(Paths paths, EventTx events, std::shared_ptr<MeterStore> meters,
                                           std::uint32_t user_id, bool null_audio,
                                           cables::mac::Startup cable_start,
                                           std::shared_ptr<ipc::RecorderLevels> recorder_levels, Platform platform);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // ---- Requests ----
    // Answers now or keeps the reply for later ("profile.list",
    // "voice.capture"); flushes the held notices after the first hello.
    void handle(kx_proto::pipe::server::Incoming in);
    // Every method but "profile.list" and "voice.capture".
    Answer call(const kx_proto::rpc::Call& call);

    // ---- Commit, messages, notices ----
    // Publishes a delta as the next revision; nothing for an empty one.
    void commit(kx_proto::patch::OpList delta);
    // Queues a message for the audio thread behind those already waiting; a
    // graph replaces the graphs and parameter messages still waiting.
    void send(Msg msg);
    // Moves waiting messages into the ring while it has room, oldest first;
    // with no audio thread hands them to `reclaim_pending`.
    void push_backlog();
    // Without an audio thread: empties the backlog, disposing of each.
    void reclaim_pending();
    // Broadcasts a notice now, with {"device": key} when a key is given.
    void notice(kx_proto::rpc::NoticeLevel level, kx_proto::rpc::NoticeCode code, std::string message,
                std::optional<std::string> device = std::nullopt);
    // Broadcasts a notice with whatever context it carries, now.
    void notice_now(kx_proto::rpc::Notice notice);
    // Broadcasts a prepared notice now, neither logged nor held.
    void broadcast_notice(kx_proto::rpc::Notice n) { broadcast(kx_proto::rpc::Event{std::move(n)}); }
    // Holds a notice until the first hello; broadcasts it once that is past.
    void hold_notice(kx_proto::rpc::Notice notice);
    std::vector<kx_proto::rpc::Notice>& pending_notices() { return pending_notices_; }

    // ---- Edits ----
    // Runs one state change and commits its delta; the change's value, or
    // its error with nothing changed and nothing committed.
    template <class F>
    auto mutate(F&& edit) {
        using R = typename kx_proto::state::detail::EditResult<F>::value_type;
        auto m = state_.mutate(std::forward<F>(edit));
        using Out = kx_proto::Result<R, kx_proto::rpc::RpcError>;
        if (!m) return Out(kx_proto::Err(std::move(m).error()));
        if constexpr (std::is_void_v<R>) {
            commit(std::move(m->ops));
            return Out();
        } else {
            R value = std::move(m->value);
            commit(std::move(m->ops));
            return Out(std::move(value));
        }
    }
    // The follow-up of every strip and bus edit.
    void after_structural();
    // A new graph for the running devices when the plan keeps them, else an
    // audio restart.
    void rebuild();
    // Stops audio and starts it for the current plan of the state.
    void restart_audio();
    // Stops the audio thread (its takes' taps back to the recorder), answers
    // a pending voice capture, stops the device threads and disposes of the
    // message backlog, in that order.
    void stop_audio();

    // ---- Timer step ----
    // Collects what the other threads produced and runs the due jobs, in a
    // fixed order; called by the control loop every 10 ms.
    void tick();
    // Once a second while audio runs: the audio load and xrun count into
    // the state when either moved.
    void publish_stats();

    // ---- Diagnostics ----
    // Everything counted since the engine started, the running audio
    // thread's counters included.
    diag::Totals live_totals() const;
    // Keeps the running thread's counts before it is stopped, so totals
    // never go backwards across audio restarts.
    void carry_totals();
    // Keeps the own xruns of a device thread that is about to go.
    void carry_device_xruns(const std::string& key, std::uint64_t xruns) {
        diag_.carried_totals.ports[key].device_xruns += xruns;
    }
    // The figures of the current health window; `reset` starts a new one.
    kx_proto::rpc::DiagSnapshot diag_snapshot(bool reset);
    // Writes a marked block with the recent history into the log; a notice
    // unless the source is "app".
    kx_proto::rpc::DiagMarkResult mark_problem(std::optional<std::string> note, std::string_view source);
    const Diagnostics& diagnostics() const { return diag_; }

    // ---- Driver status ----
    // Asks the driver holder and applies what it reports.
    void check_driver(bool force);
    // A status into the state's driver record, and its notice.
    void on_driver(const driver::Status& status);
    // A console session event (1 connect, 2 disconnect).
    void session_change(std::uint32_t kind, std::uint32_t session_id);

    // ---- Saving and settings ----
    void autosave(bool force);
    void mix_changed();
    kx_proto::Result<kx_proto::rpc::SettingsSetResult, kx_proto::rpc::RpcError> set_settings(
        std::optional<bool> autostart, std::optional<bool> open_mixer_on_start);
    // The current profile record: marks the mix when the name changes.
    void set_profiles(std::optional<std::string> current, bool modified);

    // ---- Shut-down and the engine handler ----
    // Once, after the control loop has ended: hot keys cleared, the
    // "engine_shutdown" notice when a quit reason is set, a running take
    // ended (waiting at most 5 s), both files saved, a pending voice capture
    // answered, audio and the cable worker stopped, and a last commit with
    // the engine status "stopped".
    void shutdown();
    // Starts the mixer program next to the engine; a failure is logged and
    // shown as a balloon.
    void open_mixer();
    // Brings the login item in line with the "autostart" setting for `exe`
    // and keeps `exe` for "settings.set", also after a failure.
    void manage_run_value(const std::filesystem::path& exe);
    // The menu's quit or an interrupting signal.
    void user_quit() { quit_reason_ = "user_quit"; }

    // ---- Profile listing ----
    // Answers the callers of a finished listing; starts the queued one.
    void poll_profile_list();
    bool listing_running() const { return listing_ != nullptr; }

    // ---- Profiles ----
    kx_proto::Result<void, kx_proto::rpc::RpcError> save_profile(std::string_view name, bool overwrite);
    kx_proto::Result<void, kx_proto::rpc::RpcError> load_profile(std::string_view name);
    kx_proto::Result<void, kx_proto::rpc::RpcError> delete_profile(std::string_view name,
                                                                   const std::optional<std::string>& file);
    // A load from the menu or a hot key: a failure is logged and shown as a
    // notification, never answered. `source`: "tray" or "hotkey".
    void load_profile_or_balloon(const std::string& name, std::string_view source);
    // What the "Profiles" submenu shows.
    win::TrayProfiles tray_profiles() const;
    // Replaces the state's profiles record when it differs, commits and
    // refreshes the tooltip.
    void publish_profiles(kx_proto::state::ProfilesInfo info);
    // The menu-bar item's status text: profile, rate, a running take.
    void refresh_tooltip();
    // The valid profiles of the last listing, in menu order.
    const std::vector<std::string>& profile_names() const { return profile_names_; }

    // ---- What the other parts read ----
    const kx_proto::state::EngineState& state() const { return state_; }
    kx_proto::state::EngineState& state_for_edit() { return state_; }  // changes must be committed
    const kx_config::files::Settings& settings() const { return settings_; }
    // A settings change that settings.json must follow 200 ms later.
    kx_config::files::Settings& settings_for_edit() { return settings_; }
    void settings_changed() { settings_dirty_since_ = now(); }
    const Paths& paths() const { return paths_; }
    const DevicePlan& plan() const { return plan_; }
    bool audio_running() const { return audio_ != nullptr; }
    std::size_t backlog_size() const { return backlog_.size(); }
    bool hello_seen() const { return hello_seen_; }
    bool quit_requested() const { return quit_requested_; }
    std::optional<std::string_view> quit_reason() const { return quit_reason_; }
    std::optional<Instant> mix_dirty_since() const { return mix_dirty_since_; }
    std::optional<Instant> settings_dirty_since() const { return settings_dirty_since_; }
    bool settings_read_only() const { return settings_read_only_; }
    bool mix_read_only() const { return mix_read_only_; }
    bool null_audio() const { return null_audio_; }
    std::uint32_t user_id() const { return user_id_; }
    const std::shared_ptr<MeterStore>& meters() const { return meters_; }
    const std::shared_ptr<ipc::RecorderLevels>& recorder_levels() const { return recorder_levels_; }
    bool cable_worker_running() const { return cable_worker_running_; }
    const std::optional<kx_config::files::Mix>& profile_baseline() const { return profile_baseline_; }
    const std::optional<std::filesystem::path>& exe_path() const { return exe_path_; }
    void set_exe_path(std::filesystem::path exe) { exe_path_ = std::move(exe); }
    Instant engine_start() const { return engine_start_; }
    Instant now() const { return platform_.now(); }
    void log(Level level, std::string_view line) const { platform_.log(level, line); }

    // ---- The parts, each created once in `create` ----
    AudioDevices& devices() { return *devices_; }
    const AudioDevices& devices() const { return *devices_; }
    RecorderCoord& recorder() { return *recorder_; }
    const RecorderCoord& recorder() const { return *recorder_; }
    CableCoord& cables() { return *cables_; }
    const CableCoord& cables() const { return *cables_; }
    HotkeyCoord& hotkeys() { return *hotkeys_; }
    VoiceCapture& voice() { return *voice_; }
    const VoiceCapture& voice() const { return *voice_; }

private:
    Control(Paths paths, EventTx events, std::shared_ptr<MeterStore> meters, std::uint32_t user_id,
            bool null_audio, std::shared_ptr<ipc::RecorderLevels> recorder_levels, Platform platform);

    void broadcast(const kx_proto::rpc::Event& event);
    void load_current_profile(const std::string& name);
    void start_listing(std::vector<Reply> replies);
    Answer patch(const kx_proto::patch::OpList& ops);
    Answer device_configure(const kx_proto::rpc::DeviceConfigureParams& p);
    Answer engine_configure(const kx_proto::rpc::EngineConfigureParams& p);
    // The profile requests ("profile.save", "profile.load", "profile.delete").
    Answer profile_call(const kx_proto::rpc::Call& call);
    // What a message that never reached the audio thread carries: a take's
    // tap goes back to the recorder, the rest is freed.
    void dispose(Msg&& msg);
    Answer virtual_apply(const kx_proto::rpc::VirtualApplyParams& p);
    template <class F>
    auto structural(F&& edit);
    void save_mix();
    void save_settings();

    // Live state and its files.
    kx_proto::state::EngineState state_;
    Paths paths_;
    kx_config::files::Settings settings_;
    bool settings_read_only_ = false;
    bool mix_read_only_ = false;
    // Why state.json is read-only when it is not from a newer version: the
    // error that kept it from being read.
    std::optional<std::string> mix_read_error_;
    std::optional<Instant> settings_dirty_since_;
    std::optional<Instant> mix_dirty_since_;
    std::optional<std::filesystem::path> exe_path_;
    // The error of the last failed save of each file while failing, so a
    // retried save logs a lasting failure once.
    std::optional<std::string> mix_save_failing_;
    std::optional<std::string> settings_save_failing_;

    // Profiles.
    kx_config::profiles::ProfileStore profiles_;
    std::optional<kx_config::files::Mix> profile_baseline_;
    // One "profile-list" run: the thread and the channel it answers on.
    struct Listing {
        explicit Listing(kx_proto::pipe::rt::SyncRx<kx_config::profiles::Listing> r) : rx(std::move(r)) {}
        ~Listing() {
            if (thread.joinable()) thread.join();
        }
        kx_proto::pipe::rt::SyncRx<kx_config::profiles::Listing> rx;
        std::thread thread;
    };
    std::unique_ptr<Listing> listing_;
    std::vector<Reply> listing_waiters_;
    std::optional<std::vector<Reply>> listing_queue_;
    std::vector<std::string> profile_names_;
    // After a save or delete: a listing now, or one queued after the running one.
    void relist();

    // Events and notices.
    EventTx events_;
    std::vector<kx_proto::rpc::Notice> pending_notices_;
    bool hello_seen_ = false;
    bool quit_requested_ = false;
    std::optional<std::string_view> quit_reason_;

    // Audio.
    std::shared_ptr<MeterStore> meters_;
    std::unique_ptr<AudioDevices> devices_;
    std::deque<Msg> backlog_;
    DevicePlan plan_;
    bool null_audio_ = false;

    // Recording, cables, driver link.
    std::shared_ptr<ipc::RecorderLevels> recorder_levels_;
    std::unique_ptr<RecorderCoord> recorder_;
    std::unique_ptr<CableCoord> cables_;
    // Set when the cable start-up gave a worker; stays set after shut-down.
    bool cable_worker_running_ = false;
    std::uint32_t user_id_ = 0;
    std::optional<driver::Driver> driver_;  // made at creation

    // Diagnostics.
    void second_step(Instant now);
    void port_adapter_line(Instant now);
    std::string device_name(std::string_view key) const;
    Diagnostics diag_;

    // Hot keys and the voice capture.
    std::unique_ptr<HotkeyCoord> hotkeys_;
    std::unique_ptr<VoiceCapture> voice_;

    Instant engine_start_;
    Platform platform_;
    // The running audio thread, declared last so that it stops first: its
    // device threads and what it hands back go to the parts above.
    std::unique_ptr<AudioLink> audio_;
};

}  // namespace kx_engine::control
