#pragma once
// The engine's global hot keys: keeps the system's registrations in line
// with the state's list of hot keys and tells, for each hot key, whether it
// works ("ok"), collides with another program or cannot be used on this
// platform ("conflict"), or is itself at fault ("invalid"). Main thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kx_engine/win.hpp"
#include "kx_proto/hotkeys.hpp"
#include "kx_proto/state/hotkey.hpp"

namespace kx_engine::hotkeys {

// Registration ids run from 1 to this and then wrap around.
inline constexpr std::int32_t MAX_REGISTRATION_ID = 0xBFFF;

// The result of one registration attempt.
struct Registration {
    struct Registered {};
    struct Taken {};  // another program holds the combination
    struct Refused {
        std::string_view reason;  // a fixed text
    };
    struct Failed {
        std::int32_t status;  // OSStatus
    };
    std::variant<Registered, Taken, Refused, Failed> result;
};

// The system's hot-key service. (The operations are the service's register
// and unregister; those words are taken in C++.)
class Registrar {
public:
    virtual ~Registrar() = default;
    // `modifiers`: the combination's Alt 1, Ctrl 2, Shift 4, Win 8 bits;
    // `key`: its Windows virtual-key code.
    virtual Registration register_hotkey(std::int32_t registration_id, std::uint32_t modifiers, std::uint32_t key) = 0;
    virtual void unregister_hotkey(std::int32_t registration_id) = 0;
};

// This platform's registrar: the Carbon Event Manager.
class Platform final : public Registrar {
public:
    explicit Platform(win::WindowHandle window) : window_(std::move(window)) {}
    Registration register_hotkey(std::int32_t registration_id, std::uint32_t modifiers, std::uint32_t key) override;
    void unregister_hotkey(std::int32_t registration_id) override;

private:
    win::WindowHandle window_;  // carried only; presses reach the loop's handler slot
};

// What one hot key of a sync came to.
struct Outcome {
    std::optional<std::string> error;
    kx_proto::state::HotkeyStatus status = kx_proto::state::HotkeyStatus::Ok;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

class Hotkeys {
public:
    explicit Hotkeys(std::unique_ptr<Registrar> registrar) : registrar_(std::move(registrar)) {}

    // Registers what the list needs and releases what it no longer names;
    // one outcome per hot key, in list order. Never fails as a whole.
    std::vector<Outcome> sync(std::span<const kx_proto::state::Hotkey> list);
    // Unregisters everything; the next registration id is kept.
    void clear();

    // The hot key that a registration id serves (a pressed key's id).
    std::optional<std::uint32_t> hotkey_id(std::int32_t registration_id) const;

    const std::map<kx_proto::hotkeys::Combo, std::int32_t>& combos() const { return combos_; }
    std::int32_t next_id() const { return next_id_; }

private:
    std::int32_t take_id();

    std::unique_ptr<Registrar> registrar_;
    std::map<kx_proto::hotkeys::Combo, std::int32_t> combos_;  // registered combination -> registration id
    std::map<std::int32_t, std::uint32_t> ids_;                // registration id -> hot key id
    std::int32_t next_id_ = 1;
};

}  // namespace kx_engine::hotkeys
