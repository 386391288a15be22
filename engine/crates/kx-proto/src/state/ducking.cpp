/*
 * Describes ducking settings and duck groups as JSON and checks them. It also turns a list of
 * group ids into a bit mask. A group list must have ids strictly ascending in 1..kMaxDuckGroups
 * and must start with group 1. Per-member id sets follow the same ordering rule but may be empty.
 * Ducking::validate checks the three timing ranges first, then the group list.
 */
#include "kx_proto/state/ducking.hpp"

#include <array>

#include "kx_proto/unicode.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

// Counted in Unicode scalars. Unlike strip and bus names, an empty group name is allowed.
constexpr std::size_t kMaxGroupNameChars = 32;

constexpr auto kGroup = json::table<DuckGroup>("DuckGroup", json::field("id", &DuckGroup::id),
                                               json::field("name", &DuckGroup::name).optional());
constexpr auto kDucking = json::table<Ducking>("Ducking",
                                               json::field("enabled", &Ducking::enabled),
                                               json::field("attack_ms", &Ducking::attack_ms),
                                               json::field("hold_ms", &Ducking::hold_ms),
                                               json::field("release_ms", &Ducking::release_ms),
                                               json::field("groups", &Ducking::groups).optional());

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
    // previous starts at 0, so the first id must be at least 1. For example, {1, 3} passes, {2, 1}
    // and {1, 1} fail, and an empty list passes.
    int previous = 0;
    for (const auto& e : list) {
        const int id = id_of(e);
        if (id < 1 || id > kMaxDuckGroups || id <= previous) return false;
        previous = id;
    }
    return true;
}

}  // namespace

json::Value DuckGroup::to_value() const { return json::write_table<json::Value>(*this, kGroup); }
json::OrderedValue DuckGroup::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kGroup); }
void DuckGroup::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
json::De<DuckGroup> DuckGroup::from_value(const json::Value& v) { return json::read_table(v, kGroup); }

// A single group with id 1 and an empty name, which passes validate_duck_groups.
std::vector<DuckGroup> default_duck_groups() { return {DuckGroup{1, ""}}; }

// Attack, hold and release are checked in that order, then the groups.
Check Ducking::validate(std::string_view path) const {
    const std::string base(path);
    if (auto c = kDuckAttackRange.check(base + "/attack_ms", attack_ms); !c) return c;
    if (auto c = kDuckHoldRange.check(base + "/hold_ms", hold_ms); !c) return c;
    if (auto c = kDuckReleaseRange.check(base + "/release_ms", release_ms); !c) return c;
    return validate_duck_groups(groups, base + "/groups");
}

json::Value Ducking::to_value() const { return json::write_table<json::Value>(*this, kDucking); }
json::OrderedValue Ducking::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kDucking); }
void Ducking::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Ducking::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Ducking> Ducking::from_value(const json::Value& v) { return json::read_table(v, kDucking); }

Check validate_duck_groups(std::span<const DuckGroup> groups, std::string_view path) {
    if (!ascending_ids(groups, [](const DuckGroup& g) { return g.id; })) return Err(rpc::RpcError::invalid_value(path, kOrderMessage));
    // Once the order check has passed, the front holds the smallest id. Group 1 therefore exists
    // only if the front id is 1. {2, 3} passes the order check but fails here, and an empty list
    // fails as well.
    if (groups.empty() || groups.front().id != 1) return Err(rpc::RpcError::invalid_value(path, "group 1 must exist"));
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (!valid_group_name(groups[i].name))
            return Err(rpc::RpcError::invalid_value(std::string(path) + "/" + std::to_string(i) + "/name",
                                                    "group name must be 0..32 characters without control characters"));
    return {};
}

// Unlike a group list, an empty set is accepted here.
Check validate_group_set(std::span<const std::uint8_t> ids, std::string_view path) {
    if (!ascending_ids(ids, [](std::uint8_t id) { return id; })) return Err(rpc::RpcError::invalid_value(path, kOrderMessage));
    return {};
}

// Group id n sets bit n - 1, so ids {1, 3} give 0b101, which is 5. Ids outside 1..kMaxDuckGroups
// are skipped, and a repeated id sets the same bit again.
std::uint8_t group_mask(std::span<const std::uint8_t> ids) {
    std::uint8_t mask = 0;
    for (auto id : ids)
        if (id >= 1 && id <= kMaxDuckGroups) mask = static_cast<std::uint8_t>(mask | (1u << (id - 1)));
    return mask;
}

}  // namespace kx_proto::state
