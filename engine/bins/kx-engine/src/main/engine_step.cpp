#include "kx_engine/main/engine_step.hpp"

#include <climits>
#include <cstdint>

#include "kx_engine/cables/mac.hpp"
#include "kx_engine/control/diagnostics.hpp"
#include "kx_engine/diag/log.hpp"
#include "kx_engine/engine.hpp"
#include "kx_engine/sys/session.hpp"
#include "kx_engine/win/notify.hpp"

namespace kx_engine::main {

namespace {

constexpr std::string_view CONTROL_MODULE = "kx_engine::control";

diag::Level diag_level(win::Level level) {
    switch (level) {
        case win::Level::Error: return diag::Level::Error;
        case win::Level::Warn: return diag::Level::Warn;
        case win::Level::Info: return diag::Level::Info;
        case win::Level::Debug: break;
    }
    return diag::Level::Debug;
}

// The controller's handle on the running cable worker, which the cable
// coordinator owns: the controller's shut-down reaches the worker here.
class CoordWorker final : public control::CableWorker {
public:
    explicit CoordWorker(std::shared_ptr<control::CableCoord> cables) : cables_(std::move(cables)) {}
    bool shutdown(std::chrono::milliseconds timeout) override { return cables_->shutdown(timeout); }

private:
    std::shared_ptr<control::CableCoord> cables_;
};

}  // namespace

control::Seams make_seams(const Started& s, Parts& parts, control::AudioDevices::Options devices_options) {
    using control::Control;
    control::Seams seams;
    seams.log = [log = diag::ipc_log()](control::Level level, std::string_view line) { log(level, CONTROL_MODULE, line); };
    seams.set_autostart = [](const std::filesystem::path& exe, bool enable) -> kx_proto::Result<void, std::string> {
        if (auto done = sys::set_autostart(enable, exe); !done) return kx_proto::Err(done.error().message());
        return {};
    };

    control::plug_diagnostics(seams);

    // The devices first: the recorder chains its tap return before their dispose.
    auto devices = std::make_shared<control::AudioDevices>(std::move(devices_options));
    control::plug_audio_devices(seams, devices);

    record::RecorderOptions recorder_options;
    recorder_options.config_dir = s.config_dir;
    recorder_options.levels = s.levels;
    recorder_options.null_audio = s.args.null_audio;
    auto recorder = control::install_recorder(seams, std::move(recorder_options));
    recorder->refresh_tooltip = [](Control& c) { c.refresh_tooltip(); };

    auto hotkeys = control::HotkeyCoord::plug(seams);

    auto cables = control::CableCoord::plug(seams, control::CableCoord::device_hooks(devices));
    devices->cables = control::CableCoord::link(cables);
    control::CableStart start_worker = cables->start(cables::mac::startup(s.args.null_audio), seams.log);
    parts.cable_start = [cables, start_worker = std::move(start_worker)](
                            std::vector<kx_config::files::CableConfig> configured)
        -> std::unique_ptr<control::CableWorker> {
        if (!start_worker(std::move(configured))) return nullptr;
        return std::make_unique<CoordWorker>(cables);
    };

    control::VoiceAudio voice_audio;
    voice_audio.capture = [](Control& c, std::unique_ptr<control::Capture> capture) {
        c.send(audio::Msg::attach_capture(std::move(capture)));
    };
    voice_audio.capture_end = [](Control& c) { c.send(audio::Msg::end_capture()); };
    auto voice = control::VoiceCapture::plug(seams, std::move(voice_audio));

    // What comes back from the audio side goes to the part that owns it.
    devices->recorder_tap_returned = [recorder](Control&, std::unique_ptr<kx_mixer::record::RecRt> tap) {
        recorder->take_back(std::move(tap));
    };
    devices->capture_returned = [voice](Control& c, std::unique_ptr<control::Capture> capture) {
        voice->returned(c, std::move(capture));
    };
    devices->audio_stopped = [voice](Control& c) { voice->audio_stopped(c); };
    devices->refresh_tooltip = [](Control& c) { c.refresh_tooltip(); };
    // The cables already hold the devices; a weak hold back breaks the cycle.
    std::weak_ptr<control::CableCoord> weak_cables = cables;
    devices->cable_key_lost = [weak_cables](Control& c, const std::string& key) {
        auto cab = weak_cables.lock();
        return cab && cab->key_lost(c, key);
    };

    control::HandlerHooks& h = seams.handler;
    h.devices_changed = [devices](Control& c) { devices->devices_changed(c); };
    h.session = [](Control& c, std::uint32_t kind, std::uint32_t session_id) { c.session_change(kind, session_id); };
    h.mark_problem = [](Control& c) { return c.mark_problem(std::nullopt, "tray").history_s; };
    h.restart_audio = [devices](Control& c) { return devices->user_restart_audio(c, "tray"); };
    h.profile_names = [](Control& c) { return c.tray_profiles().names; };
    h.load_profile = [](Control& c, const std::string& name) { c.load_profile_or_balloon(name, "tray"); };
    h.hotkey = [hotkeys](Control& c, std::uint32_t id) {
        // Registration ids are small counters; one beyond the signed range is
        // no id of ours and matches nothing.
        hotkeys->pressed(c, id > static_cast<std::uint32_t>(INT32_MAX) ? -1 : static_cast<std::int32_t>(id));
    };

    control::ShutdownHooks& down = seams.shutdown;
    down.clear_hotkeys = [hotkeys](Control&) { hotkeys->clear(); };
    down.stop_take = [recorder](Control& c) { return recorder->stop_for_shutdown(c); };
    down.take_ended = [recorder](Control&) { return recorder->take_ended(); };
    down.cancel_capture = [voice](Control&) { voice->shutdown(); };
    down.stop_devices = [devices](Control& c) { devices->stop_audio(c); };

    parts.devices = std::move(devices);
    parts.recorder = std::move(recorder);
    parts.hotkeys = std::move(hotkeys);
    parts.cables = std::move(cables);
    parts.voice = std::move(voice);
    return seams;
}

kx_proto::Result<void, std::string> engine_step(Started& s) {
    win::set_log([](win::Level level, std::string_view module, std::string_view text) {
        diag::log(diag_level(level), module, text);
    });
    if (!s.ipc) return kx_proto::Err(std::string("ipc: not running"));

    Parts parts;
    control::Seams seams = make_seams(s, parts);
    auto control = control::Control::create(control::Paths::make(s.config_dir), s.ipc->events, s.meters,
                                            s.identity.user_id, s.args.null_audio, std::move(parts.cable_start),
                                            s.levels, std::move(seams));
    if (s.migration_notice) control->pending_notices().push_back(std::move(*s.migration_notice));

    // An installed engine keeps its login item; a folder given on the command
    // line marks a run that must leave the user's session alone.
    if (!s.args.config_dir && sys::is_installed(s.exe)) control->manage_run_value(s.exe);
    if (s.args.autostart && control->settings().open_mixer_on_start) control->open_mixer();
    parts.hotkeys->attach(*control, s.window.handle());

    if (auto listener = notify::macos::register_listener(s.window.handle()); listener) {
        s.remove_device_listener = [registration = *listener] { notify::macos::unregister_listener(registration); };
    } else {
        diag::warn(MODULE, "device notifications: " + listener.error());
    }

    auto engine = std::make_unique<Engine>(std::move(control), std::move(*s.ipc));
    s.ipc.reset();
    std::unique_ptr<win::Handler> handler = win::run(s.window.handle(), std::move(engine), s.args.tray);
    handler->shutdown();
    handler.reset();  // the controller, then "ipc"
    return {};
}

}  // namespace kx_engine::main
