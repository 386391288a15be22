#pragma once
// The start-up and shut-down of kx-engine around its controller: command
// line, folders and the test-run guard, logging, the single-instance lock,
// the socket name, the control loop's inbox, the meter store and the "ipc"
// thread, the configuration folder (moving the old one), and after the
// controller has run, the release of all of it in order. Creating the
// controller and running the control loop is the caller's `EngineStep`.
// Main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_engine/diag/log.hpp"
#include "kx_engine/ipc.hpp"
#include "kx_engine/main/args.hpp"
#include "kx_engine/sys/folders.hpp"
#include "kx_engine/sys/migrate.hpp"
#include "kx_engine/win.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_proto/pipe/unix.hpp"
#include "kx_proto/rpc/response.hpp"

namespace kx_engine::main {

inline constexpr std::string_view MODULE = "kx_engine::main";
inline constexpr std::uint64_t LOG_MAX_BYTES = 5'242'880;
inline constexpr std::uint64_t LOG_FILES = 10;
inline constexpr std::size_t METER_ENTRIES = 96;
inline constexpr std::size_t METER_CHANNELS = 768;

// The folders of a test run, in the order the guard checks them: the log
// folder, then the given configuration folder or the default and the old
// one.
std::vector<std::filesystem::path> test_run_folders(const Args& args, const sys::Dirs& dirs,
                                                    const std::filesystem::path& legacy_dir);
// The refusal of a "--null-audio" run (without "--allow-real-profile") that
// would touch the real user profile; none when the run may go on.
std::optional<std::string> test_run_refusal(const Args& args, const sys::Dirs& dirs,
                                            const std::filesystem::path& legacy_dir);

// Standard error with "--log-stderr", else the rotating "engine.log" in the
// log folder; a file that cannot be opened leaves the engine without a log.
[[nodiscard]] diag::Guard start_logging(const Args& args, const std::filesystem::path& log_dir);

// "Local\KX.Engine", or with a tag that text, a full stop and the tag as
// given.
std::string lock_name(const std::optional<std::string>& tag);

// The configuration folder of this run after the move of the old one, and
// the notice about the move that waits for the first "hello".
struct ConfigChoice {
    std::filesystem::path dir;
    std::optional<kx_proto::rpc::Notice> notice;
};
// Acts on the outcome of a move (logs it and words its notice).
ConfigChoice after_migration(const sys::Migration& outcome, const std::filesystem::path& config_dir,
                             const std::filesystem::path& legacy_dir);
// The given folder with "--config-dir", else the default one after moving
// the old folder into it.
ConfigChoice settle_config_dir(const Args& args, const sys::Dirs& dirs, const std::filesystem::path& legacy_dir);

// What start-up has set up when the controller is due.
struct Started {
    Args args;
    sys::Dirs dirs;
    std::filesystem::path legacy_dir;
    kx_proto::pipe::unix::Identity identity;
    std::string socket_path;
    std::filesystem::path exe;  // the running executable
    win::Window window;
    std::shared_ptr<kx_mixer::meters::MeterStore> meters;
    std::shared_ptr<ipc::RecorderLevels> levels;
    // The engine takes this; dropping it stops and joins "ipc". Left here,
    // it is dropped when the step returns.
    std::optional<ipc::Ipc> ipc;
    std::filesystem::path config_dir;
    // The notice about the old folder's move, for the controller's notices
    // held until the first "hello".
    std::optional<kx_proto::rpc::Notice> migration_notice;
    // Set by the step when it registered the device-list listener; called
    // after "kx-engine stopped" is logged.
    std::function<void()> remove_device_listener;
};

// Creates the controller, keeps the login item in line, opens the mixer
// when started at login, attaches the hot keys and the device listener,
// runs the control loop, then calls the handler's shut-down and drops the
// engine (controller first, then "ipc"). An error ends the start as fatal.
using EngineStep = std::function<kx_proto::Result<void, std::string>(Started&)>;

// The whole program after the program name; returns the exit code: 0 for a
// normal end and for a second instance, 1 for a start-up failure, reported
// as "kx-engine: {}" on standard error.
int run(std::span<const std::string> args, const EngineStep& engine_step);
// The same from the program's own `main` arguments.
int run(int argc, char** argv, const EngineStep& engine_step);

}  // namespace kx_engine::main
