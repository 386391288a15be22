#pragma once
// The controller's side of the global hot keys: keeps the state's hot-key
// list, the system's registrations and the clients' view in step, answers
// "hotkeys.set", retries combinations that another program holds, and runs
// what a pressed hot key does.
//
// Main thread only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kx_engine/control/control.hpp"
#include "kx_engine/hotkeys/hotkeys.hpp"
#include "kx_engine/win.hpp"

namespace kx_engine::control {

// How long a combination held by another program waits for another try.
inline constexpr auto HOTKEY_RETRY = std::chrono::seconds(5);

class HotkeyCoord {
public:
    // Takes over the registrations (a fresh `Hotkeys`; an earlier one is
    // dropped without unregistering) and syncs the state's list.
    void attach(Control& control, std::unique_ptr<hotkeys::Registrar> registrar);
    // The same with this platform's registrar.
    void attach(Control& control, const win::WindowHandle& window);
    bool attached() const { return hotkeys_.has_value(); }

    // Brings registrations and the state's list in line with `list` (the
    // state's own list when none); one outcome per hot key, in order.
    std::vector<hotkeys::Outcome> sync(Control& control,
                                       std::optional<std::vector<kx_proto::state::Hotkey>> list = std::nullopt);
    // "hotkeys.set".
    Answer set(Control& control, const kx_proto::rpc::HotkeysSetParams& params);
    // The timer step: syncs again once the retry time has come.
    void retry(Control& control);
    // A pressed hot key, by its registration id: a profile load or a patch.
    void pressed(Control& control, std::int32_t registration_id);
    // Shut-down: every registration released.
    void clear();

    std::optional<Instant> retry_at() const { return retry_at_; }

private:
    std::optional<hotkeys::Hotkeys> hotkeys_;
    std::optional<Instant> retry_at_;
};

}  // namespace kx_engine::control
