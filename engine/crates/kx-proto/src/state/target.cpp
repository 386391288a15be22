/*
 * Converts a Target, which is a kind (strip or bus) plus a numeric id, to and from a single-key
 * object such as {"bus": 7}. It also wraps that form for an optional target and for a list of
 * targets. kKinds supplies both the key written and the names accepted on reading. from_value
 * accepts only a one-member object whose key is a known kind and whose value reads as a u32.
 */
#include "kx_proto/state/target.hpp"

#include <array>

namespace kx_proto::state {

namespace {
constexpr std::array<std::string_view, 2> kKinds{"strip", "bus"};
}  // namespace

// Indexes kKinds by the enum value, so kKinds must list the kinds in Kind's order.
std::string_view wire_name(Target::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

json::Value Target::to_value() const {
    json::Value v = json::Value::object();
    v[std::string(wire_name(kind))] = id;
    return v;
}

json::De<Target> Target::from_value(const json::Value& v) {
    if (v.is_string()) {
        // A bare "strip" or "bus" names the kind but carries no id.
        const auto& s = v.get_ref<const std::string&>();
        for (auto k : kKinds)
            if (s == k) return Err(json::DeError{"invalid type: unit variant, expected newtype variant"});
        return Err(json::unknown_variant(s, kKinds));
    }
    if (!v.is_object()) return Err(json::invalid_type(v, "enum Target"));
    const auto& o = v.get_ref<const json::Object&>();
    // An empty object and an object with two keys both fail here, before the key is looked at.
    if (o.size() != 1) return Err(json::DeError{"invalid value: map, expected map with a single key"});
    const auto& [key, value] = *o.begin();
    Target t;
    if (key == "strip") t.kind = Kind::Strip;
    else if (key == "bus") t.kind = Kind::Bus;
    else return Err(json::unknown_variant(key, kKinds));
    auto id = json::read_u32(value);
    if (!id) return Err(std::move(id.error()));
    t.id = *id;
    return t;
}

std::string Target::debug() const {
    // For example, a bus with id 7 gives "Bus(7)".
    return std::string(kind == Kind::Strip ? "Strip(" : "Bus(") + std::to_string(id) + ")";
}

// An absent target is written as null; read_optional_target reads it back.
json::Value to_value(const std::optional<Target>& t) { return t ? t->to_value() : json::Value(nullptr); }

json::De<std::optional<Target>> read_optional_target(const json::Value& v) {
    return json::read_option(v, Target::from_value);
}

json::Value to_value(std::span<const Target> targets) {
    json::Value a = json::Value::array();
    for (const auto& t : targets) a.push_back(t.to_value());
    return a;
}

json::De<std::vector<Target>> read_targets(const json::Value& v) { return json::read_seq(v, Target::from_value); }

}  // namespace kx_proto::state
