// The recording folder: opening and checking it, creating take files inside
// it, finding files by number, and the questions about its volume.
#include "kx_recorder/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "kx_recorder/naming.hpp"
#include "kx_test/files.hpp"
#include "kx_test/temp_dir.hpp"

namespace kx_recorder::folder {
namespace {

namespace fs = std::filesystem;

// lstat reports the entry itself, so a link yields its own inode, not its target's. A failed call
// records a test failure and returns 0 from the zeroed struct.
std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_ino;
}

// The temporary folder as the system resolves it (it may itself lie
// behind a link).
fs::path real(const kx_test::TempDir& d) { return fs::canonical(d.path()); }

TEST(FolderOpen, OpensARealFolderAndKeepsItsResolvedPathAndIdentity) {
    kx_test::TempDir dir;
    const fs::path p = real(dir);
    // The path is canonical first, because open keeps the resolved path and the test compares
    // text.
    auto f = Folder::open(p.string());
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->path(), p.string());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Besides the path, open keeps the folder's inode, its device and an open descriptor.
    EXPECT_EQ(f->ino(), st.st_ino);
    EXPECT_EQ(f->dev(), static_cast<std::int64_t>(st.st_dev));
    EXPECT_GE(f->fd(), 0);
}

TEST(FolderOpen, RefusesLinksFilesAndMissingFoldersWithTheirCodes) {
    kx_test::TempDir dir;
    const fs::path base = real(dir);
    fs::create_directory(base / "takes");
    fs::create_directory_symlink(base / "takes", base / "link");
    kx_test::spit(base / "file", "x");
    struct Case {
        fs::path path;
        std::string message;
        FolderErrorKind kind;
    };
    // Each refusal carries a message and a kind. For a missing folder, the message adds the
    // system's error text in parentheses.
    const Case cases[] = {
        {base / "link", (base / "link").string() + " is a symbolic link; choose the real folder", FolderErrorKind::Invalid},
        {base / "file", (base / "file").string() + " is not a folder", FolderErrorKind::Invalid},
        {base / "gone", (base / "gone").string() + " does not exist (No such file or directory)",
         FolderErrorKind::Unavailable},
    };
    for (const Case& c : cases) {
        auto f = Folder::open(c.path.string());
        ASSERT_FALSE(f) << c.path;
        EXPECT_EQ(f.error().message, c.message);
        EXPECT_EQ(f.error().kind, c.kind);
    }
    using kx_proto::recorder::RecorderErrorCode;
    // code() maps each of the three kinds to its own protocol error code.
    EXPECT_EQ((FolderError{"", FolderErrorKind::Invalid}.code()), RecorderErrorCode::FolderInvalid);
    EXPECT_EQ((FolderError{"", FolderErrorKind::Unavailable}.code()), RecorderErrorCode::FolderUnavailable);
    EXPECT_EQ((FolderError{"", FolderErrorKind::NotWritable}.code()), RecorderErrorCode::FolderNotWritable);
}

TEST(FolderOpen, APermissionDeniedPlaceIsNotWritable) {
    // Root bypasses permission bits, so the refusal this test expects would not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
    kx_test::TempDir dir;
    const fs::path locked = real(dir) / "locked";
    fs::create_directory(locked);
    fs::create_directory(locked / "takes");
    // With no permissions on the parent, the path to takes cannot be searched and open reports
    // permission denied as NotWritable. Permissions are restored before any assert, so the
    // temporary folder can still be removed even if an assert stops the test early.
    fs::permissions(locked, fs::perms::none);
    auto f = Folder::open((locked / "takes").string());
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, (locked / "takes").string() + " is not writable (Permission denied)");
    EXPECT_EQ(f.error().kind, FolderErrorKind::NotWritable);
}

TEST(FolderOpen, APathThatIsNotUtf8CannotBeOpened) {
    kx_test::TempDir dir;
    // A lone 0xFF byte is not valid UTF-8. The folder exists on disk, yet open refuses the path
    // text.
    const fs::path odd = real(dir) / "take\xff";
    fs::create_directory(odd);
    auto f = Folder::open(odd.string());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, odd.string() + " cannot be opened (path is not UTF-8)");
    EXPECT_EQ(f.error().kind, FolderErrorKind::Unavailable);
}

