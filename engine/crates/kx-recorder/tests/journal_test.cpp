/*
 * Exercises the recorder's journal: the pretty text that to_text writes, the strict reader
 * Journal::parse, the limits that check enforces, the id built from an inode, and the file helpers
 * make, write, read_journal, journal_path and corrupt_path. Most tests start from sample_journal
 * and expect either exact output or an exact refusal text. Reading is tested in both the object
 * form and the positional array form. The file tests run in a TempDir, so writing and reading go
 * through the real file system.
 */
#include "kx_recorder/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_test/files.hpp"
#include "kx_test/temp_dir.hpp"

namespace kx_recorder::journal {
namespace {

using namespace std::chrono_literals;

// Both files share one volume but have different ids. The first id's eight bytes all differ, so
// their order shows plainly in the expected text.
Journal sample_journal() {
    Journal j;
    j.folder = "/Users/ann/Music/Lumentaris Recordings";
    j.started_at = "2026-12-12T22:05:09+01:00";
    j.files = {{"2026-12-12 22-05-09 Voice.flac", 16777220, id_of(0x0102030405060708ull)},
               {"2026-12-12 22-05-09 Mix.flac", 16777220, id_of(42)}};
    return j;
}

TEST(JournalText, IsPrettyWithKeysInFieldOrder) {
    // The layout uses two-space indents, keys in declaration order and one trailing newline. The
    // text holds "version": 1 although sample_journal never sets it, so a default Journal carries
    // version 1.
    const std::string expected = R"({
  "version": 1,
  "folder": "/Users/ann/Music/Lumentaris Recordings",
  "started_at": "2026-12-12T22:05:09+01:00",
  "files": [
    {
      "name": "2026-12-12 22-05-09 Voice.flac",
      "volume": 16777220,
      "id": "0807060504030201" "0000000000000000"
    },
    {
      "name": "2026-12-12 22-05-09 Mix.flac",
      "volume": 16777220,
      "id": "2a00000000000000" "0000000000000000"
    }
  ]
}
)";
    // The id literal is split above only to keep the line short.
    std::string want = expected;
    // Removes every quote-space-quote triple, so each split pair becomes one 32-digit id. For
    // example, "0807060504030201" "0000000000000000" turns into 08070605040302010000000000000000.
    for (std::size_t p; (p = want.find("\" \"")) != std::string::npos;) want.erase(p, 3);
    EXPECT_EQ(sample_journal().to_text(), want);
}

TEST(JournalText, ReadsBackInAnyKeyOrderAndInPositionalForm) {
    const Journal j = sample_journal();
    // A round trip through text must give a Journal equal to the source. Equality covers every
    // field, so nothing may be lost or reordered.
    auto same = Journal::parse(j.to_text());
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, j);

    // The keys come in reverse order, inside the file entry as well, and must still land in the
    // right fields.
    auto reordered = Journal::parse(R"({"files": [{"id": ")" + j.files[0].id +
                                    R"(", "volume": 16777220, "name": "a.flac"}],
        "started_at": "s", "folder": "/f", "version": 1})");
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(reordered->files[0].name, "a.flac");
    EXPECT_EQ(reordered->folder, "/f");

    // This is the positional form: an array of version, folder, started_at and files, with each
    // file as [name, volume, id]. Spaces after the closing bracket are accepted.
    auto positional = Journal::parse(R"([1, "/f", "s", [["a.flac", 7, ")" + j.files[1].id + R"("]]]  )");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->files[0].volume, 7u);
    EXPECT_EQ(positional->files[0].id, j.files[1].id);
}

