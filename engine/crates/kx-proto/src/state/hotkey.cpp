#include "kx_proto/state/hotkey.hpp"

#include <array>

#include "kx_proto/json/numbers.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::state {

namespace {

using json::FieldDesc;

constexpr std::array<std::string_view, 9> kActionTypes{
    "toggle_mute", "set_mute", "toggle_solo", "fader_step", "toggle_crosspoint",
    "load_profile", "mute_all", "toggle_ducking", "set_ducking",
};
static_assert(kActionTypes.size() == std::variant_size_v<HotkeyAction::Variant>);

constexpr std::array<std::string_view, 9> kActionNames{
    "ToggleMute", "SetMute", "ToggleSolo", "FaderStep", "ToggleCrosspoint",
    "LoadProfile", "MuteAll", "ToggleDucking", "SetDucking",
};

constexpr std::array<std::string_view, 3> kStatusNames{"ok", "conflict", "invalid"};

constexpr std::array<FieldDesc, 1> kTargetOnly{{{"target"}}};
constexpr std::array<FieldDesc, 2> kTargetValue{{{"target"}, {"value"}}};
constexpr std::array<FieldDesc, 1> kStripOnly{{{"strip"}}};
constexpr std::array<FieldDesc, 2> kTargetStep{{{"target"}, {"step_db"}}};
constexpr std::array<FieldDesc, 2> kStripBus{{{"strip"}, {"bus"}}};
constexpr std::array<FieldDesc, 1> kNameOnly{{{"name"}}};
constexpr std::array<FieldDesc, 0> kNoFields{};
constexpr std::array<FieldDesc, 1> kValueOnly{{{"value"}}};

constexpr std::array<FieldDesc, 3> kBindingFields{{{"id"}, {"keys"}, {"action"}}};
constexpr std::array<FieldDesc, 4> kHotkeyFields{{{"id"}, {"keys"}, {"action"}, {"status"}}};

// Key texts and profile names: 1 to 64 characters, none of them a C0
// control, DEL or a C1 control. Nothing is trimmed.
bool printable(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = unicode::next_scalar(s, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        if (++count > 64) return false;
    }
    return count >= 1;
}

std::string join(std::string_view path, std::string_view field) {
    std::string p(path);
    p.append(field);
    return p;
}

// Reads the fields of one action variant from an object (other keys, "type"
// among them, ignored) or from an array of exactly its fields.
template <class A, std::size_t N, class Set>
json::De<HotkeyAction> read_variant(const json::Value& v, std::string_view name,
                                    const std::array<FieldDesc, N>& fields, Set&& set) {
    A a{};
    auto st = json::read_struct(v, {name, fields, json::UnknownKeys::Ignore},
                                [&](std::size_t i, const json::Value& f) -> json::DeStatus { return set(a, i, f); });
    if (!st) return Err(std::move(st.error()));
    return HotkeyAction(std::move(a));
}

json::De<HotkeyAction> read_fields(std::size_t type, const json::Value& v) {
    using A = HotkeyAction;
    switch (type) {
        case 0:
            return read_variant<A::ToggleMute>(v, "ToggleMute", kTargetOnly, [](auto& a, std::size_t, const auto& f) {
                return json::assign(a.target, Target::from_value(f));
            });
        case 1:
            return read_variant<A::SetMute>(v, "SetMute", kTargetValue, [](auto& a, std::size_t i, const auto& f) {
                return i == 0 ? json::assign(a.target, Target::from_value(f)) : json::assign(a.value, json::read_bool(f));
            });
        case 2:
            return read_variant<A::ToggleSolo>(v, "ToggleSolo", kStripOnly, [](auto& a, std::size_t, const auto& f) {
                return json::assign(a.strip, json::read_u32(f));
            });
        case 3:
            return read_variant<A::FaderStep>(v, "FaderStep", kTargetStep, [](auto& a, std::size_t i, const auto& f) {
                return i == 0 ? json::assign(a.target, Target::from_value(f))
                              : json::assign(a.step_db, json::read_f32(f));
            });
        case 4:
            return read_variant<A::ToggleCrosspoint>(
                v, "ToggleCrosspoint", kStripBus, [](auto& a, std::size_t i, const auto& f) {
                    return i == 0 ? json::assign(a.strip, json::read_u32(f)) : json::assign(a.bus, json::read_u32(f));
                });
        case 5:
            return read_variant<A::LoadProfile>(v, "LoadProfile", kNameOnly, [](auto& a, std::size_t, const auto& f) {
                return json::assign(a.name, json::read_string(f));
            });
        case 6:
            return read_variant<A::MuteAll>(v, "MuteAll", kNoFields,
                                            [](auto&, std::size_t, const auto&) { return json::DeStatus{}; });
        case 7:
            return read_variant<A::ToggleDucking>(v, "ToggleDucking", kNoFields,
                                                  [](auto&, std::size_t, const auto&) { return json::DeStatus{}; });
        default:
            return read_variant<A::SetDucking>(v, "SetDucking", kValueOnly, [](auto& a, std::size_t, const auto& f) {
                return json::assign(a.value, json::read_bool(f));
            });
    }
}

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

template <class Tree>
Tree action_tree(const HotkeyAction& action) {
    using A = HotkeyAction;
    Tree o = Tree::object();
    o["type"] = std::string(action.type_name());
    std::visit(
        [&](const auto& a) {
            using V = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<V, A::ToggleMute>) {
                o["target"] = json::tree_of<Tree>(a.target);
            } else if constexpr (std::is_same_v<V, A::SetMute>) {
                o["target"] = json::tree_of<Tree>(a.target);
                o["value"] = a.value;
            } else if constexpr (std::is_same_v<V, A::ToggleSolo>) {
                o["strip"] = a.strip;
            } else if constexpr (std::is_same_v<V, A::FaderStep>) {
                o["target"] = json::tree_of<Tree>(a.target);
                o["step_db"] = json::from_f32<Tree>(a.step_db);
            } else if constexpr (std::is_same_v<V, A::ToggleCrosspoint>) {
                o["strip"] = a.strip;
                o["bus"] = a.bus;
            } else if constexpr (std::is_same_v<V, A::LoadProfile>) {
                o["name"] = a.name;
            } else if constexpr (std::is_same_v<V, A::SetDucking>) {
                o["value"] = a.value;
            }
        },
        action.v);
    return o;
}

