#pragma once
// Result records of the protocol methods. Each becomes a value tree, so its
// members reach the client sorted by key. Absent optional fields are left
// out, except DiagDevice::fill_frames and DiagMarkResult::note, which are
// written as null. Non-finite floats are written as null.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_proto/state/device.hpp"

namespace kx_proto::rpc {

// The answer to "hello".
struct HelloResult {
    std::uint32_t protocol = 0;
    std::string engine_version;
    json::Value state;  // the engine state's JSON form at the moment of the hello

    json::Value to_value() const&;
    json::Value to_value() &&;  // takes the state instead of copying it
};

// "ping" and "patch": a state revision.
struct RevResult {
    std::uint64_t rev = 0;

    json::Value to_value() const;
    friend bool operator==(const RevResult&, const RevResult&) = default;
};

struct StripAddResult {
    std::uint32_t strip_id = 0;

    json::Value to_value() const;
    friend bool operator==(const StripAddResult&, const StripAddResult&) = default;
};

struct BusAddResult {
    std::uint32_t bus_id = 0;

    json::Value to_value() const;
    friend bool operator==(const BusAddResult&, const BusAddResult&) = default;
};

enum class ApplyOutcome : std::uint8_t { Applied, Unchanged, ElevationDeclined, Failed };
std::string_view wire_name(ApplyOutcome o);  // "applied", "unchanged", "elevation_declined", "failed"

struct VirtualApplyResult {
    ApplyOutcome outcome = ApplyOutcome::Unchanged;
    std::optional<std::string> message;

    json::Value to_value() const;
    friend bool operator==(const VirtualApplyResult&, const VirtualApplyResult&) = default;
};

// One saved profile of a listing.
struct ProfileInfo {
    std::string name;
    std::string file;
    std::string saved_at;
    std::uint32_t strips = 0;
    std::uint32_t buses = 0;
    std::uint32_t routes = 0;
    std::uint32_t dsp = 0;
    std::uint32_t hotkeys = 0;
    std::uint32_t missing_devices = 0;
    std::vector<float> levels;
    std::optional<std::string> invalid;  // why the profile cannot be used

    json::Value to_value() const;
    friend bool operator==(const ProfileInfo&, const ProfileInfo&) = default;
};

// The answer to "profile.list": the profiles in listing order.
json::Value to_value(std::span<const ProfileInfo> profiles);

struct HotkeyResult {
    std::uint32_t id = 0;
    bool ok = false;
    std::optional<std::string> error;

    json::Value to_value() const;
    friend bool operator==(const HotkeyResult&, const HotkeyResult&) = default;
};

struct HotkeysSetResult {
    std::vector<HotkeyResult> status;  // one per binding of the request

    json::Value to_value() const;
    friend bool operator==(const HotkeysSetResult&, const HotkeysSetResult&) = default;
};

// What happened to the login item.
enum class RunValueOutcome : std::uint8_t { Unchanged, Written, Removed, SkippedDevBuild };
std::string_view wire_name(RunValueOutcome o);   // "unchanged", "written", "removed", "skipped_dev_build"
std::string_view debug_name(RunValueOutcome o);  // "Unchanged", ..., "SkippedDevBuild"

struct SettingsSetResult {
    state::StartupSettings settings;
    RunValueOutcome run_value = RunValueOutcome::Unchanged;

    json::Value to_value() const;
    friend bool operator==(const SettingsSetResult&, const SettingsSetResult&) = default;
};

// The answer to "voice.capture"; the suggestion and the error are the voice
// analysis's own records in their JSON form.
struct VoiceCaptureResult {
    struct Ok {
        std::uint32_t sample_rate = 0;
        float seconds = 0.0f;
        json::Value suggestion;
    };
    struct Failed {
        std::uint32_t sample_rate = 0;
        float seconds = 0.0f;
        json::Value error;
    };

    std::variant<Ok, Failed> outcome;

    // {"status":"ok", "sample_rate", "seconds", "suggestion"} or
    // {"status":"failed", "sample_rate", "seconds", "error"}.
    json::Value to_value() const;
};

struct DiagDevice {
    std::string key;
    std::string name;
    std::uint64_t underrun_frames = 0;
    std::uint64_t dropped_frames = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t device_xruns = 0;
    std::optional<std::uint32_t> fill_frames;  // null when absent
    std::optional<std::string> state;
    std::optional<std::uint32_t> target_frames;
    std::optional<double> ppm;
    std::optional<double> drift_ppm;

    json::Value to_value() const;
    friend bool operator==(const DiagDevice&, const DiagDevice&) = default;
};

struct DiagGain {
    std::string kind;  // "strip" or "bus"
    std::uint32_t id = 0;
    float db = 0.0f;

    json::Value to_value() const;
    friend bool operator==(const DiagGain&, const DiagGain&) = default;
};

struct DiagSnapshot {
    std::uint64_t uptime_s = 0;
    double window_s = 0.0;
    std::uint32_t sample_rate = 0;
    std::uint32_t block_frames = 0;
    std::string master = "internal";
    bool internal_clock = false;
    double audio_cpu_percent = 0.0;
    std::uint32_t cycle_us_p50 = 0;
    std::uint32_t cycle_us_p99 = 0;
    std::uint32_t cycle_us_max = 0;
    std::uint64_t cycles = 0;
    std::uint64_t xruns = 0;
    std::uint64_t master_stalls = 0;
    std::vector<DiagDevice> devices;
    std::vector<DiagGain> gain_reduction;

    json::Value to_value() const;
    friend bool operator==(const DiagSnapshot&, const DiagSnapshot&) = default;
};

// Every optional field left out when absent, fill_frames included.
struct DiagPortSecond {
    std::string key;
    std::uint64_t underrun_frames = 0;
    std::uint64_t dropped_frames = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t device_xruns = 0;
    std::optional<std::string> state;
    std::optional<std::uint32_t> fill_frames;
    std::optional<std::uint32_t> target_frames;
    std::optional<double> ppm;
    std::optional<double> drift_ppm;

    json::Value to_value() const;
    friend bool operator==(const DiagPortSecond&, const DiagPortSecond&) = default;
};

struct DiagSecond {
    std::uint32_t age_s = 0;
    std::uint64_t xruns = 0;
    std::uint64_t master_stalls = 0;
    bool internal_clock = false;
    std::vector<DiagPortSecond> ports;

    json::Value to_value() const;
    friend bool operator==(const DiagSecond&, const DiagSecond&) = default;
};

struct DiagMarkResult {
    std::uint32_t history_s = 0;
    DiagSnapshot snapshot;
    std::optional<std::string> note;  // null when absent
    std::vector<DiagSecond> history;

    json::Value to_value() const;
    friend bool operator==(const DiagMarkResult&, const DiagMarkResult&) = default;
};

}  // namespace kx_proto::rpc