TEST(FolderReopen, ComparesOnlyThePathText) {
    kx_test::TempDir dir;
    const fs::path base = real(dir);
    fs::create_directory(base / "takes");
    // Moved away and another folder made under the old name: still the
    // same path, so it passes.
    fs::rename(base / "takes", base / "old");
    fs::create_directory(base / "takes");
    // reopen compares the resolved path text with the given text, not the inode. A different
    // folder under the old name therefore passes.
    EXPECT_TRUE(Folder::reopen((base / "takes").string()));

    // A parent turned into a link elsewhere: the path now resolves apart.
    fs::create_directory(base / "a");
    fs::create_directory(base / "a" / "rec");
    fs::create_directory(base / "b");
    fs::create_directory(base / "b" / "rec");
    const std::string chosen = (base / "a" / "rec").string();
    ASSERT_TRUE(Folder::reopen(chosen));
    fs::rename(base / "a", base / "a-moved");
    // With a/ now a link to b/, the chosen path resolves to b/rec. The text differs, so reopen
    // fails and names the new target.
    fs::create_directory_symlink(base / "b", base / "a");
    auto f = Folder::reopen(chosen);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message,
              "the folder changed (it now resolves to " + (base / "b" / "rec").string() + "); choose it again");
    EXPECT_EQ(f.error().kind, FolderErrorKind::Invalid);
}

TEST(SamePath, IgnoresLetterCaseOnly) {
    // Letter case is ignored, including non-ASCII letters, but a trailing slash still makes two
    // paths differ.
    EXPECT_TRUE(same_path("/Users/Ann/Music/Takes", "/users/ann/music/TAKES"));
    EXPECT_TRUE(same_path("/Ärger/Ω", "/ärger/ω"));
    EXPECT_FALSE(same_path("/a/b", "/a/b/"));
}

TEST(FolderCreateFile, CreatesExclusivelyAndRefusesNamesThatLeaveTheFolder) {
    kx_test::TempDir dir;
    auto f = Folder::open(real(dir).string());
    ASSERT_TRUE(f);
    auto made = f->create_file("2025-03-07 09-05-01 Mix.flac");
    ASSERT_TRUE(made) << made.error().message;
    struct stat st {};
    ASSERT_EQ(::fstat(made->get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The umask can only be read by setting it, so it is set to 0 and restored at once. The new
    // file must have mode 0644 less that mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    // Creation is exclusive: a second create of the same name fails as already existing, and so
    // does a dangling link, without its target ever being created.
    auto again = f->create_file("2025-03-07 09-05-01 Mix.flac");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists());

    fs::create_symlink("/nonexistent-target", real(dir) / "dangling.flac");
    auto link = f->create_file("dangling.flac");
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().already_exists());
    EXPECT_FALSE(fs::exists("/nonexistent-target"));

    // Empty names and names with a slash, a colon or a parent reference are all refused with the
    // same message.
    for (const char* bad : {"", "a/b.flac", "a:b.flac", "../x.flac"}) {
        auto r = f->create_file(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "not a single file name") << bad;
    }
    // The explicit length 3 keeps the embedded NUL in the view, and that name is refused too.
    auto nul = f->create_file(std::string_view("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "not a single file name");
}

TEST(FolderOpenById, FindsAFileOfTheFolderByItsNumber) {
    kx_test::TempDir dir;
    const fs::path base = real(dir);
    auto f = Folder::open(base.string());
    ASSERT_TRUE(f);
    kx_test::spit(base / "take.flac", "fLaC");
    const std::uint64_t ino = inode_of(base / "take.flac");

    // open_by_id finds a file of the folder by its inode number and opens it for writing.
    auto opened = f->open_by_id(ino);
    ASSERT_TRUE(opened) << opened.error().message;
    struct stat st {};
    ASSERT_EQ(::fstat(opened->get(), &st), 0);
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(::write(opened->get(), "x", 1), 1);  // opened for writing

    // has_entry needs both the name and the inode to match.
    EXPECT_TRUE(f->has_entry("take.flac", ino));
    EXPECT_FALSE(f->has_entry("other.flac", ino));
    EXPECT_FALSE(f->has_entry("take.flac", ino + 1));

    fs::create_hard_link(base / "take.flac", base / "second-link.flac");
    // A file with a second hard link is refused, as is a directory further down. A number whose
    // file has gone fails with ENOENT.
    auto linked = f->open_by_id(ino);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "not a plain file with one link");

    fs::remove(base / "second-link.flac");
    fs::remove(base / "take.flac");
    auto gone = f->open_by_id(ino);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ENOENT);

    fs::create_directory(base / "sub");
    auto sub = f->open_by_id(inode_of(base / "sub"));
    EXPECT_FALSE(sub);
}

