#include "kx_proto/state/ducking.hpp"

#include <array>

#include "kx_proto/unicode.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

constexpr std::size_t kMaxGroupNameChars = 32;

constexpr std::array<json::FieldDesc, 2> kGroupFields{{
    {"id", json::Presence::Required},
    {"name", json::Presence::Optional},
}};
constexpr std::array<json::FieldDesc, 5> kDuckingFields{{
    {"enabled", json::Presence::Required},
    {"attack_ms", json::Presence::Required},
    {"hold_ms", json::Presence::Required},
    {"release_ms", json::Presence::Required},
    {"groups", json::Presence::Optional},
}};

constexpr const char* kOrderMessage = "groups must be distinct ids 1..4 in ascending order";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool valid_group_name(std::string_view name) {
    if (unicode::scalar_count(name) > kMaxGroupNameChars) return false;
    for (std::size_t pos = 0; pos < name.size();)
        if (is_control(unicode::next_scalar(name, pos))) return false;
    return true;
}

// Every id in 1..4 and above the one before it.
template <class List, class Id>
bool ascending_ids(const List& list, Id id_of) {
    int previous = 0;
    for (const auto& e : list) {
        const int id = id_of(e);
        if (id < 1 || id > kMaxDuckGroups || id <= previous) return false;
        previous = id;
    }
    return true;
}

}  // namespace

template <class Tree>
Tree group_tree(const DuckGroup& g) {
    Tree o = Tree::object();
    o["id"] = g.id;
    o["name"] = g.name;
    return o;
}

json::Value DuckGroup::to_value() const { return group_tree<json::Value>(*this); }
json::OrderedValue DuckGroup::to_ordered_value() const { return group_tree<json::OrderedValue>(*this); }
void DuckGroup::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }

json::De<DuckGroup> DuckGroup::from_value(const json::Value& v) {
    DuckGroup g;
    auto st = json::read_struct(v, {"DuckGroup", kGroupFields}, [&](std::size_t i, const json::Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(g.id, json::read_u8(f));
        return json::assign(g.name, json::read_string(f));
    });
    if (!st) return Err(std::move(st.error()));
    return g;
}

std::vector<DuckGroup> default_duck_groups() { return {DuckGroup{1, ""}}; }

Check Ducking::validate(std::string_view path) const {
    const std::string base(path);
    if (auto c = kDuckAttackRange.check(base + "/attack_ms", attack_ms); !c) return c;
    if (auto c = kDuckHoldRange.check(base + "/hold_ms", hold_ms); !c) return c;
    if (auto c = kDuckReleaseRange.check(base + "/release_ms", release_ms); !c) return c;
    return validate_duck_groups(groups, base + "/groups");
}

template <class Tree>
Tree ducking_tree(const Ducking& d) {
    Tree o = Tree::object();
    o["enabled"] = d.enabled;
    o["attack_ms"] = json::from_f32<Tree>(d.attack_ms);
    o["hold_ms"] = json::from_f32<Tree>(d.hold_ms);
    o["release_ms"] = json::from_f32<Tree>(d.release_ms);
    Tree list = Tree::array();
    for (const auto& g : d.groups) list.push_back(json::tree_of<Tree>(g));
    o["groups"] = std::move(list);
    return o;
}

json::Value Ducking::to_value() const { return ducking_tree<json::Value>(*this); }
json::OrderedValue Ducking::to_ordered_value() const { return ducking_tree<json::OrderedValue>(*this); }
void Ducking::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Ducking::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<Ducking> Ducking::from_value(const json::Value& v) {
    Ducking d;
    auto st = json::read_struct(v, {"Ducking", kDuckingFields}, [&](std::size_t i, const json::Value& f) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(d.enabled, json::read_bool(f));
            case 1: return json::assign(d.attack_ms, json::read_f32(f));
            case 2: return json::assign(d.hold_ms, json::read_f32(f));
            case 3: return json::assign(d.release_ms, json::read_f32(f));
            default: return json::assign(d.groups, json::read_seq(f, DuckGroup::from_value));
        }
    });
    if (!st) return Err(std::move(st.error()));
    return d;
}

Check validate_duck_groups(std::span<const DuckGroup> groups, std::string_view path) {
    if (!ascending_ids(groups, [](const DuckGroup& g) { return g.id; })) return Err(rpc::RpcError::invalid_value(path, kOrderMessage));
    if (groups.empty() || groups.front().id != 1) return Err(rpc::RpcError::invalid_value(path, "group 1 must exist"));
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (!valid_group_name(groups[i].name))
            return Err(rpc::RpcError::invalid_value(std::string(path) + "/" + std::to_string(i) + "/name",
                                                    "group name must be 0..32 characters without control characters"));
    return {};
}

Check validate_group_set(std::span<const std::uint8_t> ids, std::string_view path) {
    if (!ascending_ids(ids, [](std::uint8_t id) { return id; })) return Err(rpc::RpcError::invalid_value(path, kOrderMessage));
    return {};
}

std::uint8_t group_mask(std::span<const std::uint8_t> ids) {
    std::uint8_t mask = 0;
    for (auto id : ids)
        if (id >= 1 && id <= kMaxDuckGroups) mask = static_cast<std::uint8_t>(mask | (1u << (id - 1)));
    return mask;
}

}  // namespace kx_proto::state
