/*
 * Names the RPC error codes, builds RpcError values and renders them for people, debug logs and
 * JSON. An RpcError holds a code, a message and an optional path. wire_name gives the snake_case
 * code written in JSON, and variant_name gives the CamelCase name used by display and debug. JSON
 * output goes through one field table that leaves the path out when it is absent.
 */
#include "kx_proto/rpc/error.hpp"

#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::rpc {

namespace {

// The path is left out when absent.
constexpr auto kError = json::table<RpcError>("RpcError", json::field("code", &RpcError::code),
                                              json::field("message", &RpcError::message),
                                              json::field("path", &RpcError::path).omit_absent());

}  // namespace

// Every enumerator has a case; the return after the switch covers values outside the enumeration.
std::string_view wire_name(ErrorCode c) {
    switch (c) {
        case ErrorCode::ProtocolMismatch: return "protocol_mismatch";
        case ErrorCode::UnknownMethod: return "unknown_method";
        case ErrorCode::InvalidParams: return "invalid_params";
        case ErrorCode::InvalidPath: return "invalid_path";
        case ErrorCode::InvalidValue: return "invalid_value";
        case ErrorCode::NotFound: return "not_found";
        case ErrorCode::LimitExceeded: return "limit_exceeded";
        case ErrorCode::Busy: return "busy";
        case ErrorCode::DriverUnavailable: return "driver_unavailable";
        case ErrorCode::ElevationDeclined: return "elevation_declined";
        case ErrorCode::DeviceError: return "device_error";
        case ErrorCode::IoError: return "io_error";
        case ErrorCode::Internal: return "internal";
    }
    return "internal";
}

std::string_view variant_name(ErrorCode c) {
    switch (c) {
        case ErrorCode::ProtocolMismatch: return "ProtocolMismatch";
        case ErrorCode::UnknownMethod: return "UnknownMethod";
        case ErrorCode::InvalidParams: return "InvalidParams";
        case ErrorCode::InvalidPath: return "InvalidPath";
        case ErrorCode::InvalidValue: return "InvalidValue";
        case ErrorCode::NotFound: return "NotFound";
        case ErrorCode::LimitExceeded: return "LimitExceeded";
        case ErrorCode::Busy: return "Busy";
        case ErrorCode::DriverUnavailable: return "DriverUnavailable";
        case ErrorCode::ElevationDeclined: return "ElevationDeclined";
        case ErrorCode::DeviceError: return "DeviceError";
        case ErrorCode::IoError: return "IoError";
        case ErrorCode::Internal: return "Internal";
    }
    return "Internal";
}

// make and invalid_params leave the path empty; invalid_value sets it.
RpcError RpcError::make(ErrorCode code, std::string message) {
    return RpcError{code, std::move(message), std::nullopt};
}

RpcError RpcError::invalid_params(std::string message) {
    return RpcError{ErrorCode::InvalidParams, std::move(message), std::nullopt};
}

RpcError RpcError::invalid_value(std::string_view path, std::string message) {
    return RpcError{ErrorCode::InvalidValue, std::move(message), std::string(path)};
}

// The rvalue form reuses this object; the const& form copies and then delegates to it. Both
// replace any earlier path.
RpcError RpcError::at(std::string_view new_path) && {
    path = std::string(new_path);
    return std::move(*this);
}

RpcError RpcError::at(std::string_view new_path) const& {
    RpcError copy = *this;
    return std::move(copy).at(new_path);
}

// Example: "InvalidValue: rate_hz must be 15, 30 or 60 at /rate_hz"; the " at" part appears only
// when there is a path.
std::string RpcError::display() const {
    std::string s(variant_name(code));
    s += ": ";
    s += message;
    if (path) {
        s += " at ";
        s += *path;
    }
    return s;
}

// Example: RpcError { code: NotFound, message: "...", path: None }, with the message and path
// quoted by json::append_quoted.
std::string RpcError::debug() const {
    std::string s = "RpcError { code: ";
    s += variant_name(code);
    s += ", message: ";
    json::append_quoted(s, message);
    s += ", path: ";
    if (path) {
        s += "Some(";
        json::append_quoted(s, *path);
        s += ")";
    } else {
        s += "None";
    }
    s += " }";
    return s;
}

// Built as json::OrderedValue and written compactly, while to_value below builds a json::Value
// from the same table.
void RpcError::write_json(std::string& out) const {
    json::write_compact(out, json::write_table<json::OrderedValue>(*this, kError));
}

std::string RpcError::to_json() const {
    std::string s;
    write_json(s);
    return s;
}

json::Value RpcError::to_value() const { return json::write_table<json::Value>(*this, kError); }

std::ostream& operator<<(std::ostream& os, const RpcError& e) { return os << e.debug(); }

}  // namespace kx_proto::rpc
