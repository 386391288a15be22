#pragma once
// What ties the engine to the user's session: whether this engine is an
// installed copy, the login item that starts it when the user logs in, and
// the start of the mixer program that lives next to it. Main thread.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "kx_proto/result.hpp"

namespace kx_engine::sys {

inline constexpr std::string_view LOGIN_LABEL = "dev.pellmor.lumentaris.engine";

// The running executable's path.
kx_proto::Result<std::filesystem::path, std::error_code> current_exe();

// Whether `exe` lies within "/Applications" or the home folder's
// "Applications" (canonical, case-insensitive).
bool is_installed(const std::filesystem::path& exe);

// Library/LaunchAgents/dev.pellmor.lumentaris.engine.plist in the home
// folder.
std::filesystem::path login_item_path();
// The login item's property list: runs `exe --autostart` at login.
std::string login_item_plist(const std::filesystem::path& exe);
// Writes (atomically) or removes the login item; a missing item counts as
// removed.
kx_proto::Result<void, std::error_code> set_autostart(bool enable, const std::filesystem::path& exe);

// Why the mixer program did not start. `text` is the display: "Lumentaris
// or kx-app not found in /Applications/X" when none exists, else the
// system's error.
struct LaunchError {
    enum class Kind { NotFound, Other };
    Kind kind = Kind::Other;
    std::string text;
    friend bool operator==(const LaunchError&, const LaunchError&) = default;
};

// Starts the first of `names` that is a regular file in the engine's folder,
// with `args`, in that folder, in a process group of its own, with its
// standard streams on the null device, and does not wait for it: a thread of
// its own reaps it when it ends. A later name is not tried once one exists.
kx_proto::Result<void, LaunchError> launch_sibling(std::span<const std::string> names,
                                                   std::span<const std::string> args);
// The same in a given folder.
kx_proto::Result<void, LaunchError> launch_sibling_in(const std::filesystem::path& dir,
                                                      std::span<const std::string> names,
                                                      std::span<const std::string> args);

}  // namespace kx_engine::sys
