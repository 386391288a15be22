#pragma once
// The engine's own step of the start-up: the controller with the parts
// that plug into it, the login item, the mixer at login, the device-list
// listener, the control loop, and the ordered end of the engine.
// Main thread.
#include <memory>

#include "kx_engine/cables/worker.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/main/startup.hpp"

namespace kx_engine::main {

// The controller's handle on a running cable worker.
class CableHandle final : public control::CableWorker {
public:
    explicit CableHandle(cables::worker::Handle handle) : handle_(std::move(handle)) {}
    bool shutdown(std::chrono::milliseconds timeout) override;
    cables::worker::Handle& handle() { return *handle_; }

private:
    std::optional<cables::worker::Handle> handle_;
};

// How the controller starts the cable worker: none under "--null-audio";
// a worker that cannot be started is logged and the engine runs without.
control::CableStart cable_start(bool null_audio);

// The joints of the controller with the parts beside it, for this run.
// Whatever is not set here takes the controller's defaults.
control::Seams make_seams(const Started& started);

// The step that `run` calls once start-up is done.
kx_proto::Result<void, std::string> engine_step(Started& started);

}  // namespace kx_engine::main
