/*
 * Checks the outputs of RpcError: its compact JSON form, the display and debug texts, re-pathing
 * with at(), and the wire name of each ErrorCode.
 */
#include <gtest/gtest.h>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/rpc/error.hpp"

using kx_proto::rpc::ErrorCode;
using kx_proto::rpc::RpcError;

TEST(RpcError, JsonFormKeepsFieldOrderAndOmitsAbsentPath) {
    // invalid_value takes the path first and the message second. The JSON writes code, message,
    // path in that order.
    EXPECT_EQ(RpcError::invalid_value("/strips/2/color", "color must be #RRGGBB").to_json(),
              R"({"code":"invalid_value","message":"color must be #RRGGBB","path":"/strips/2/color"})");
    // Quotes in the message are escaped, and an error without a path omits the key instead of
    // writing null.
    EXPECT_EQ(RpcError::make(ErrorCode::LimitExceeded, "too many \"hotkeys\"").to_json(),
              R"({"code":"limit_exceeded","message":"too many \"hotkeys\""})");
    EXPECT_EQ(kx_proto::json::to_compact(RpcError::invalid_params("bad").to_value()),
              R"({"code":"invalid_params","message":"bad"})");
}

TEST(RpcError, DisplayAndRepathing) {
    auto e = RpcError::invalid_value("/strips/1/name", "name must be 1..32 characters");
    // display appends " at <path>" only when a path is set.
    EXPECT_EQ(e.display(), "InvalidValue: name must be 1..32 characters at /strips/1/name");
    EXPECT_EQ(RpcError::make(ErrorCode::LimitExceeded, "too many hotkeys").display(), "LimitExceeded: too many hotkeys");
    // at() consumes the error and returns it with only the path replaced. The code and message are
    // kept.
    auto moved = std::move(e).at("/name");
    EXPECT_EQ(moved.path, "/name");
    EXPECT_EQ(moved.code, ErrorCode::InvalidValue);
    EXPECT_EQ(moved.display(), "InvalidValue: name must be 1..32 characters at /name");
    // debug shows a missing path as None.
    EXPECT_EQ(RpcError::invalid_params("x").debug(), R"(RpcError { code: InvalidParams, message: "x", path: None })");
}

TEST(RpcError, EveryCodeHasItsWireName) {
    // The table lists 13 codes with their snake_case wire names.
    const std::pair<ErrorCode, const char*> codes[] = {
        {ErrorCode::ProtocolMismatch, "protocol_mismatch"}, {ErrorCode::UnknownMethod, "unknown_method"},
        {ErrorCode::InvalidParams, "invalid_params"},       {ErrorCode::InvalidPath, "invalid_path"},
        {ErrorCode::InvalidValue, "invalid_value"},         {ErrorCode::NotFound, "not_found"},
        {ErrorCode::LimitExceeded, "limit_exceeded"},       {ErrorCode::Busy, "busy"},
        {ErrorCode::DriverUnavailable, "driver_unavailable"}, {ErrorCode::ElevationDeclined, "elevation_declined"},
        {ErrorCode::DeviceError, "device_error"},           {ErrorCode::IoError, "io_error"},
        {ErrorCode::Internal, "internal"},
    };
    for (auto [c, name] : codes) EXPECT_EQ(kx_proto::rpc::wire_name(c), name);
}
