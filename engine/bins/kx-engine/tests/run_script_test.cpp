// scripts/run as a user starts it on a fresh checkout: it says that the
// first run builds the engine, shows the build as it goes, then runs the
// engine. A copy of the script in a temporary checkout, with a stand-in
// cmake on the PATH whose build prints progress and leaves a stand-in
// engine, keeps the test from building the real one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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

    Output run() {
        // In a group of its own: run() folds the group's stderr, not the script's.
        const std::string cmd = "{ PATH=" + kx_test::quote(dir_ / "bin") + ":\"$PATH\" TMPDIR=" +
                                kx_test::quote(dir_ / "tmp") + " " + kx_test::quote(dir_ / "checkout/scripts/run") +
                                " --temp-home >" + kx_test::quote(dir_ / "out") + " 2>" + kx_test::quote(dir_ / "err") +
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
