#pragma once
// Device keys, the devices the engine sees, and the status records of the
// engine, the cable driver, the profile store and the start-up switches.
// The controller fills these; clients only read them, so apart from
// DeviceMode (kept in the settings file) nothing here has a reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"

namespace kx_proto::state {

// The classification of a device key. It borrows the part of the key after
// the prefix, so it must not outlive the key it was parsed from.
struct DeviceKeyKind {
    enum class Tag : std::uint8_t { Render, Capture, Loopback, VirtualIn, VirtualOut, App, Asio };

    Tag tag = Tag::Render;
    std::string_view id;     // Render, Capture, Loopback, App, Asio: text after the prefix
    std::uint8_t slot = 0;   // VirtualIn, VirtualOut: 0..29

    // None when the key breaks any rule: more than 512 bytes, a "/", a
    // control character, no known prefix, or a bad part after the prefix.
    static std::optional<DeviceKeyKind> parse(std::string_view key);

    friend bool operator==(const DeviceKeyKind&, const DeviceKeyKind&) = default;
};

// "invalid device key" at `path` unless the key parses.
Check validate_device_key(std::string_view key, std::string_view path);

enum class Direction : std::uint8_t { Input, Output };
enum class DeviceKind : std::uint8_t { Wasapi, Virtual, App, Asio };
enum class DeviceMode : std::uint8_t { Shared, Exclusive };
enum class DeviceState : std::uint8_t { Active, Missing, Error, Unused };
enum class StreamState : std::uint8_t { Running, Idle };
enum class ClockKind : std::uint8_t { Device, Internal };
enum class EngineStatus : std::uint8_t { Running, Starting, Stopped };

std::string_view wire_name(Direction v);
std::string_view wire_name(DeviceKind v);
std::string_view wire_name(DeviceMode v);
std::string_view wire_name(DeviceState v);
std::string_view wire_name(StreamState v);
std::string_view wire_name(ClockKind v);
std::string_view wire_name(EngineStatus v);

// "shared" or "exclusive", or {"shared": null}.
json::De<DeviceMode> read_device_mode(const json::Value& v);
// The settings file's text of a mode: its quoted string.
void write_pretty(std::string& out, DeviceMode m);

struct Device {
    std::string name;
    Direction direction = Direction::Input;
    DeviceKind kind = DeviceKind::Wasapi;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<DeviceMode> mode;
    std::optional<std::uint32_t> period_frames;
    DeviceState state = DeviceState::Active;
    std::optional<StreamState> stream;

    // Absent optional fields are left out, not written as null.
    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree

    friend bool operator==(const Device&, const Device&) = default;
};

struct EngineInfo {
    std::string version;
    std::uint32_t sample_rate = 0;
    std::uint32_t block_frames = 0;
    std::string master = "internal";  // "internal" or a device key
    ClockKind clock = ClockKind::Internal;
    EngineStatus status = EngineStatus::Starting;
    float cpu_load = 0.0f;
    std::uint64_t xruns = 0;
    bool latency_catch_up = false;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree

    friend bool operator==(const EngineInfo&, const EngineInfo&) = default;
};

// Status of the virtual-cable driver.
struct DriverInfo {
    bool present = false;
    bool attached = false;
    std::optional<std::string> version;
    std::uint32_t attach_policy = 0;  // 0, 1 or 2
    std::optional<std::string> error;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree

    friend bool operator==(const DriverInfo&, const DriverInfo&) = default;
};

// Status of the profile store.
struct ProfilesInfo {
    std::optional<std::string> current;
    bool modified = false;  // the mix differs from the current profile
    std::uint32_t unlisted = 0;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree

    friend bool operator==(const ProfilesInfo&, const ProfilesInfo&) = default;
};

struct StartupSettings {
    bool autostart = false;
    bool open_mixer_on_start = false;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    // StartupSettings { autostart: true, open_mixer_on_start: false }
    std::string debug() const;

    friend bool operator==(const StartupSettings&, const StartupSettings&) = default;
};

}  // namespace kx_proto::state
