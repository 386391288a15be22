#pragma once
// The command line of kx-engine. Main thread, at start-up.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kx_proto/result.hpp"

namespace kx_engine {

struct Args {
    bool tray = true;                               // "--no-tray" clears it
    bool log_stderr = false;                        // "--log-stderr"
    bool null_audio = false;                        // "--null-audio": a test run
    bool allow_real_profile = false;                // "--allow-real-profile"
    bool autostart = false;                         // "--autostart": started by the login item
    std::vector<std::string> unknown;               // every other argument, cut to 64 characters
    std::optional<std::filesystem::path> config_dir;  // "--config-dir" value
    std::optional<std::string> pipe_tag;            // "--pipe-tag" value

    friend bool operator==(const Args&, const Args&) = default;
};

namespace main {

// The arguments after the program name. A value option takes the next
// argument whatever it looks like, and the last one given wins; one at the
// end of the line is "--pipe-tag needs a value" or "--config-dir needs a
// value".
kx_proto::Result<Args, std::string> parse_args(std::span<const std::string> args);

// "ignored unknown arguments: [\"-x\", \"foo\"]": the list as a bracketed,
// comma-separated list of quoted, escaped strings.
std::string unknown_args_warning(const std::vector<std::string>& unknown);

}  // namespace main
}  // namespace kx_engine