TEST(Validate, ChecksSyntaxThenTheVolumeThenOpens) {
    kx_test::TempDir dir;
    const fs::path base = real(dir);
    // These stubs fix the drive answer, so each branch of validate is tested without a real
    // network or missing volume.
    const DriveKindFn local = [](std::string_view) { return DriveKind::Local; };
    const DriveKindFn network = [](std::string_view) { return DriveKind::Network; };
    const DriveKindFn away = [](std::string_view) { return DriveKind::Unavailable; };

    auto ok = validate(base.string(), local);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, base.string());

    // A relative path fails as Invalid at the syntax step.
    auto relative = validate("takes/today", local);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().kind, FolderErrorKind::Invalid);

    // The network answer comes before any attempt to open the folder.
    auto net = validate((base / "not-there").string(), network);
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error().message,
              (base / "not-there").string() + " is not on a local volume (network volumes are not allowed)");
    EXPECT_EQ(net.error().kind, FolderErrorKind::Invalid);

    auto gone = validate(base.string(), away);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, base.string() + " is not available");
    EXPECT_EQ(gone.error().kind, FolderErrorKind::Unavailable);

    // drive_type is the real classifier: the temporary folder is local and a missing path is
    // Unavailable.
    EXPECT_TRUE(check_drive(base.string(), drive_type));
    EXPECT_EQ(drive_type(base.string()), DriveKind::Local);
    EXPECT_EQ(drive_type((base / "not-there").string()), DriveKind::Unavailable);
}

TEST(VolumeInfo, ReportsTypeFreeSpaceAndLocality) {
    kx_test::TempDir dir;
    // The reported type name is non-empty and at most 16 characters, and the temporary folder
    // counts as local.
    auto info = volume_info(real(dir).string());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->type_name.empty());
    EXPECT_LE(info->type_name.size(), 16u);
    EXPECT_TRUE(info->is_local());
    auto free = free_bytes(real(dir).string());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);

    // A path with an embedded NUL fails, as does a missing folder. free_bytes carries the system
    // error ENOENT for the missing one.
    EXPECT_FALSE(volume_info(std::string_view("/tmp\0x", 6)));
    EXPECT_FALSE(volume_info("/no/such/folder"));
    auto missing = free_bytes("/no/such/folder");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(VolumeInfo, FreeSpaceSaturatesAndFatIsRecognisedByName) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Block size times block count, clamped at the largest 64-bit value. For example, 4096 × 1000
    // = 4096000, while 2^32 × 2^32 = 2^64 does not fit and saturates. Zero times anything stays 0.
    EXPECT_EQ(saturating_free_bytes(4096, 1000), 4096000u);
    EXPECT_EQ(saturating_free_bytes(1ull << 32, 1ull << 32), kMax);
    EXPECT_EQ(saturating_free_bytes(0, kMax), 0u);
    // The FAT names match regardless of case but only as whole names, so exfat and msdosx do not
    // match.
    for (const char* fat : {"msdos", "MSDOS", "vfat"}) EXPECT_TRUE(is_fat_type(fat)) << fat;
    for (const char* other : {"exfat", "ext4", "", "msdosx"}) EXPECT_FALSE(is_fat_type(other)) << other;
}

TEST(DefaultFolder, ComesFromHomeWithoutItsTrailingSlashes) {
    // The default is a fixed folder under Music in the home, with trailing slashes of the home
    // removed first. A home of "/", an empty or null home, or one that is not UTF-8 gives no
    // default.
    EXPECT_EQ(default_folder_for("/home/ann"), "/home/ann/Music/Lumentaris Recordings");
    EXPECT_EQ(default_folder_for("/home/ann///"), "/home/ann/Music/Lumentaris Recordings");
    EXPECT_EQ(default_folder_for("/"), std::nullopt);
    EXPECT_EQ(default_folder_for(""), std::nullopt);
    EXPECT_EQ(default_folder_for(nullptr), std::nullopt);
    EXPECT_EQ(default_folder_for("/home/\xff"), std::nullopt);
}

TEST(CreateDefault, MakesTheFolderButNotItsParents) {
    kx_test::TempDir dir;
    const fs::path p = real(dir) / "Lumentaris Recordings";
    // create_default makes only the last folder and succeeds when it already exists as a folder. A
    // missing parent fails with ENOENT, and an existing plain file at the path fails.
    EXPECT_TRUE(create_default(p.string()));
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_TRUE(create_default(p.string()));  // already there
    auto deep = create_default((real(dir) / "Music" / "Lumentaris Recordings").string());
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().value(), ENOENT);
    kx_test::spit(real(dir) / "plain", "x");
    EXPECT_FALSE(create_default((real(dir) / "plain").string()));
}

