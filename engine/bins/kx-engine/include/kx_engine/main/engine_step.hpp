#pragma once
// The engine's own step of the start-up: the controller with the parts
// that plug into it, the login item, the mixer at login, the device-list
// listener, the control loop, and the ordered end of the engine.
// Main thread.
#include <memory>

#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/control/voice_capture.hpp"
#include "kx_engine/main/startup.hpp"

namespace kx_engine::main {

// The parts plugged into the controller. The seams' closures hold them
// too, so they live as long as the controller; the step keeps these for
// what it does once the controller exists.
struct Parts {
    std::shared_ptr<control::AudioDevices> devices;
    std::shared_ptr<control::RecorderCoord> recorder;
    std::shared_ptr<control::HotkeyCoord> hotkeys;
    std::shared_ptr<control::CableCoord> cables;
    std::shared_ptr<control::VoiceCapture> voice;
    // How the controller starts the cable worker: none under "--null-audio";
    // a worker that cannot be started is logged and the engine runs without.
    control::CableStart cable_start;
};

// The joints of the controller with the parts beside it, for this run;
// `parts` receives the plugged parts. `devices`: how the device side starts
// the audio thread (the host clock by default).
control::Seams make_seams(const Started& started, Parts& parts, control::AudioDevices::Options devices = {});

// The step that `run` calls once start-up is done.
kx_proto::Result<void, std::string> engine_step(Started& started);

}  // namespace kx_engine::main
