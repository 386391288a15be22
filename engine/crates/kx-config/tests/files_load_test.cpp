/*
 * Exercises the settings loader `load_settings` and its helpers `read_capped` and `prune_corrupt`
 * against real files in temporary directories. Each test writes files with `spit` and calls
 * `load_at` with a fixed clock value. It then checks the returned value, the notice, `read_only`,
 * `read_error` and the log, and compares what `names_in` finds left in the directory. The cases
 * cover missing, oversized, damaged, newer, older, unreadable and non-regular files, recovery from
 * a `.bak` copy, and the versioned backup taken before a write-back. They also cover how
 * quarantined `.corrupt-<now>` copies are named and pruned to the five newest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "kx_config/files/load.hpp"
#include "kx_test/temp_dir.hpp"
#include "kx_test/files.hpp"

namespace fs = std::filesystem;
using namespace kx_config::files;

namespace {

using kx_test::slurp;
using kx_test::spit;

// Collects the bare names of the direct entries of `dir`, so a test can compare a directory's
// whole content as a set, whatever the iteration order; `directory_iterator` throws if `dir`
// cannot be opened.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A settings file at `version` whose values differ from the defaults.
std::string settings_text(std::string_view version, std::string_view extra = "") {
    // `version` is spliced in unquoted, so callers can pass a whole number, a quoted string or a
    // fractional form. `extra` goes just before the closing brace, so it must start with a comma.
    return std::string(R"({"schema_version": )") + std::string(version) +
           R"(, "kind": "kx-settings", "app_version": "0.3.1", "saved_at": "2025-01-02T03:04:05Z",
"engine": {"sample_rate": 96000, "block_frames": 128, "master": "", "latency_catch_up": false},
"meter_rate_hz": 60, "autostart": false)" +
           std::string(extra) + "}";
}

// Passed as `now`, this value appears verbatim as the suffix of quarantine names such as
// `settings.json.corrupt-1700000000`.
constexpr std::uint64_t kNow = 1700000000;

// Wraps a load result so tests can compare the notice code and message as plain strings, with an
// empty string standing for no notice.
struct Loaded {
    LoadOutcome<Settings> out;
    std::string notice_code() const { return out.notice ? out.notice->code : ""; }
    std::string notice_text() const { return out.notice ? out.notice->message : ""; }
};

// Loads settings from `p` with the given clock; the default `kNow` is the suffix most tests expect
// in quarantine names.
Loaded load_at(const fs::path& p, std::uint64_t now = kNow) { return {load_settings(p, now)}; }

}  // namespace

// Exactly `kMaxFileBytes` bytes are accepted and one byte more is refused with a size error; a
// missing file keeps its OS error code, and `error_text` formats that code with its number.
TEST(ReadCapped, OneMebibyteIsTheLimit) {
    kx_test::TempDir dir;
    spit(dir / "exact", std::string(kMaxFileBytes, ' '));
    spit(dir / "over", std::string(kMaxFileBytes + 1, ' '));
    auto exact = read_capped(dir / "exact");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), kMaxFileBytes);
    auto over = read_capped(dir / "over");
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), "file larger than 1 MiB");
    auto missing = read_capped(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(error_text(missing.error()), "No such file or directory (os error 2)");
}

// A missing file gives defaults with no notice and is not read-only. The directory stays empty, so
// nothing is written back, backed up or quarantined.
TEST(Load, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
    kx_test::TempDir dir;
    auto l = load_at(dir / "settings.json");
    EXPECT_EQ(l.out.value, Settings{});
    EXPECT_FALSE(l.out.notice);
    EXPECT_FALSE(l.out.read_only);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Every content that cannot become valid settings takes the same path, from bad JSON through size
// and schema errors to a failed check. The result is defaults and a `config_recovered` notice
// whose parenthesis starts with the reason. The original bytes move to `.corrupt-<now>`, and
// `settings.json` itself is gone.
TEST(Load, UnusableContentIsQuarantinedWithItsReason) {
    struct Case {
        const char* what;
        std::string text;
        std::string reason;  // the start of the reason
    };
    // A text, fractional or absent schema_version all give the same "missing schema_version"
    // reason, so only a whole number is read as a version; 0 is read but has no migration step.
    const Case cases[] = {
        {"lone brace", "{", "not JSON: "},
        {"two mebibytes", std::string(2 * kMaxFileBytes, ' '), "file larger than 1 MiB"},
        {"no schema_version", R"({"kind": "kx-settings"})", "missing schema_version"},
        {"schema_version 0", settings_text("0"), "no migration from v0"},
        {"schema_version as text", settings_text("\"5\""), "missing schema_version"},
        {"schema_version fractional", settings_text("2.0"), "missing schema_version"},
        {"unknown key", settings_text("5", R"(, "theme": 1)"), "schema: unknown field `theme`"},
        {"failed check", settings_text("5", R"(, "cables": [], "devices": {"vin:99": {"mode": "shared"}})"),
         "invalid: vin:99: invalid device key"},
    };
    // Each case gets a fresh directory, so the single expected quarantine name cannot collide with
    // an earlier case's copy.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kx_test::TempDir dir;
        spit(dir / "settings.json", c.text);
        auto l = load_at(dir / "settings.json");
        EXPECT_EQ(l.out.value, Settings{});
        EXPECT_FALSE(l.out.read_only);
        EXPECT_EQ(l.notice_code(), "config_recovered");
        // Only the start of the reason is compared, because parser messages go on with positions,
        // while the wrapper text before and after it is fixed.
        const std::string start = "settings.json could not be loaded (" + c.reason;
        EXPECT_EQ(l.notice_text().substr(0, start.size()), start) << l.notice_text();
        EXPECT_TRUE(l.notice_text().ends_with("); using defaults")) << l.notice_text();
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json.corrupt-1700000000"});
        EXPECT_EQ(slurp(dir / "settings.json.corrupt-1700000000"), c.text);
    }
}

// The parser's full message for a lone brace, with its line and column, is passed through into the
// notice unchanged.
TEST(Load, LoneBraceNamesItsPlace) {
    kx_test::TempDir dir;
    spit(dir / "settings.json", "{");
    auto l = load_at(dir / "settings.json");
    EXPECT_EQ(l.notice_text(),
              "settings.json could not be loaded (not JSON: EOF while parsing an object at line 1 column 1); "
              "using defaults");
}

// A schema_version above the current 5 makes the loader mark the result read-only and keep the
// file byte for byte. A readable newer file is used as is. One with unknown keys falls back to
// defaults without being quarantined.
TEST(Load, NewerFileIsUsedReadOnlyAndLeftByteForByte) {
    kx_test::TempDir dir;
    const std::string valid = settings_text("7");
    const std::string unknown = settings_text("7", R"(, "theme": "dark")");
    // The same directory is reused, so each pass overwrites `settings.json`; the set check shows
    // that no backup or quarantine copy was made either time.
    for (const auto& text : {valid, unknown}) {
        spit(dir / "settings.json", text);
        auto l = load_at(dir / "settings.json");
        EXPECT_TRUE(l.out.read_only);
        EXPECT_EQ(l.notice_code(), "config_newer_version");
        EXPECT_EQ(l.notice_text(), "settings.json was written by a newer version of Lumentaris; it will not be changed");
        EXPECT_EQ(slurp(dir / "settings.json"), text);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
        // The readable one is used; the other leaves the defaults.
        EXPECT_EQ(l.out.value.meter_rate_hz, text == valid ? 60u : 30u);
    }
}

// An older version is migrated in memory, and the original bytes are kept as
// `settings.json.v3.bak`. The file is then rewritten at version 5 in `to_field_order_json` layout,
// and none of this raises a notice.
TEST(Load, OlderFileIsBackedUpThenWrittenBackInFieldOrder) {
    kx_test::TempDir dir;
    const std::string old = settings_text("3");
    spit(dir / "settings.json", old);
    auto l = load_at(dir / "settings.json");
    EXPECT_FALSE(l.out.notice);
    EXPECT_FALSE(l.out.read_only);
    EXPECT_EQ(l.out.value.engine.sample_rate, 96000u);
    EXPECT_EQ(l.out.value.schema_version, 5u);
    EXPECT_EQ(slurp(dir / "settings.json.v3.bak"), old);

    const std::string back = slurp(dir / "settings.json");
    EXPECT_EQ(back, to_field_order_json(l.out.value));
    EXPECT_TRUE(back.starts_with("{\n  \"schema_version\": 5,\n  \"kind\": \"kx-settings\",\n"));
    EXPECT_NE(back.find("\"saved_at\": \"2025-01-02T03:04:05Z\""), std::string::npos);
    EXPECT_EQ(back.back(), '}');
    // The write-back reads back as the same record.
    auto again = load_at(dir / "settings.json");
    // Loading the rewritten file gives an equal record, so the write-back loses nothing,
    // `saved_at` included.
    EXPECT_EQ(again.out.value, l.out.value);
}

// Even a file already at the current version, written by `to_file_json`, ends up in the
// field-order layout, and no backup file is made for it.
TEST(Load, CurrentSavedFormIsRewrittenInFieldOrder) {
    kx_test::TempDir dir;
    Settings s;
    s.meter_rate_hz = 15;
    spit(dir / "settings.json", to_file_json(s));
    auto l = load_at(dir / "settings.json");
    EXPECT_EQ(l.out.value.meter_rate_hz, 15u);
    EXPECT_EQ(slurp(dir / "settings.json"), to_field_order_json(l.out.value));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
}

// A leading byte order mark is skipped before parsing, so the file loads without a notice and
// equals the same text without it.
TEST(Load, ByteOrderMarkIsSkipped) {
    kx_test::TempDir dir;
    spit(dir / "plain.json", settings_text("5"));
    spit(dir / "bom.json", "\xEF\xBB\xBF" + settings_text("5"));
    auto plain = load_at(dir / "plain.json");
    auto bom = load_at(dir / "bom.json");
    EXPECT_FALSE(bom.out.notice);
    EXPECT_EQ(bom.out.value, plain.out.value);
    EXPECT_EQ(bom.out.value.meter_rate_hz, 60u);
}

// When `settings.json` is damaged and `settings.json.bak` is usable, the backup's values are
// returned and the damaged file is quarantined. `settings.json` is not recreated, and the `.bak`
// stays byte-identical.
TEST(Load, DamagedFileRecoversFromTheLastGoodCopy) {
    kx_test::TempDir dir;
    spit(dir / "settings.json", "not json");
    const std::string bak = settings_text("2");
    spit(dir / "settings.json.bak", bak);
    auto l = load_at(dir / "settings.json");
    EXPECT_EQ(l.out.value.meter_rate_hz, 60u);
    EXPECT_TRUE(l.notice_text().ends_with("; using the last good copy")) << l.notice_text();
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
    // The copy is neither written back nor copied.
    EXPECT_EQ(slurp(dir / "settings.json.bak"), bak);
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"settings.json.bak", "settings.json.corrupt-1700000000"}));
}

// A `.bak` that is bad JSON or newer than the current version is not used, so the result falls
// back to defaults with the defaults notice.
TEST(Load, UnusableLastGoodCopyGivesDefaults) {
    for (const std::string& bak : {std::string("{"), settings_text("9")}) {
        kx_test::TempDir dir;
        spit(dir / "settings.json", "[");
        spit(dir / "settings.json.bak", bak);
        auto l = load_at(dir / "settings.json");
        EXPECT_EQ(l.out.value, Settings{});
        EXPECT_TRUE(l.notice_text().ends_with("; using defaults"));
    }
}

// After a quarantine with now=100, only the five highest numeric suffixes among `state.json`'s
// copies survive: 4 to 7 and 100. Suffixes that do not read as numbers, here "old" and "+3x", are
// never pruned, and neither are other files' copies.
TEST(Load, QuarantineKeepsTheFiveNewestCopies) {
    kx_test::TempDir dir;
    for (int i = 1; i <= 7; ++i) spit(dir / ("state.json.corrupt-" + std::to_string(i)), "x");
    spit(dir / "state.json.corrupt-old", "x");
    spit(dir / "state.json.corrupt-+3x", "x");
    spit(dir / "other.json.corrupt-1", "x");
    spit(dir / "state.json", "{");
    auto l = load_at(dir / "state.json", 100);
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"state.json.corrupt-4", "state.json.corrupt-5", "state.json.corrupt-6",
                                     "state.json.corrupt-7", "state.json.corrupt-100", "state.json.corrupt-old",
                                     "state.json.corrupt-+3x", "other.json.corrupt-1"}));
}

// A leading plus sign is parsed, so "+1" counts as 1 and is the copy pruned. A suffix that
// overflows does not read as a number and is kept. A missing folder makes `prune_corrupt` a quiet
// no-op.
TEST(PruneCorrupt, PlusSignReadsAndOverflowDoesNot) {
    kx_test::TempDir dir;
    for (const char* n : {"+1", "2", "3", "4", "5", "6", "99999999999999999999"})
        spit(dir / (std::string("f.corrupt-") + n), "x");
    prune_corrupt(dir / "f");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f.corrupt-2", "f.corrupt-3", "f.corrupt-4",
                                                          "f.corrupt-5", "f.corrupt-6",
                                                          "f.corrupt-99999999999999999999"}));
    prune_corrupt(dir / "missing-folder" / "f");  // reports nothing
}

// A file that exists but cannot be read is not damage: it is neither moved
// nor written, and the error comes back for the log.
TEST(Load, UnreadableFileIsLeftAloneAndReadOnly) {
    kx_test::TempDir dir;
    fs::create_directory(dir / "settings.json");  // opens, but reading fails
    auto l = load_at(dir / "settings.json");
    EXPECT_EQ(l.out.value, Settings{});
    EXPECT_TRUE(l.out.read_only);
    EXPECT_EQ(l.out.read_error, std::errc::is_a_directory);
    // A read failure still yields the `config_recovered` code and defaults, but `read_error`
    // carries the OS error and exactly one log line is written.
    EXPECT_EQ(l.notice_code(), "config_recovered");
    EXPECT_EQ(l.notice_text(), "settings.json could not be loaded (Is a directory (os error 21)); using defaults");
    ASSERT_EQ(l.out.log.size(), 1u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});

    if (::geteuid() != 0) {  // permissions do not bind the superuser
        kx_test::TempDir d2;
        const std::string text = settings_text("3");
        spit(d2 / "settings.json", text);
        ::chmod((d2 / "settings.json").c_str(), 0);
        // With mode 0 the open fails, so this version-3 file is neither backed up nor rewritten,
        // although a readable one would be.
        auto p = load_at(d2 / "settings.json");
        EXPECT_TRUE(p.out.read_only);
        EXPECT_EQ(p.out.read_error, std::errc::permission_denied);
        ::chmod((d2 / "settings.json").c_str(), 0600);
        // Permissions are restored first so that `slurp` can confirm the bytes are unchanged.
        EXPECT_EQ(slurp(d2 / "settings.json"), text);
        EXPECT_EQ(names_in(d2.path()), std::set<std::string>{"settings.json"});
    }
}

// Damage twice in one second: the earlier copy keeps its name, the later one
// takes a numbered name, and pruning orders the two within their second.
TEST(Load, SecondQuarantineInOneSecondKeepsTheFirstCopy) {
    // Three loads at the same now=100: the first copy takes the plain name, and the later ones get
    // `.1` and `.2` appended instead of overwriting it.
    kx_test::TempDir dir;
    spit(dir / "state.json", "{first");
    load_at(dir / "state.json", 100);
    spit(dir / "state.json", "{second");
    load_at(dir / "state.json", 100);
    spit(dir / "state.json", "{third");
    load_at(dir / "state.json", 100);
    EXPECT_EQ(slurp(dir / "state.json.corrupt-100"), "{first");
    EXPECT_EQ(slurp(dir / "state.json.corrupt-100.1"), "{second");
    EXPECT_EQ(slurp(dir / "state.json.corrupt-100.2"), "{third");

    // With three later seconds added there are six copies. Pruning drops `corrupt-100`, which
    // orders before `100.1` and `100.2` within its second, and leaves the five newest.
    for (int i = 101; i <= 103; ++i) spit(dir / ("state.json.corrupt-" + std::to_string(i)), "x");
    prune_corrupt(dir / "state.json");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"state.json.corrupt-100.1", "state.json.corrupt-100.2", "state.json.corrupt-101",
                                     "state.json.corrupt-102", "state.json.corrupt-103"}));
}

// Nothing at the path may make loading wait: a FIFO (no writer ever comes)
// or a socket is a read error, left in place, with defaults and read-only;
// behind a damaged file, a FIFO in place of the last good copy is skipped.
TEST(Load, NonRegularFilesNeverBlockTheLoad) {
    kx_test::TempDir dir;
    // Opening a FIFO for reading blocks until a writer appears, so the file type must be checked
    // before reading. The loader reports `NotRegular` and leaves the FIFO in place.
    ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
    auto l = load_at(dir / "settings.json");
    EXPECT_EQ(l.out.value, Settings{});
    EXPECT_TRUE(l.out.read_only);
    EXPECT_EQ(l.out.read_error, make_error_code(FileError::NotRegular));
    EXPECT_EQ(l.notice_text(), "settings.json could not be loaded (not a regular file); using defaults");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});

    kx_test::TempDir d2;
    spit(d2 / "settings.json", "{");
    ASSERT_EQ(::mkfifo((d2 / "settings.json.bak").c_str(), 0600), 0);
    // Behind a damaged file, a FIFO `.bak` is passed over, so defaults are used and the damaged
    // file goes to `corrupt-7`. `read_only` stays false because the main file itself was readable.
    auto b = load_at(d2 / "settings.json", 7);
    EXPECT_EQ(b.out.value, Settings{});
    EXPECT_FALSE(b.out.read_only);
    EXPECT_EQ(b.notice_code(), "config_recovered");
    EXPECT_TRUE(fs::exists(d2 / "settings.json.corrupt-7"));

    // `read_capped` applies the same type check on its own, so a device file is refused as well.
    EXPECT_EQ(read_capped("/dev/null").error(), make_error_code(FileError::NotRegular));
}

// Without its backup copy, an old file is not replaced: the write-back would
// lose the old content for good.
TEST(Load, FailedBackupLeavesTheOlderFileUntouched) {
    kx_test::TempDir dir;
    const std::string old = settings_text("3");
    spit(dir / "settings.json", old);
    fs::create_directories(dir / "settings.json.v3.bak" / "occupied");  // the copy cannot land here
    // The migrated value is still returned and usable, but the file keeps its old bytes; the
    // failed backup is reported only in the log, not as a notice.
    auto l = load_at(dir / "settings.json");
    EXPECT_EQ(l.out.value.engine.sample_rate, 96000u);
    EXPECT_FALSE(l.out.read_only);
    EXPECT_FALSE(l.out.notice);
    EXPECT_EQ(slurp(dir / "settings.json"), old);
    ASSERT_EQ(l.out.log.size(), 1u);
    EXPECT_NE(l.out.log[0].find("backup"), std::string::npos);
}
