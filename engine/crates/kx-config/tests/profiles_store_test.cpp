/*
 * Tests the profile store against a real temporary folder: saving names to slug-based files,
 * numbering on collisions, overwriting, loading, listing with a reason for each file that does not
 * belong, the limits on size, count and listing length, and deletion. The `Store` fixture makes
 * the folder in `SetUp` and holds a demo mix and device map from the same demo state. Its helpers
 * list the store afresh on each call. Tests write and read files directly with `spit` and `slurp`
 * to set up damaged or foreign content, then check the error kind or listing reason the store
 * reports.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "kx_config/profiles/store.hpp"
#include "kx_proto/model.hpp"
#include "kx_test/temp_dir.hpp"
#include "kx_test/files.hpp"

namespace fs = std::filesystem;
namespace state = kx_proto::state;
using namespace kx_config::profiles;
using kx_config::files::Mix;
using kx_config::files::WallClock;
using Kind = ProfileError::Kind;

namespace {

using kx_test::slurp;
using kx_test::spit;

// The text of a valid profile file holding `name`.
std::string profile_text(std::string_view name, std::uint32_t version = 5) {
    Mix m;
    m.name = std::string(name);
    // The schema version is written after `to_value`, so a test can plant a file with a version
    // the store would not write itself; version 6 is refused for overwriting (see
    // `NewerProfileLoadsButIsNeverOverwritten`).
    auto v = m.to_value();
    v["schema_version"] = version;
    return kx_proto::json::to_pretty(v) + "\n";
}

// Members are built in declaration order: `dir` derives from `tmp`, and `store` is built on `dir`
// before the folder exists; `SetUp` then creates it.
struct Store : ::testing::Test {
    kx_test::TempDir tmp;
    fs::path dir = tmp / "profiles";
    ProfileStore store{dir};
    const state::Devices devices = kx_proto::model::demo_state().devices;
    // Built from the same demo state as `devices`; the demo mix has eight strips (see
    // `NamesSharingASlugGetNumberedFiles`).
    const Mix mix = Mix::from_state(kx_proto::model::demo_state());

    void SetUp() override { fs::create_directories(dir); }

    // Lists the store on every call, so the result reflects files written earlier in the same
    // test.
    std::vector<std::string> listed_files() const {
        std::vector<std::string> out;
        for (const auto& s : store.list(devices).summaries) out.push_back(s.file);
        return out;
    }
    // Gives the summary's `invalid` reason, with nullopt for a valid file. A file that is not
    // listed also gives nullopt but first records a test failure, so a missing file cannot pass as
    // valid.
    std::optional<std::string> invalid_of(std::string_view file) const {
        for (const auto& s : store.list(devices).summaries)
            if (s.file == file) return s.invalid;
        ADD_FAILURE() << file << " not listed";
        return std::nullopt;
    }
    // Used only where the result is expected to hold an error.
    Kind error_of(const auto& result) const { return result.error().kind; }
};

}  // namespace

// Uses no fixture, because the folder and its parent `a` must not exist yet.
TEST(ProfileFolder, MissingFolderListsEmptyAndIsCreatedByTheFirstSave) {
    kx_test::TempDir tmp;
    ProfileStore store(tmp / "a" / "profiles");
    const auto listing = store.list({});
    EXPECT_TRUE(listing.summaries.empty());
    EXPECT_EQ(listing.not_listed, 0u);
    EXPECT_EQ(store.load("Podcast").error().kind, Kind::NoSuchProfile);
    // The first save creates both missing levels of the folder.
    auto saved = store.save("Podcast", Mix{}, false, {});
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_TRUE(fs::is_regular_file(tmp / "a" / "profiles" / "podcast.kxprofile.json"));
}

// Both names reduce to the slug `podcast`: surrounding spaces are trimmed from the stored name and
// the `!` is dropped, so the second save takes the numbered stem `podcast-2`.
TEST_F(Store, NamesSharingASlugGetNumberedFiles) {
    auto a = store.save("  Podcast ", mix, false, devices);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->file, "podcast.kxprofile.json");
    EXPECT_EQ(a->name, "Podcast");
    EXPECT_EQ(a->strips, 8u);
    auto b = store.save("podcast!", mix, false, devices);
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->file, "podcast-2.kxprofile.json");

    EXPECT_EQ(store.load("Podcast")->name, "Podcast");
    EXPECT_EQ(store.load("podcast!")->name, "podcast!");
    EXPECT_EQ(store.load("Podcast")->strips, mix.strips);
    // Loading matches the stored name exactly: `PODCAST` has the same slug but is no such profile.
    EXPECT_EQ(error_of(store.load("PODCAST")), Kind::NoSuchProfile);
    // A name of only whitespace is refused before any file is looked for.
    EXPECT_EQ(error_of(store.load(" ")), Kind::InvalidName);
    EXPECT_EQ(error_of(store.save("\xE2\x80\x8B", mix, false, devices)), Kind::InvalidName);
}

TEST_F(Store, OverwriteReplacesTheSameFile) {
    // Fixed times make `saved_at` predictable: the value checked below is `t2`, one hour after
    // `t1`, the time given to the overwriting save.
    const auto t1 = WallClock::time_point(std::chrono::seconds(1700000000));
    const auto t2 = t1 + std::chrono::hours(1);
    ASSERT_TRUE(store.save("Podcast", mix, false, devices, t1));
    // Without the overwrite flag an existing name is refused, even with a later time.
    EXPECT_EQ(error_of(store.save("Podcast", mix, false, devices, t2)), Kind::AlreadyExists);
    Mix changed = mix;
    // Dropping strip 8 and its matrix row makes the overwritten content distinguishable: the
    // result reports 7 strips.
    changed.strips.erase(8);
    changed.matrix.erase(8);
    auto again = store.save("Podcast", changed, true, devices, t2);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->file, "podcast.kxprofile.json");
    EXPECT_EQ(again->saved_at, "2023-11-14T23:13:20Z");
    EXPECT_EQ(again->strips, 7u);
    // Overwriting reuses the owner's file rather than adding a numbered one.
    EXPECT_EQ(listed_files(), std::vector<std::string>{"podcast.kxprofile.json"});
    const std::string text = slurp(dir / "podcast.kxprofile.json");
    EXPECT_TRUE(text.starts_with("{\n  \"app_version\": \"0.3.2\",\n"));  // saved form: sorted keys
    // Saved files end with a newline.
    EXPECT_EQ(text.back(), '\n');
}

// A file of a higher schema version still loads, but the store refuses to replace it even with the
// overwrite flag, and its bytes stay exactly as planted.
TEST_F(Store, NewerProfileLoadsButIsNeverOverwritten) {
    spit(dir / "podcast.kxprofile.json", profile_text("Podcast", 6));
    EXPECT_TRUE(store.load("Podcast"));
    EXPECT_EQ(error_of(store.save("Podcast", mix, true, devices)), Kind::NewerVersion);
    EXPECT_EQ(slurp(dir / "podcast.kxprofile.json"), profile_text("Podcast", 6));
}

// Text that is not JSON holds no name, so it cannot own `Podcast` and the save takes `podcast-2`.
// Its summary falls back to the stem as the name, with an empty `saved_at`, zero strips and no
// levels.
TEST_F(Store, DamagedFileOwnsNoNameAndIsListedWithItsReason) {
    spit(dir / "podcast.kxprofile.json", "{ nope");
    auto saved = store.save("Podcast", mix, false, devices);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->file, "podcast-2.kxprofile.json");
    const auto why = invalid_of("podcast.kxprofile.json");
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("not JSON: ")) << *why;
    for (const auto& s : store.list(devices).summaries) {
        if (s.file != "podcast.kxprofile.json") continue;
        EXPECT_EQ(s.name, "podcast");
        EXPECT_EQ(s.saved_at, "");
        EXPECT_EQ(s.strips, 0u);
        EXPECT_TRUE(s.levels.empty());
    }
}

TEST_F(Store, DamagedFileThatStillNamesTheProfileIsItsOwner) {
    // Readable JSON with the name, but not a usable mix: the name stays with
    // it, so overwriting repairs the file in place.
    spit(dir / "podcast.kxprofile.json", R"({"schema_version": 5, "name": "Podcast"})");
    // The file parses and names the profile but fails the mix schema, so loading gives `Unusable`
    // with the schema's reason.
    EXPECT_EQ(error_of(store.load("Podcast")), Kind::Unusable);
    EXPECT_EQ(store.load("Podcast").error().display(),
              "the profile file cannot be used: schema: missing field `kind`");
    // It still owns the name, so a save without overwrite is refused.
    EXPECT_EQ(error_of(store.save("Podcast", mix, false, devices)), Kind::AlreadyExists);
    auto fixed = store.save("Podcast", mix, true, devices);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->file, "podcast.kxprofile.json");
    EXPECT_TRUE(store.load("Podcast"));
}

// Each planted file breaks a different rule, and the listing reports each one with its own reason.
TEST_F(Store, ListingExplainsFilesThatDoNotBelong) {
    // Stored name not in composed form.
    spit(dir / "cafe.kxprofile.json", profile_text("Cafe\xCC\x81"));
    // A copy under a higher number: the lower file wins.
    spit(dir / "podcast.kxprofile.json", profile_text("Podcast"));
    spit(dir / "podcast-2.kxprofile.json", profile_text("Podcast"));
    // A name whose slug is not the stem.
    spit(dir / "news.kxprofile.json", profile_text("Music"));
    // No name at all.
    Mix unnamed;
    // Written without a name; `to_value` of a default `Mix` supplies the rest.
    spit(dir / "x.kxprofile.json", kx_proto::json::to_pretty(unnamed.to_value()));

    EXPECT_EQ(invalid_of("cafe.kxprofile.json"), "invalid profile name");
    EXPECT_EQ(invalid_of("podcast.kxprofile.json"), std::nullopt);
    EXPECT_EQ(invalid_of("podcast-2.kxprofile.json"), "another file holds a profile with this name");
    EXPECT_EQ(invalid_of("news.kxprofile.json"), "the file name does not belong to the profile name");
    EXPECT_EQ(invalid_of("x.kxprofile.json"), "no profile name");

    // `owner` picks the valid lower-numbered file among those naming `Podcast`.
    auto entries = store.entries();
    ASSERT_TRUE(entries);
    const Entry* owner = ProfileStore::owner(*entries, "Podcast");
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->stem, "podcast");
}

// Only `big` is listed: the stem in capitals, the symbolic link, the folder and the empty stem are
// all skipped. An oversize file is listed with a reason but is never a candidate for its stem.
TEST_F(Store, OnlyRegularProfileFilesUpToOneMebibyteCount) {
    spit(dir / "big.kxprofile.json", std::string(2 * 1048576, ' '));
    spit(dir / "Podcast.kxprofile.json", profile_text("Podcast"));
    spit(dir / "target.json", profile_text("Linked"));
    fs::create_symlink(dir / "target.json", dir / "linked.kxprofile.json");
    fs::create_directory(dir / "folder.kxprofile.json");
    spit(dir / ".kxprofile.json", profile_text("Empty"));

    EXPECT_EQ(listed_files(), std::vector<std::string>{"big.kxprofile.json"});
    EXPECT_EQ(invalid_of("big.kxprofile.json"), "larger than 1 MiB");
    auto entries = store.entries();
    ASSERT_TRUE(entries);
    EXPECT_TRUE(ProfileStore::candidates(*entries, "big").empty());
    // The link's target is a valid profile, but since links are skipped it cannot be loaded by its
    // name.
    EXPECT_EQ(error_of(store.load("Linked")), Kind::NoSuchProfile);
}

TEST_F(Store, TooManyProfilesRefusesNewNamesOnly) {
    // 256 files all naming `x`; none of their stems match that name, yet together they reach the
    // count limit.
    for (int i = 0; i < 256; ++i) spit(dir / ("p" + std::to_string(i) + ".kxprofile.json"), profile_text("x"));
    // A new name is refused once the folder holds 256 profile files.
    EXPECT_EQ(error_of(store.save("Fresh", Mix{}, false, {})), Kind::TooMany);
    fs::remove(dir / "p0.kxprofile.json");
    spit(dir / "p0.kxprofile.json", profile_text("p0"));
    // Overwriting a name that already has a file is allowed at the limit, because it adds no file.
    auto over = store.save("p0", Mix{}, true, {});
    ASSERT_TRUE(over) << over.error().display();
    EXPECT_EQ(over->file, "p0.kxprofile.json");
}

// Modification times rise one minute per index, so the listing order, newest first, can be checked
// by file name.
TEST_F(Store, ListingHoldsTheNewest256) {
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1000);
    for (int i = 0; i < 300; ++i) {
        const fs::path p = dir / ("p" + std::to_string(i) + ".kxprofile.json");
        spit(p, "x");  // listed as unusable; cheap to summarise
        fs::last_write_time(p, base + std::chrono::minutes(i));
    }
    const auto listing = store.list({});
    // 300 files minus the 256 listed leaves 44 counted in `not_listed`; the oldest kept is `p44`.
    ASSERT_EQ(listing.summaries.size(), 256u);
    EXPECT_EQ(listing.not_listed, 44u);
    EXPECT_EQ(listing.summaries.front().file, "p299.kxprofile.json");
    EXPECT_EQ(listing.summaries.back().file, "p44.kxprofile.json");
}

// `remove` with a file name deletes only a listed profile file whose stem belongs to the given
// name; without a file name it deletes the file that owns the name.
TEST_F(Store, DeleteRemovesOnlyListedFilesThatBelongToTheName) {
    spit(dir / "podcast.kxprofile.json", "damaged");
    spit(dir / "music.kxprofile.json", profile_text("Music"));
    spit(dir / "other.txt", "keep");

    // A file that does not exist, a path leaving the folder, and a file without the profile suffix
    // are all refused as `NoSuchProfile`.
    EXPECT_EQ(store.remove("podcast", "nope.kxprofile.json").error().kind, Kind::NoSuchProfile);
    EXPECT_EQ(store.remove("podcast", "../profiles/podcast.kxprofile.json").error().kind, Kind::NoSuchProfile);
    EXPECT_EQ(store.remove("other", "other.txt").error().kind, Kind::NoSuchProfile);
    EXPECT_EQ(store.remove("Podcast", "podcast.kxprofile.json").error().kind, Kind::NoSuchProfile);  // stem differs
    EXPECT_EQ(store.remove("Music", "podcast.kxprofile.json").error().kind, Kind::NoSuchProfile);
    EXPECT_EQ(store.remove("Podcast").error().kind, Kind::NoSuchProfile);  // a damaged file owns no name
    // A damaged file can be removed only by naming its exact stem together with the file.
    ASSERT_TRUE(store.remove("podcast", "podcast.kxprofile.json"));
    EXPECT_FALSE(fs::exists(dir / "podcast.kxprofile.json"));

    // A valid file owned by `Music` cannot be removed under another name.
    EXPECT_EQ(store.remove("Other", "music.kxprofile.json").error().kind, Kind::NoSuchProfile);
    ASSERT_TRUE(store.remove("Music"));
    EXPECT_FALSE(fs::exists(dir / "music.kxprofile.json"));
    EXPECT_TRUE(fs::exists(dir / "other.txt"));
    // A name holding a control character is refused as `InvalidName`, not looked up.
    EXPECT_EQ(store.remove("\x01").error().kind, Kind::InvalidName);
}

// The mix is checked before anything is written, so a failing kind leaves no file behind.
TEST_F(Store, MixThatFailsTheCheckIsNotWritten) {
    Mix bad = mix;
    bad.kind = "kx-other";
    auto r = store.save("Podcast", bad, false, devices);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "the profile file cannot be used: kind \"kx-other\" is not kx-mix");
    EXPECT_FALSE(fs::exists(dir / "podcast.kxprofile.json"));
}

// The profile path is a regular file, so loading fails with the operating system's reason, while
// listing returns an empty result rather than an error.
TEST(ProfileFolder, UnreadableFolderFailsWithAccessError) {
    kx_test::TempDir tmp;
    spit(tmp / "profiles", "a file, not a folder");
    ProfileStore store(tmp / "profiles");
    auto r = store.load("Podcast");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::AccessFailed);
    EXPECT_EQ(r.error().display(), "the profile file could not be accessed: Not a directory (os error 20)");
    EXPECT_TRUE(store.list({}).summaries.empty());
}
