#pragma once
// The CoreAudio device-list listener: a change of the system's device list
// posts (0x8002, 0) into the control loop's inbox.
#include <string>

#include "kx_engine/win.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::notify::macos {

// What `register_listener` registered; kept until `unregister_listener`.
struct Registration {
    void* client_data = nullptr;  // the inbox's channel
};

// Adds the listener on the system object's device list; fails with
// "AudioObjectAddPropertyListener: OSStatus {}". The handle's channel must
// outlive the registration.
kx_proto::Result<Registration, std::string> register_listener(const win::WindowHandle& window);
// Removes it again (at shut-down); returns once no call of it is running.
void unregister_listener(const Registration& registration);

}  // namespace kx_engine::notify::macos
