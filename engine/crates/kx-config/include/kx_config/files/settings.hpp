#pragma once
// settings.json: the engine's start-up settings, the configured virtual
// cables and the recorder settings. Every record here refuses keys it does
// not know (the recorder section excepted, which is read leniently), and
// accepts its positional array form too. Main thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_config/files/recorder_settings.hpp"
#include "kx_config/files/version.hpp"
#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/state/device.hpp"

namespace kx_config::files {

// The first failed check of a record, as text.
using Valid = kx_proto::Result<void, std::string>;

struct EngineSettings {
    std::uint32_t sample_rate = 48000;  // 44100, 48000 or 96000
    std::uint32_t block_frames = 256;   // 64..2048
    std::string master;                 // empty: automatic; "internal"; or a device key
    bool latency_catch_up = true;

    kx_proto::json::OrderedValue to_ordered_value() const;  // field order
    kx_proto::json::Value to_value() const;                 // sorted keys
    static kx_proto::json::De<EngineSettings> from_value(const kx_proto::json::Value& v);
    friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

// The preferences of one device.
struct DevicePrefs {
    kx_proto::state::DeviceMode mode = kx_proto::state::DeviceMode::Shared;
    std::optional<std::uint32_t> period_frames;  // 16..4096 when present; left out when absent

    kx_proto::json::OrderedValue to_ordered_value() const;  // field order
    kx_proto::json::Value to_value() const;                 // sorted keys
    static kx_proto::json::De<DevicePrefs> from_value(const kx_proto::json::Value& v);
    friend bool operator==(const DevicePrefs&, const DevicePrefs&) = default;
};

// One configured virtual cable.
struct CableConfig {
    std::string id;      // 36-character cable id
    std::string name;    // display name
    std::string serial;  // 12 characters from 0-9 and A-Z
    std::uint8_t slot = 0;  // 0..29

    kx_proto::json::OrderedValue to_ordered_value() const;  // field order
    kx_proto::json::Value to_value() const;                 // sorted keys
    static kx_proto::json::De<CableConfig> from_value(const kx_proto::json::Value& v);
    friend bool operator==(const CableConfig&, const CableConfig&) = default;
};

inline constexpr std::size_t kMaxDeviceEntries = 256;
inline constexpr std::size_t kMaxCables = 30;

struct Settings {
    std::uint32_t schema_version = kSchemaVersion;
    std::string kind = "kx-settings";
    std::string app_version = std::string(kAppVersion);
    std::string saved_at;  // of the last save; empty in a new record
    EngineSettings engine;
    std::map<std::string, DevicePrefs> devices;  // by device key
    std::uint32_t meter_rate_hz = 30;            // 15, 30 or 60
    bool autostart = true;                       // keep the login item
    bool open_mixer_on_start = true;             // open the mixer when started with --autostart
    std::vector<CableConfig> cables;             // in configuration order
    RecorderSettings recorder;

    // The field-order tree, for the write-back right after loading.
    kx_proto::json::OrderedValue to_ordered_value() const;
    // The value tree (the saved form: keys come out sorted).
    kx_proto::json::Value to_value() const;
    static kx_proto::json::De<Settings> from_value(const kx_proto::json::Value& v);

    // The first failed check: kind, engine, devices, meter rate, cables.
    Valid validate() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// At most 30 cables, each with a valid id, name, serial and slot, and none
// sharing an id, serial, slot or (case-insensitively) a name with an earlier
// one.
Valid validate_cables(const std::vector<CableConfig>& cables);

}  // namespace kx_config::files
