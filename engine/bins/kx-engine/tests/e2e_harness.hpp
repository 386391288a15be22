#pragma once
// The engine program as a user runs it, for the end-to-end tests: child
// processes, the built kx-engine started with "--null-audio" on a temporary
// HOME and TMPDIR, scripts/kxctl against its socket, and its log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_test/files.hpp"
#include "kx_test/temp_dir.hpp"

extern char** environ;

namespace kx_e2e {

namespace fs = std::filesystem;
using kx_proto::json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a step of a live process may take before the test gives up; far
// above what it needs, so a slow sanitizer build does not fail it.
inline constexpr auto PATIENCE = 30s;

inline std::string slurp(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

inline bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A report of one of the sanitizers the test builds use, in a program's
// standard error.
inline bool sanitizer_report(const std::string& err) {
    return has(err, "==ERROR: ") || has(err, "WARNING: ThreadSanitizer:") || has(err, "runtime error: ");
}

// The time stamp that starts an engine log line ("2026-01-02T03:04:05.123456Z
// INFO ..."), on the system clock; none for a line without one.
inline std::optional<std::chrono::system_clock::time_point> log_stamp(std::string_view line) {
    std::tm tm{};
    long micros = 0;
    char zone = 0;
    const std::string head(line.substr(0, 27));
    if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ld%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros, &zone) != 8 ||
        zone != 'Z')
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// The time stamps of the log lines that end with `text`, in log order.
inline std::vector<std::chrono::system_clock::time_point> stamps_of(const std::string& log, std::string_view text) {
    std::vector<std::chrono::system_clock::time_point> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string_view line = std::string_view(log).substr(at, nl - at);
        if (!line.ends_with(text)) continue;
        if (auto stamp = log_stamp(line)) out.push_back(*stamp);
    }
    return out;
}

