/*
 * Reads and writes hotkey actions, bindings and hotkeys as JSON, and validates bindings. An action
 * is a variant; kActionTypes names each alternative and kActions holds one field table for each,
 * both in variant order. with_action turns a runtime variant index into a compile-time one, so the
 * matching table can be picked with std::get. Actions are written as an object with "type" set
 * first. They are read either from such an object or from an array whose first element is the type
 * and whose rest are the fields in order.
 */
#include "kx_proto/state/hotkey.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::state {

namespace {

using A = HotkeyAction;

// Position i names variant alternative i. The static_assert below checks only the count, so
// reordering either list silently swaps meanings.
constexpr std::array<std::string_view, 9> kActionTypes{
    "toggle_mute", "set_mute", "toggle_solo", "fader_step", "toggle_crosspoint",
    "load_profile", "mute_all", "toggle_ducking", "set_ducking",
};
static_assert(kActionTypes.size() == std::variant_size_v<HotkeyAction::Variant>);

// Indexed by HotkeyStatus value; wire_name and read_hotkey_status convert by position.
constexpr std::array<std::string_view, 3> kStatusNames{"ok", "conflict", "invalid"};

// The fields of each action after its "type", in variant order. Keys an
// action lacks ("type" among them) are ignored.
constexpr auto kActions = std::make_tuple(
    json::table<A::ToggleMute>("ToggleMute", json::field("target", &A::ToggleMute::target)).ignore_unknown(),
    json::table<A::SetMute>("SetMute", json::field("target", &A::SetMute::target),
                            json::field("value", &A::SetMute::value))
        .ignore_unknown(),
    json::table<A::ToggleSolo>("ToggleSolo", json::field("strip", &A::ToggleSolo::strip)).ignore_unknown(),
    json::table<A::FaderStep>("FaderStep", json::field("target", &A::FaderStep::target),
                              json::field("step_db", &A::FaderStep::step_db))
        .ignore_unknown(),
    json::table<A::ToggleCrosspoint>("ToggleCrosspoint", json::field("strip", &A::ToggleCrosspoint::strip),
                                     json::field("bus", &A::ToggleCrosspoint::bus))
        .ignore_unknown(),
    json::table<A::LoadProfile>("LoadProfile", json::field("name", &A::LoadProfile::name)).ignore_unknown(),
    json::table<A::MuteAll>("MuteAll").ignore_unknown(),
    json::table<A::ToggleDucking>("ToggleDucking").ignore_unknown(),
    json::table<A::SetDucking>("SetDucking", json::field("value", &A::SetDucking::value)).ignore_unknown());
static_assert(std::tuple_size_v<decltype(kActions)> == std::variant_size_v<A::Variant>);

constexpr auto kBinding = json::table<HotkeyBinding>("HotkeyBinding", json::field("id", &HotkeyBinding::id),
                                                     json::field("keys", &HotkeyBinding::keys),
                                                     json::field("action", &HotkeyBinding::action));
// Unknown keys in a hotkey object are ignored, and status is read through read_hotkey_status.
constexpr auto kHotkey = json::table<Hotkey>("Hotkey",
                                             json::field("id", &Hotkey::id),
                                             json::field("keys", &Hotkey::keys),
                                             json::field("action", &Hotkey::action),
                                             json::field("status", &Hotkey::status, read_hotkey_status))
                             .ignore_unknown();

// Calls `fn` with the variant index `type` as a compile-time constant.
template <class Fn, std::size_t... I>
void with_action(std::size_t type, Fn&& fn, std::index_sequence<I...>) {
    ((type == I ? fn(std::integral_constant<std::size_t, I>{}) : void()), ...);
}
// Covers every alternative index; for a type at or past the variant size, fn is never called.
template <class Fn>
void with_action(std::size_t type, Fn&& fn) {
    with_action(type, fn, std::make_index_sequence<std::variant_size_v<A::Variant>>{});
}

// Key texts and profile names: 1 to 64 characters, none of them a C0
// control, DEL or a C1 control. Nothing is trimmed.
bool printable(std::string_view s) {
    // Counts Unicode scalars, not bytes, so a 64-character name may exceed 64 bytes. An empty
    // string fails with a count of 0.
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = unicode::next_scalar(s, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        if (++count > 64) return false;
    }
    return count >= 1;
}

// Appends field to path as given; callers pass field with its own leading slash.
std::string join(std::string_view path, std::string_view field) {
    std::string p(path);
    p.append(field);
    return p;
}

// Reads the fields of the action `type` from an object or from an array of
// exactly its fields.
json::De<HotkeyAction> read_fields(std::size_t type, const json::Value& v) {
    // Preset to a default action that with_action replaces, since read_type yields only valid
    // indices.
    json::De<HotkeyAction> out = HotkeyAction{};
    with_action(type, [&](auto i) {
        auto r = json::read_table(v, std::get<i>(kActions));
        if (r)
            out = HotkeyAction(std::move(*r));
        else
            out = Err(std::move(r.error()));
    });
    return out;
}

template <class Tree>
Tree action_tree(const HotkeyAction& action) {
    // The type name is set first, then the held alternative's fields are written through its own
    // table.
    Tree o = Tree::object();
    o["type"] = std::string(action.type_name());
    with_action(action.index(), [&](auto i) { json::write_fields(o, std::get<i>(action.v), std::get<i>(kActions)); });
    return o;
}

// Matches the text exactly against kActionTypes and returns its position. An unknown name fails
// with an error built from that name and the allowed list.
json::De<std::size_t> read_type(const json::Value& v) {
    auto name = json::read_string(v);
    if (!name) return Err(std::move(name.error()));
    for (std::size_t i = 0; i < kActionTypes.size(); ++i)
        if (kActionTypes[i] == *name) return i;
    return Err(json::unknown_variant(*name, kActionTypes));
}

}  // namespace

