#pragma once
// Whole-model helpers over the state records.
#include <vector>

#include "kx_proto/state/engine_state.hpp"
#include "kx_proto/state/hotkey.hpp"
#include "kx_proto/state/target.hpp"

namespace kx_proto::model {

// The lines an action names, in order: the target of a mute, mute-set or
// fader action; the strip of a solo toggle; the strip, then the bus, of a
// crosspoint toggle; nothing for the others. Hot-key checks and the removal
// of strips and buses rely on exactly this list.
std::vector<state::Target> hotkey_refs(const state::HotkeyAction& action);

// A complete, fixed sample state: 17 devices, 8 strips, 6 buses with a
// routed matrix, one hot key, two ducking groups and a current profile. Mix
// files are checked by applying them to a fresh one; every call builds the
// same values anew.
state::EngineState demo_state();

}  // namespace kx_proto::model
