#pragma once
// Live parameter messages: a value changed by a "patch" becomes at most one
// message for the audio thread, so that the running graph follows without
// being rebuilt. Strip and bus ids become graph positions through the maps of
// the last graph build.
//
// Main thread only; reads the state (which already holds the new values).
#include <optional>
#include <vector>

#include "kx_engine/audio/msg.hpp"
#include "kx_engine/control/graph.hpp"
#include "kx_proto/patch/param.hpp"
#include "kx_proto/patch/value.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_engine::control {

// The message for one changed parameter and its value, or nothing: for the
// kinds the graph does not carry (names, colours, the recorder selection,
// the ducking group table), an id the last build did not place, a strip the
// state no longer holds, or a value of the wrong kind.
std::optional<audio::Msg> param_msgs(const kx_proto::state::EngineState& state, const GraphIndex& index,
                                     const kx_proto::patch::Param& param, const kx_proto::patch::PatchValue& value);

// After a change of the ducking group table: for every strip in ascending id
// its key group message, then its ducked-by mask message, both from the
// strip's current state.
std::vector<audio::Msg> group_refresh_msgs(const kx_proto::state::EngineState& state, const GraphIndex& index);

}  // namespace kx_engine::control
