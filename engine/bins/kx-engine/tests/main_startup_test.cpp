/*
 * Tests the engine's start-up by running it in a fresh copy of this test program. run_engine joins
 * the wanted arguments with 0x1f into KX_STARTUP_ARGS and starts the program filtered to the
 * disabled StartupChild.DISABLED_Run test. That test splits the arguments back, calls km::run with
 * reporting_step as the engine step, and exits with its code. The child's standard output is
 * dropped, and its standard error goes to a file that the parent reads into Outcome::err. Each
 * test gives the child a Session's temporary folders as HOME and TMPDIR, so folders, locks and
 * logs land there. Some tests call the pure start-up helpers directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kx_engine/main/startup.hpp"
#include "kx_engine/sys/instance.hpp"
#include "kx_engine/sys/session.hpp"
#include "sys_support.hpp"

namespace km = kx_engine::main;
namespace sys = kx_engine::sys;
namespace fs = std::filesystem;
using kx_sys_test::put;
using kx_sys_test::ScopedEnv;
using kx_sys_test::slurp;
using kx_sys_test::TempDir;

extern char** environ;

namespace {

// The engine step of the start-up runs below: it reports what start-up
// handed it, as a log line, and returns.
kx_proto::Result<void, std::string> reporting_step(km::Started& s) {
    // Stays "none" when start-up passed no migration notice. Otherwise it is the level's wire name
    // followed by the message, e.g. "info Settings moved ...", which is what the migration test
    // expects.
    std::string notice = "none";
    if (s.migration_notice)
        notice = std::string(kx_proto::rpc::wire_name(s.migration_notice->level)) + " " + s.migration_notice->message;
    // This line is the tests' evidence of what start-up handed over: the config folder chosen, the
    // socket path, the notice, and "running" whenever s.ipc is set.
    kx_engine::diag::info("test", "step: config " + s.config_dir.string() + "; socket " + s.socket_path +
                                      "; notice " + notice + "; ipc " + (s.ipc ? "running" : "none"));
    // Setting KX_STEP_FAILS makes the step fail with that variable's text as the error. The
    // failure tests expect km::run to end with code 1 and print that text after "kx-engine: ".
    if (const char* fail = std::getenv("KX_STEP_FAILS")) return kx_proto::Err(std::string(fail));
    return {};
}

// code keeps -1 unless the child was spawned, waited for and exited normally, so a crash or a
// signal never looks like a real exit code.
struct Outcome {
    int code = -1;
    std::string err;  // standard error
};

// Runs the start-up in a fresh process of this test program (the control
// loop's inbox exists once per process), with HOME and TMPDIR set.
Outcome run_engine(const std::vector<std::string>& args, const fs::path& home, const fs::path& tmp,
                   std::vector<std::string> extra_env = {}) {
    auto exe = sys::current_exe();
    EXPECT_TRUE(exe);
    std::string joined;
    // Every argument is followed by 0x1f, the last one too, so the child's split finds each of
    // them. An empty list gives an empty string, and the child sees only its program name.
    for (const auto& a : args) joined += a + '\x1f';
    // The child gets only this environment, not the parent's, so the runner's own variables cannot
    // reach it. extra_env adds per-test variables such as KX_STEP_FAILS.
    std::vector<std::string> env = {"HOME=" + home.string(), "TMPDIR=" + tmp.string(), "KX_STARTUP_ARGS=" + joined,
                                    "PATH=/usr/bin:/bin"};
    // Forwarded so that a sanitizer build applies the same options in the child.
    if (const char* o = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + o);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = exe->string();
    // The filter picks the child test alone. The second flag is needed because a DISABLED_ test is
    // otherwise skipped, which also keeps ordinary runs from executing it.
    std::string filter = "--gtest_filter=StartupChild.DISABLED_Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {prog.data(), filter.data(), disabled.data(), nullptr};

    const fs::path err_file = tmp / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output, where gtest writes its report, is thrown away. Standard error is truncated
    // on open, so a file reused by several runs in one Session holds only the latest run.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    Outcome out;
    int status = 0;
    // A failed spawn or wait leaves code at -1. Standard error is read either way, so assertion
    // messages can show it.
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.code = WEXITSTATUS(status);
    out.err = slurp(err_file);
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two temporary folders that a test passes as the child's HOME and TMPDIR.
struct Session {
    TempDir home, tmp;
};

}  // namespace

// The process that the tests below start.
TEST(StartupChild, DISABLED_Run) {
    std::vector<std::string> args = {"kx-engine"};
    std::string joined = std::getenv("KX_STARTUP_ARGS") ? std::getenv("KX_STARTUP_ARGS") : "";
    // Each pass takes the text up to the next separator and resumes after it; e.g. "a\x1fb\x1f"
    // gives "a" then "b". The loop ends when no separator is left, so text after the last one
    // would be dropped.
    for (std::size_t at = 0, next; (next = joined.find('\x1f', at)) != std::string::npos; at = next + 1)
        args.push_back(joined.substr(at, next - at));
    // argv points into the strings of args and ends with a null pointer, as a real argv does.
    // _exit returns km::run's result directly as the exit code, without gtest's own result.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::_exit(km::run(int(args.size()), argv.data(), reporting_step));
}

// Each option is given last with no value after it. The run must fail with code 1 and the exact
// message, before any folder is made.
TEST(Startup, CommandLineErrorsEndAtOnceWithCodeOne) {
    Session s;
    for (std::string opt : {"--config-dir", "--pipe-tag"}) {
        auto r = run_engine({"--null-audio", opt}, s.home.path, s.tmp.path);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "kx-engine: " + opt + " needs a value\n");
    }
    EXPECT_TRUE(fs::is_empty(s.home.path));  // no folder was created

    // The tag that swallowed "--null-audio" fails the tag check.
    auto r = run_engine({"--log-stderr", "--pipe-tag", "--null-audio"}, s.home.path, s.tmp.path);
    // "--pipe-tag" takes the next argument, "--null-audio", as its value, and the dashes break the
    // letters-or-digits rule.
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "kx-engine: socket tag must be 1..16 ASCII letters or digits\n")) << r.err;
}

TEST(Startup, ATestRunInTheRealProfileIsRefused) {
    struct passwd* pw = ::getpwuid(::getuid());
    // Skips when the user database gives no home folder, because the refusal is checked against
    // the real profile.
    if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "no user database entry";
    Session s;
    const fs::path real = pw->pw_dir;
    const std::string tail =
        " is in the real user profile; set APPDATA and LOCALAPPDATA to a temporary folder (or pass "
        "--allow-real-profile)\n";
    // HOME unchanged: refused, naming the log folder; "--config-dir" does not help.
    for (auto args : {std::vector<std::string>{"--null-audio"},
                      std::vector<std::string>{"--null-audio", "--config-dir", s.tmp.path.string()}}) {
        // With the real home as HOME, a run with --null-audio ends with code 1 before it starts.
        auto r = run_engine(args, real, s.tmp.path);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "kx-engine: test run refused: " + (real / "Library/Logs/Lumentaris").string() + tail);
    }
    // The pure check: a given folder under the real profile is named too.
    kx_engine::Args args;
    args.null_audio = true;
    args.config_dir = real / "Library/Application Support/Lumentaris/x";
    sys::Dirs elsewhere{s.home.path / "cfg", s.home.path / "logs"};
    // The pure check's message has neither the "kx-engine: " prefix nor the trailing newline. It
    // names config_dir because that folder lies under the real profile, even though the Dirs
    // passed are temporary.
    EXPECT_EQ(km::test_run_refusal(args, elsewhere, s.home.path / "old"),
              "test run refused: " + args.config_dir->string() + tail.substr(0, tail.size() - 1));
    // allow_real_profile lifts the refusal while the folder stays in the real profile.
    args.allow_real_profile = true;
    EXPECT_EQ(km::test_run_refusal(args, elsewhere, s.home.path / "old"), std::nullopt);
    // The folders a test run checks, in order: the log folder, the config folder, then the old
    // folder.
    EXPECT_EQ(km::test_run_folders(kx_engine::Args{}, elsewhere, s.home.path / "old"),
              (std::vector<fs::path>{s.home.path / "logs", s.home.path / "cfg", s.home.path / "old"}));
}

TEST(Startup, ATestRunStartsAndStopsInOrder) {
    Session s;
    // Given twice, --pipe-tag keeps the later value "t1", as the socket and lock names below show.
    // The 100-character value is expected in the unknown-arguments warning, cut to 64 characters.
    auto r = run_engine({"--null-audio", "--log-stderr", "--no-tray", "--pipe-tag", "a", "--pipe-tag", "t1",
                         "--usbip-test", std::string(100, 'u')},
                        s.home.path, s.tmp.path);
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path cfg = s.home.path / "Library/Application Support/Lumentaris";
    // The socket lies in TMPDIR/lumentaris and is named kx-engine-<effective uid>-t<tag>.sock. The
    // notice is "none" because this HOME holds no old folder.
    const std::vector<std::string> in_order = {
        "WARN kx_engine::main: ignored unknown arguments: [\"" + std::string(64, 'u') + "\"]\n",
        "INFO kx_engine::main: kx-engine 0.3.2 starting (session " + std::to_string(::geteuid()) + ")\n",
        "INFO test: step: config " + cfg.string() + "; socket " + (s.tmp.path / "lumentaris").string() +
            "/kx-engine-" + std::to_string(::geteuid()) + "-tt1.sock; notice none; ipc running\n",
        "INFO kx_engine::main: kx-engine stopped\n",
    };
    // Each line is searched for from the end of the previous match. The lines must therefore come
    // in this order, while other lines may sit between them.
    std::size_t at = 0;
    for (const auto& line : in_order) {
        auto found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << r.err;
        at = found + line.size();
    }
    // The tagged lock lies in the default configuration folder.
    EXPECT_TRUE(fs::exists(cfg / "Local-KX.Engine.t1.lock"));
}

TEST(Startup, ASecondInstanceEndsWithCodeZero) {
    Session s;
    // Holding the untagged lock in the default config folder makes a second engine quit with code
    // 0 before it logs "starting".
    auto held = sys::SingleInstance::acquire_in(s.home.path / "Library/Application Support/Lumentaris",
                                                "Local\\KX.Engine");
    ASSERT_TRUE(held && held->has_value());
    auto r = run_engine({"--null-audio", "--log-stderr"}, s.home.path, s.tmp.path);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.err, "INFO kx_engine::main: another engine is already running in this session\n")) << r.err;
    EXPECT_FALSE(has(r.err, "starting"));

    // A tagged run takes a different lock name, Local\KX.Engine.b, so it starts and stops normally
    // while the untagged lock is held.
    auto other = run_engine({"--null-audio", "--log-stderr", "--pipe-tag", "b"}, s.home.path, s.tmp.path);
    EXPECT_EQ(other.code, 0);
    EXPECT_TRUE(has(other.err, "kx-engine stopped")) << other.err;
}

TEST(Startup, TheLogFileHoldsEveryLineAndAFailedStepIsFatal) {
    Session s;
    // Without --log-stderr, standard error holds only the fatal line. The log file under
    // HOME/Library/Logs/Lumentaris keeps the start, the step's line and the error.
    auto r = run_engine({"--null-audio"}, s.home.path, s.tmp.path, {"KX_STEP_FAILS=controller: no way"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kx-engine: controller: no way\n");
    std::string log = slurp(s.home.path / "Library/Logs/Lumentaris/engine.log");
    EXPECT_TRUE(has(log, "kx-engine 0.3.2 starting")) << log;
    EXPECT_TRUE(has(log, "INFO test: step: config ")) << log;
    EXPECT_TRUE(has(log, "ERROR kx_engine::main: controller: no way\n")) << log;
}

// On standard error the failure's log line, queued for the log writer, is
// out before the program's own last word.
TEST(Startup, WithLogStderrTheFailuresLogLineComesBeforeTheFatalLine) {
    // Runs three times with fresh folders, because the order depends on when the log writer's line
    // goes out, and one run could pass by chance.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Session s;
        auto r = run_engine({"--null-audio", "--log-stderr"}, s.home.path, s.tmp.path,
                            {"KX_STEP_FAILS=controller: no way"});
        EXPECT_EQ(r.code, 1);
        // The tail starts at the space before ERROR, so whatever the log line carries before its
        // level is not checked.
        const std::string tail = " ERROR kx_engine::main: controller: no way\nkx-engine: controller: no way\n";
        ASSERT_TRUE(r.err.ends_with(tail)) << r.err;
    }
}

TEST(Startup, TheOldFolderIsMovedUnlessAFolderIsGiven) {
    Session s;
    // An old settings file in the KX folder. The first run gives --config-dir, so the file must be
    // left where it is.
    put(s.home.path / "Library/Application Support/KX/settings.json", R"({"kind": "kx-settings"})");
    auto given = run_engine({"--null-audio", "--log-stderr", "--config-dir", (s.home.path / "mine").string()},
                            s.home.path, s.tmp.path);
    EXPECT_EQ(given.code, 0);
    EXPECT_TRUE(has(given.err, "step: config " + (s.home.path / "mine").string() + "; socket")) << given.err;
    EXPECT_FALSE(fs::exists(s.home.path / "Library/Application Support/Lumentaris/settings.json"));

    // Without --config-dir the file is moved. The log counts one file, the step receives an info
    // notice, and the file now lies in the Lumentaris folder.
    auto moved = run_engine({"--null-audio", "--log-stderr"}, s.home.path, s.tmp.path);
    EXPECT_EQ(moved.code, 0);
    EXPECT_TRUE(has(moved.err, "INFO kx_engine::main: config migrated to the Lumentaris folder (1 files)\n"))
        << moved.err;
    EXPECT_TRUE(has(moved.err, "notice info Settings moved from %APPDATA%\\KX to %APPDATA%\\Lumentaris; the old "
                               "folder is kept as a backup.; ipc running"))
        << moved.err;
    EXPECT_TRUE(fs::exists(s.home.path / "Library/Application Support/Lumentaris/settings.json"));
}

TEST(Startup, AFailedMoveUsesTheOldFolderWithAWarning) {
    TempDir t;
    // A failed move falls back to the old folder, with a Warn notice carrying the failure text.
    // NotNeeded keeps the new folder and gives no notice.
    auto c = km::after_migration({sys::Migration::Failed{"disk full"}}, t.path / "new", t.path / "old");
    EXPECT_EQ(c.dir, t.path / "old");
    ASSERT_TRUE(c.notice);
    EXPECT_EQ(c.notice->level, kx_proto::rpc::NoticeLevel::Warn);
    EXPECT_EQ(c.notice->code, kx_proto::rpc::NoticeCode::ConfigMigrated);
    EXPECT_EQ(c.notice->message,
              "Settings could not be moved to %APPDATA%\\Lumentaris (disk full); the old folder %APPDATA%\\KX is used "
              "and the move is retried at the next start.");
    auto none = km::after_migration({sys::Migration::NotNeeded{}}, t.path / "new", t.path / "old");
    EXPECT_EQ(none.dir, t.path / "new");
    EXPECT_FALSE(none.notice);
    // Without a tag the lock name is the base name alone. A tag is appended after a dot exactly as
    // given, slash included.
    EXPECT_EQ(km::lock_name(std::nullopt), "Local\\KX.Engine");
    EXPECT_EQ(km::lock_name("a/b"), "Local\\KX.Engine.a/b");
}
