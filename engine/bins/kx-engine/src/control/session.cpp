// What ties the controller to the user's session: the login item kept in
// line with the "autostart" setting, and the mixer program started from the
// engine's own folder.
#include <iterator>

#include "kx_engine/control/control.hpp"
#include "kx_engine/win.hpp"

namespace kx_engine::control {

void Control::open_mixer() {
    const std::vector<std::string> names(std::begin(MIXER_NAMES), std::end(MIXER_NAMES));
    auto started = platform_.launch_sibling(names);
    if (started) return;
    const LaunchFailure& failure = started.error();
    log(Level::Warn, "open mixer: " + failure.text);
    std::string why = failure.text;
    if (failure.not_found) {
        why.clear();
        for (const auto& name : names) {
            if (!why.empty()) why += " or ";
            why += name;
        }
        why += " not found next to the engine";
    }
    win::balloon("Lumentaris", "The Lumentaris app could not be started (" + why + ").");
}

void Control::manage_run_value(const std::filesystem::path& exe) {
    if (auto done = platform_.set_autostart(exe, settings_.autostart); !done) log(Level::Warn, "Run value: " + done.error());
    exe_path_ = exe;
}

}  // namespace kx_engine::control
