// This machine's services for the controller.
#include "kx_engine/control/platform.hpp"

#include <thread>

#include "kx_engine/diag/log.hpp"
#include "kx_engine/sys/session.hpp"

namespace kx_engine::control {

// Fills the Platform's callbacks with ones that act on this machine: the system clock, the IPC
// log, a real thread sleep, audio start-up, the start-up entry and launching a program next to the
// engine.
Platform Platform::host() {
    Platform p;
    p.now = [] { return Clock::now(); };
    // The log handle is fetched once, when the Platform is built, and each line written through it
    // is tagged with the "kx_engine::control" target.
    p.log = [log = diag::ipc_log()](Level level, std::string_view line) { log(level, "kx_engine::control", line); };
    p.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
    p.devices.spawn = [](audio::RtSetup setup, std::unique_ptr<kx_mixer::graph::Graph> graph,
                         std::shared_ptr<kx_mixer::meters::MeterStore> meters) {
        return audio::start(std::move(setup), std::move(graph), std::move(meters));
    };
    p.set_autostart = [](const std::filesystem::path& exe, bool enable) -> kx_proto::Result<void, std::string> {
        // Only the error's message text goes back to the caller, so the system error is reduced to
        // a plain string.
        if (auto done = sys::set_autostart(enable, exe); !done) return kx_proto::Err(done.error().message());
        return {};
    };
    p.launch_sibling = [](const std::vector<std::string>& names) -> kx_proto::Result<void, LaunchFailure> {
        auto started = sys::launch_sibling(names, {});
        if (started) return {};
        // Keeps just whether the program was missing, plus the text; open_mixer uses that flag to
        // name the expected programs instead of showing the raw error.
        return kx_proto::Err(
            LaunchFailure{started.error().kind == sys::LaunchError::Kind::NotFound, started.error().text});
    };
    return p;
}

}  // namespace kx_engine::control
