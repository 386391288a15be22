#include "kx_engine/engine.hpp"

namespace kx_engine {

using control::Level;

Engine::Engine(std::unique_ptr<control::Control> control, Requests requests, control::Control::EventTx events,
               std::optional<ipc::Ipc> ipc)
    : control_(std::move(control)), requests_(std::move(requests)), events_(std::move(events)), ipc_(std::move(ipc)) {}

Engine::Engine(std::unique_ptr<control::Control> control, ipc::Ipc ipc)
    : control_(std::move(control)), requests_(std::move(ipc.requests)), events_(ipc.events), ipc_(std::move(ipc)) {}

Engine::~Engine() {
    control_.reset();
    // Only now may "ipc" stop: the shut-down's notice and last delta have
    // been sent, and the connections write out what they still hold.
    ipc_.reset();
}

void Engine::on_timer() { control_->tick(); }

void Engine::on_ipc() {
    while (auto in = requests_.try_recv()) control_->handle(std::move(*in));
}

void Engine::on_devices() {
    control::Seams& seams = control_->seams();
    if (seams.handler.devices_changed) {
        seams.handler.devices_changed(*control_);
    } else {
        seams.audio.refresh_devices(*control_, nullptr);
    }
}

void Engine::on_session(std::uint32_t kind, std::uint32_t session_id) {
    control::Seams& seams = control_->seams();
    if (seams.handler.session) seams.handler.session(*control_, kind, session_id);
}

void Engine::on_open_mixer() { control_->open_mixer(); }

void Engine::on_mark_problem() {
    control::Seams& seams = control_->seams();
    if (!seams.handler.mark_problem) {
        control_->log(Level::Warn, "mark audio problem: not available in this engine build");
        return;
    }
    const std::uint32_t seconds = seams.handler.mark_problem(*control_);
    if (nobody_listens()) {
        win::balloon("Lumentaris",
                     "Audio problem marked in the engine log (with the last " + std::to_string(seconds) + " s).");
    }
}

void Engine::on_restart_audio() {
    control::Seams& seams = control_->seams();
    std::optional<std::string> failure;
    if (seams.handler.restart_audio) {
        failure = seams.handler.restart_audio(*control_);
    } else {
        control_->restart_audio();
    }
    if (failure && nobody_listens()) win::balloon("Could not restart the audio engine", *failure);
}

win::TrayProfiles Engine::tray_profiles() {
    control::Seams& seams = control_->seams();
    win::TrayProfiles out;
    if (seams.handler.profile_names) out.names = seams.handler.profile_names(*control_);
    out.current = control_->state().profiles.current;
    out.modified = control_->state().profiles.modified;
    return out;
}

void Engine::on_load_profile(const std::string& name) {
    control::Seams& seams = control_->seams();
    if (seams.handler.load_profile) {
        seams.handler.load_profile(*control_, name);
        return;
    }
    control_->log(Level::Warn, "load profile: not available in this engine build");
}

void Engine::on_hotkey(std::uint32_t registration_id) {
    control::Seams& seams = control_->seams();
    if (seams.handler.hotkey) seams.handler.hotkey(*control_, registration_id);
}

void Engine::on_quit() { control_->user_quit(); }

bool Engine::quit_requested() { return control_->quit_requested(); }

void Engine::shutdown() { control_->shutdown(); }

}  // namespace kx_engine