TEST(MapOpenError, NamesTheFolderAndTheSystemReason) {
    struct Case {
        int err;
        std::string message;
        FolderErrorKind kind;
    };
    const Case cases[] = {
        {ELOOP, "/x is a symbolic link; choose the real folder", FolderErrorKind::Invalid},
        {ENOTDIR, "/x is not a folder", FolderErrorKind::Invalid},
        {EACCES, "/x is not writable (Permission denied)", FolderErrorKind::NotWritable},
        {EROFS, "/x is not writable (Read-only file system)", FolderErrorKind::NotWritable},
        {ENOENT, "/x does not exist (No such file or directory)", FolderErrorKind::Unavailable},
        {ENXIO, "/x does not exist (No such device or address)", FolderErrorKind::Unavailable},
        {ENODEV, "/x does not exist (No such device)", FolderErrorKind::Unavailable},
        {EIO, "/x cannot be opened (Input/output error)", FolderErrorKind::Unavailable},
    };
    for (const Case& c : cases) {
        // map_open_error puts the system's error text in the message. ELOOP reads as a link and
        // ENOTDIR as not a folder. EACCES and EROFS are NotWritable, and ENOENT, ENXIO and ENODEV
        // read as missing. Anything else, such as EIO, becomes Unavailable with "cannot be
        // opened".
        const FolderError e = map_open_error(c.err, "/x");
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.kind, c.kind);
    }
}

}  // namespace
}  // namespace kx_recorder::folder

namespace kx_recorder::naming {
namespace {

namespace fs = std::filesystem;
using kx_proto::recorder::RecorderErrorCode;

TEST(CreateTakeFiles, NumbersEachLineFromOneAndSkipsTakenNames) {
    kx_test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    kx_test::spit(base / "2025-03-07 09-05-01 Vox.flac", "");
    auto f = folder::Folder::open(base.string());
    ASSERT_TRUE(f);
    // Each line becomes "<stamp> <line>.flac", and a taken name gets " (n)" from 2 upward. Vox
    // already exists, so it gets (2). The first Mix is free, and the second Mix collides with the
    // file just made, so it gets (2).
    auto made = create_take_files(*f, "2025-03-07 09-05-01", {"Vox", "Mix", "Mix"});
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(made->size(), 3u);
    EXPECT_EQ((*made)[0].name, "2025-03-07 09-05-01 Vox (2).flac");
    EXPECT_EQ((*made)[1].name, "2025-03-07 09-05-01 Mix.flac");
    EXPECT_EQ((*made)[2].name, "2025-03-07 09-05-01 Mix (2).flac");
    // Every result holds an open descriptor for a regular file that now exists in the folder.
    for (const Created& c : *made) {
        EXPECT_TRUE(c.fd.valid());
        EXPECT_TRUE(fs::is_regular_file(base / c.name));
    }
}

TEST(CreateTakeFiles, StopsWithTheFilesMadeSoFarAndTheReason) {
    kx_test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    auto f = folder::Folder::open(base.string());
    ASSERT_TRUE(f);

    // A failure returns the files made so far, with their descriptors still open, together with
    // the reason and a code. An invalid name gives IoError and names the file in the message.
    auto bad = create_take_files(*f, "S", {"One", "a:b"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "cannot create S a:b.flac: not a single file name");
    EXPECT_EQ(bad.error().code, RecorderErrorCode::IoError);
    ASSERT_EQ(bad.error().created.size(), 1u);
    EXPECT_EQ(bad.error().created[0].name, "S One.flac");
    EXPECT_TRUE(bad.error().created[0].fd.valid());

    kx_test::spit(base / "S Full.flac", "");
    // The base name plus suffixes (2) through (99) make 99 taken names. Once (99) is taken, no
    // suffix is left to try, and the result is NameCollision.
    for (int n = 2; n <= 99; ++n) kx_test::spit(base / ("S Full (" + std::to_string(n) + ").flac"), "");
    auto full = create_take_files(*f, "S", {"Two", "Full"});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "S Full.flac and the names up to (99) already exist");
    EXPECT_EQ(full.error().code, RecorderErrorCode::NameCollision);
    ASSERT_EQ(full.error().created.size(), 1u);
    EXPECT_EQ(full.error().created[0].name, "S Two.flac");
}

}  // namespace
}  // namespace kx_recorder::naming