std::span<const std::string_view> hotkey_action_types() { return kActionTypes; }

std::string_view HotkeyAction::type_name() const { return kActionTypes[v.index()]; }

json::Value HotkeyAction::to_value() const { return action_tree<json::Value>(*this); }
json::OrderedValue HotkeyAction::to_ordered_value() const { return action_tree<json::OrderedValue>(*this); }
void HotkeyAction::write_pretty(std::string& out, int depth) const {
    json::write_pretty(out, to_ordered_value(), depth);
}
std::string HotkeyAction::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<HotkeyAction> HotkeyAction::from_value(const json::Value& v) {
    // Object form: the "type" key picks the table, which then reads the whole object, ignoring
    // "type" as an unknown key.
    if (v.is_object()) {
        const auto& o = v.get_ref<const json::Object&>();
        const auto it = o.find("type");
        if (it == o.end()) return Err(json::missing_field("type"));
        auto type = read_type(it->second);
        if (!type) return Err(std::move(type.error()));
        return read_fields(*type, v);
    }
    // Array form: ["fader_step", target, step_db] reads everything after the type as the action's
    // fields in order. An empty array counts as a missing type.
    if (v.is_array()) {
        const auto& a = v.get_ref<const json::Array&>();
        if (a.empty()) return Err(json::missing_field("type"));
        auto type = read_type(a.front());
        if (!type) return Err(std::move(type.error()));
        // A new array without the type element is built because the table expects exactly the
        // action's fields.
        return read_fields(*type, json::Value(json::Array(a.begin() + 1, a.end())));
    }
    return Err(json::invalid_type(v, "internally tagged enum HotkeyAction"));
}

std::string HotkeyAction::debug() const {
    std::string out;
    // The text comes from the held alternative through its own table in kActions.
    with_action(index(), [&](auto i) { out = json::debug_table(std::get<i>(v), std::get<i>(kActions)); });
    return out;
}

std::string_view wire_name(HotkeyStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }

json::De<HotkeyStatus> read_hotkey_status(const json::Value& v) {
    auto i = json::read_unit_variant(v, kStatusNames);
    if (!i) return Err(std::move(i.error()));
    return static_cast<HotkeyStatus>(*i);
}

// Keys are checked first. For a FaderStep the step_db check against fader_step_range is then
// returned as the result. A LoadProfile name must pass the same 1..64 printable rule as keys, and
// any other action passes once its keys do.
Check HotkeyBinding::validate(std::string_view path) const {
    if (!printable(keys))
        return Err(rpc::RpcError::invalid_value(join(path, "/keys"), "keys must be 1..64 printable characters"));
    if (const auto* step = action.get_if<HotkeyAction::FaderStep>())
        return fader_step_range.check(join(path, "/action/step_db"), step->step_db);
    if (const auto* load = action.get_if<HotkeyAction::LoadProfile>(); load && !printable(load->name))
        return Err(rpc::RpcError::invalid_value(join(path, "/action/name"),
                                                "profile name must be 1..64 printable characters"));
    return {};
}

json::Value HotkeyBinding::to_value() const { return json::write_table<json::Value>(*this, kBinding); }
json::OrderedValue HotkeyBinding::to_ordered_value() const {
    return json::write_table<json::OrderedValue>(*this, kBinding);
}
void HotkeyBinding::write_pretty(std::string& out, int depth) const {
    json::write_pretty(out, to_ordered_value(), depth);
}
std::string HotkeyBinding::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<HotkeyBinding> HotkeyBinding::from_value(const json::Value& v) { return json::read_table(v, kBinding); }

json::Value Hotkey::to_value() const { return json::write_table<json::Value>(*this, kHotkey); }
json::OrderedValue Hotkey::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kHotkey); }
void Hotkey::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Hotkey::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Hotkey> Hotkey::from_value(const json::Value& v) { return json::read_table(v, kHotkey); }

json::Value to_value(std::span<const Hotkey> hotkeys) { return json::write_as<json::Value>(hotkeys); }

void write_pretty(std::string& out, std::span<const Hotkey> hotkeys, int depth) {
    json::write_pretty(out, json::write_as<json::OrderedValue>(hotkeys), depth);
}

json::De<std::vector<Hotkey>> read_hotkeys(const json::Value& v) { return json::read_as<std::vector<Hotkey>>(v); }

json::De<std::vector<HotkeyBinding>> read_bindings(const json::Value& v) {
    return json::read_as<std::vector<HotkeyBinding>>(v);
}

}  // namespace kx_proto::state
