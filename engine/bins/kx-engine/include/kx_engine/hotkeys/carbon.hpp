#pragma once
// Hot keys through the Carbon Event Manager: the key and modifier tables of
// this platform, the process-wide registrations (signature 'LMRS', the
// registration id as the hot key's id), and the event handler that hands a
// press to the control loop's handler.
#include <cstdint>
#include <string_view>

#include "kx_engine/hotkeys/hotkeys.hpp"
#include "kx_platform/carbon/events.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::hotkeys::carbon {

inline constexpr OSType SIGNATURE = kx_carbon_fourcc("LMRS");

// The Carbon key code of a Windows virtual-key code, or why it cannot be a
// global shortcut here.
kx_proto::Result<std::uint32_t, std::string_view> map_key(std::uint32_t vk);
// Alt, Ctrl, Shift, Win bits to Carbon's option, control, shift, command.
UInt32 map_modifiers(std::uint32_t modifiers);

// Main thread.
Registration register_hotkey(std::int32_t registration_id, std::uint32_t modifiers, std::uint32_t key);
void unregister_hotkey(std::int32_t registration_id);

// The dispatcher's handler: calls the loop handler's on_hotkey with the
// registration id (skipped while another handler call runs); always noErr.
OSStatus on_hot_key(EventHandlerCallRef call, EventRef event, void* user_data);

}  // namespace kx_engine::hotkeys::carbon
