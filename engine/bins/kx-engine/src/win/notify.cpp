/*
 * Watches the CoreAudio device list and turns each change into a MSG_DEVICES_CHANGED message on
 * the control channel. The raw channel pointer is registered as client data and kept in
 * Registration, so unregister_listener removes exactly the listener that register_listener added.
 */
#include "kx_engine/win/notify.hpp"

#include "kx_platform/coreaudio/hardware.hpp"

namespace kx_engine::notify::macos {
namespace {

constexpr AudioObjectPropertyAddress DEVICE_LIST{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};

// CoreAudio notification thread: only posts; the main thread re-lists.
OSStatus on_devices(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client_data) {
    if (client_data != nullptr)
        static_cast<win::detail::Channel*>(client_data)->post({win::MSG_DEVICES_CHANGED, 0});
    return 0;
}

}  // namespace

kx_proto::Result<Registration, std::string> register_listener(const win::WindowHandle& window) {
    void* client_data = window.channel.get();
    OSStatus st = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &DEVICE_LIST, on_devices, client_data);
    // A nonzero OSStatus means nothing was registered.
    if (st != 0) return kx_proto::Err("AudioObjectAddPropertyListener: OSStatus " + std::to_string(st));
    return Registration{client_data};
}

void unregister_listener(const Registration& registration) {
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &DEVICE_LIST, on_devices, registration.client_data);
}

}  // namespace kx_engine::notify::macos
