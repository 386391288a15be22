#pragma once
// The keyboard and the other programs, for tests: combinations held by
// another program, injected failures, what is registered, and key presses
// that arrive as application events.
#include <vector>

#include "kx_platform/carbon/events.hpp"

namespace kx_platform::carbon::sim {

// No registrations, holds or failures. Installed handlers stay, as they do
// for the life of a process.
void reset();

// Another program registers (or lets go of) this combination.
void hold_elsewhere(UInt32 key_code, UInt32 modifiers);
void release_elsewhere(UInt32 key_code, UInt32 modifiers);
// Every RegisterEventHotKey (or InstallEventHandler) fails with this status
// until set back to noErr.
void fail_registrations(OSStatus status);
void fail_installs(OSStatus status);

struct Registered {
    UInt32 key_code;
    UInt32 modifiers;
    EventHotKeyID id;
};
// This process's registrations, oldest first.
std::vector<Registered> registrations();

// The user presses a combination: when this process registered it, a
// hot-key event with its id is queued for the application; false otherwise.
bool press(UInt32 key_code, UInt32 modifiers);
// Queues a hot-key event carrying `id` whatever is registered (a foreign
// signature, say); with no id the event lacks its direct object.
void post_hot_key_event(const EventHotKeyID* id);

}  // namespace kx_platform::carbon::sim
