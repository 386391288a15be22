#pragma once
// Device enumeration and property reading on the CoreAudio hardware layer.
// Everything here allocates and calls the hardware layer: any thread but the
// audio thread and I/O callbacks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kx_audio_io/coreaudio_error.hpp"
#include "kx_platform/coreaudio/hardware.hpp"
#include "kx_proto/result.hpp"

namespace kx_audio_io::coreaudio {

enum class Flow : std::uint8_t {
    Output = 0,  // the device renders
    Input = 1,   // the device captures
};

// One listed direction of one device.
struct DeviceInfo {
    std::string uid;
    std::string name;                // the UID again when the name cannot be read
    std::uint32_t sample_rate = 0;   // nominal rate, truncated; 0 when unreadable
    std::uint16_t channels = 0;      // summed over the direction's buffers, at most 65535
    Flow flow = Flow::Output;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Addresses on the main element.
constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// A property's raw bytes, or the status of the call that failed.
kx_proto::Result<std::vector<std::uint8_t>, std::int32_t> bytes(std::uint32_t object,
                                                                const AudioObjectPropertyAddress& address);
// A string property as UTF-8; nothing when unreadable, null or not valid UTF-16.
std::optional<std::string> string_prop(std::uint32_t object, const AudioObjectPropertyAddress& address);
// Channel total of a stream configuration (buffer list bytes): buffers whose
// channel count lies inside the data, summed with 32-bit wrap-around.
std::uint32_t sum_channels(std::span<const std::uint8_t> config);
// Nominal rate as an integer (truncated, saturated, NaN and negatives 0); 0 when unreadable.
std::uint32_t nominal_rate(std::uint32_t device);

// Input then output row of every device in the system's list order.
kx_proto::Result<std::vector<DeviceInfo>, AudioError> enumerate();

}  // namespace kx_audio_io::coreaudio
