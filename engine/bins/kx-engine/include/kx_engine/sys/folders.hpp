#pragma once
// Where the engine keeps its files: the configuration and log folders under
// the home folder (HOME, or the current folder "." when HOME is unset), the
// old configuration folder of earlier versions, and the test that keeps a
// test run out of the real user profile. Main thread, at start-up.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kx_engine::sys {

struct Dirs {
    std::filesystem::path config;  // Library/Application Support/Lumentaris
    std::filesystem::path log;     // Library/Logs/Lumentaris
};

// HOME, or "." when it is not set.
std::filesystem::path home_dir();
Dirs default_dirs();
// Library/Application Support/KX
std::filesystem::path legacy_config_dir();

// "settings.json", "state.json", and the names beginning with
// "settings.json." or "state.json." (backups, quarantined and temporary
// copies).
bool is_config_file(std::string_view name);

// The canonical path (the existing part resolved, the rest as spelled and
// tidied), as lower-cased text without trailing slashes; "/" gives "".
std::string norm_path(const std::filesystem::path& path);
// Whether `path` is `base` or lies below it, by normalised text; an empty
// normalised base contains nothing.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The first of `folders` that lies in the real user profile (the
// configuration, old configuration or log folder under the home folder that
// the user database names), unchanged; none when no folder does.
std::optional<std::filesystem::path> real_profile_use(std::span<const std::filesystem::path> folders);
// The same with the real home folder given.
std::optional<std::filesystem::path> real_profile_use_under(const std::filesystem::path& real_home,
                                                            std::span<const std::filesystem::path> folders);

}  // namespace kx_engine::sys
