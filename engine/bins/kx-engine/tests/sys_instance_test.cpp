/*
 * Tests the single-instance lock: how a lock name becomes a file name, that one holder per name
 * excludes other processes and other opens in the same process, and that releasing the holder
 * frees the lock but keeps the file. acquire returns an expected holding an optional: a failure
 * carries an error code, and an empty optional means someone else holds the lock. acquire_in takes
 * the folder explicitly and reports a folder that cannot be created as an error.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "kx_engine/sys/instance.hpp"
#include "sys_support.hpp"

namespace sys = kx_engine::sys;
namespace fs = std::filesystem;
using kx_sys_test::ScopedEnv;
using kx_sys_test::TempDir;

TEST(SingleInstance, LockFileNames) {
    // The backslash becomes a dash and ".lock" is appended.
    EXPECT_EQ(sys::lock_file_name(sys::LOCK_NAME), "Local-KX.Engine.lock");
    // Slash and space also become dashes, while letters, digits, dots and underscores are kept.
    EXPECT_EQ(sys::lock_file_name("Local\\KX.Engine.a/b c_9"), "Local-KX.Engine.a-b-c_9.lock");
    EXPECT_EQ(sys::lock_file_name("Local\\KX.Engine.\u00E9"), "Local-KX.Engine.-.lock");  // one character, one dash
}

TEST(SingleInstance, ASecondInstanceIsRefusedUntilTheFirstEnds) {
    TempDir t;
    ScopedEnv home("HOME", t.path.string());
    // With HOME in a temp folder the lock file lands in the config folder below it, as checked
    // next.
    auto first = sys::SingleInstance::acquire(sys::LOCK_NAME);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->has_value());
    const fs::path file = t.path / "Library/Application Support/Lumentaris/Local-KX.Engine.lock";
    EXPECT_TRUE(fs::exists(file));

    // Another process of the same session is refused; another tag is not.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit in the child skips destructors, so the child does not remove the parent's TempDir.
    if (pid == 0) {
        auto again = sys::SingleInstance::acquire(sys::LOCK_NAME);
        auto tagged = sys::SingleInstance::acquire("Local\\KX.Engine.b");
        ::_exit(again && !again->has_value() && tagged && tagged->has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A second open of the file in this process is refused as well.
    auto second = sys::SingleInstance::acquire(sys::LOCK_NAME);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());

    // first is an optional; reset destroys the holder and with it the lock.
    first->reset();  // closing releases the lock; the file stays
    EXPECT_TRUE(fs::exists(file));
    auto third = sys::SingleInstance::acquire(sys::LOCK_NAME);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
    // Taking the lock leaves the file empty.
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(SingleInstance, AFolderThatCannotBeCreatedIsAnError) {
    TempDir t;
    // A regular file where a folder is needed makes creating the folder below it fail with
    // not_a_directory.
    kx_sys_test::put(t.path / "file", "x");
    auto r = sys::SingleInstance::acquire_in(t.path / "file" / "cfg", sys::LOCK_NAME);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::not_a_directory);
}
