#pragma once
// How the audio system names a cable slot's devices. Pure, any thread.
#include <cstdint>
#include <string>

namespace kx_engine::cables::platform {

inline constexpr const char* kDeviceUidPrefix = "dev.pellmor.lumentaris.cable.";

// "dev.pellmor.lumentaris.cable.{slot + 1}".
std::string device_uid(std::uint8_t slot);

// The device UIDs of a cable's output (render) and input (capture) sides;
// the plug-in publishes one loop-back device, so both are the same UID.
struct CableEndpoints {
    std::string render_uid;
    std::string capture_uid;

    static CableEndpoints for_slot(std::uint8_t slot);
    friend bool operator==(const CableEndpoints&, const CableEndpoints&) = default;
};

}  // namespace kx_engine::cables::platform
