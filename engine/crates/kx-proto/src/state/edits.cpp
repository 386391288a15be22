// Adding and removing strips and buses, and replacing a bus's outputs. The
// matrix keeps one row per strip and one crosspoint per bus; hot keys and
// recorder entries that name a removed line go with it.
#include <limits>
#include <string>

#include "kx_proto/model.hpp"
#include "kx_proto/state/ducking_repair.hpp"
#include "kx_proto/state/engine_state.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::state {
namespace {

// Used when a new strip's source device is unknown or its cleaned name is blank.
constexpr std::string_view kFallbackStripName = "Input";
constexpr std::string_view kVirtualInColor = "#5FD9CB";
constexpr std::string_view kAppColor = "#F0A8C6";
constexpr std::string_view kDeviceColor = "#A9B7D0";

// Carries the JSON pointer of the missing item as the error's path.
rpc::RpcError not_found(std::string path, std::string message) {
    return rpc::RpcError{rpc::ErrorCode::NotFound, std::move(message), std::move(path)};
}

rpc::RpcError limit(std::string message) { return rpc::RpcError::make(rpc::ErrorCode::LimitExceeded, std::move(message)); }

// The greatest id + 1, or 1 for an empty map; none when the greatest id is
// already the largest u32, so that no existing line is ever replaced.
template <class Map>
std::optional<std::uint32_t> next_id(const Map& m) {
    if (m.empty()) return 1;
    const std::uint32_t top = m.rbegin()->first;
    if (top == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return top + 1;
}

// Virtual inputs and apps get their own colours; any other device, and any key that does not
// parse, gets the device colour.
std::string_view color_for(std::string_view device) {
    const auto kind = DeviceKeyKind::parse(device);
    if (kind && kind->tag == DeviceKeyKind::Tag::VirtualIn) return kVirtualInColor;
    if (kind && kind->tag == DeviceKeyKind::Tag::App) return kAppColor;
    return kDeviceColor;
}

}  // namespace

// The device's name with controls removed and cut to kCleanNameChars; a name empty or all white
// space after that falls back to "Input".
std::string EngineState::default_strip_name(const Source& source) const {
    const auto it = devices.find(source.device);
    if (it == devices.end()) return std::string(kFallbackStripName);
    std::string name = clean_name(it->second.name);
    if (unicode::trim_white_space(name).empty()) return std::string(kFallbackStripName);
    return name;
}

// Checks run as strip count, free id, source, then name, so a full state reports the limit before
// any fault in the params. An explicit name is validated and stored as given; only the default
// name is cleaned.
Result<std::uint32_t, rpc::RpcError> EngineState::add_strip(const rpc::StripAddParams& params) {
    if (strips.size() >= kMaxStrips) return Err(limit("at most " + std::to_string(kMaxStrips) + " strips"));
    const auto id = next_id(strips);
    if (!id) return Err(limit("no strip id left"));
    if (auto c = check_source(params.source); !c) return Err(std::move(c).error());
    std::string name;
    if (params.name) {
        if (auto c = validate_name(*params.name, "/name"); !c) return Err(std::move(c).error());
        name = *params.name;
    } else {
        name = default_strip_name(params.source);
    }

    strips.emplace(*id, Strip::make(std::move(name), params.source, std::string(color_for(params.source.device))));
    MatrixRow row;
    // Gives the new row a default crosspoint for every existing bus; insert_or_assign replaces any
    // row still stored under this id.
    for (const auto& [bus_id, bus] : buses) row.emplace(bus_id, Crosspoint{});
    matrix.insert_or_assign(*id, std::move(row));
    return *id;
}

Check EngineState::remove_strip(std::uint32_t strip_id) {
    // When the id is unknown nothing else is touched. Otherwise its matrix row, the hotkeys that
    // reference it and its recorder entries go too.
    if (strips.erase(strip_id) == 0) return Err(not_found("/strips/" + std::to_string(strip_id), "no such strip"));
    matrix.erase(strip_id);
    hotkeys_drop_target([strip_id](const Target& t) { return t.is_strip() && t.id == strip_id; });
    prune_recorder_selection();
    return {};
}

Result<std::uint32_t, rpc::RpcError> EngineState::add_bus(const rpc::BusAddParams& params) {
    if (buses.size() >= kMaxBuses) return Err(limit("at most " + std::to_string(kMaxBuses) + " buses"));
    const auto id = next_id(buses);
    if (!id) return Err(limit("no bus id left"));
    if (auto c = validate_bus_channels(params.channels, "/channels"); !c) return Err(std::move(c).error());
    std::string name;
    if (params.name) {
        if (auto c = validate_name(*params.name, "/name"); !c) return Err(std::move(c).error());
        name = *params.name;
    } else {
        // The default name uses the new id, so with ids {1, 2, 5} the new bus is named "Bus 6".
        name = "Bus " + std::to_string(*id);
    }

    buses.emplace(*id, Bus::make(std::move(name), params.channels));
    // Every strip row gains a default crosspoint for the new bus.
    for (auto& [strip_id, row] : matrix) row.insert_or_assign(*id, Crosspoint{});
    return *id;
}

Check EngineState::remove_bus(std::uint32_t bus_id) {
    if (buses.erase(bus_id) == 0) return Err(not_found("/buses/" + std::to_string(bus_id), "no such bus"));
    for (auto& [strip_id, row] : matrix) row.erase(bus_id);
    hotkeys_drop_target([bus_id](const Target& t) { return t.is_bus() && t.id == bus_id; });
    prune_recorder_selection();
    return {};
}

// Every output is checked before any is stored, so a failing call leaves the bus's outputs as they
// were. On success the given list replaces the old one whole.
Check EngineState::set_bus_outputs(const rpc::BusSetOutputsParams& params) {
    const auto bus_it = buses.find(params.bus_id);
    if (bus_it == buses.end()) return Err(not_found("/buses/" + std::to_string(params.bus_id), "no such bus"));
    // The list on its own first, so that its faults come before any look-up.
    if (auto c = validate_outputs(params.outputs, "/outputs"); !c) return c;
    for (std::size_t i = 0; i < params.outputs.size(); ++i) {
        const BusOutput& out = params.outputs[i];
        const std::string entry = "/outputs/" + std::to_string(i);
        const auto dev = devices.find(out.device);
        if (dev == devices.end()) return Err(not_found(entry + "/device", "no such device"));
        if (dev->second.direction != Direction::Output)
            return Err(rpc::RpcError::invalid_value(entry + "/device", "bus outputs must be output devices"));
        // first_channel is zero-based: a 2-channel device accepts 0 and 1.
        if (out.first_channel >= dev->second.channels)
            return Err(rpc::RpcError::invalid_value(entry + "/first_channel",
                                                    "device has " + std::to_string(dev->second.channels) + " channels"));
        // A device may be fed by only one bus; the bus being set is skipped so it can keep its own
        // devices.
        for (const auto& [other_id, other] : buses) {
            if (other_id == params.bus_id) continue;
            for (const auto& o : other.outputs)
                if (o.device == out.device)
                    return Err(rpc::RpcError::invalid_value(
                        entry + "/device", "device is already fed by bus " + std::to_string(other_id)));
        }
    }
    bus_it->second.outputs = params.outputs;
    return {};
}

// Drops every hotkey whose action references at least one target the predicate matches; the others
// keep their order.
void EngineState::hotkeys_drop_target(const std::function<bool(const Target&)>& pred) {
    std::erase_if(hotkeys, [&pred](const Hotkey& h) {
        for (const auto& t : model::hotkey_refs(h.action))
            if (pred(t)) return true;
        return false;
    });
}

}  // namespace kx_proto::state
