// Keeping state.json and settings.json in line with memory: a mix change is
// written 2 s after the first unsaved change, a settings change 200 ms after
// the last one, both at shut-down. A write that fails leaves its file marked
// as if it had changed at that moment, so it is tried again one save delay
// later: a passing disk error loses nothing, and a lasting one costs an
// attempt every 2 s (200 ms for the settings), not one on every step.
#include "kx_config/files/load.hpp"
#include "kx_config/files/write.hpp"
#include "kx_engine/control/control.hpp"

namespace kx_engine::control {

namespace files = kx_config::files;
namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
using kx_proto::Err;

bool same_mix(const files::Mix& mix, const st::EngineState& state) {
    if (mix.strips != state.strips || mix.buses != state.buses || mix.matrix != state.matrix) return false;
    if (mix.hotkeys.size() != state.hotkeys.size()) return false;
    for (std::size_t i = 0; i < mix.hotkeys.size(); ++i) {
        const st::Hotkey& a = mix.hotkeys[i];
        const st::Hotkey& b = state.hotkeys[i];
        // Whether a key is registered now is not part of the mix.
        if (a.id != b.id || a.keys != b.keys || !(a.action == b.action)) return false;
    }
    return mix.virtual_endpoints == state.virtual_endpoints && mix.ducking == state.ducking;
}

void Control::autosave(bool force) {
    const Instant now = this->now();
    if (mix_dirty_since_ && (force || now - *mix_dirty_since_ >= MIX_SAVE_DELAY)) save_mix();
    if (settings_dirty_since_ && (force || now - *settings_dirty_since_ >= SETTINGS_SAVE_DELAY)) save_settings();
}

namespace {

// Logs a failed save once per run of failures with the same error, so the
// retries of a lasting failure do not fill the log; true when the file was
// written.
bool write_file(Control& c, const std::filesystem::path& path, std::string_view file, const std::string& text,
                std::optional<std::string>& failing) {
    auto written = files::write_atomic(path, text);
    if (!written) {
        std::string why = files::error_text(written.error());
        if (failing != why) c.log(Level::Error, "saving " + std::string(file) + ": " + why);
        failing = std::move(why);
        return false;
    }
    failing.reset();
    c.log(Level::Info, "saved " + std::string(file));
    return true;
}

}  // namespace

void Control::save_mix() {
    if (mix_read_only_) {
        mix_dirty_since_.reset();
        log(Level::Warn, mix_read_error_ ? "state.json could not be read (" + *mix_read_error_ + "); not saving"
                                         : std::string("state.json is from a newer version; not saving"));
        return;
    }
    files::Mix mix = files::Mix::from_state(state_);
    mix.name = state_.profiles.current;
    // A refused write counts as a change made now: the next attempt comes
    // one save delay later and takes whatever changed meanwhile with it.
    if (write_file(*this, paths_.state, "state.json", files::to_file_json(mix), mix_save_failing_))
        mix_dirty_since_.reset();
    else
        mix_dirty_since_ = now();
}

void Control::save_settings() {
    if (settings_read_only_) {
        settings_dirty_since_.reset();
        return;
    }
    if (write_file(*this, paths_.settings, "settings.json", files::to_file_json(settings_), settings_save_failing_))
        settings_dirty_since_.reset();
    else
        settings_dirty_since_ = now();
}

void Control::mix_changed() {
    if (!mix_dirty_since_) mix_dirty_since_ = now();
    if (!profile_baseline_) return;
    const bool modified = !same_mix(*profile_baseline_, state_);
    if (modified != state_.profiles.modified) set_profiles(state_.profiles.current, modified);
}

void Control::set_profiles(std::optional<std::string> current, bool modified) {
    if (current != state_.profiles.current && !mix_dirty_since_) mix_dirty_since_ = now();
    publish_profiles(st::ProfilesInfo{std::move(current), modified, state_.profiles.unlisted});
}

kx_proto::Result<rpc::SettingsSetResult, rpc::RpcError> Control::set_settings(std::optional<bool> autostart,
                                                                              std::optional<bool> open_mixer) {
    if (settings_read_only_) {
        return Err(rpc::RpcError::make(rpc::ErrorCode::IoError,
                                       "settings.json is from a newer version of Lumentaris and is not changed"));
    }
    st::StartupSettings next{settings_.autostart, settings_.open_mixer_on_start};
    rpc::RunValueOutcome outcome = rpc::RunValueOutcome::Unchanged;
    if (autostart) {
        if (!exe_path_) {
            log(Level::Info, "settings.set: development build, Run value not written");
            outcome = rpc::RunValueOutcome::SkippedDevBuild;
        } else {
            if (auto done = platform_.set_autostart(*exe_path_, *autostart); !done) {
                return Err(rpc::RpcError::make(rpc::ErrorCode::IoError,
                                               "the Windows start-up entry could not be changed: " + done.error()));
            }
            outcome = *autostart ? rpc::RunValueOutcome::Written : rpc::RunValueOutcome::Removed;
        }
        next.autostart = *autostart;
    }
    if (open_mixer) next.open_mixer_on_start = *open_mixer;

    if (next != state_.settings) {
        settings_.autostart = next.autostart;
        settings_.open_mixer_on_start = next.open_mixer_on_start;
        settings_dirty_since_ = now();
        auto published = mutate([&next](st::EngineState& s) -> st::Check {
            s.settings = next;
            return {};
        });
        (void)published;  // cannot be refused
    }
    log(Level::Info, "settings.set: " + next.debug() + ", Run value " + std::string(rpc::debug_name(outcome)));
    return rpc::SettingsSetResult{next, outcome};
}

}  // namespace kx_engine::control
