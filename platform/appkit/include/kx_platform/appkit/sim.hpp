#pragma once
// What a test does to the menu bar: choose an item, open a menu, look at
// the status items, and make images or buttons unavailable.
#include <cstddef>
#include <memory>
#include <string_view>

#include "kx_platform/appkit/appkit.hpp"

namespace kx_platform::appkit::sim {

// Back to a fresh process: no queued events, no status items, images
// decode and status items get buttons.
void reset();

// Queues the choice of `item` as the user's click would (any thread).
void choose(std::shared_ptr<NSMenuItem> item);
// Queues the opening of `menu` (any thread).
void open(std::shared_ptr<NSMenu> menu);
std::size_t queued_events();

// The first item of `menu` with that title; none when missing.
std::shared_ptr<NSMenuItem> item(const NSMenu& menu, std::string_view title);

// When off, NSImage initWithData: refuses every image.
void set_image_decoding(bool works);
// When off, new status items have no button.
void set_status_item_buttons(bool present);

}  // namespace kx_platform::appkit::sim
