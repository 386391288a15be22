#pragma once
// What the control loop drives: the controller together with the engine's
// end of the IPC wiring. Every menu action, hot key, timer pass, IPC
// wake-up and the final shut-down reach the controller through it.
//
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kx_engine/control/control.hpp"
#include "kx_engine/ipc.hpp"
#include "kx_engine/win.hpp"
#include "kx_proto/pipe/rt/sync_channel.hpp"
#include "kx_proto/pipe/server.hpp"

namespace kx_engine {

class Engine final : public win::Handler {
public:
    using Requests = kx_proto::pipe::rt::SyncRx<kx_proto::pipe::server::Incoming>;

    // `requests`: what the IPC forwarder fills; `events`: the broadcast the
    // controller sends to; `ipc`: the "ipc" thread and its stop flag, none
    // when the caller keeps them.
    Engine(std::unique_ptr<control::Control> control, Requests requests, control::Control::EventTx events,
           std::optional<ipc::Ipc> ipc);
    // From the IPC handle itself (its requests and events move here).
    Engine(std::unique_ptr<control::Control> control, ipc::Ipc ipc);
    // The controller goes first (it stops whatever still runs), then "ipc"
    // is told to stop and joined, then the channels go.
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void on_timer() override;
    // Answers every request already waiting, in order, without waiting for more.
    void on_ipc() override;
    void on_devices() override;
    void on_session(std::uint32_t kind, std::uint32_t session_id) override;
    void on_open_mixer() override;
    void on_mark_problem() override;
    void on_restart_audio() override;
    win::TrayProfiles tray_profiles() override;
    void on_load_profile(const std::string& name) override;
    void on_hotkey(std::uint32_t registration_id) override;
    void on_quit() override;
    bool quit_requested() override;
    void shutdown() override;

    control::Control& control() { return *control_; }

private:
    // Balloons stand in for notices only when no client listens to events.
    bool nobody_listens() const { return events_.receiver_count() == 0; }

    std::unique_ptr<control::Control> control_;
    Requests requests_;
    control::Control::EventTx events_;
    std::optional<ipc::Ipc> ipc_;
};

}  // namespace kx_engine
