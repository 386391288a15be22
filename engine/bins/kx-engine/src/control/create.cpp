// The controller's creation: the start-up state, the load of both files and
// the order in which everything else is started.
#include <iostream>
#include <system_error>

#include "kx_config/files/load.hpp"
#include "kx_config/profiles/summary.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_engine::control {

namespace files = kx_config::files;
namespace st = kx_proto::state;
namespace rpc = kx_proto::rpc;

Paths Paths::make(std::filesystem::path dir) {
    Paths p;
    p.settings = dir / "settings.json";
    p.state = dir / "state.json";
    p.profiles = dir / "profiles";
    p.dir = std::move(dir);
    return p;
}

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

st::EngineState default_mix(const st::EngineState& state) {
    st::EngineState s = state;
    s.buses.insert_or_assign(1u, st::Bus::make("A1", 2));
    return s;
}

files::Valid validate_mix_file(const files::Mix& mix) {
    st::EngineState scratch = initial_state(files::Settings{});
    return mix.apply_to(scratch);
}

files::Mix default_mix_file() {
    return files::Mix::from_state(default_mix(initial_state(files::Settings{})));
}

std::vector<std::string> RecorderLink::check_folder(st::EngineState& /*state*/,
                                                    const std::optional<std::string>& settings_folder) {
    folder_ = settings_folder;
    return {};
}

void Seams::fill_defaults() {
    if (!now) now = [] { return Clock::now(); };
    if (!log) {
        log = [](Level level, std::string_view line) {
            static constexpr std::string_view names[] = {"error", "warn", "info", "debug"};
            std::clog << names[static_cast<int>(level)] << " " << line << "\n";
        };
    }
    if (!audio.plan) audio.plan = [](const st::EngineState&) { return DevicePlan{}; };
    if (!audio.start) audio.start = [](Control&, const DevicePlan&) { return std::unique_ptr<AudioLink>(); };
    if (!audio.graph_msg) audio.graph_msg = [](Control&, const DevicePlan&) { return std::optional<Msg>(); };
    if (!audio.param_msg) {
        audio.param_msg = [](const Control&, const kx_proto::patch::Param&, const kx_proto::patch::PatchValue&) {
            return std::optional<Msg>();
        };
    }
    if (!audio.latency_msg) audio.latency_msg = [](bool on) { return std::optional<Msg>(Msg::set_latency_catch_up(on)); };
    if (!audio.dispose) audio.dispose = [](Msg&&) {};
    if (!audio.refresh_devices) audio.refresh_devices = [](Control&, const std::map<std::string, std::string>*) {};
    if (!recorder) recorder = std::make_shared<RecorderLink>();
    if (!poll_driver) poll_driver = [](Control&) {};
    if (!sync_hotkeys) sync_hotkeys = [](Control&) {};
    if (!set_autostart) {
        set_autostart = [](const std::filesystem::path&, bool) -> kx_proto::Result<void, std::string> {
            return kx_proto::Err(std::string("the login item is not available in this build"));
        };
    }
    if (!service) service = default_service;
    if (!voice_capture) {
        voice_capture = [](Control&, const rpc::VoiceCaptureParams&, Reply reply) {
            reply.send(kx_proto::Err(
                rpc::RpcError::make(rpc::ErrorCode::Internal, "voice.capture is not available in this engine build")));
        };
    }
}

namespace {

std::string quote_name(std::string_view s) {
    std::string out;
    kx_proto::json::append_quoted(out, s);
    return out;
}

bool same_section(const files::RecorderSettings& a, const files::RecorderSettings& b) {
    return a.folder == b.folder && a.sources == b.sources && a.mode == b.mode && a.tap == b.tap;
}

rpc::Notice load_notice(const files::LoadNotice& n) {
    const rpc::NoticeCode code =
        n.code == "config_newer_version" ? rpc::NoticeCode::ConfigNewerVersion : rpc::NoticeCode::ConfigRecovered;
    return rpc::Notice(rpc::NoticeLevel::Warn, code, n.message);
}

}  // namespace

