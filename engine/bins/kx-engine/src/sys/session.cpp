/*
 * Finds and starts programs that sit next to the engine's own executable, and manages a per-user
 * login item that starts the engine at login. launch_sibling resolves the executable through
 * /proc/self/exe. launch_sibling_in then spawns the first named file that exists in that folder.
 * The child runs in its own process group, with stdio on /dev/null, SIGPIPE reset to default and
 * the folder as its working directory, and a detached thread reaps it. set_autostart writes or
 * removes a launch-agent property list built by login_item_plist, in which the executable path is
 * made valid UTF-8 and XML-escaped.
 */
#include "kx_engine/sys/session.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "kx_config/files/write.hpp"
#include "kx_engine/sys/folders.hpp"
#include "kx_proto/unicode.hpp"

extern char** environ;

namespace kx_engine::sys {
namespace {

namespace fs = std::filesystem;
using kx_proto::Err;

// Wraps the current errno, so it must be called right after the failing system call, before
// anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The path as text, invalid UTF-8 replaced.
std::string lossy_text(const fs::path& p) {
    const std::string& raw = p.native();
    std::string out;
    out.reserve(raw.size());
    // next_scalar moves pos past what it decoded; the loop relies on that to reach the end of the
    // native string.
    for (std::size_t pos = 0; pos < raw.size();) kx_proto::unicode::append_utf8(out, kx_proto::unicode::next_scalar(raw, pos));
    return out;
}

std::string xml_escaped(std::string s) {
    auto replace_all = [&s](std::string_view from, std::string_view to) {
        // The next search starts after the inserted text, so a replacement is never matched again:
        // "&" becomes "&amp;" and the search resumes past it instead of finding its own ampersand.
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    };
    // Ampersands go first, because escaping them after < would turn "&lt;" into "&amp;lt;".
    // Example: "a&<b" becomes "a&amp;<b", then "a&amp;&lt;b".
    replace_all("&", "&amp;");
    replace_all("<", "&lt;");
    replace_all(">", "&gt;");
    return s;
}

bool regular_file_at(const fs::path& p) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file also counts; folders and missing
    // paths do not.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Frees the spawn attributes and file actions on every way out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
};

// The started program is never waited for by the main thread, yet it is
// the engine's child: once it ends, a thread of its own collects its exit
// status so that it does not stay behind as a zombie. It waits for that one
// process only, never for children that others started and wait for. The
// program may outlive the engine; the thread then ends with the process.
void reap_when_done(pid_t pid) {
    try {
        std::thread([pid] {
            ::pthread_setname_np(::pthread_self(), "mixer-reaper");
            // Retries only when a signal interrupted the wait; any other error ends the thread.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the program still runs; only its exit status
        // waits until the engine ends.
    }
}

int spawn_detached(const fs::path& program, const fs::path& dir, std::span<const std::string> args) {
    SpawnSetup s;
    // The engine ignores SIGPIPE; the program it starts gets the default.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // POSIX_SPAWN_SETPGROUP with group 0 makes the child lead a new process group, so signals sent
    // to the engine's group, such as a terminal interrupt, do not reach it.
    int rc = ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&s.attr, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&s.attr, &defaults);
    // Descriptors 0, 1 and 2 are opened on /dev/null: standard input read-only, output and error
    // write-only. The chain stops at the first failing step, and that step's error code is
    // returned.
    for (int fd = 0; rc == 0 && fd <= 2; ++fd)
        rc = ::posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
    if (rc != 0) return rc;

    // argv points into these strings, so it is built only after owned is complete; growing owned
    // afterwards could move short strings and leave dangling pointers. argv[0] is the program
    // path.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program.native());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
    // Reaping starts only after a successful spawn.
    if (rc == 0) reap_when_done(pid);
    return rc;
}

}  // namespace

kx_proto::Result<fs::path, std::error_code> current_exe() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Err(ec);
    return p;
}

bool is_installed(const fs::path& exe) {
    // Counts as installed under either the system-wide Applications folder or the one in the
    // user's home.
    return is_within(exe, "/Applications") || is_within(exe, home_dir() / "Applications");
}

fs::path login_item_path() {
    return home_dir() / "Library" / "LaunchAgents" / (std::string(LOGIN_LABEL) + ".plist");
}

std::string login_item_plist(const fs::path& exe) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>Label</key>\n"
           "  <string>" + std::string(LOGIN_LABEL) + "</string>\n"
           "  <key>ProgramArguments</key>\n"
           "  <array>\n"
           "    <string>" + xml_escaped(lossy_text(exe)) + "</string>\n"
           "    <string>--autostart</string>\n"
           "  </array>\n"
           "  <key>RunAtLoad</key>\n"
           "  <true/>\n"
           "  <key>ProcessType</key>\n"
           "  <string>Interactive</string>\n"
           "</dict>\n"
           "</plist>\n";
}

kx_proto::Result<void, std::error_code> set_autostart(bool enable, const fs::path& exe) {
    const fs::path item = login_item_path();
    std::error_code ec;
    if (!enable) {
        // A missing item already means autostart is off, so ENOENT counts as success.
        if (::unlink(item.c_str()) != 0 && errno != ENOENT) return Err(last_error());
        return {};
    }
    // The LaunchAgents folder may not exist yet; once it does, write_atomic replaces the item as a
    // whole.
    fs::create_directories(item.parent_path(), ec);
    if (ec) return Err(ec);
    return kx_config::files::write_atomic(item, login_item_plist(exe));
}

kx_proto::Result<void, LaunchError> launch_sibling(std::span<const std::string> names,
                                                   std::span<const std::string> args) {
    auto exe = current_exe();
    if (!exe) return Err(LaunchError{LaunchError::Kind::Other, exe.error().message()});
    // A path with no parent component leaves no folder to search.
    if (!exe->has_parent_path()) return Err(LaunchError{LaunchError::Kind::Other, "no exe dir"});
    return launch_sibling_in(exe->parent_path(), names, args);
}

kx_proto::Result<void, LaunchError> launch_sibling_in(const fs::path& dir, std::span<const std::string> names,
                                                      std::span<const std::string> args) {
    // Names are tried in order. The first regular file wins, and later names are not tried even if
    // spawning it fails, because that error is returned.
    for (const auto& name : names) {
        const fs::path program = dir / name;
        if (!regular_file_at(program)) continue;
        if (int rc = spawn_detached(program, dir, args); rc != 0)
            return Err(LaunchError{LaunchError::Kind::Other, std::error_code(rc, std::generic_category()).message()});
        return {};
    }
    std::string joined;
    // Names {"a", "b"} give "a or b"; with no names at all, the message starts with " not found".
    for (const auto& name : names) joined += (joined.empty() ? "" : " or ") + name;
    return Err(LaunchError{LaunchError::Kind::NotFound, joined + " not found in " + lossy_text(dir)});
}

}  // namespace kx_engine::sys
