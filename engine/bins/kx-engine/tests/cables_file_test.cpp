// The cable file's exact text, its replacement in a shared folder, the
// plug-in's version in its Info.plist, and cable slots in the device list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kx_engine/cables/file.hpp"
#include "kx_engine/cables/mac.hpp"
#include "kx_test/files.hpp"
#include "kx_test/temp_dir.hpp"

namespace fs = std::filesystem;
using kx_audio_io::coreaudio::DeviceInfo;
using kx_audio_io::coreaudio::Flow;
using kx_config::files::CableConfig;
using namespace kx_engine::cables::mac;

namespace {

// Fixes the id and serial so that each case below differs only in slot and name, the only two
// fields the expected file text contains.
CableConfig at(std::uint8_t slot, std::string name) { return {"id", std::move(name), "000000000000", slot}; }

// Sorts the names so the comparisons do not depend on the order the directory iterator returns,
// which lets a test prove that no temporary file was left beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The expected texts pin every byte: two-space indent, a comma after every entry but the last, one
// entry per line, and a closing newline, so even an empty list is "[]\n".
TEST(CableFileText, IsByteExact) {
    struct Case {
        const char* what;
        std::vector<CableConfig> cables;
        std::string text;
    };
    // In the escaping case the C++ literal holds a\b"c/d, and only the backslash and the quote
    // gain a backslash in the output while the slash stays bare.
    const Case cases[] = {
        {"no cables", {}, "[]\n"},
        {"one", {at(0, "Cable 1")}, "[\n  {\"index\": 0, \"name\": \"Cable 1\"}\n]\n"},
        {"list order, not slot order", {at(4, "Four"), at(0, "Zero")},
         "[\n  {\"index\": 4, \"name\": \"Four\"},\n  {\"index\": 0, \"name\": \"Zero\"}\n]\n"},
        {"backslash and quote escaped, nothing else", {at(29, "a\\b\"c/d")},
         "[\n  {\"index\": 29, \"name\": \"a\\\\b\\\"c/d\"}\n]\n"},
        {"non-ASCII unchanged", {at(12, "Kabel Größe ✓")}, "[\n  {\"index\": 12, \"name\": \"Kabel Größe ✓\"}\n]\n"},
    };
    // Streaming c.what names the failing case, since every case checks the same expression.
    for (const Case& c : cases) EXPECT_EQ(cable_file_text(c.cables), c.text) << c.what;
}

// The target already holds "old", so a passing run shows its whole contents replaced rather than
// appended to.
TEST(CableFileWrite, ReplacesTheFileWithMode0644AndLeavesNoTemporaryFile) {
    kx_test::TempDir dir;
    const fs::path file = dir / "cables.json";
    kx_test::spit(file, "old");
    // Under umask 0077 a file created with the default mode would come out 0600, so 0644 can only
    // appear if the writer sets the mode itself; the umask is process-wide, so it is put back
    // straight after the call.
    const mode_t old_mask = ::umask(0077);  // the mode must not depend on the umask
    auto written = write_configuration(file, "[]\n");
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(kx_test::slurp(file), "[]\n");
    struct stat st {};
    // lstat does not follow links, so a symlink left at the target path would fail S_ISREG instead
    // of being judged by the file it points to.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so any
    // of those set would also fail the check.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The listing holds nothing but the target, so the writer's temporary file has been renamed
    // over it and none is left behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cables.json"});
}

TEST(CableFileWrite, MissingFolderFailsWithoutCreatingIt) {
    kx_test::TempDir dir;
    const fs::path file = dir / "missing" / "cables.json";
    // The parent folder does not exist, so the write has to fail with no_such_file_or_directory
    // and must not create the folder.
    auto written = write_configuration(file, "[]\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(CableFileWrite, NeverWritesThroughWhatOthersPlantedBesideIt) {
    kx_test::TempDir dir;
    const fs::path file = dir / "cables.json";
    const fs::path victim = dir / "victim";
    kx_test::spit(victim, "precious");
    // Links at the names an older writer used, and at this process's own
    // prefix: none of them may be followed or truncated.
    const std::string pid = std::to_string(::getpid());
    // If the writer opened either link name for writing, the victim would be truncated or
    // overwritten; the later checks confirm that it still reads "precious".
    fs::create_symlink(victim, dir / ("cables.json." + pid + ".new"));
    fs::create_symlink(victim, dir / "cables.json.tmp");
    auto written = write_configuration(file, "[]\n");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(kx_test::slurp(victim), "precious");
    EXPECT_EQ(kx_test::slurp(file), "[]\n");
    EXPECT_FALSE(fs::is_symlink(file));
    // Both links are still listed under their own names, so the writer neither renamed nor removed
    // them, and it used some other temporary name.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"cables.json", "cables.json." + pid + ".new", "cables.json.tmp", "victim"}));
}

TEST(CableFileWrite, FailedRenameRemovesTheTemporaryFile) {
    kx_test::TempDir dir;
    const fs::path file = dir / "cables.json";
    // A directory stands at the target name, so the final rename of the temporary file onto it
    // fails.
    fs::create_directory(file);  // a folder cannot be replaced by a file
    fs::create_directory(file / "inside");
    auto written = write_configuration(file, "[]\n");
    ASSERT_FALSE(written);
    // Only the directory remains after the failure, so the temporary file was deleted rather than
    // left beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cables.json"});
}

// The cases trace the rule: find the first occurrence of the key, which may be bare without key
// tags, then take the first string element after it and trim blanks, tabs and line breaks; an
// empty string yields "", while a missing key, no string after it, no closing tag or text that is
// not UTF-8 yields nullopt.
TEST(PluginVersion, ReadsTheTrimmedStringAfterTheKey) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"plain", "<key>CFBundleShortVersionString</key>\n\t<string>0.3.2</string>", "0.3.2"},
        {"blanks and line breaks trimmed", "<key>CFBundleShortVersionString</key><string>\n  1.0 beta \t\n</string>",
         "1.0 beta"},
        {"first key wins", "CFBundleShortVersionString<string>1</string>CFBundleShortVersionString<string>2</string>",
         "1"},
        {"strings before the key do not count", "<string>x</string><key>CFBundleShortVersionString</key><string>2</string>",
         "2"},
        {"empty string", "CFBundleShortVersionString<string></string>", ""},
        {"no key", "<key>CFBundleVersion</key><string>1</string>", std::nullopt},
        {"no string after the key", "<string>1</string>CFBundleShortVersionString", std::nullopt},
        {"unterminated string", "CFBundleShortVersionString<string>1.0", std::nullopt},
        {"not UTF-8", "CFBundleShortVersionString<string>1.0\xff</string>", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(version_in_plist(c.text), c.version) << c.what;

    kx_test::TempDir dir;
    const fs::path bundle = dir / "LumentarisCables.driver";
    // A bundle folder with no Contents/Info.plist is not present and has no version.
    EXPECT_FALSE(plugin_present(bundle));
    EXPECT_EQ(plugin_version(bundle), std::nullopt);
    // Info.plist exists here but as a directory, and presence needs a regular file at that path.
    fs::create_directories(bundle / "Contents" / "Info.plist");  // a folder is not the file
    EXPECT_FALSE(plugin_present(bundle));
    // The directory is empty, so fs::remove deletes it and a plain file can be written at the same
    // path.
    fs::remove(bundle / "Contents" / "Info.plist");
    kx_test::spit(bundle / "Contents" / "Info.plist", "<key>CFBundleShortVersionString</key><string>0.3.2</string>");
    EXPECT_TRUE(plugin_present(bundle));
    EXPECT_EQ(plugin_version(bundle), "0.3.2");
}

// The number after the prefix is the slot plus one and must lie from 1 to 30: "1" gives 0, "+7"
// gives 6, "0010" gives 9 and "30" gives 29, while "0", "31", signs other than plus, inner spaces,
// letters, empty text and overflowing digits are dropped, as is any UID that does not start with
// the exact prefix.
TEST(CableSlots, TakesCableUidsOnlyAndCountsEachSlotOnce) {
    const std::string p = "dev.pellmor.lumentaris.cable.";
    // Each row is output by default and shares one name, rate and channel count, so only the UID
    // and the direction vary between rows.
    auto row = [](std::string uid, Flow flow = Flow::Output) { return DeviceInfo{std::move(uid), "n", 48000, 2, flow}; };
    const std::vector<DeviceInfo> rows = {
        row(p + "1", Flow::Input), row(p + "1", Flow::Output),  // one device, two directions
        row(p + "+7"), row(p + "30"), row(p + "0010"),
        row(p + "0"), row(p + "31"), row(p + "7a"), row(p + ""), row(p + "+"), row(p + "-3"), row(p + "65536"),
        row(p + "99999999999999999999"), row(p + " 5"), row("dev.pellmor.lumentaris.cable5"), row("Built-in"),
        row("xdev.pellmor.lumentaris.cable.3"),
    };
    // Slot 0 appears once although its device is listed for both input and output.
    EXPECT_EQ(cable_slots(rows), (Slots{0, 6, 9, 29}));
}
