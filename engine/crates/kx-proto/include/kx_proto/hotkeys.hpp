#pragma once
// Key combinations of global hot keys, written as text such as "Ctrl+Alt+M".
// Keys are Windows virtual-key codes on every platform; the host translates
// them when it registers a hot key.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kx_proto/patch/json_patch.hpp"
#include "kx_proto/result.hpp"

namespace kx_proto::hotkeys {

// Modifier bits of `Combo::mods`.
inline constexpr std::uint32_t mod_alt = 1;
inline constexpr std::uint32_t mod_ctrl = 2;
inline constexpr std::uint32_t mod_shift = 4;
inline constexpr std::uint32_t mod_win = 8;

struct Combo {
    std::uint32_t mods = 0;  // mod_* bits
    std::uint32_t vk = 0;    // virtual-key code

    // Modifiers ("Ctrl", "Alt", "Shift", "Win", any letter case) and then one
    // key, joined by "+", each part trimmed of white space. On refusal the
    // error is the user-facing message of the first fault.
    static Result<Combo, std::string> parse(std::string_view text);

    // "Ctrl+Alt+Shift+Win+Key" with only the modifiers held; parsing it
    // gives this combination back.
    std::string canonical() const;

    // Ordered by modifiers, then key.
    friend auto operator<=>(const Combo&, const Combo&) = default;
};

// The code of an exactly spelt key name ("A", "7", "F13", "Num5", "PageUp"),
// case-sensitive; none for anything else.
std::optional<std::uint32_t> key_vk(std::string_view name);

}  // namespace kx_proto::hotkeys

// ---------------------------------------------------------------------------
// What a fired hot key does in the current state.

namespace kx_proto::state {
class EngineState;
struct HotkeyAction;
}  // namespace kx_proto::state

namespace kx_proto::hotkeys {

struct HotkeyEffect {
    // Replace operations to submit as one patch; empty means nothing to do.
    struct Ops {
        patch::OpList ops;
        friend bool operator==(const Ops&, const Ops&) = default;
    };
    // The profile to load.
    struct LoadProfile {
        std::string name;
        friend bool operator==(const LoadProfile&, const LoadProfile&) = default;
    };

    std::variant<Ops, LoadProfile> v;

    friend bool operator==(const HotkeyEffect&, const HotkeyEffect&) = default;
};

// Reads the state only and never fails: a line or crosspoint that is gone,
// or an action that would change nothing, gives an empty list. Every
// operation produced passes the patch checks against this same state.
HotkeyEffect effect(const state::EngineState& state, const state::HotkeyAction& action);

}  // namespace kx_proto::hotkeys
