#pragma once
// Value checks shared by every record: each returns success or one RpcError
// with code InvalidValue at the path it was given, never a repair.
#include <optional>
#include <string_view>

#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"

namespace kx_proto::state {

using Check = Result<void, rpc::RpcError>;

struct Range {
    float min;
    float max;

    // "{} out of range {}..{}" unless min <= value <= max and value is finite.
    Check check(std::string_view path, float value) const;
};

Check validate_name(std::string_view name, std::string_view path);
Check validate_color(std::string_view color, std::string_view path);
Check validate_label(std::string_view label, std::string_view path);
Check validate_limit(std::optional<float> limit_db, std::string_view path);

}  // namespace kx_proto::state
