#pragma once
// Profile names: the rules that make a typed name acceptable and bring it to
// its one canonical form, and the test that ties a file stem to a slug.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kx_config/profiles/error.hpp"
#include "kx_proto/result.hpp"

namespace kx_config::profiles {

// Trims Unicode white space, refuses more than 256 characters, normalises to
// NFC, then requires 1 to 64 characters, none of them a control, format,
// private-use or filler character, and at least one visible. Returns the
// canonical name or InvalidName (the cause is not told apart).
kx_proto::Result<std::string, ProfileError> check_name(std::string_view text);

// 1 when the stem is the slug itself, n when it is exactly the numbered
// variant n (2 to 999) of the slug, nothing otherwise.
std::optional<std::uint32_t> suffix_of(std::string_view stem, std::string_view slug);

}  // namespace kx_config::profiles
