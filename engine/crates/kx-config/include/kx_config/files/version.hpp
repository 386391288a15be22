#pragma once
// The versions that every configuration file carries.
#include <cstdint>
#include <string_view>

namespace kx_config::files {

// "schema_version" of the files this engine writes; older ones are migrated,
// newer ones are used read-only.
inline constexpr std::uint32_t kSchemaVersion = 5;

// "app_version": the engine version that writes a file.
inline constexpr std::string_view kAppVersion = "0.3.2";

}  // namespace kx_config::files
