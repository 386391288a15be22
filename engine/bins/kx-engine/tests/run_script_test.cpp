// scripts/run as a user starts it on a fresh checkout: it says that the
// first run builds the engine, shows the build as it goes, then runs the
// engine; it answers --help without building; and a stop sent to the script
// alone stops the engine. A copy of the script in a temporary checkout, with
// a stand-in cmake on the PATH whose build prints progress and leaves a
// stand-in engine, keeps the test from building the real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kx_test/files.hpp"
#include "kx_test/process.hpp"
#include "kx_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFirstRun = "run: the first run builds kx-engine";

// Configures by leaving build.ninja; builds by printing two progress lines
// and writing an engine that prints its arguments, unless that engine is
// already there.
constexpr const char* kCmake = R"sh(#!/bin/sh
echo "$*" >> "$(dirname "$0")/cmake-calls"
if [ "$1" = "--preset" ]; then
  mkdir -p build/release && : > build/release/build.ninja
  echo "-- Configuring done"
  exit 0
fi
exe="$2/engine/bins/kx-engine/kx-engine"
if [ -x "$exe" ]; then echo "ninja: no work to do."; exit 0; fi
echo "[1/2] Building CXX object main.cpp.o"
echo "[2/2] Linking CXX executable kx-engine"
mkdir -p "$(dirname "$exe")"
printf '#!/bin/sh\necho "engine $*"\n' > "$exe"
chmod +x "$exe"
)sh";

// An engine that stops on SIGTERM, as the real one does, with a status of
// its own so that the script is seen to pass it on, and that notes what
// stopped it. It ends the moment the signal comes (the shell's wait gives
// way to a trap at once), so that it can end before the script has run its
// own trap. It writes its pid, under HOME, only once its trap is set.
constexpr const char* kWaitingEngine = R"sh(#!/bin/sh
trap 'kill $nap; echo TERM >> "$HOME/stopped-by"; exit 3' TERM
sleep 3600 & nap=$!
echo $$ > "$HOME/engine.pid.new" && mv "$HOME/engine.pid.new" "$HOME/engine.pid"
wait
)sh";

struct Output {
    int status;
    std::string out, err;
};

class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "checkout/scripts");
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "tmp");
        fs::copy_file(fs::path(KX_SOURCE_DIR) / "scripts/run", dir_ / "checkout/scripts/run");
        kx_test::spit(dir_ / "bin/cmake", kCmake);
        fs::permissions(dir_ / "bin/cmake", fs::perms::owner_all);
    }

    Output run(const std::string& args = "--temp-home") {
        // In a group of its own: run() folds the group's stderr, not the script's.
        const std::string cmd = "{ PATH=" + kx_test::quote(dir_ / "bin") + ":\"$PATH\" TMPDIR=" +
                                kx_test::quote(dir_ / "tmp") + " " + kx_test::quote(dir_ / "checkout/scripts/run") +
                                " " + args + " >" + kx_test::quote(dir_ / "out") + " 2>" + kx_test::quote(dir_ / "err") +
                                "; }";
        kx_test::Run r = kx_test::run(cmd);
        return {r.status, kx_test::slurp(dir_ / "out"), kx_test::slurp(dir_ / "err")};
    }

    kx_test::TempDir dir_;
};

TEST_F(RunScript, SaysTheFirstRunBuildsAndShowsTheBuildsProgress) {
    const Output first = run();
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    // The notice comes before the build, the build's progress after it, on
    // stderr; stdout stays the run's own, from its first line on.
    const auto notice = first.err.find(kFirstRun);
    const auto progress =
        first.err.find("[1/2] Building CXX object main.cpp.o\n[2/2] Linking CXX executable kx-engine");
    ASSERT_NE(notice, std::string::npos) << first.err;
    ASSERT_NE(progress, std::string::npos) << first.err;
    EXPECT_LT(notice, progress);
    EXPECT_EQ(first.out.rfind("run: HOME and TMPDIR in ", 0), 0u) << first.out;
    EXPECT_NE(first.out.find("engine --null-audio --log-stderr --no-tray\n"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("[1/2]"), std::string::npos) << first.out;

    // Built once, the engine is only brought up to date, without the notice.
    const Output second = run();
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.err.find(kFirstRun), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("ninja: no work to do."), std::string::npos) << second.err;
    EXPECT_NE(second.out.find("engine --null-audio --log-stderr --no-tray\n"), std::string::npos) << second.out;
}

}  // namespace

