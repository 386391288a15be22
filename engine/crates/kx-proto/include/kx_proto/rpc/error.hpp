#pragma once
// The one error record of the state model and the control protocol: a code,
// a short lower-case message and, where one field is at fault, the JSON
// pointer of that field.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kx_proto/json/value.hpp"

namespace kx_proto::rpc {

enum class ErrorCode : std::uint8_t {
    ProtocolMismatch = 0,
    UnknownMethod = 1,
    InvalidParams = 2,
    InvalidPath = 3,
    InvalidValue = 4,
    NotFound = 5,
    LimitExceeded = 6,
    Busy = 8,
    DriverUnavailable = 9,
    ElevationDeclined = 10,
    DeviceError = 11,
    IoError = 12,
    Internal = 13,
};

// "invalid_value" and so on: the form that travels on the wire.
std::string_view wire_name(ErrorCode c);
// "InvalidValue" and so on: the form that the text rendering shows.
std::string_view variant_name(ErrorCode c);

struct RpcError {
    ErrorCode code;
    std::string message;
    std::optional<std::string> path;

    static RpcError make(ErrorCode code, std::string message);  // `RpcError::new`
    static RpcError invalid_params(std::string message);
    static RpcError invalid_value(std::string_view path, std::string message);

    // The same record with its path replaced by `path`.
    RpcError at(std::string_view new_path) &&;
    RpcError at(std::string_view new_path) const&;

    // "InvalidValue: name must be 1..32 characters at /strips/1/name"
    std::string display() const;
    // RpcError { code: InvalidValue, message: "...", path: Some("...") }
    std::string debug() const;

    // Compact text {"code":..,"message":..[,"path":..]} in that order.
    void write_json(std::string& out) const;
    std::string to_json() const;
    // As a value tree (keys then sort: code, message, path).
    json::Value to_value() const;

    friend bool operator==(const RpcError&, const RpcError&) = default;
};

std::ostream& operator<<(std::ostream& os, const RpcError& e);

}  // namespace kx_proto::rpc