json::Value HotkeyAction::to_value() const { return action_tree<json::Value>(*this); }
json::OrderedValue HotkeyAction::to_ordered_value() const { return action_tree<json::OrderedValue>(*this); }
void HotkeyAction::write_pretty(std::string& out, int depth) const {
    json::write_pretty(out, to_ordered_value(), depth);
}
std::string HotkeyAction::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<HotkeyAction> HotkeyAction::from_value(const json::Value& v) {
    if (v.is_object()) {
        const auto& o = v.get_ref<const json::Object&>();
        const auto it = o.find("type");
        if (it == o.end()) return Err(json::missing_field("type"));
        auto type = read_type(it->second);
        if (!type) return Err(std::move(type.error()));
        return read_fields(*type, v);
    }
    if (v.is_array()) {
        const auto& a = v.get_ref<const json::Array&>();
        if (a.empty()) return Err(json::missing_field("type"));
        auto type = read_type(a.front());
        if (!type) return Err(std::move(type.error()));
        return read_fields(*type, json::Value(json::Array(a.begin() + 1, a.end())));
    }
    return Err(json::invalid_type(v, "internally tagged enum HotkeyAction"));
}

std::string HotkeyAction::debug() const {
    std::string out(kActionNames[v.index()]);
    auto bool_text = [](bool b) { return b ? "true" : "false"; };
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, ToggleMute>) {
                out += " { target: " + a.target.debug() + " }";
            } else if constexpr (std::is_same_v<A, SetMute>) {
                out += " { target: " + a.target.debug() + ", value: " + bool_text(a.value) + " }";
            } else if constexpr (std::is_same_v<A, ToggleSolo>) {
                out += " { strip: " + std::to_string(a.strip) + " }";
            } else if constexpr (std::is_same_v<A, FaderStep>) {
                out += " { target: " + a.target.debug() + ", step_db: " + json::debug_number(a.step_db) + " }";
            } else if constexpr (std::is_same_v<A, ToggleCrosspoint>) {
                out += " { strip: " + std::to_string(a.strip) + ", bus: " + std::to_string(a.bus) + " }";
            } else if constexpr (std::is_same_v<A, LoadProfile>) {
                out += " { name: ";
                json::append_quoted(out, a.name);
                out += " }";
            } else if constexpr (std::is_same_v<A, SetDucking>) {
                out += std::string(" { value: ") + bool_text(a.value) + " }";
            }
        },
        v);
    return out;
}

