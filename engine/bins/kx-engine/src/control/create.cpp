// The controller's creation: the start-up state, the load of both files and
// the order in which everything else is started.
#include <stdexcept>
#include <system_error>

#include "kx_config/files/load.hpp"
#include "kx_config/profiles/summary.hpp"
#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/control/voice_capture.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_engine::control {

namespace files = kx_config::files;
namespace st = kx_proto::state;
namespace rpc = kx_proto::rpc;

// dir is moved last because the three file paths are built from it first.
Paths Paths::make(std::filesystem::path dir) {
    Paths p;
    p.settings = dir / "settings.json";
    p.state = dir / "state.json";
    p.profiles = dir / "profiles";
    p.dir = std::move(dir);
    return p;
}

// Only sample rate, block frames, latency catch-up, autostart and open-on-start come from
// settings. Everything else starts fixed: revision 1, the internal clock, status Starting. Virtual
// USB starts Unavailable with a limit of 30 cables until the cable worker reports.
st::EngineState initial_state(const files::Settings& settings) {
    st::EngineState s;
    s.rev = 1;
    s.engine.version = std::string(files::kAppVersion);
    s.engine.sample_rate = settings.engine.sample_rate;
    s.engine.block_frames = settings.engine.block_frames;
    s.engine.master = "internal";
    s.engine.clock = st::ClockKind::Internal;
    s.engine.status = st::EngineStatus::Starting;
    s.engine.cpu_load = 0.0f;
    s.engine.xruns = 0;
    s.engine.latency_catch_up = settings.engine.latency_catch_up;
    s.settings.autostart = settings.autostart;
    s.settings.open_mixer_on_start = settings.open_mixer_on_start;
    s.virtual_usb = kx_proto::cables::VirtualUsbInfo{};
    s.virtual_usb.status = kx_proto::cables::VirtualUsbStatus::Unavailable;
    s.virtual_usb.max_cables = 30;
    s.driver = st::DriverInfo{};
    return s;
}

// The default mix is the given state plus bus 1 named A1, replacing any bus 1 already there.
st::EngineState default_mix(const st::EngineState& state) {
    st::EngineState s = state;
    s.buses.insert_or_assign(1u, st::Bus::make("A1", 2));
    return s;
}

// A mix is checked by applying it to a scratch state built from default settings. The check
// therefore ignores the loaded settings and never touches the controller's state.
files::Valid validate_mix_file(const files::Mix& mix) {
    st::EngineState scratch = initial_state(files::Settings{});
    return mix.apply_to(scratch);
}

// The default passed to files::load alongside the validator above.
files::Mix default_mix_file() {
    return files::Mix::from_state(default_mix(initial_state(files::Settings{})));
}

namespace {

// JSON quoting escapes quotes and control characters in a profile name before it goes into a log
// line.
std::string quote_name(std::string_view s) {
    std::string out;
    kx_proto::json::append_quoted(out, s);
    return out;
}

// The same four-field comparison that commit uses before it rewrites the recorder section.
bool same_section(const files::RecorderSettings& a, const files::RecorderSettings& b) {
    return a.folder == b.folder && a.sources == b.sources && a.mode == b.mode && a.tap == b.tap;
}

// Only "config_newer_version" maps to its own code; every other load notice code becomes
// ConfigRecovered, always at Warn level.
rpc::Notice load_notice(const files::LoadNotice& n) {
    const rpc::NoticeCode code =
        n.code == "config_newer_version" ? rpc::NoticeCode::ConfigNewerVersion : rpc::NoticeCode::ConfigRecovered;
    return rpc::Notice(rpc::NoticeLevel::Warn, code, n.message);
}

}  // namespace

namespace {

// A platform with a member missing would fail at its first use, far from
// the cause.
void check_complete(const Platform& p) {
    // The callbacks the controller needs, each with the name reported when it is unset. The first
    // unset one throws invalid_argument.
    const std::pair<bool, const char*> members[] = {
        {static_cast<bool>(p.now), "now"},
        {static_cast<bool>(p.log), "log"},
        {static_cast<bool>(p.sleep), "sleep"},
        {static_cast<bool>(p.devices.spawn), "devices.spawn"},
        {static_cast<bool>(p.set_autostart), "set_autostart"},
        {static_cast<bool>(p.launch_sibling), "launch_sibling"},
    };
    for (const auto& [set, name] : members)
        if (!set) throw std::invalid_argument(std::string("control platform: ") + name + " is missing");
}

}  // namespace

