#pragma once
// How a strip's or bus's name becomes part of a take's file name: unsafe
// characters replaced, white space folded, at most 64 UTF-16 units, a
// fallback when nothing usable is left; and the file-name pattern with its
// collision number. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>

#include "kx_proto/state/target.hpp"

namespace kx_proto::recorder {

// "Strip 3" or "Bus 3".
std::string fallback_line_name(const state::Target& target);

// A name that is safe in a file name on any common file system; `fallback`
// when nothing is left.
std::string sanitize_line_name(std::string_view name, std::string_view fallback);

// "<stamp> <line>.flac" for n <= 1, "<stamp> <line> (<n>).flac" from 2 on.
std::string file_name(std::string_view stamp, std::string_view line, std::uint32_t n);

}  // namespace kx_proto::recorder
