/*
 * Tests the per-user temporary folder key against a temporary root. The tests cover the value with
 * its slash, truncation into a short buffer, rejection of a missing or open folder, and
 * passthrough of other keys. Each test resets the root afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kx_platform/unistd/confstr.hpp"
#include "kx_test/temp_dir.hpp"

namespace ku = kx_platform::unistd;

namespace {
// The folder that confstr looks up: the root plus the effective uid.
std::string user_folder(const kx_test::TempDir& root) { return (root / std::to_string(::geteuid())).string(); }
}  // namespace

TEST(Confstr, PrivateRuntimeFolderIsReportedWithTrailingSlash) {
    kx_test::TempDir root;
    ku::set_runtime_root(root.path());
    std::string dir = user_folder(root);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

    char buf[1024] = {};
    std::size_t n = ku::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), dir + "/");
    // The size counts the added slash and the terminating zero, hence plus 2.
    EXPECT_EQ(n, dir.size() + 2);

    // A short buffer gets a cut, terminated value and the full size.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ku::confstr(_CS_DARWIN_USER_TEMP_DIR, small, sizeof small), n);
    // Four bytes hold three characters and the zero.
    EXPECT_EQ(std::string(small), dir.substr(0, 3));
    ku::set_runtime_root({});
}

TEST(Confstr, MissingOrOpenFolderIsUnsupported) {
    kx_test::TempDir root;
    ku::set_runtime_root(root.path());
    char buf[64] = {};
    errno = 0;
    EXPECT_EQ(ku::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf), 0u);
    EXPECT_EQ(errno, EINVAL);

    std::string dir = user_folder(root);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Mode 0755 fails the 0700 check even though the folder belongs to the user.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(ku::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf), 0u);
    ku::set_runtime_root({});
}

TEST(Confstr, OtherKeysGoToTheCLibrary) {
    char buf[256] = {};
    // Passes through the full value size, the same as the C library's size query.
    EXPECT_EQ(ku::confstr(_CS_PATH, buf, sizeof buf), ::confstr(_CS_PATH, nullptr, 0));
    EXPECT_NE(std::string(buf), "");
}
