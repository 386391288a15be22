/*
 * Routes the window layer's logging into diag, builds the controller from what start-up gathered,
 * and sets up the login item, mixer opening, hotkeys and device notifications. It then hands the
 * controller and the pipe-server handle to an `Engine` and runs the window loop until it returns.
 * After that the handler is shut down and released.
 */
#include "kx_engine/main/engine_step.hpp"

#include "kx_engine/cables/mac.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/diag/log.hpp"
#include "kx_engine/engine.hpp"
#include "kx_engine/sys/session.hpp"
#include "kx_engine/win/notify.hpp"

namespace kx_engine::main {

namespace {

// Maps the window layer's levels onto diag's; `Debug` and any value outside the switch come out as
// `Debug`.
diag::Level diag_level(win::Level level) {
    switch (level) {
        case win::Level::Error: return diag::Level::Error;
        case win::Level::Warn: return diag::Level::Warn;
        case win::Level::Info: return diag::Level::Info;
        case win::Level::Debug: break;
    }
    return diag::Level::Debug;
}

}  // namespace

kx_proto::Result<void, std::string> engine_step(Started& s) {
    win::set_log([](win::Level level, std::string_view module, std::string_view text) {
        diag::log(diag_level(level), module, text);
    });
    // The step needs a running pipe server, and checks for it before anything is created.
    if (!s.ipc) return kx_proto::Err(std::string("ipc: not running"));

    auto control = control::Control::create(control::Paths::make(s.config_dir), s.ipc->events, s.meters,
                                            s.identity.user_id, s.args.null_audio,
                                            cables::mac::startup(s.args.null_audio), s.levels,
                                            control::Platform::host());
    // The migration notice is queued on the controller so it can reach clients.
    if (s.migration_notice) control->pending_notices().push_back(std::move(*s.migration_notice));

    // An installed engine keeps its login item; a folder given on the command
    // line marks a run that must leave the user's session alone.
    if (!s.args.config_dir && sys::is_installed(s.exe)) control->manage_run_value(s.exe);
    // The mixer opens only on an autostart run whose settings ask for it.
    if (s.args.autostart && control->settings().open_mixer_on_start) control->open_mixer();
    control->hotkeys().attach(*control, s.window.handle());

    // A failed registration only warns; `remove_device_listener` stays empty, and `run` checks it
    // before calling it.
    if (auto listener = notify::macos::register_listener(s.window.handle()); listener) {
        s.remove_device_listener = [registration = *listener] { notify::macos::unregister_listener(registration); };
    } else {
        diag::warn(MODULE, "device notifications: " + listener.error());
    }

    auto engine = std::make_unique<Engine>(std::move(control), std::move(*s.ipc));
    // The handle has been moved into the engine, and the reset leaves `s.ipc` empty, so `run`'s
    // own reset does nothing.
    s.ipc.reset();
    std::unique_ptr<win::Handler> handler = win::run(s.window.handle(), std::move(engine), s.args.tray);
    // The handler is shut down before it is released, while everything it owns still exists.
    handler->shutdown();
    handler.reset();  // the controller, then "ipc"
    return {};
}

}  // namespace kx_engine::main