inline std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Waits (polling a live process's output) until `ready` holds or the
// patience runs out.
template <class F>
bool eventually(F&& ready, Clock::duration patience = PATIENCE) {
    const auto until = Clock::now() + patience;
    while (!ready()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A child process with its standard output and error in files; an empty
// error path gives it a pipe that nobody reads, closed before it starts.
class Child {
public:
    Child(std::vector<std::string> argv, const std::vector<std::string>& env, fs::path out, fs::path err)
        : out_(std::move(out)), err_(std::move(err)) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> envs = env;
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int unread[2] = {-1, -1};
        if (err_.empty()) {
            EXPECT_EQ(::pipe(unread), 0);
            ::close(unread[0]);
            posix_spawn_file_actions_adddup2(&fa, unread[1], 2);
        } else {
            posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (unread[1] >= 0) ::close(unread[1]);
        EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
        if (rc != 0) pid_ = -1;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
    }

    bool running() const { return pid_ > 0 && !code_ && !signalled_; }
    void signal(int sig) const {
        if (running()) ::kill(pid_, sig);
    }
    // The exit code; none when it did not exit within the patience or was killed.
    std::optional<int> wait_exit(Clock::duration patience = PATIENCE) {
        const auto until = Clock::now() + patience;
        while (running()) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
                if (WIFSIGNALED(status)) signalled_ = true;
                break;
            }
            if (Clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return code_;
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
    bool signalled_ = false;
    fs::path out_, err_;
};

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// One user's temporary home and the engines and clients started in it.
// The folder goes when the session ends, the engines' logs with it: a
// sanitizer report in one of them fails the test, and a failed test shows
// them in its output first.
class Session {
public:
    Session() {
        fs::create_directories(tmp());
        fs::create_directories(home());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        for (const fs::path& err : engine_errs_) {
            const std::string text = slurp(err);
            if (sanitizer_report(text)) ADD_FAILURE() << "a sanitizer reported in kx-engine (" << err.filename() << ")";
            if (::testing::Test::HasFailure())
                std::cout << "---- kx-engine's standard error, " << err.filename().string() << " ----\n"
                          << text << (text.empty() || text.ends_with('\n') ? "" : "\n") << "---- end of "
                          << err.filename().string() << " ----\n";
        }
    }

    fs::path home() const { return dir_ / "home"; }
    fs::path tmp() const { return dir_ / "tmp"; }
    fs::path config() const { return home() / "Library/Application Support/Lumentaris"; }
    // Where the engine and kxctl both look: the private runtime folder when
    // it is the user's own with mode 0700, else TMPDIR.
    fs::path socket() const {
        const std::string uid = std::to_string(::geteuid());
        fs::path base = tmp();
        struct stat st {};
        const std::string runtime = "/run/user/" + uid;
        if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) == 0700)
            base = runtime;
        return base / "lumentaris" / ("kx-engine-" + uid + "-t" + tag_ + ".sock");
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e = {"HOME=" + home().string(), "TMPDIR=" + tmp().string(), "PATH=/usr/bin:/bin"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
        return e;
    }

    // A folder of its own for the engine program (a link to the built one, or
    // a copy) with a mixer stand-in beside it: a shell script `script` named
    // "kx-app".
    void install_engine_beside_mixer(const std::string& script) {
        const fs::path dir = dir_ / "app";
        fs::create_directories(dir);
        exe_ = dir / "kx-engine";
        std::error_code ec;
        fs::create_hard_link(KX_ENGINE_EXE, exe_, ec);
        if (ec) fs::copy_file(KX_ENGINE_EXE, exe_);
        kx_test::spit(dir / "kx-app", "#!/bin/sh\n" + script);
        fs::permissions(dir / "kx-app", fs::perms::owner_all);
    }
    fs::path app_dir() const { return dir_ / "app"; }

    // kx-engine as the README starts it, on this session's tag.
    std::unique_ptr<Child> engine(std::vector<std::string> extra = {}, bool tagged = true, bool err_unread = false) {
        std::vector<std::string> argv = {exe_.string(), "--null-audio", "--log-stderr", "--no-tray"};
        if (tagged) {
            argv.push_back("--pipe-tag");
            argv.push_back(tag_);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        const int n = ++started_;
        const fs::path err = err_unread ? fs::path() : dir_ / ("engine" + std::to_string(n) + ".err");
        if (!err.empty()) engine_errs_.push_back(err);
        return std::make_unique<Child>(argv, env(), dir_ / ("engine" + std::to_string(n) + ".out"), err);
    }
    // Started and answering (a socket file left by a killed engine does not count).
    std::unique_ptr<Child> running_engine(bool err_unread = false) {
        auto e = engine({}, true, err_unread);
        EXPECT_TRUE(eventually([&] { return !e->running() || (fs::exists(socket()) && kxctl({"ping"}).code == 0); }))
            << e->err();
        EXPECT_TRUE(e->running()) << e->err();
        return e;
    }

    std::vector<std::string> kxctl_argv(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KX_SOURCE_DIR) + "/scripts/kxctl", "--socket",
                                         socket().string(), "--timeout", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // One kxctl command to its end.
    Ran kxctl(const std::vector<std::string>& args) {
        const int n = ++clients_;
        Child c(kxctl_argv(args), env(), dir_ / ("kxctl" + std::to_string(n) + ".out"),
                dir_ / ("kxctl" + std::to_string(n) + ".err"));
        Ran r;
        r.code = c.wait_exit().value_or(-1);
        r.out = c.out();
        r.err = c.err();
        return r;
    }
    // "kxctl watch", running until the engine closes the connection.
    std::unique_ptr<Child> watch() {
        const int n = ++clients_;
        return std::make_unique<Child>(kxctl_argv({"watch"}), env(), dir_ / ("watch" + std::to_string(n) + ".out"),
                                       dir_ / ("watch" + std::to_string(n) + ".err"));
    }

    // Sets bus 1's fader; the revision that the engine acknowledged.
    std::optional<std::uint64_t> set_fader(double db) {
        const Ran r = kxctl({"patch", R"([{"op":"replace","path":"/buses/1/fader_db","value":)" + std::to_string(db) + "}]"});
        if (r.code != 0) {
            ADD_FAILURE() << "patch failed: " << r.err;
            return std::nullopt;
        }
        return Value::parse(r.out)["rev"].get<std::uint64_t>();
    }

    // The watcher has said hello and hears the deltas: a patch sent now is
    // echoed to it.
    void until_watching(Child& watcher) {
        double db = -1.0;
        EXPECT_TRUE(eventually([&] {
            auto rev = set_fader(db -= 0.5);
            return rev && has(watcher.out(), "\"rev\":" + std::to_string(*rev) + ",");
        })) << watcher.err();
    }

    Value file(const char* name) const { return Value::parse(slurp(config() / name)); }

private:
    kx_test::TempDir dir_;
    fs::path exe_ = KX_ENGINE_EXE;
    std::string tag_ = "e2e" + std::to_string(::getpid() % 100000);
    int started_ = 0;
    int clients_ = 0;
    std::vector<fs::path> engine_errs_;
};

// The lines of "kxctl watch" as JSON.
inline std::vector<Value> events(const std::string& watch_out) {
    std::vector<Value> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = watch_out.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(Value::parse(watch_out.substr(at, nl - at)));
    return out;
}

// The program's path on this process's PATH; none when it is not installed.
inline std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace kx_e2e
