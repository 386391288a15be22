#pragma once
// Hot-key records: what a hot key does (`HotkeyAction`), a hot key as a
// client asks for it (`HotkeyBinding`) and as the state publishes it
// (`Hotkey`, with its registration status).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"
#include "kx_proto/state/target.hpp"

namespace kx_proto::state {

// Range of a fader step, in dB.
inline constexpr Range fader_step_range{-24.0f, 24.0f};

struct HotkeyAction {
    struct ToggleMute {
        Target target;
        friend bool operator==(const ToggleMute&, const ToggleMute&) = default;
    };
    struct SetMute {
        Target target;
        bool value = false;
        friend bool operator==(const SetMute&, const SetMute&) = default;
    };
    struct ToggleSolo {
        std::uint32_t strip = 0;
        friend bool operator==(const ToggleSolo&, const ToggleSolo&) = default;
    };
    struct FaderStep {
        Target target;
        float step_db = 0.0f;  // -24..24, checked by HotkeyBinding::validate
        friend bool operator==(const FaderStep&, const FaderStep&) = default;
    };
    struct ToggleCrosspoint {
        std::uint32_t strip = 0;
        std::uint32_t bus = 0;
        friend bool operator==(const ToggleCrosspoint&, const ToggleCrosspoint&) = default;
    };
    struct LoadProfile {
        std::string name;  // need not name an existing profile
        friend bool operator==(const LoadProfile&, const LoadProfile&) = default;
    };
    struct MuteAll {
        friend bool operator==(const MuteAll&, const MuteAll&) = default;
    };
    struct ToggleDucking {
        friend bool operator==(const ToggleDucking&, const ToggleDucking&) = default;
    };
    struct SetDucking {
        bool value = false;
        friend bool operator==(const SetDucking&, const SetDucking&) = default;
    };

    // Alternatives in wire order: index() is the variant's index.
    using Variant = std::variant<ToggleMute, SetMute, ToggleSolo, FaderStep, ToggleCrosspoint, LoadProfile,
                                 MuteAll, ToggleDucking, SetDucking>;

    Variant v;

    HotkeyAction() = default;
    template <class A>
        requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::remove_cvref_t<A>, HotkeyAction>)
    HotkeyAction(A&& a) : v(std::forward<A>(a)) {}

    std::size_t index() const { return v.index(); }
    template <class A>
    bool holds() const { return std::holds_alternative<A>(v); }
    template <class A>
    const A* get_if() const { return std::get_if<A>(&v); }
    template <class A>
    A* get_if() { return std::get_if<A>(&v); }

    // "toggle_mute" ... "set_ducking": the "type" of the JSON form.
    std::string_view type_name() const;

    // {"type": ..., fields...}; floats through json::from_f32.
    json::Value to_value() const;
    json::OrderedValue to_ordered_value() const;  // field order
    // Field-order text of the mix files, nested at `depth`: "type" first,
    // then the variant's fields in declared order.
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // From {"type": ..., fields...} (keys the variant lacks are ignored) or
    // from ["type", fields...] with exactly the variant's field count.
    static json::De<HotkeyAction> from_value(const json::Value& v);

    // For log lines: `FaderStep { target: Strip(3), step_db: -3.0 }`, `MuteAll`.
    std::string debug() const;

    // Same variant with equal fields; a step of 0 equals -0, NaN equals nothing.
    friend bool operator==(const HotkeyAction&, const HotkeyAction&) = default;
};

// The wire names of the actions in variant order.
std::span<const std::string_view> hotkey_action_types();

enum class HotkeyStatus : std::uint8_t { Ok = 0, Conflict = 1, Invalid = 2 };

std::string_view wire_name(HotkeyStatus s);  // "ok", "conflict", "invalid"
json::De<HotkeyStatus> read_hotkey_status(const json::Value& v);

struct HotkeyBinding {
    std::uint32_t id = 0;  // the client's identifier, unique within a list
    std::string keys;      // combination text, read by hotkeys::Combo::parse
    HotkeyAction action;

    // Key text, fader step range, profile name; paths under `path` such as
    // "/bindings/2/keys". Ids, targets and the combination are checked with
    // the whole list against the state.
    Check validate(std::string_view path) const;

    json::Value to_value() const;
    json::OrderedValue to_ordered_value() const;  // field order
    // Field-order text, nested at `depth`.
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // "id", "keys", "action" all required; unknown keys refused.
    static json::De<HotkeyBinding> from_value(const json::Value& v);

    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

struct Hotkey {
    std::uint32_t id = 0;
    std::string keys;  // canonical text wherever the binding's text parsed
    HotkeyAction action;
    HotkeyStatus status = HotkeyStatus::Ok;

    json::Value to_value() const;
    json::OrderedValue to_ordered_value() const;  // field order
    // Field-order text, nested at `depth`.
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // "id", "keys", "action", "status" all required; unknown keys ignored.
    static json::De<Hotkey> from_value(const json::Value& v);

    // Lists of hot keys compare with std::vector's ==, element by element.
    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

json::Value to_value(std::span<const Hotkey> hotkeys);
// The list as an array of field-order objects, at `depth`.
void write_pretty(std::string& out, std::span<const Hotkey> hotkeys, int depth = 0);
json::De<std::vector<Hotkey>> read_hotkeys(const json::Value& v);
json::De<std::vector<HotkeyBinding>> read_bindings(const json::Value& v);

}  // namespace kx_proto::state