// The platform is checked before its clock is used; the driver record starts with the user id and
// the start instant.
Control::Control(Paths paths, EventTx events, std::shared_ptr<MeterStore> meters, std::uint32_t user_id,
                 bool null_audio, std::shared_ptr<ipc::RecorderLevels> recorder_levels, Platform platform)
    : paths_(std::move(paths)),
      profiles_(paths_.profiles),
      events_(std::move(events)),
      meters_(std::move(meters)),
      null_audio_(null_audio),
      recorder_levels_(std::move(recorder_levels)),
      user_id_(user_id),
      platform_(std::move(platform)) {
    check_complete(platform_);
    engine_start_ = platform_.now();
    driver_.emplace(user_id_, engine_start_);
}

// Order matters here. Settings load first because the initial state and the cable registry come
// from them. The mix is then applied onto that state, and the recorder folder is checked against
// it. Load notices wait in pending_notices_, because no client has said hello yet. Devices,
// cables, the driver check and audio start only after that.
std::unique_ptr<Control> Control::create(Paths paths, EventTx events, std::shared_ptr<MeterStore> meters,
                                         std::uint32_t user_id, bool null_audio, cables::mac::Startup cable_start,
                                         std::shared_ptr<ipc::RecorderLevels> recorder_levels, Platform platform) {
    std::unique_ptr<Control> c(new Control(std::move(paths), std::move(events), std::move(meters), user_id,
                                           null_audio, std::move(recorder_levels), std::move(platform)));
    Control& self = *c;

    // A folder that cannot be made shows in the loads that follow.
    std::error_code ignored;
    // A failure here is deliberately ignored.
    std::filesystem::create_directories(self.paths_.dir, ignored);

    auto loaded_settings = files::load_settings(self.paths_.settings);
    for (const auto& line : loaded_settings.log) self.log(Level::Warn, line);
    self.settings_ = std::move(loaded_settings.value);
    self.settings_read_only_ = loaded_settings.read_only;

    // The state is rebuilt from the loaded settings before the mix file is applied on top of it.
    self.state_ = initial_state(self.settings_);
    self.cables_ = std::make_unique<CableCoord>(self.settings_.cables);

    auto loaded_mix = files::load<files::Mix>(self.paths_.state, validate_mix_file, default_mix_file);
    for (const auto& line : loaded_mix.log) self.log(Level::Warn, line);
    self.mix_read_only_ = loaded_mix.read_only;
    if (loaded_mix.read_error) self.mix_read_error_ = files::error_text(loaded_mix.read_error);
    // On success, apply_to_repaired returns repair notes, each logged. A rejection is logged and
    // start-up continues with the state as it stood.
    if (auto applied = loaded_mix.value.apply_to_repaired(self.state_)) {
        for (const auto& note : *applied) self.log(Level::Warn, "state.json: " + note);
    } else {
        self.log(Level::Error, "state.json rejected after load: " + applied.error());
    }

    // The recorder options are moved out of platform_, so platform_.recorder is empty from here
    // on.
    record::RecorderOptions recorder_options = std::move(self.platform_.recorder);
    recorder_options.config_dir = self.paths_.dir;
    recorder_options.levels = self.recorder_levels_;
    recorder_options.null_audio = self.null_audio_;
    recorder_options.now = self.platform_.now;
    recorder_options.log = self.platform_.log;
    self.recorder_ = std::make_unique<RecorderCoord>(std::move(recorder_options));
    // Notes from the folder check join the settings warnings below. Any note, or a rebuilt section
    // that differs, marks settings dirty so the file is rewritten.
    std::vector<std::string> notes = self.recorder_->check_folder(self.state_, self.settings_.recorder.folder);

    // The selection comes from settings and is pruned against the state just loaded.
    self.state_.recorder.selection = self.settings_.recorder.selection();
    self.state_.prune_recorder_selection();

    for (const auto& w : self.settings_.recorder.warnings) notes.push_back(w);
    files::RecorderSettings rebuilt =
        files::RecorderSettings::make(self.recorder_->folder(), self.state_.recorder.selection);
    if (!same_section(rebuilt, self.settings_.recorder) || !notes.empty()) {
        self.settings_.recorder = std::move(rebuilt);
        self.settings_dirty_since_ = self.now();
    }

    // A file that could not be read is kept for the same reason, but it was
    // not written by a newer version.
    const bool read_only = (self.settings_read_only_ && !loaded_settings.read_error) ||
                           (self.mix_read_only_ && !self.mix_read_error_);
    self.log(Level::Info, "config loaded: " + std::to_string(self.state_.strips.size()) + " strips, " +
                              std::to_string(self.state_.buses.size()) + " buses, " +
                              std::to_string(self.state_.engine.sample_rate) + " Hz / " +
                              std::to_string(self.state_.engine.block_frames) +
                              (read_only ? " (read-only: written by a newer version)" : ""));

    // Each file can add one notice, queued for the first hello rather than broadcast.
    for (const auto* n : {&loaded_settings.notice, &loaded_mix.notice}) {
        if (!*n) continue;
        self.log(Level::Warn, (*n)->code + ": " + (*n)->message);
        self.pending_notices_.push_back(load_notice(**n));
    }
    // All notes become one ConfigRecovered notice: notes "a" and "b" give "settings.json: a; b".
    if (!notes.empty()) {
        std::string joined;
        for (const auto& note : notes) {
            self.log(Level::Warn, "settings.json: " + note);
            if (!joined.empty()) joined += "; ";
            joined += note;
        }
        self.pending_notices_.emplace_back(rpc::NoticeLevel::Warn, rpc::NoticeCode::ConfigRecovered,
                                           "settings.json: " + joined);
    }

    // The rest of the record; the diagnostics count from now.
    self.diag_.start(self.engine_start_);
    self.devices_ = std::make_unique<AudioDevices>(std::move(self.platform_.devices));
    self.hotkeys_ = std::make_unique<HotkeyCoord>();
    self.voice_ = std::make_unique<VoiceCapture>();

    // The flag and the Checking status are set only when the worker actually started; the mutate
    // publishes that status.
    if (self.cables_->start(self, cable_start)) {
        self.cable_worker_running_ = true;
        auto published = self.mutate([](st::EngineState& s) -> st::Check {
            s.virtual_usb.status = kx_proto::cables::VirtualUsbStatus::Checking;
            return {};
        });
        (void)published;  // cannot be refused
    }

    // The first device refresh gets the device names stored in the mix file.
    self.devices_->refresh_devices(self, &loaded_mix.value.device_names);

    // The driver is checked here only when no cable worker runs.
    if (!self.cable_worker_running_) self.check_driver(true);

    self.restart_audio();

    // A profile named in state.json is loaded only after audio has been restarted.
    if (loaded_mix.value.name) self.load_current_profile(*loaded_mix.value.name);

    self.start_listing({});

    self.recorder_->start_recovery();

    // The recorder's first idle check runs inside a mutate so its changes are published. Its
    // callback always returns an empty check, so a refusal ends the process.
    auto checked = self.mutate([&self](st::EngineState& s) -> st::Check {
        self.recorder_->idle_check(s, true);
        return {};
    });
    if (!checked) std::terminate();  // infallible
    return c;
}

// The profile is matched to the present devices and applied to a copy, so a failure leaves state_
// untouched. The baseline comes from the copy. The profile counts as modified when that baseline
// differs from the running state.
void Control::load_current_profile(const std::string& name) {
    auto loaded = profiles_.load(name);
    if (!loaded) {
        log(Level::Info, "profile " + quote_name(name) + " from state.json is not current any more: " +
                             loaded.error().display());
        return;
    }
    files::Mix mix = std::move(*loaded);
    kx_config::profiles::rematch(mix, state_.devices);
    st::EngineState copy = state_;
    if (auto applied = mix.apply_to(copy); !applied) {
        log(Level::Info, "profile " + quote_name(name) + " from state.json is not current any more: " + applied.error());
        return;
    }
    profile_baseline_ = files::Mix::from_state(copy);
    set_profiles(name, !same_mix(*profile_baseline_, state_));
}

}  // namespace kx_engine::control
