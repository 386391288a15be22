/*
 * Tests the folder helpers: the config and log folders derived from HOME, which file names count
 * as configuration, path normalisation and containment that fold case, trailing slashes and links,
 * and finding paths that lie in the real user profile. Each test builds its inputs in a TempDir or
 * under a ScopedEnv, so HOME and the file system are restored when it ends. real_profile_use_under
 * is given the home explicitly, while real_profile_use takes it from the user database rather than
 * from HOME.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "kx_engine/sys/folders.hpp"
#include "kx_engine/sys/instance.hpp"
#include "sys_support.hpp"

namespace sys = kx_engine::sys;
namespace fs = std::filesystem;
using kx_sys_test::ScopedEnv;
using kx_sys_test::TempDir;

TEST(Folders, FollowHomeOrTheCurrentFolder) {
    {
        ScopedEnv home("HOME", "/Users/ann");
        auto d = sys::default_dirs();
        EXPECT_EQ(d.config, fs::path("/Users/ann/Library/Application Support/Lumentaris"));
        EXPECT_EQ(d.log, fs::path("/Users/ann/Library/Logs/Lumentaris"));
        EXPECT_EQ(sys::legacy_config_dir(), fs::path("/Users/ann/Library/Application Support/KX"));
    }
    // With HOME unset the folders fall back to paths relative to the current folder, starting with
    // ".".
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(sys::default_dirs().config, fs::path("./Library/Application Support/Lumentaris"));
}

TEST(Folders, ConfigurationFileNames) {
    // Accepted names are the exact base names, optionally followed by a dot and a suffix such as a
    // backup, temporary or quarantine ending.
    for (const char* yes : {"settings.json", "state.json", "settings.json.bak", "state.json.tmp",
                            "state.json.corrupt-20240101"})
        EXPECT_TRUE(sys::is_config_file(yes)) << yes;
    // Rejected names share only a prefix, differ in case, or join the suffix with something other
    // than a dot.
    for (const char* no : {"settings.jsonx", "Settings.json", "profiles", "recorder-journal.json", "state.json_"})
        EXPECT_FALSE(sys::is_config_file(no)) << no;
}

TEST(Folders, ContainmentIgnoresCaseTrailingSlashesAndLinks) {
    TempDir t;
    fs::create_directories(t.path / "Real" / "Sub");
    fs::create_directory_symlink(t.path / "Real", t.path / "link");
    // root is the normalised temp folder; norm_path lower-cases, so each expectation below appends
    // lower-case components to it.
    const std::string root = sys::norm_path(t.path);

    // The file system root normalises to an empty string, which is why "/" as a base contains
    // nothing in the last case below.
    EXPECT_EQ(sys::norm_path("/"), "");
    EXPECT_EQ(sys::norm_path(t.path / "Real" / ""), root + "/real");
    // Going through the link resolves to the real folder, so both spellings normalise alike.
    EXPECT_EQ(sys::norm_path(t.path / "link" / "Sub"), root + "/real/sub");
    // The existing part is resolved through the link and the missing rest is kept as written but
    // lower-cased; "..." is an ordinary name, not a parent step.
    EXPECT_EQ(sys::norm_path(t.path / "link" / "missing" / "..." ), root + "/real/missing/...");

    struct Case {
        fs::path path, base;
        bool within;
    };
    // Containment is by whole components: "Realm" shares a string prefix with "Real" but is not
    // inside it.
    const std::vector<Case> cases = {
        {t.path / "Real", t.path / "Real", true},
        {t.path / "Real" / "Sub", t.path / "real/", true},
        {t.path / "link" / "Sub" / "new", t.path / "Real", true},
        {t.path / "Realm", t.path / "Real", false},
        {t.path, t.path / "Real", false},
        {t.path, "/", false},  // an empty base contains nothing
    };
    for (const auto& c : cases) EXPECT_EQ(sys::is_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

TEST(Folders, RealProfileUseNamesTheFirstFolderInTheRealProfile) {
    TempDir real;
    TempDir other;
    const fs::path cfg = real.path / "Library/Application Support/Lumentaris";
    const fs::path logs = real.path / "Library/Logs/Lumentaris";
    const fs::path old = real.path / "Library/Application Support/KX";
    const std::vector<fs::path> none = {other.path / "Library/Logs/Lumentaris", other.path / "cfg"};
    // Nothing in this list lies under the real home, so there is no match.
    EXPECT_EQ(sys::real_profile_use_under(real.path, none), std::nullopt);

    const std::vector<fs::path> run = {other.path / "logs", logs, cfg};
    // The first path in list order that lies under the home is returned: logs comes before cfg
    // here.
    EXPECT_EQ(sys::real_profile_use_under(real.path, run), logs);
    const std::vector<fs::path> below = {old / "profiles"};
    // Any folder below the home counts, not only the known config and log folders.
    EXPECT_EQ(sys::real_profile_use_under(real.path, below), old / "profiles");

    // Spellings of the real home that must not slip through, also while the
    // folders do not exist yet: upper case, "..", a link to the home.
    std::string upper = real.path.string();
    // Upper-casing the whole home path still matches, because normalisation lower-cases both
    // sides.
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    fs::create_directory_symlink(real.path, other.path / "home-link");
    for (const fs::path& spelled : {fs::path(upper) / "Library/Logs/Lumentaris",
                                    other.path / ".." / real.path.filename() / "Library/Logs/Lumentaris",
                                    other.path / "home-link" / "Library/Logs/Lumentaris"}) {
        const std::vector<fs::path> one = {spelled};
        // The match is returned as it was spelled in the list, not in normalised form.
        EXPECT_EQ(sys::real_profile_use_under(real.path, one), spelled) << spelled;
    }
}

TEST(Folders, RealProfileIsTheUserDatabaseHomeNotHome) {
    // The home from the user database can differ from HOME; without such an entry the test cannot
    // run.
    struct passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "no user database entry";
    TempDir t;
    // With HOME in a temp folder, default_dirs lands outside the database home, so the folders of
    // a test run are not reported.
    ScopedEnv home("HOME", t.path.string());
    const std::vector<fs::path> test_run = {sys::default_dirs().log, sys::default_dirs().config};
    EXPECT_EQ(sys::real_profile_use(test_run), std::nullopt);
    const std::vector<fs::path> real = {fs::path(pw->pw_dir) / "Library/Logs/Lumentaris"};
    EXPECT_EQ(sys::real_profile_use(real), real[0]);
}
