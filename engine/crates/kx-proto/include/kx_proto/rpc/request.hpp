#pragma once
// The envelope of one request: {"id", "method", "params"} or the array
// [id, method, params?]. It is read straight from the frame's text so that
// the envelope's own keys are checked as written (a repeated "id" is refused)
// and every error names its line and column.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"

namespace kx_proto::rpc {

struct Request {
    std::uint32_t id = 0;
    std::string method;
    json::Value params;  // null when the request has none

    // Errors read "missing field `id` at line 1 column 2" through
    // ParseError::text(). Arrays and objects nest at most 127 deep anywhere.
    static Result<Request, json::ParseError> decode(std::string_view payload);
    static Result<Request, json::ParseError> decode(std::span<const std::uint8_t> payload);

    friend bool operator==(const Request& a, const Request& b) {
        return a.id == b.id && a.method == b.method && json::strict_equal(a.params, b.params);
    }
};

}  // namespace kx_proto::rpc