TEST(JournalText, StrictReaderRefusesWithTheReadersTexts) {
    const std::string id = id_of(1);
    const std::string file = R"({"name": "a.flac", "volume": 1, "id": ")" + id + R"("})";
    struct Case {
        std::string text;
        std::string error;
    };
    // Each case breaks exactly one rule and pins the reader's full message, including its line and
    // column where it gives them. Both arrays that are too short and arrays that are too long are
    // refused, with different wording.
    const std::vector<Case> cases = {
        {R"({"version": 1, "folder": "/f", "started_at": "s", "files": [], "extra": 1})",
         "unknown field `extra`, expected one of `version`, `folder`, `started_at`, `files`"},
        {R"({"version": 1, "folder": "/f", "files": []})", "missing field `started_at`"},
        {R"({"version": 1, "version": 1, "folder": "/f", "started_at": "s", "files": []})",
         "duplicate field `version` at line 1 column 16"},
        {R"({"version": 1, "folder": "/f", "started_at": "s", "files": []} x)", "trailing characters at line 1 column 64"},
        {R"({"version": 1, "folder": "/f", "started_at": "s", "files": [{"name": "a.flac", "volume": 1}]})",
         "missing field `id`"},
        {R"({"version": -1, "folder": "/f", "started_at": "s", "files": []})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"version": 1, "folder": 3, "started_at": "s", "files": []})", "invalid type: integer `3`, expected a string"},
        {R"([1, "/f", "s"])", "invalid length 3, expected struct Journal with 4 elements"},
        {R"([1, "/f", "s", [], 5])", "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = Journal::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // The forms mix: a positional journal may hold a file written as an object. Trailing newline,
    // tab and space do not count as trailing characters.
    EXPECT_TRUE(Journal::parse("[1, \"/f\", \"s\", [" + file + "]]\n\t "));
}

TEST(JournalChecks, RefuseWhatAJournalNeverHolds) {
    const std::string good_id = id_of(99);
    struct Case {
        const char* what;
        void (*edit)(Journal&);
        bool ok;
    };
    static const std::string long_name = std::string(507, 'n') + ".flac";  // 512 bytes
    // The resize cases copy entry 0, so 17 files with identical names and ids still pass: check
    // does not look for duplicates. Names must be 1 to 512 bytes, contain no slash, colon or
    // backslash, and end in lower-case ".flac". Ids must be exactly 32 hex digits of either case.
    const std::vector<Case> cases = {
        {"as written", [](Journal&) {}, true},
        {"version 2", [](Journal& j) { j.version = 2; }, false},
        {"no files", [](Journal& j) { j.files.clear(); }, false},
        {"17 files", [](Journal& j) { j.files.resize(17, j.files[0]); }, true},
        {"18 files", [](Journal& j) { j.files.resize(18, j.files[0]); }, false},
        {"empty name", [](Journal& j) { j.files[0].name = ""; }, false},
        {"512-byte name", [](Journal& j) { j.files[0].name = long_name; }, true},
        {"513-byte name", [](Journal& j) { j.files[0].name = "x" + long_name; }, false},
        {"slash", [](Journal& j) { j.files[0].name = "a/b.flac"; }, false},
        {"colon", [](Journal& j) { j.files[0].name = "a:b.flac"; }, false},
        {"backslash", [](Journal& j) { j.files[0].name = "a\\b.flac"; }, false},
        {"upper-case ending", [](Journal& j) { j.files[0].name = "a.FLAC"; }, false},
        {"31-digit id", [](Journal& j) { j.files[1].id.pop_back(); }, false},
        {"33-digit id", [](Journal& j) { j.files[1].id.push_back('0'); }, false},
        {"non-hex id", [](Journal& j) { j.files[1].id[5] = 'g'; }, false},
        {"upper-case id", [](Journal& j) { j.files[1].id = "0A0B0C0D0E0F0000" "0000000000000000"; }, true},
    };
    for (const auto& c : cases) {
        Journal j = sample_journal();
        c.edit(j);
        // Only success or failure of check is compared here, not its message.
        EXPECT_EQ(static_cast<bool>(j.check()), c.ok) << c.what;
    }
}

TEST(JournalIds, EncodeTheInodeLittleEndianThenZeros) {
    EXPECT_EQ(id_of(0x1122334455667788ull), "8877665544332211" "0000000000000000");
    // decode_id yields the bytes in the order of the hex pairs. Upper-case "FF" in the last pair
    // reads as 0xFF, and a 15-digit string is refused.
    auto bytes = decode_id("8877665544332211" "00000000000000FF");
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x88);
    EXPECT_EQ((*bytes)[7], 0x11);
    EXPECT_EQ((*bytes)[15], 0xFF);
    EXPECT_FALSE(decode_id("887766554433221"));
}

TEST(JournalFiles, NameEachOpenFileByItsIdentity) {
    kx_test::TempDir dir;
    const int a = ::open((dir / "a.flac").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    const int b = ::open((dir / "b.flac").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::vector<OpenTakeFile> files = {{"a.flac", a}, {"b.flac", b}};
    // make takes the volume and id of each entry from the open descriptor, not from the name. Two
    // files in one directory therefore share a volume but get different ids.
    auto j = Journal::make(dir.path().string(), "2026-12-12T22:05:09+01:00", files);
    ASSERT_TRUE(j);
    struct ::stat st{};
    ASSERT_EQ(::fstat(b, &st), 0);
    EXPECT_EQ(j->version, 1u);
    ASSERT_EQ(j->files.size(), 2u);
    EXPECT_EQ(j->files[1].name, "b.flac");
    EXPECT_EQ(j->files[1].volume, volume_of(st));
    EXPECT_EQ(j->files[1].id, id_of(st.st_ino));
    EXPECT_NE(j->files[0].id, j->files[1].id);
    ::close(a);
    ::close(b);

    // Descriptor a is closed by now, so make fails. The failure comes back as a std::errc code,
    // not a text.
    const std::vector<OpenTakeFile> closed = {{"a.flac", a}};
    auto bad = Journal::make("/f", "s", closed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), std::errc::bad_file_descriptor);
}

TEST(JournalFiles, WriteReplacesTheFileAndReadsBackChecked) {
    kx_test::TempDir dir;
    const auto path = journal_path(dir.path());
    EXPECT_EQ(path.filename(), "recorder-journal.json");
    kx_test::spit(path, "old");
    const Journal j = sample_journal();
    // The file already holds "old"; write must replace it completely, which the slurp comparison
    // below proves.
    ASSERT_TRUE(j.write(path));
    EXPECT_EQ(kx_test::slurp(path), j.to_text());
    auto back = read_journal(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, j);

    // write does not create missing parent directories. It reports the missing one as
    // no_such_file_or_directory.
    auto missing = j.write(dir / "gone" / "recorder-journal.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(JournalFiles, ReadingCapsTheSizeAndRefusesWhatIsNoFile) {
    kx_test::TempDir dir;
    const auto path = journal_path(dir.path());
    std::string text = sample_journal().to_text();
    // Pads the text with spaces to exactly 65536 bytes, which read_journal still accepts. One byte
    // more is refused even though the JSON stays valid.
    text.resize(65536, ' ');
    kx_test::spit(path, text);
    EXPECT_TRUE(read_journal(path));
    text.push_back(' ');
    kx_test::spit(path, text);
    EXPECT_FALSE(read_journal(path));

    // A second JSON value after the journal makes the whole file unreadable.
    kx_test::spit(path, sample_journal().to_text() + "{}");
    EXPECT_FALSE(read_journal(path));

    // A FIFO in its place is refused without waiting for a writer.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto fifo = read_journal(path);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "not a regular file");
}

TEST(JournalFiles, ACorruptJournalIsNamedAfterTheSeconds) {
    const std::filesystem::path p = "/cfg/recorder-journal.json";
    // The suffix is the whole seconds since the epoch. The next check shows a time before the
    // epoch clamps to 0.
    EXPECT_EQ(corrupt_path(p, std::chrono::system_clock::time_point(1700000000s)),
              "/cfg/recorder-journal.json.corrupt-1700000000");
    EXPECT_EQ(corrupt_path(p, std::chrono::system_clock::time_point(-5s)), "/cfg/recorder-journal.json.corrupt-0");
}

}  // namespace
}  // namespace kx_recorder::journal
