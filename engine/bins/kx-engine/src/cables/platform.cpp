/*
 * Maps a zero-based cable slot to its Core Audio device UID, the prefix plus slot + 1, and uses
 * that UID for both endpoints.
 */
#include "kx_engine/cables/platform.hpp"

namespace kx_engine::cables::platform {

std::string device_uid(std::uint8_t slot) { return kDeviceUidPrefix + std::to_string(unsigned(slot) + 1); }

CableEndpoints CableEndpoints::for_slot(std::uint8_t slot) {
    std::string uid = device_uid(slot);
    return {uid, uid};
}

}  // namespace kx_engine::cables::platform
