#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "kx_engine/sys/session.hpp"
#include "sys_support.hpp"

namespace sys = kx_engine::sys;
namespace fs = std::filesystem;
using kx_sys_test::put;
using kx_sys_test::ScopedEnv;
using kx_sys_test::slurp;
using kx_sys_test::TempDir;

// Declared here for posix_spawn, which takes the environment explicitly.
extern char** environ;

TEST(LoginItem, InstalledMeansBelowAnApplicationsFolder) {
    TempDir home;
    ScopedEnv env("HOME", home.path.string());
    struct Case {
        fs::path exe;
        bool installed;
    };
    // The check ignores case and trailing slashes and also accepts the Applications folder of
    // HOME; "ApplicationsOld" fails because the match is by whole component.
    const std::vector<Case> cases = {
        {"/Applications/Lumentaris.app/Contents/MacOS/kx-engine", true},
        {"/applications/kx-engine", true},
        {"/Applications/", true},
        {home.path / "Applications" / "Lumentaris.app" / "kx-engine", true},
        {home.path / "applications" / "kx-engine", true},
        {"/ApplicationsOld/kx-engine", false},
        {home.path / "src" / "build" / "kx-engine", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::is_installed(c.exe), c.installed) << c.exe;
}

TEST(LoginItem, PropertyListBytes) {
    // "&", "<" and ">" in the path appear as XML entities in the string element.
    EXPECT_EQ(sys::login_item_plist("/Applications/R&D <test>.app/Contents/MacOS/kx-engine"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key>\n"
              "  <string>dev.pellmor.lumentaris.engine</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/Applications/R&amp;D &lt;test&gt;.app/Contents/MacOS/kx-engine</string>\n"
              "    <string>--autostart</string>\n"
              "  </array>\n"
              "  <key>RunAtLoad</key>\n"
              "  <true/>\n"
              "  <key>ProcessType</key>\n"
              "  <string>Interactive</string>\n"
              "</dict>\n"
              "</plist>\n");
    // Bytes that are not UTF-8 are replaced.
    EXPECT_NE(sys::login_item_plist("/Applications/a\xff.app").find("a\uFFFD.app"), std::string::npos);
}

TEST(LoginItem, WrittenAndRemovedUnderHome) {
    TempDir home;
    ScopedEnv env("HOME", home.path.string());
    const fs::path item = home.path / "Library/LaunchAgents/dev.pellmor.lumentaris.engine.plist";
    EXPECT_EQ(sys::login_item_path(), item);

    // Enabling writes the plist for the given program to login_item_path, replacing an earlier
    // one.
    ASSERT_TRUE(sys::set_autostart(true, "/Applications/Lumentaris.app/kx-engine"));
    EXPECT_EQ(slurp(item), sys::login_item_plist("/Applications/Lumentaris.app/kx-engine"));
    ASSERT_TRUE(sys::set_autostart(true, "/Applications/Other.app/kx-engine"));  // replaced
    EXPECT_EQ(slurp(item), sys::login_item_plist("/Applications/Other.app/kx-engine"));

    EXPECT_TRUE(sys::set_autostart(false, {}));
    EXPECT_FALSE(fs::exists(item));
    EXPECT_TRUE(sys::set_autostart(false, {}));  // twice is fine

    // Something that cannot be replaced or removed is an error, left as it is.
    put(item / "x", "");
    EXPECT_FALSE(sys::set_autostart(true, "/Applications/kx-engine"));
    EXPECT_FALSE(sys::set_autostart(false, {}));
    EXPECT_TRUE(fs::is_directory(item));
}

namespace {

// A mixer stand-in that records its name, arguments, folder, process group
// and standard output, then renames its record into place.
void make_mixer(const fs::path& dir, const std::string& name, const fs::path& record) {
    // The script writes its name and arguments, its folder, its pid and process group (field five
    // of /proc stat), the target of its standard output and its SigIgn line to a .tmp file, then
    // renames it so a reader never sees a half-written record.
    put(dir / name,
        "#!/bin/sh\n"
        "o=$(readlink /proc/$$/fd/1)\n"
        "{ echo \"" + name + " $*\"; pwd; echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\"; echo \"$o\"; "
        "grep SigIgn /proc/$$/status; } > \"" +
            record.string() + ".tmp\"\n"
            "mv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
    // The owner needs the execute bit for the launch to run the script.
    fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Waits for the mixer stand-in's record: as long as starting a shell may take
// on a loaded machine, returning as soon as it is there.
std::string wait_for(const fs::path& record) {
    // If the record never appears within 60 s, slurp of the missing file gives an empty string and
    // the caller's checks fail.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return slurp(record);
}

const std::vector<std::string> MIXERS = {"Lumentaris", "kx-app"};

}  // namespace

TEST(MixerLaunch, StartsTheFirstCandidateDetachedInItsFolder) {
    TempDir t;
    // canonical resolves links in the temp path so it compares equal to what pwd prints.
    const fs::path dir = fs::canonical(t.path);
    make_mixer(dir, "Lumentaris", dir / "ran-Lumentaris");
    make_mixer(dir, "kx-app", dir / "ran-kx-app");

    const std::vector<std::string> args = {"--from-engine", "two words"};
    // The engine ignores SIGPIPE; the mixer must not inherit that.
    struct sigaction pipe_was {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &pipe_was);
    const bool launched = bool(sys::launch_sibling_in(dir, MIXERS, args));
    ::sigaction(SIGPIPE, &pipe_was, nullptr);
    ASSERT_TRUE(launched);
    std::string rec = wait_for(dir / "ran-Lumentaris");
    std::istringstream lines(rec);
    std::string said, cwd, ids, out, ignored;
    std::getline(lines, said);
    std::getline(lines, cwd);
    std::getline(lines, ids);
    std::getline(lines, out);
    std::getline(lines, ignored);
    ASSERT_TRUE(ignored.starts_with("SigIgn:")) << rec;
    // SigIgn is a hex mask where bit n-1 stands for signal n; for SIGPIPE 13 that is bit 12, mask
    // 0x1000, which must be clear.
    EXPECT_EQ(std::stoull(ignored.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
    // "two words" arrives as one argument, but $* joins all arguments with spaces.
    EXPECT_EQ(said, "Lumentaris --from-engine two words");
    EXPECT_EQ(cwd, dir.string());
    std::istringstream pids(ids);
    long pid = 0, pgid = 0;
    pids >> pid >> pgid;
    EXPECT_EQ(pid, pgid);  // a process group of its own
    EXPECT_NE(pgid, long(::getpgrp()));
    EXPECT_EQ(out, "/dev/null");
    // Only the first candidate ran.
    EXPECT_FALSE(fs::exists(dir / "ran-kx-app"));

    // With the first candidate gone, the second is started.
    fs::remove(dir / "Lumentaris");
    ASSERT_TRUE(sys::launch_sibling_in(dir, MIXERS, {}));
    EXPECT_EQ(wait_for(dir / "ran-kx-app").substr(0, 6), "kx-app");
}

TEST(MixerLaunch, MissingOrUnstartableCandidates) {
    TempDir t;
    auto none = sys::launch_sibling_in(t.path, MIXERS, {});
    ASSERT_FALSE(none);
    // The error text joins the candidate names with " or " and names the folder searched.
    EXPECT_EQ(none.error(), (sys::LaunchError{sys::LaunchError::Kind::NotFound,
                                              "Lumentaris or kx-app not found in " + t.path.string()}));

    // A folder by the first name is not a candidate; a file that cannot be
    // executed is, and its error ends the search.
    fs::create_directory(t.path / "Lumentaris");
    put(t.path / "kx-app", "not a program");
    fs::permissions(t.path / "kx-app", fs::perms::owner_read | fs::perms::owner_write);
    make_mixer(t.path, "kx-app2", t.path / "ran");
    const std::vector<std::string> names = {"Lumentaris", "kx-app", "kx-app2"};
    auto r = sys::launch_sibling_in(t.path, names, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (sys::LaunchError{sys::LaunchError::Kind::Other, "Permission denied"}));
    EXPECT_FALSE(fs::exists(t.path / "ran"));
}

TEST(MixerLaunch, LooksNextToTheRunningProgram) {
    auto exe = sys::current_exe();
    ASSERT_TRUE(exe);
    // The test program's own name.
    EXPECT_EQ(exe->filename(), "kx_engine_tests");
    const std::vector<std::string> names = {"no-such-mixer-here"};
    auto r = sys::launch_sibling(names, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no-such-mixer-here not found in " + exe->parent_path().string());
}

namespace {

// The state letter of a process ("Z" for a zombie), or "" when it is gone.
std::string process_state(long pid) {
    // The command field in stat may contain spaces and parentheses, so the state letter is read
    // two characters after the last ')'; an unreadable file gives an empty string.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2, 1);
}

// Waits (as long as a loaded machine may need) until the process is gone.
bool gone_within_a_minute(long pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A zombie still has a /proc entry with state "Z", so only an empty state counts as gone.
    while (!process_state(pid).empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

// A mixer that ends is reaped rather than left a zombie, and a child that
// someone else started stays theirs to wait for.
TEST(MixerLaunch, AMixerThatEndsIsReapedAndOtherChildrenAreLeftAlone) {
    TempDir t;
    const fs::path dir = fs::canonical(t.path);
    make_mixer(dir, "kx-app", dir / "ran");

    pid_t other = 0;
    const char* sh_argv[] = {"/bin/sh", "-c", "exit 7", nullptr};
    // This child is spawned before the launch; afterwards waitpid must still collect its exit
    // status 7, showing that reaping the mixer left it alone.
    ASSERT_EQ(::posix_spawn(&other, "/bin/sh", nullptr, nullptr, const_cast<char**>(sh_argv), environ), 0);

    ASSERT_TRUE(sys::launch_sibling_in(dir, MIXERS, {}));
    std::istringstream lines(wait_for(dir / "ran"));
    std::string said, cwd;
    long pid = 0;
    std::getline(lines, said);
    std::getline(lines, cwd);
    // The third record line begins with the mixer's pid.
    lines >> pid;
    ASSERT_GT(pid, 0) << said;
    EXPECT_TRUE(gone_within_a_minute(pid)) << "mixer " << pid << " is in state " << process_state(pid);

    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}
