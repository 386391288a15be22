#pragma once
// The menu-bar item: the status item with its icon and tool tip, its menu,
// and the menu target class "LumentarisMenuTarget" whose methods reach the
// handler through the control loop's slot. Main thread only.
#include <cstdint>
#include <memory>
#include <span>

#include "kx_platform/appkit/appkit.hpp"

namespace kx_engine::win {

// The status item while the menu-bar item exists.
extern thread_local std::shared_ptr<NSStatusItem> ITEM;

namespace tray {

// Builds the item with its menu and keeps it in ITEM.
void add();
// Takes the item out of ITEM and off the status bar.
void remove();
// The registered menu target class (registered on first use).
Class menu_target_class();
// The menu-bar icon: a 256 by 256 PNG whose alpha draws three faders.
std::span<const std::uint8_t> icon_png();

}  // namespace tray
}  // namespace kx_engine::win
