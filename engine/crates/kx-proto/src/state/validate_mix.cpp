// The gate through which a stored mix enters the engine: every record on its
// own, then the structures that tie them together, first fault wins.
#include <map>
#include <string>
#include <vector>

#include "kx_proto/state/engine_state.hpp"

namespace kx_proto::state {
namespace {

// Same ids in the same (ascending) order.
template <class A, class B>
bool same_ids(const IdMap<A>& a, const IdMap<B>& b) {
    // Walks both maps in step, which works only because both iterate in ascending id order; {1, 2}
    // against {1, 3} fails on the second pair.
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first) return false;
    return true;
}

bool is_output_kind(const std::string& key) {
    const auto kind = DeviceKeyKind::parse(key);
    return kind && (kind->tag == DeviceKeyKind::Tag::Render || kind->tag == DeviceKeyKind::Tag::VirtualOut);
}

// Bit id-1 stands for group id, so id 3 tests the bit with value 4. Callers must pass an id of at
// least 1, which missing guarantees.
bool group_defined(std::uint8_t mask, std::uint8_t id) { return (mask & (1u << (id - 1))) != 0; }

}  // namespace

Check EngineState::validate_mix() const {
    if (strips.size() > kMaxStrips)
        return Err(rpc::RpcError{rpc::ErrorCode::LimitExceeded, "too many strips", std::string("/strips")});
    if (buses.size() > kMaxBuses)
        return Err(rpc::RpcError{rpc::ErrorCode::LimitExceeded, "too many buses", std::string("/buses")});

    // Each strip is checked on its own before anything that relates strips to buses or groups.
    for (const auto& [id, strip] : strips)
        if (auto c = strip.validate("/strips/" + std::to_string(id)); !c) return c;

    // Every device is fed by at most one bus.
    std::map<std::string_view, std::uint32_t> fed_by;
    for (const auto& [id, bus] : buses) {
        const std::string base = "/buses/" + std::to_string(id);
        if (auto c = bus.validate(base); !c) return c;
        for (const auto& out : bus.outputs) {
            // Keyed by views into the buses' own device strings, which stay valid for this call. A
            // device repeated within one bus also fails, and the error names that same bus.
            const auto [it, fresh] = fed_by.emplace(out.device, id);
            if (!fresh)
                return Err(rpc::RpcError::invalid_value(base + "/outputs",
                                                        "device already fed by bus " + std::to_string(it->second)));
            if (!is_output_kind(out.device))
                return Err(rpc::RpcError::invalid_value(base + "/outputs", "bus outputs must be output devices"));
        }
    }

    // Every strip needs a matrix row, and every row needs one column per bus, with the ids
    // matching exactly. Gains are range-checked only once the shape is right.
    if (!same_ids(matrix, strips)) return Err(rpc::RpcError::invalid_value("/matrix", "matrix rows do not match strips"));
    for (const auto& [strip_id, row] : matrix) {
        const std::string base = "/matrix/" + std::to_string(strip_id);
        if (!same_ids(row, buses)) return Err(rpc::RpcError::invalid_value(base, "matrix columns do not match buses"));
        for (const auto& [bus_id, x] : row)
            if (auto c = kCrosspointGainRange.check(base + "/" + std::to_string(bus_id) + "/gain_db", x.gain_db); !c)
                return c;
    }

    if (hotkeys.size() > max_hotkeys)
        return Err(rpc::RpcError{rpc::ErrorCode::LimitExceeded, "too many hotkeys", std::string("/hotkeys")});
    for (std::size_t i = 0; i < hotkeys.size(); ++i) {
        const Hotkey& h = hotkeys[i];
        // Each stored Hotkey is checked through a HotkeyBinding built from its id, keys and
        // action, with its index in the error path.
        const HotkeyBinding binding{h.id, h.keys, h.action};
        if (auto c = binding.validate("/hotkeys/" + std::to_string(i)); !c) return c;
    }

    if (auto c = ducking.validate("/ducking"); !c) return c;

    std::vector<std::uint8_t> group_ids;
    for (const auto& g : ducking.groups) group_ids.push_back(g.id);
    const std::uint8_t mask = group_mask(group_ids);
    // Group 0 and ids above kMaxDuckGroups never count as missing here. Only ids 1..kMaxDuckGroups
    // that have no ducking group fail; for example, duck_groups {2} fails when only group 1 is
    // defined.
    auto missing = [mask](std::uint8_t id) { return id >= 1 && id <= kMaxDuckGroups && !group_defined(mask, id); };
    for (const auto& [id, strip] : strips) {
        const std::string base = "/strips/" + std::to_string(id);
        if (missing(strip.priority_group))
            return Err(rpc::RpcError::invalid_value(base + "/priority_group", "no such ducking group"));
        for (auto g : strip.duck_groups)
            if (missing(g)) return Err(rpc::RpcError::invalid_value(base + "/duck_groups", "no such ducking group"));
    }

    return virtual_endpoints.validate("/virtual_endpoints");
}

}  // namespace kx_proto::state
