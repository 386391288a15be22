/*
 * Defines the grammar of device keys and the wire names of the device-related enums. It also holds
 * the JSON tables for devices, engine, driver, profile and startup information.
 * DeviceKeyKind::parse is where a key is split into its kind and remainder. validate_device_key
 * and the other state code use it rather than matching prefixes themselves. Each type's to_value
 * and write_compact go through its table, so keys are named once.
 */
#include "kx_proto/state/device.hpp"

#include <array>

#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::state {
namespace {

// The key length limit is in bytes, checked before any scalar is decoded.
constexpr std::size_t kMaxKeyBytes = 512;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// "0".."9" or "10".."29": one or two digits, no leading zero, below 30.
std::optional<std::uint8_t> parse_slot(std::string_view s) {
    // Examples: "7" gives 7, "29" gives 29, "07" is refused for its leading zero, and "30" is
    // refused as too high.
    if (s.empty() || s.size() > 2) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    if (s.size() == 2 && s[0] == '0') return std::nullopt;
    // With at most two digits, n stays below 100, so the loop cannot overflow.
    unsigned n = 0;
    for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
    if (n >= 30) return std::nullopt;
    return static_cast<std::uint8_t>(n);
}

// The name must be non-empty, with no backslash and no uppercase scalar. So "game.exe" is accepted
// and "Game.exe" is refused.
bool valid_app_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = unicode::next_scalar(name, pos);
        if (c == U'\\' || unicode::is_uppercase(c)) return false;
    }
    return true;
}

// Entry i must be the name of the DeviceMode whose value is i. Both wire_name and read_device_mode
// convert between them by position.
constexpr std::array<std::string_view, 2> kDeviceModes{"shared", "exclusive"};

using json::field;
using json::table;

// Absent optional fields of a device are left out.
constexpr auto kDevice = table<Device>("Device",
                                       field("name", &Device::name),
                                       field("direction", &Device::direction),
                                       field("kind", &Device::kind),
                                       field("channels", &Device::channels),
                                       field("sample_rate", &Device::sample_rate),
                                       field("mode", &Device::mode).omit_absent(),
                                       field("period_frames", &Device::period_frames).omit_absent(),
                                       field("state", &Device::state),
                                       field("stream", &Device::stream).omit_absent());
// Every field is always written; this table has no omit_absent.
constexpr auto kEngine = table<EngineInfo>("EngineInfo",
                                           field("version", &EngineInfo::version),
                                           field("sample_rate", &EngineInfo::sample_rate),
                                           field("block_frames", &EngineInfo::block_frames),
                                           field("master", &EngineInfo::master),
                                           field("clock", &EngineInfo::clock),
                                           field("status", &EngineInfo::status),
                                           field("cpu_load", &EngineInfo::cpu_load),
                                           field("xruns", &EngineInfo::xruns),
                                           field("latency_catch_up", &EngineInfo::latency_catch_up));
constexpr auto kDriver = table<DriverInfo>("DriverInfo",
                                           field("present", &DriverInfo::present),
                                           field("attached", &DriverInfo::attached),
                                           field("version", &DriverInfo::version),
                                           field("attach_policy", &DriverInfo::attach_policy),
                                           field("error", &DriverInfo::error));
constexpr auto kProfiles = table<ProfilesInfo>("ProfilesInfo", field("current", &ProfilesInfo::current),
                                               field("modified", &ProfilesInfo::modified),
                                               field("unlisted", &ProfilesInfo::unlisted));
constexpr auto kStartup = table<StartupSettings>("StartupSettings", field("autostart", &StartupSettings::autostart),
                                                 field("open_mixer_on_start", &StartupSettings::open_mixer_on_start));

}  // namespace