namespace {

// The script started as a supervisor starts it: in a process group of its
// own, so that a signal reaches it alone, with the stop signals at their
// default disposition and none blocked, whatever the test runner left.
class Started {
public:
    Started(const fs::path& script, const fs::path& home, const fs::path& bin, const fs::path& out) {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        std::vector<std::string> argv_s = {script.string(), "--home", home.string()};
        std::vector<std::string> env_s = {"PATH=" + bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""),
                                          "TMPDIR=" + (home.parent_path() / "tmp").string()};
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, script.c_str(), &files, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
    }
    ~Started() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status once the script has ended, or -1 when it did not end
    // within `within` or ended on a signal.
    int wait(std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (pid_ > 0) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// How long a started script may take to bring up its engine or to end once
// stopped: shells start slowly on a loaded machine. Each wait ends as soon
// as its event comes.
constexpr std::chrono::milliseconds kPatience{60'000};

// Whether the signal set `field` of a /proc/PID/status text holds `sig`.
bool holds(const std::string& status, const std::string& field, int sig) {
    const auto at = status.find(field + ":\t");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
}

}  // namespace

TEST_F(RunScript, HelpPrintsTheUsageWithoutBuildingOrStarting) {
    for (const char* flag : {"--help", "-h", "--pipe-tag abc --help"}) {
        SCOPED_TRACE(flag);
        const Output o = run(flag);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out.rfind("usage: scripts/run [--temp-home | --home DIR] [ENGINE-ARGUMENTS...]\n", 0), 0u) << o.out;
        for (const char* told : {"--temp-home", "--home DIR", "KX_JOBS=N", "Every other argument goes to the engine",
                                 "control socket", "SOCKET=", "Ctrl-C", "SIGTERM"})
            EXPECT_NE(o.out.find(told), std::string::npos) << told;
        EXPECT_FALSE(fs::exists(dir_ / "bin/cmake-calls")) << kx_test::slurp(dir_ / "bin/cmake-calls");
        EXPECT_FALSE(fs::exists(dir_ / "checkout/build"));
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));  // no home made, nothing started
    }
}

// SIGINT, SIGTERM and SIGHUP sent to the script's pid alone, as a
// supervisor, `timeout` or a closed terminal send them: the engine is told
// to stop, the script waits for it and exits with its status, and no engine
// is left behind.
TEST_F(RunScript, AStopSentToTheScriptAloneStopsTheEngineInOrder) {
    const fs::path exe = dir_ / "checkout/build/release/engine/bins/kx-engine/kx-engine";
    fs::create_directories(exe.parent_path());
    kx_test::spit(dir_ / "checkout/build/release/build.ninja", "");
    kx_test::spit(exe, kWaitingEngine);
    fs::permissions(exe, fs::perms::owner_all);

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const fs::path home = dir_ / ("home-" + std::to_string(sig));
        const fs::path out = dir_ / ("out-" + std::to_string(sig));
        Started script(dir_ / "checkout/scripts/run", home, dir_ / "bin", out);
        ASSERT_GT(script.pid(), 0);

        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (!fs::exists(home / "engine.pid") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(fs::exists(home / "engine.pid")) << kx_test::slurp(out);
        const pid_t engine = pid_t(std::stol(kx_test::slurp(home / "engine.pid")));
        // A closed terminal hangs up the whole process group, engine too: it
        // must come through that to the script's orderly stop.
        EXPECT_TRUE(holds(kx_test::slurp("/proc/" + std::to_string(engine) + "/status"), "SigIgn", SIGHUP));

        ASSERT_EQ(::kill(script.pid(), sig), 0);
        const int status = script.wait(kPatience);
        EXPECT_EQ(status, 3) << kx_test::slurp(out);
        EXPECT_EQ(kx_test::slurp(home / "stopped-by"), "TERM\n");
        EXPECT_NE(kx_test::slurp(out).find("run: kx-engine exited with 3; its files are in " +
                                           fs::canonical(home).string()),
                  std::string::npos)
            << kx_test::slurp(out);
        const bool engine_left = ::kill(engine, 0) == 0;
        EXPECT_FALSE(engine_left);
        if (engine_left) ::kill(engine, SIGKILL);
    }
}

// The other scripts a newcomer meets answer --help with their own text and
// do nothing else: no install, no build, no test run. Their first argument
// is checked before any of that, too.
TEST(Scripts, HelpPrintsTheUsageAndStrayArgumentsAreRefused) {
    struct Case {
        const char* script;
        const char* usage;  // the usage line of its text
        const char* stray;  // arguments it refuses with status 2
    };
    for (const Case& c : {Case{"setup", "  usage: scripts/setup\n", "extra"},
                          Case{"test", "  usage: [KX_JOBS=N] scripts/test\n", "extra"},
                          Case{"fuzz", "  usage: [KX_JOBS=N] [KX_FUZZ_SEED=S] scripts/fuzz [SECONDS]\n", "soon"},
                          Case{"gen-visible-table", "  usage: scripts/gen-visible-table [output file]\n", "a b"}}) {
        SCOPED_TRACE(c.script);
        const std::string script = kx_test::quote(fs::path(KX_SOURCE_DIR) / "scripts" / c.script);
        for (const char* flag : {"--help", "-h"}) {
            const kx_test::Run help = kx_test::run(script + " " + flag);
            EXPECT_EQ(help.status, 0) << help.output;
            EXPECT_NE(help.output.find(c.usage), std::string::npos) << help.output;
            EXPECT_EQ(help.output.find("#"), std::string::npos) << help.output;
        }
        const kx_test::Run stray = kx_test::run(script + " " + c.stray);
        EXPECT_TRUE(WIFEXITED(stray.status) && WEXITSTATUS(stray.status) == 2) << stray.output;
        EXPECT_NE(stray.output.find("--help)"), std::string::npos) << stray.output;
    }
}
