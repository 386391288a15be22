#include "kx_proto/state/engine_state.hpp"

#include <algorithm>

#include "kx_proto/json/table.hpp"

namespace kx_proto::state {

namespace {

using json::field;

constexpr auto kState = json::table<EngineState>("EngineState",
                                                 field("rev", &EngineState::rev),
                                                 field("engine", &EngineState::engine),
                                                 field("driver", &EngineState::driver),
                                                 field("devices", &EngineState::devices),
                                                 field("virtual_endpoints", &EngineState::virtual_endpoints),
                                                 field("strips", &EngineState::strips),
                                                 field("buses", &EngineState::buses),
                                                 field("matrix", &EngineState::matrix),
                                                 field("hotkeys", &EngineState::hotkeys),
                                                 field("ducking", &EngineState::ducking),
                                                 field("profiles", &EngineState::profiles),
                                                 field("virtual_usb", &EngineState::virtual_usb),
                                                 field("settings", &EngineState::settings),
                                                 field("recorder", &EngineState::recorder));

}  // namespace

json::Value to_value(const Devices& devices) { return json::write_as<json::Value>(devices); }

json::Value EngineState::to_json() const { return json::write_table<json::Value>(*this, kState); }

patch::OpList EngineState::changes_since(const json::Value& before) const {
    patch::OpList ops;
    patch::diff(before, to_json(), std::string(), ops);
    // The revision reaches clients only as the delta's own "rev".
    std::erase_if(ops, [](const patch::JsonPatchOp& op) { return op.path == "/rev"; });
    return ops;
}

std::optional<rpc::StateDelta> EngineState::commit(patch::OpList ops) {
    if (ops.empty()) return std::nullopt;
    ++rev;
    return rpc::StateDelta{rev, std::move(ops)};
}

}  // namespace kx_proto::state
