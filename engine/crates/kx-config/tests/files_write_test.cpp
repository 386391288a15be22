/*
 * Tests the writing helpers: rfc3339 and unix_seconds for stamps, with_suffix for side-file names,
 * the two JSON text forms on a small Probe record, and write_atomic. write_atomic writes the text
 * to the target's name plus ".tmp" before the target takes it, so each test inspects the target,
 * the temporary file or both inside a fresh TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kx_config/files/write.hpp"
#include "kx_proto/json/reader.hpp"
#include "kx_test/temp_dir.hpp"
#include "kx_test/files.hpp"

namespace fs = std::filesystem;
using namespace kx_config::files;
using kx_proto::json::Value;

namespace {

using kx_test::slurp;
using kx_test::spit;

// Takes signed seconds so the tests can build times before 1970.
WallClock::time_point at_unix(std::int64_t secs) { return WallClock::time_point(std::chrono::seconds(secs)); }

// A record with both writers, floats included, to pin the two text forms.
struct Probe {
    std::string saved_at = "before";
    // 0.1f is not exact in binary. The saved form shows its widened double value,
    // 0.10000000149011612, while the field-order form shows 0.1.
    float gain = 0.1f;
    // Non-ASCII bytes are written as they are; the quotes and the newline are escaped.
    std::string name = "caf\xC3\xA9 \"q\"\n";

    Value to_value() const {
        Value v = Value::object();
        v["saved_at"] = saved_at;
        v["gain"] = kx_proto::json::from_f32(gain);
        v["name"] = name;
        v["list"] = Value::array();
        v["map"] = Value::object();
        return v;
    }
    // Here list holds [1, {}] where to_value has [], so the expected texts show that to_file_json
    // reads to_value and to_field_order_json reads to_ordered_value.
    kx_proto::json::OrderedValue to_ordered_value() const {
        kx_proto::json::OrderedValue v = kx_proto::json::OrderedValue::object();
        v["saved_at"] = saved_at;
        v["gain"] = static_cast<double>(gain);
        v["name"] = name;
        v["list"] = {1, kx_proto::json::OrderedValue::object()};
        v["map"] = kx_proto::json::OrderedValue::object();
        return v;
    }
};

}  // namespace

// The cases cover the epoch, both century leap-year rules and the largest value that still has a
// four-digit year.
TEST(TimeStamps, Rfc3339FromWholeSecondsUtc) {
    struct Case { std::uint64_t secs; const char* text; };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1796976309, "2026-12-11T08:05:09Z"},
        {951782400, "2000-02-29T00:00:00Z"},   // leap day of a year divisible by 400
        {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is not a leap year
        {4107542400, "2100-03-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339(c.secs), c.text) << c.secs;
}

TEST(TimeStamps, ClockBefore1970ReadsAsTheEpoch) {
    // Any time before the epoch clamps to 0, down to a single millisecond before it.
    EXPECT_EQ(unix_seconds(at_unix(-1)), 0u);
    EXPECT_EQ(unix_seconds(at_unix(-86400 * 400)), 0u);
    EXPECT_EQ(unix_seconds(WallClock::time_point(std::chrono::milliseconds(-1))), 0u);
    EXPECT_EQ(rfc3339(unix_seconds(at_unix(-1))), "1970-01-01T00:00:00Z");
    // Sub-second parts are dropped, never rounded: 999 ms past a whole second still reads as that
    // second.
    EXPECT_EQ(unix_seconds(at_unix(1700000000) + std::chrono::milliseconds(999)), 1700000000u);
    // The form YYYY-MM-DDTHH:MM:SSZ is 20 characters long as long as the year has four digits.
    EXPECT_EQ(rfc3339_now().size(), 20u);
}

TEST(SideFiles, SuffixIsAppendedToTheFileName) {
    // The suffix is appended to the whole name, and the existing extension is kept.
    EXPECT_EQ(with_suffix("/a/b/state.json", ".corrupt-1700000000"), fs::path("/a/b/state.json.corrupt-1700000000"));
    EXPECT_EQ(with_suffix("settings.json", ".bak"), fs::path("settings.json.bak"));
    // With a trailing slash the file name is empty, so the suffix becomes the whole name.
    EXPECT_EQ(with_suffix("/a/b/", "x"), fs::path("/a/b/x"));
}

TEST(FileForms, SavedFormIsSortedWidenedStampedAndEndsWithOneLineFeed) {
    const Probe p;
    const std::string text = to_file_json(p, at_unix(1796976309));
    EXPECT_EQ(text,
              "{\n"
              "  \"gain\": 0.10000000149011612,\n"
              "  \"list\": [],\n"
              "  \"map\": {},\n"
              "  \"name\": \"caf\xC3\xA9 \\\"q\\\"\\n\",\n"
              "  \"saved_at\": \"2026-12-11T08:05:09Z\"\n"
              "}\n");
    // Stamping changes only the text; the record keeps "before".
    EXPECT_EQ(p.saved_at, "before");
}

TEST(FileForms, FieldOrderFormKeepsFieldsF32DigitsAndSavedAt) {
    // Arrays are written one element per line, empty containers stay as [] and {}, and there is no
    // closing line feed.
    EXPECT_EQ(to_field_order_json(Probe{}),
              "{\n"
              "  \"saved_at\": \"before\",\n"
              "  \"gain\": 0.1,\n"
              "  \"name\": \"caf\xC3\xA9 \\\"q\\\"\\n\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"map\": {}\n"
              "}");
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    kx_test::TempDir dir;
    const fs::path target = dir / "settings.json";
    spit(target, "old");
    ASSERT_TRUE(write_atomic(target, "new text"));
    EXPECT_EQ(slurp(target), "new text");
    // A successful write leaves nothing behind at the temporary name.
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST(AtomicWrite, LeftOverTemporaryFileIsTruncatedAndReused) {
    kx_test::TempDir dir;
    // The leftover temporary file is longer than the new text. The target ending up as exactly
    // "{}\n" shows the old bytes were truncated rather than partly overwritten.
    spit(dir / "settings.json.tmp", std::string(4096, 'x'));
    ASSERT_TRUE(write_atomic(dir / "settings.json", "{}\n"));
    EXPECT_EQ(slurp(dir / "settings.json"), "{}\n");
}

TEST(AtomicWrite, MissingFolderFailsWithNotFoundAndCreatesNothing) {
    kx_test::TempDir dir;
    auto r = write_atomic(dir / "nope" / "settings.json", "x");
    ASSERT_FALSE(r);
    // The parent folder is not created, and the error comes back as no_such_file_or_directory.
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(AtomicWrite, FailedRenameKeepsTheOldTargetAndTheNewTextInTmp) {
    kx_test::TempDir dir;
    // A non-empty folder cannot be replaced by a file.
    const fs::path target = dir / "state.json";
    fs::create_directory(target);
    spit(target / "inside", "old");
    // Placing a file over a non-empty folder fails with is_a_directory. The folder keeps its
    // content, and the new text remains in the temporary file.
    auto r = write_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
    EXPECT_EQ(slurp(target / "inside"), "old");
    EXPECT_EQ(slurp(dir / "state.json.tmp"), "new");
}

TEST(AtomicWrite, RefusesToWriteThroughALinkAtTheTemporaryName) {
    kx_test::TempDir dir;
    spit(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "settings.json.tmp");
    // With a link at the temporary name the write fails with too_many_symbolic_link_levels. The
    // link's target keeps its content and no target file appears.
    auto r = write_atomic(dir / "settings.json", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(slurp(dir / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST(AtomicWrite, NewFileGetsPermissionsThroughTheCreationMask) {
    kx_test::TempDir dir;
    // umask is process-wide, so it is restored right after the call and before any assertion can
    // leave the test early.
    const mode_t old = ::umask(022);
    auto r = write_atomic(dir / "f.json", "x");
    ::umask(old);
    ASSERT_TRUE(r);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f.json").c_str(), &st), 0);
    // Under mask 022 the new file's permission bits read 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}