std::string_view wire_name(HotkeyStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }

json::De<HotkeyStatus> read_hotkey_status(const json::Value& v) {
    auto i = json::read_unit_variant(v, kStatusNames);
    if (!i) return Err(std::move(i.error()));
    return static_cast<HotkeyStatus>(*i);
}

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

template <class Tree>
Tree binding_tree(const HotkeyBinding& b) {
    Tree o = Tree::object();
    o["id"] = b.id;
    o["keys"] = b.keys;
    o["action"] = json::tree_of<Tree>(b.action);
    return o;
}

json::Value HotkeyBinding::to_value() const { return binding_tree<json::Value>(*this); }
json::OrderedValue HotkeyBinding::to_ordered_value() const { return binding_tree<json::OrderedValue>(*this); }
void HotkeyBinding::write_pretty(std::string& out, int depth) const {
    json::write_pretty(out, to_ordered_value(), depth);
}
std::string HotkeyBinding::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<HotkeyBinding> HotkeyBinding::from_value(const json::Value& v) {
    HotkeyBinding b;
    auto st = json::read_struct(v, {"HotkeyBinding", kBindingFields}, [&](std::size_t i, const json::Value& f) {
        switch (i) {
            case 0: return json::assign(b.id, json::read_u32(f));
            case 1: return json::assign(b.keys, json::read_string(f));
            default: return json::assign(b.action, HotkeyAction::from_value(f));
        }
    });
    if (!st) return Err(std::move(st.error()));
    return b;
}

template <class Tree>
Tree hotkey_tree(const Hotkey& h) {
    Tree o = Tree::object();
    o["id"] = h.id;
    o["keys"] = h.keys;
    o["action"] = json::tree_of<Tree>(h.action);
    o["status"] = std::string(wire_name(h.status));
    return o;
}

template <class Tree>
Tree hotkeys_tree(std::span<const Hotkey> hotkeys) {
    Tree a = Tree::array();
    for (const auto& h : hotkeys) a.push_back(hotkey_tree<Tree>(h));
    return a;
}

json::Value Hotkey::to_value() const { return hotkey_tree<json::Value>(*this); }
json::OrderedValue Hotkey::to_ordered_value() const { return hotkey_tree<json::OrderedValue>(*this); }
void Hotkey::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Hotkey::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<Hotkey> Hotkey::from_value(const json::Value& v) {
    Hotkey h;
    auto st = json::read_struct(v, {"Hotkey", kHotkeyFields, json::UnknownKeys::Ignore},
                                [&](std::size_t i, const json::Value& f) {
                                    switch (i) {
                                        case 0: return json::assign(h.id, json::read_u32(f));
                                        case 1: return json::assign(h.keys, json::read_string(f));
                                        case 2: return json::assign(h.action, HotkeyAction::from_value(f));
                                        default: return json::assign(h.status, read_hotkey_status(f));
                                    }
                                });
    if (!st) return Err(std::move(st.error()));
    return h;
}

json::Value to_value(std::span<const Hotkey> hotkeys) { return hotkeys_tree<json::Value>(hotkeys); }

void write_pretty(std::string& out, std::span<const Hotkey> hotkeys, int depth) {
    json::write_pretty(out, hotkeys_tree<json::OrderedValue>(hotkeys), depth);
}

json::De<std::vector<Hotkey>> read_hotkeys(const json::Value& v) { return json::read_seq(v, Hotkey::from_value); }

json::De<std::vector<HotkeyBinding>> read_bindings(const json::Value& v) {
    return json::read_seq(v, HotkeyBinding::from_value);
}

}  // namespace kx_proto::state
