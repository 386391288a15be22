#pragma once
// Repair of the ducking group table of a loaded mix, and the name filter
// that group names and the default names of new strips share. The whole-mix
// pass over the strips' references is `EngineState::normalize_ducking`.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/state/ducking.hpp"

namespace kx_proto::state {

// Characters kept by `clean_name`.
inline constexpr std::size_t kCleanNameChars = 32;

// `name` without control characters (U+0000..U+001F, U+007F..U+009F), cut
// after the first 32 remaining characters.
std::string clean_name(std::string_view name);

// Drops groups whose id is outside 1..4 or repeats an earlier one, cleans
// names, appends group 1 when it is missing, then sorts by id. Appends one
// note per change to `notes`; reordering raises none.
void repair_duck_groups(std::vector<DuckGroup>& groups, std::vector<std::string>& notes);

}  // namespace kx_proto::state
