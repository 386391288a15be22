#pragma once
// Profile summaries and device rematching. A saved mix names its devices by
// key, and a key can change between runs while the device and its display
// name stay; `rematch` moves a mix's absent keys onto the one present device
// of the same kind and recorded name. `summarize` describes a saved mix for
// a profile list, counting missing devices after rematching.
//
// Pure functions: main thread or the profile-list thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_config/files/mix.hpp"
#include "kx_proto/rpc/results.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_config::profiles {

// Levels shown per profile: the first strips in id order.
inline constexpr std::size_t kSummaryLevels = 8;

// A device is present when the map lists it in any state but missing.
bool present(const kx_proto::state::Devices& devices, const std::string& key);

// Moves each absent used key, in byte order, that has a recorded name onto
// the single present, untaken device of the same key kind with that exact
// name: in strip sources, bus outputs and `device_names`. Returns the
// (old, new) pairs in the order made.
std::vector<std::pair<std::string, std::string>> rematch(files::Mix& mix, const kx_proto::state::Devices& devices);

// Counts, levels and missing devices of a rematched copy of the mix; the
// mix itself is not changed. No invalid text.
kx_proto::rpc::ProfileInfo summarize(const files::Mix& mix, std::string_view file,
                                     const kx_proto::state::Devices& devices);

}  // namespace kx_config::profiles
