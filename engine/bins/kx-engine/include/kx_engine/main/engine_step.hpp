#pragma once
// The engine's own step of the start-up: the controller, the login item,
// the mixer at login, the hot keys, the device-list listener, the control
// loop, and the ordered end of the engine.
// Main thread.
#include "kx_engine/main/startup.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::main {

// The step that `run` calls once start-up is done.
kx_proto::Result<void, std::string> engine_step(Started& started);

}  // namespace kx_engine::main