// Three checks come before any prefix is tried: the byte limit, no "/", and no control scalar. A
// key that fails any of them is refused, whatever its prefix.
std::optional<DeviceKeyKind> DeviceKeyKind::parse(std::string_view key) {
    if (key.size() > kMaxKeyBytes) return std::nullopt;
    if (key.find('/') != std::string_view::npos) return std::nullopt;
    for (std::size_t pos = 0; pos < key.size();)
        if (is_control(unicode::next_scalar(key, pos))) return std::nullopt;

    struct Prefix {
        std::string_view text;
        Tag tag;
    };
    // Tried in this order; the first prefix that matches decides.
    static constexpr std::array<Prefix, 7> kPrefixes{{
        {"wasapi:render:", Tag::Render},
        {"wasapi:capture:", Tag::Capture},
        {"wasapi:loopback:", Tag::Loopback},
        {"vin:", Tag::VirtualIn},
        {"vout:", Tag::VirtualOut},
        {"app:", Tag::App},
        {"asio:", Tag::Asio},
    }};
    // Examples: "vin:3" gives VirtualIn with slot 3, "app:game.exe" gives App with that name,
    // "asio:" is refused for its empty remainder, and a key with no listed prefix returns nullopt.
    for (const auto& p : kPrefixes) {
        if (!key.starts_with(p.text)) continue;
        std::string_view rest = key.substr(p.text.size());
        switch (p.tag) {
            case Tag::VirtualIn:
            case Tag::VirtualOut: {
                auto slot = parse_slot(rest);
                if (!slot) return std::nullopt;
                // Virtual endpoints carry only the slot; the remainder field is left empty.
                return DeviceKeyKind{p.tag, {}, *slot};
            }
            case Tag::App:
                if (!valid_app_name(rest)) return std::nullopt;
                return DeviceKeyKind{p.tag, rest, 0};
            // The WASAPI and ASIO kinds accept any non-empty remainder.
            default:
                if (rest.empty()) return std::nullopt;
                return DeviceKeyKind{p.tag, rest, 0};
        }
    }
    return std::nullopt;
}

Check validate_device_key(std::string_view key, std::string_view path) {
    if (!DeviceKeyKind::parse(key)) return Err(rpc::RpcError::invalid_value(path, "invalid device key"));
    return {};
}

// Each wire_name returns the lowercase text used on the wire.
std::string_view wire_name(Direction v) { return v == Direction::Input ? "input" : "output"; }

std::string_view wire_name(DeviceKind v) {
    switch (v) {
        case DeviceKind::Wasapi: return "wasapi";
        case DeviceKind::Virtual: return "virtual";
        case DeviceKind::App: return "app";
        case DeviceKind::Asio: return "asio";
    }
    // Reached only by a value outside the listed enumerators; it falls back to the first name.
    return "wasapi";
}

// Looked up by enum value as the index into kDeviceModes.
std::string_view wire_name(DeviceMode v) { return kDeviceModes[static_cast<std::size_t>(v)]; }

std::string_view wire_name(DeviceState v) {
    switch (v) {
        case DeviceState::Active: return "active";
        case DeviceState::Missing: return "missing";
        case DeviceState::Error: return "error";
        case DeviceState::Unused: return "unused";
    }
    return "active";
}

std::string_view wire_name(StreamState v) { return v == StreamState::Running ? "running" : "idle"; }

std::string_view wire_name(ClockKind v) { return v == ClockKind::Device ? "device" : "internal"; }

std::string_view wire_name(EngineStatus v) {
    switch (v) {
        case EngineStatus::Running: return "running";
        case EngineStatus::Starting: return "starting";
        case EngineStatus::Stopped: return "stopped";
    }
    return "running";
}

// read_unit_variant yields a position in kDeviceModes, which becomes the enum value. A read error
// is passed on unchanged.
json::De<DeviceMode> read_device_mode(const json::Value& v) {
    auto i = json::read_unit_variant(v, kDeviceModes);
    if (!i) return Err(std::move(i.error()));
    return static_cast<DeviceMode>(*i);
}

// Writes the mode as a quoted wire name; depth is not used.
void write_pretty(std::string& out, DeviceMode m) { json::append_quoted(out, wire_name(m)); }

json::Value Device::to_value() const { return json::write_table<json::Value>(*this, kDevice); }
void Device::write_compact(std::string& out) const { json::write_table_text(out, *this, kDevice); }
json::Value EngineInfo::to_value() const { return json::write_table<json::Value>(*this, kEngine); }
void EngineInfo::write_compact(std::string& out) const { json::write_table_text(out, *this, kEngine); }
json::Value DriverInfo::to_value() const { return json::write_table<json::Value>(*this, kDriver); }
void DriverInfo::write_compact(std::string& out) const { json::write_table_text(out, *this, kDriver); }
json::Value ProfilesInfo::to_value() const { return json::write_table<json::Value>(*this, kProfiles); }
void ProfilesInfo::write_compact(std::string& out) const { json::write_table_text(out, *this, kProfiles); }
json::Value StartupSettings::to_value() const { return json::write_table<json::Value>(*this, kStartup); }
void StartupSettings::write_compact(std::string& out) const { json::write_table_text(out, *this, kStartup); }

// Debug text comes from the same table as the JSON.
std::string StartupSettings::debug() const { return json::debug_table(*this, kStartup); }

}  // namespace kx_proto::state
