/*
 * Routes platform events to the Control instance, which does the work: timer ticks, IPC readiness,
 * device and session changes, tray actions, hotkeys and quit. Engine itself only drains IPC
 * requests, shows tray balloons when no client is listening, and orders teardown. The second
 * constructor takes the request channel and event sender out of an Ipc and keeps the Ipc itself.
 */
#include "kx_engine/engine.hpp"

#include <climits>

#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/hotkey_coord.hpp"

namespace kx_engine {

using control::Level;

Engine::Engine(std::unique_ptr<control::Control> control, Requests requests, control::Control::EventTx events,
               std::optional<ipc::Ipc> ipc)
    : control_(std::move(control)), requests_(std::move(requests)), events_(std::move(events)), ipc_(std::move(ipc)) {}

Engine::Engine(std::unique_ptr<control::Control> control, ipc::Ipc ipc)
    : control_(std::move(control)), requests_(std::move(ipc.requests)), events_(ipc.events), ipc_(std::move(ipc)) {}

Engine::~Engine() {
    // Control goes first because its shut-down output is sent through ipc, which must still be
    // alive.
    control_.reset();
    // Only now may "ipc" stop: the shut-down's notice and last delta have
    // been sent, and the connections write out what they still hold.
    ipc_.reset();
}

void Engine::on_timer() { control_->tick(); }

void Engine::on_ipc() {
    while (auto in = requests_.try_recv()) control_->handle(std::move(*in));
}

void Engine::on_devices() { control_->devices().devices_changed(*control_); }

void Engine::on_session(std::uint32_t kind, std::uint32_t session_id) { control_->session_change(kind, session_id); }

void Engine::on_open_mixer() { control_->open_mixer(); }

void Engine::on_mark_problem() {
    // Marked with no note and "tray" as the source; only the history length is used here.
    const std::uint32_t seconds = control_->mark_problem(std::nullopt, "tray").history_s;
    // The balloon is shown only when no client is listening, so the user still sees some feedback.
    if (nobody_listens()) {
        win::balloon("Lumentaris",
                     "Audio problem marked in the engine log (with the last " + std::to_string(seconds) + " s).");
    }
}

void Engine::on_restart_audio() {
    std::optional<std::string> failure = control_->devices().user_restart_audio(*control_, "tray");
    if (failure && nobody_listens()) win::balloon("Could not restart the audio engine", *failure);
}

win::TrayProfiles Engine::tray_profiles() { return control_->tray_profiles(); }

void Engine::on_load_profile(const std::string& name) { control_->load_profile_or_balloon(name, "tray"); }

void Engine::on_hotkey(std::uint32_t registration_id) {
    // Registration ids are small counters; one beyond the signed range is no
    // id of ours and matches nothing.
    control_->hotkeys().pressed(
        *control_, registration_id > static_cast<std::uint32_t>(INT32_MAX) ? -1 : static_cast<std::int32_t>(registration_id));
}

void Engine::on_quit() { control_->user_quit(); }

bool Engine::quit_requested() { return control_->quit_requested(); }

void Engine::shutdown() { control_->shutdown(); }

}  // namespace kx_engine