Control::Control(Paths paths, EventTx events, std::shared_ptr<MeterStore> meters, std::uint32_t user_id,
                 bool null_audio, std::shared_ptr<ipc::RecorderLevels> recorder_levels, Seams seams)
    : paths_(std::move(paths)),
      profiles_(paths_.profiles),
      events_(std::move(events)),
      meters_(std::move(meters)),
      null_audio_(null_audio),
      recorder_levels_(std::move(recorder_levels)),
      user_id_(user_id),
      seams_(std::move(seams)) {
    seams_.fill_defaults();
    seams_.services.push_back(profile_service);
    engine_start_ = seams_.now();
    diag_.start(engine_start_);
    driver_.emplace(user_id_, engine_start_);
}

std::unique_ptr<Control> Control::create(Paths paths, EventTx events, std::shared_ptr<MeterStore> meters,
                                         std::uint32_t user_id, bool null_audio, CableStart cable_start,
                                         std::shared_ptr<ipc::RecorderLevels> recorder_levels, Seams seams) {
    std::unique_ptr<Control> c(new Control(std::move(paths), std::move(events), std::move(meters), user_id,
                                           null_audio, std::move(recorder_levels), std::move(seams)));
    Control& self = *c;

    // A folder that cannot be made shows in the loads that follow.
    std::error_code ignored;
    std::filesystem::create_directories(self.paths_.dir, ignored);

    auto loaded_settings = files::load_settings(self.paths_.settings);
    for (const auto& line : loaded_settings.log) self.log(Level::Warn, line);
    self.settings_ = std::move(loaded_settings.value);
    self.settings_read_only_ = loaded_settings.read_only;

    self.state_ = initial_state(self.settings_);

    auto loaded_mix = files::load<files::Mix>(self.paths_.state, validate_mix_file, default_mix_file);
    for (const auto& line : loaded_mix.log) self.log(Level::Warn, line);
    self.mix_read_only_ = loaded_mix.read_only;
    if (loaded_mix.read_error) self.mix_read_error_ = files::error_text(loaded_mix.read_error);
    if (auto applied = loaded_mix.value.apply_to_repaired(self.state_)) {
        for (const auto& note : *applied) self.log(Level::Warn, "state.json: " + note);
    } else {
        self.log(Level::Error, "state.json rejected after load: " + applied.error());
    }

    std::vector<std::string> notes =
        self.seams_.recorder->check_folder(self.state_, self.settings_.recorder.folder);

    self.state_.recorder.selection = self.settings_.recorder.selection();
    self.state_.prune_recorder_selection();

    for (const auto& w : self.settings_.recorder.warnings) notes.push_back(w);
    files::RecorderSettings rebuilt =
        files::RecorderSettings::make(self.seams_.recorder->folder(), self.state_.recorder.selection);
    if (!same_section(rebuilt, self.settings_.recorder) || !notes.empty()) {
        self.settings_.recorder = std::move(rebuilt);
        self.settings_dirty_since_ = self.seams_.now();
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

    for (const auto* n : {&loaded_settings.notice, &loaded_mix.notice}) {
        if (!*n) continue;
        self.log(Level::Warn, (*n)->code + ": " + (*n)->message);
        self.pending_notices_.push_back(load_notice(**n));
    }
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

    if (cable_start) self.cable_worker_ = cable_start(self.settings_.cables);
    if (self.cable_worker_) {
        self.cable_worker_running_ = true;
        auto published = self.mutate([](st::EngineState& s) -> st::Check {
            s.virtual_usb.status = kx_proto::cables::VirtualUsbStatus::Checking;
            return {};
        });
        (void)published;  // cannot be refused
    }

    self.seams_.audio.refresh_devices(self, &loaded_mix.value.device_names);

    if (!self.cable_worker_running_) self.seams_.poll_driver(self);

    self.restart_audio();

    if (loaded_mix.value.name) self.load_current_profile(*loaded_mix.value.name);

    self.start_listing({});

    self.seams_.recorder->start_recovery();

    auto checked = self.mutate([&self](st::EngineState& s) -> st::Check {
        self.seams_.recorder->idle_check(s, true);
        return {};
    });
    if (!checked) std::terminate();  // infallible
    return c;
}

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
