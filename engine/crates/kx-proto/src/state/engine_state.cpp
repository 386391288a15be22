#include "kx_proto/state/engine_state.hpp"

#include <algorithm>

namespace kx_proto::state {

json::Value to_value(const Devices& devices) {
    json::Value o = json::Value::object();
    for (const auto& [key, device] : devices) o[key] = device.to_value();
    return o;
}

json::Value EngineState::to_json() const {
    json::Value o = json::Value::object();
    o["rev"] = rev;
    o["engine"] = engine.to_value();
    o["driver"] = driver.to_value();
    o["devices"] = to_value(devices);
    o["virtual_endpoints"] = virtual_endpoints.to_value();
    o["strips"] = to_value(strips);
    o["buses"] = to_value(buses);
    o["matrix"] = to_value(matrix);
    o["hotkeys"] = to_value(hotkeys);
    o["ducking"] = ducking.to_value();
    o["profiles"] = profiles.to_value();
    o["virtual_usb"] = virtual_usb.to_value();
    o["settings"] = settings.to_value();
    o["recorder"] = recorder.to_value();
    return o;
}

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
