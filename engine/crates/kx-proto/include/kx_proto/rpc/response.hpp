#pragma once
// What the engine sends as JSON: a response to one request, or an event
// broadcast to every client (a committed state change or a notice). These
// envelopes are written straight to compact text in their field order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kx_proto/json/value.hpp"
#include "kx_proto/patch/json_patch.hpp"
#include "kx_proto/rpc/error.hpp"

namespace kx_proto::rpc {

// Exactly one of `result` and `error` is set.
struct Response {
    std::uint32_t id = 0;
    std::optional<json::Value> result;
    std::optional<RpcError> error;

    static Response ok(std::uint32_t id, json::Value result) { return {id, std::move(result), std::nullopt}; }
    static Response failed(std::uint32_t id, RpcError error) { return {id, std::nullopt, std::move(error)}; }

    // {"id":..,"result":..} or {"id":..,"error":{..}}; a null result is
    // written as "result":null.
    void write_json(std::string& out) const;
    std::string to_json() const;
};

// One committed change: the revision after it and its operations.
struct StateDelta {
    std::uint64_t rev = 0;
    patch::OpList ops;

    // {"rev":..,"ops":[..]}
    void write_json(std::string& out) const;
    std::string to_json() const;

    friend bool operator==(const StateDelta&, const StateDelta&) = default;
};

enum class NoticeLevel : std::uint8_t { Info, Warn, Error };

enum class NoticeCode : std::uint8_t {
    DeviceLost,
    DeviceRestored,
    MasterFallback,
    DriverMissing,
    DriverBusy,
    DriverAccessDenied,
    DriverPreempted,
    DriverVersionMismatch,
    DriverDetached,
    HotkeyConflict,
    ConfigRecovered,
    ConfigNewerVersion,
    ConfigRejected,
    ConfigMigrated,
    EngineShutdown,
    AudioRestarted,
    Xrun,
    ProblemMarked,
    RecorderStopped,
    RecorderFileError,
    RecorderDiskLow,
    RecorderOverrun,
    RecorderRecovered,
};
inline constexpr std::size_t NOTICE_CODE_COUNT = 23;

std::string_view wire_name(NoticeLevel l);  // "info", "warn", "error"
std::string_view wire_name(NoticeCode c);   // "device_lost", ...
std::string_view debug_name(NoticeCode c);  // "DeviceLost", ...: the engine log's "notice {}: {}"

// A message for the user, with optional text context.
struct Notice {
    NoticeLevel level = NoticeLevel::Info;
    NoticeCode code = NoticeCode::DeviceLost;
    std::string message;  // a whole sentence
    // Absent until the first entry; ordered by key bytes, one entry per key.
    std::optional<std::map<std::string, std::string>> context;

    Notice() = default;
    Notice(NoticeLevel level, NoticeCode code, std::string message)
        : level(level), code(code), message(std::move(message)) {}

    // Adds or replaces one context entry; chained calls gather entries.
    Notice with(std::string_view key, std::string_view value) &&;
    Notice with(std::string_view key, std::string&& value) &&;
    Notice with(std::string_view key, const char* value) && { return std::move(*this).with(key, std::string_view(value)); }
    Notice with(std::string_view key, std::string_view value) const& { return Notice(*this).with(key, value); }
    Notice with(std::string_view key, std::string&& value) const& { return Notice(*this).with(key, std::move(value)); }
    Notice with(std::string_view key, const char* value) const& { return Notice(*this).with(key, std::string_view(value)); }

    // {"level":..,"code":..,"message":..[,"context":{..}]}
    void write_json(std::string& out) const;
    std::string to_json() const;

    friend bool operator==(const Notice&, const Notice&) = default;
};

struct Event {
    std::variant<StateDelta, Notice> payload;

    // "state_delta" or "notice".
    std::string_view name() const;

    // {"event":..,"data":..}
    void write_json(std::string& out) const;
    std::string to_json() const;

    friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace kx_proto::rpc
