/*
 * Runs start-up in a fixed order: arguments, the refusal of test runs that touch the real profile,
 * logging, the single-instance lock, identity and socket path, the executable path, the window,
 * the shared meters, the pipe server, the config folder and then the engine step. A failure goes
 * through `fatal` and exits 1, and a second instance exits 0. Objects taken on the way are
 * released in reverse order as `run` returns.
 */
#include "kx_engine/main/startup.hpp"

#include <unistd.h>

#include <csignal>

#include "kx_config/files/version.hpp"
#include "kx_engine/diag/rotating_file.hpp"
#include "kx_engine/sys/instance.hpp"
#include "kx_engine/sys/session.hpp"

namespace kx_engine::main {
namespace {

namespace fs = std::filesystem;
using kx_proto::rpc::Notice;
using kx_proto::rpc::NoticeCode;
using kx_proto::rpc::NoticeLevel;

void to_stderr(std::string_view message) {
    std::string line = "kx-engine: " + std::string(message) + "\n";
    for (std::string_view rest = line; !rest.empty();) {
        // Writes straight to descriptor 2 and loops over short writes. It stops at the first error
        // or zero-length write.
        ssize_t n = ::write(2, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(std::size_t(n));
    }
}

// A fatal start-up failure: logged (when there is a log yet) and told on
// standard error. With "--log-stderr" both reach the same stream, where the
// log line comes first, so the queued lines are written out before. What was
// taken so far is released by its owners' scopes, in reverse order.
int fatal(std::string_view message) {
    diag::error(MODULE, message);
    diag::flush();
    to_stderr(message);
    return 1;
}

}  // namespace

// The log folder is always checked. With `--config-dir` only that folder is added; otherwise the
// config folder and the legacy folder are added.
std::vector<fs::path> test_run_folders(const Args& args, const sys::Dirs& dirs, const fs::path& legacy_dir) {
    std::vector<fs::path> folders = {dirs.log};
    if (args.config_dir) {
        folders.push_back(*args.config_dir);
    } else {
        folders.push_back(dirs.config);
        folders.push_back(legacy_dir);
    }
    return folders;
}

std::optional<std::string> test_run_refusal(const Args& args, const sys::Dirs& dirs, const fs::path& legacy_dir) {
    // Only a null-audio run without `--allow-real-profile` is checked.
    if (!args.null_audio || args.allow_real_profile) return std::nullopt;
    auto folders = test_run_folders(args, dirs, legacy_dir);
    auto hit = sys::real_profile_use(folders);
    if (!hit) return std::nullopt;
    return "test run refused: " + hit->string() +
           " is in the real user profile; set APPDATA and LOCALAPPDATA to a temporary folder (or pass "
           "--allow-real-profile)";
}

diag::Guard start_logging(const Args& args, const fs::path& log_dir) {
    // With `--log-stderr` no log file is opened. If the rotating file cannot be opened, an empty
    // guard is returned and start-up goes on.
    if (args.log_stderr) return diag::install(std::make_unique<diag::StderrSink>());
    auto file = diag::RotatingFile::open(log_dir, LOG_MAX_BYTES, LOG_FILES);
    if (!file) return {};
    return diag::install(std::make_unique<diag::FileSink>(std::move(*file)));
}

std::string lock_name(const std::optional<std::string>& tag) {
    std::string name(sys::LOCK_NAME);
    // For example, tag "dev" gives the lock name with ".dev" appended, so engines with different
    // tags do not block each other.
    if (tag) name += "." + *tag;
    return name;
}

// A `Moved` outcome keeps the new folder with an info notice, and `Failed` falls back to the
// legacy folder with a warning notice. Any other outcome keeps the new folder with no notice.
ConfigChoice after_migration(const sys::Migration& outcome, const fs::path& config_dir, const fs::path& legacy_dir) {
    if (auto* m = std::get_if<sys::Migration::Moved>(&outcome.outcome)) {
        diag::info(MODULE, "config migrated to the Lumentaris folder (" + std::to_string(m->files) + " files)");
        return {config_dir, Notice(NoticeLevel::Info, NoticeCode::ConfigMigrated,
                                   "Settings moved from %APPDATA%\\KX to %APPDATA%\\Lumentaris; the old folder is "
                                   "kept as a backup.")};
    }
    if (auto* f = std::get_if<sys::Migration::Failed>(&outcome.outcome)) {
        diag::warn(MODULE, "config migration failed (" + f->text + "); using the old folder this time");
        return {legacy_dir, Notice(NoticeLevel::Warn, NoticeCode::ConfigMigrated,
                                   "Settings could not be moved to %APPDATA%\\Lumentaris (" + f->text +
                                       "); the old folder %APPDATA%\\KX is used and the move is retried at the "
                                       "next start.")};
    }
    return {config_dir, std::nullopt};
}

ConfigChoice settle_config_dir(const Args& args, const sys::Dirs& dirs, const fs::path& legacy_dir) {
    // An explicit folder skips the migration entirely.
    if (args.config_dir) return {*args.config_dir, std::nullopt};
    return after_migration(sys::migrate_config(legacy_dir, dirs.config), dirs.config, legacy_dir);
}

int run(std::span<const std::string> argv, const EngineStep& engine_step) {
    auto parsed = parse_args(argv);
    // This fails before logging is installed, so the message reaches standard error through
    // `to_stderr`.
    if (!parsed) return fatal(parsed.error());
    Args args = std::move(*parsed);

    const sys::Dirs dirs = sys::default_dirs();
    const fs::path legacy_dir = sys::legacy_config_dir();
    // The refusal comes before `start_logging`, which would open files in `dirs.log`, one of the
    // folders being checked.
    if (auto refusal = test_run_refusal(args, dirs, legacy_dir)) return fatal(*refusal);

    // Released last of all, which writes out every queued line.
    diag::Guard log_guard = start_logging(args, dirs.log);
    if (!args.unknown.empty()) diag::warn(MODULE, unknown_args_warning(args.unknown));

    // The result has three states: an error, an empty value when another engine holds the lock, or
    // the held lock.
    auto lock = sys::SingleInstance::acquire(lock_name(args.pipe_tag));
    if (!lock) return fatal("single instance: " + lock.error().message());
    if (!lock->has_value()) {
        diag::info(MODULE, "another engine is already running in this session");
        return 0;
    }
    // Closed after the engine is gone, so no client is served without it.
    sys::SingleInstance instance = std::move(**lock);

    auto identity = kx_proto::pipe::unix::Identity::current();
    if (!identity) return fatal("identity: " + identity.error());
    // The socket path depends on the pipe tag, so tagged engines listen on separate paths.
    auto socket_path = identity->pipe_name_tagged(args.pipe_tag);
    if (!socket_path) return fatal(socket_path.error());

    diag::info(MODULE, "kx-engine " + std::string(kx_config::files::kAppVersion) + " starting (session " +
                           std::to_string(identity->session_id) + ")");

    auto exe = sys::current_exe();
    if (!exe) return fatal(exe.error().message());

    auto window = win::create_window();
    if (!window) return fatal(window.error());

    Started s;
    s.args = std::move(args);
    s.dirs = dirs;
    s.legacy_dir = legacy_dir;
    s.identity = *identity;
    s.socket_path = *socket_path;
    s.exe = std::move(*exe);
    s.window = std::move(*window);
    // The meter store and recorder levels are shared by the pipe server's sampler and the engine.
    s.meters = std::make_shared<kx_mixer::meters::MeterStore>(METER_ENTRIES, METER_CHANNELS);
    s.levels = std::make_shared<ipc::RecorderLevels>();

    // The pipe server starts before the config folder is settled; the migration notice is handed
    // to the controller later, in the engine step.
    auto ipc = ipc::start(s.identity, s.socket_path, s.window.handle(), s.meters, s.levels, diag::ipc_log());
    if (!ipc) return fatal("ipc: " + ipc.error());
    s.ipc.emplace(std::move(*ipc));

    ConfigChoice config = settle_config_dir(s.args, s.dirs, s.legacy_dir);
    s.config_dir = std::move(config.dir);
    s.migration_notice = std::move(config.notice);

    // The step normally takes `s.ipc` itself.
    auto ran = engine_step(s);
    s.ipc.reset();  // if the step left it here: "ipc" stops before the lock goes
    if (!ran) return fatal(ran.error());

    diag::info(MODULE, "kx-engine stopped");
    // The device listener is removed only after a successful run.
    if (s.remove_device_listener) s.remove_device_listener();
    return 0;
    // `instance` closes its descriptor, then `log_guard` writes out every
    // queued line.
}

int run(int argc, char** argv, const EngineStep& engine_step) {
    // A reader that goes away (a closed pipe on "--log-stderr", a client
    // gone mid-write) must cost a failed write, not the user's mix.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    // Index 0, the program name, is skipped.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return run(args, engine_step);
}

}  // namespace kx_engine::main
