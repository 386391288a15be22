/*
 * Tests moving configuration from the old folder to the new one. OldFolder lays out recognised
 * files, a foreign file, profiles (one nested deeper), and a symlink, and MOVED lists exactly what
 * must arrive. detail::migrate_config calls a callback at each Step and stops if it returns false,
 * which lets the tests cut a move at every step. The public migrate_config runs without
 * interruption, and results compare as Migration values: Moved with a file count, NotNeeded, or
 * Failed with a text.
 */
#include <gtest/gtest.h>

#include <map>

#include "kx_engine/sys/migrate.hpp"
#include "sys_support.hpp"

namespace sys = kx_engine::sys;
namespace fs = std::filesystem;
using kx_sys_test::put;
using kx_sys_test::slurp;
using kx_sys_test::TempDir;
using Step = sys::detail::Step;

namespace {

const std::string SETTINGS = R"({"kind": "kx-settings", "schema_version": 4})";
const std::string MIX = R"({"kind": "kx-mix", "strips": []})";

// An old folder of an earlier version: what is copied, and what is not.
struct OldFolder {
    // t is declared first because members start in declaration order and old and cfg are built
    // from t.path.
    TempDir t;
    fs::path old = t.path / "Support" / "KX";
    fs::path cfg = t.path / "Support" / "Lumentaris";

    OldFolder() {
        put(old / "settings.json", SETTINGS);
        put(old / "state.json", MIX);
        put(old / "settings.json.bak", "backup");
        put(old / "notes.txt", "not ours");
        put(old / "profiles" / "Studio.kxprofile.json", "studio");
        put(old / "profiles" / "Talk.kxprofile.json", "talk");
        put(old / "profiles" / "deeper" / "x.json", "deeper");
        // A link in the old folder; it is absent from MOVED, so links are not taken over.
        fs::create_symlink(old / "state.json", old / "state.json.link");
    }
};

// Every file below `dir` with its content, the lock file left out.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // A missing folder gives an empty map, so a target that was never created compares equal to no
    // files.
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "Local-KX.Engine.lock")
            out[fs::relative(e.path(), dir).string()] = slurp(e.path());
    return out;
}

// Five entries, matching moved(5); notes.txt, profiles/deeper/x.json and the link are left behind.
const std::map<std::string, std::string> MOVED = {
    {"settings.json", SETTINGS},
    {"state.json", MIX},
    {"settings.json.bak", "backup"},
    {"profiles/Studio.kxprofile.json", "studio"},
    {"profiles/Talk.kxprofile.json", "talk"},
};

sys::Migration moved(std::uint64_t n) { return {sys::Migration::Moved{n}}; }
const sys::Migration NOT_NEEDED{sys::Migration::NotNeeded{}};

}  // namespace

TEST(Migration, AMissingTargetReceivesTheStagingFolderWithoutAMarker) {
    OldFolder f;
    auto before = files_in(f.old);
    std::vector<Step> steps;
    // Returning true lets the move run to the end while every step is recorded.
    auto r = sys::detail::migrate_config(f.old, f.cfg, [&](Step s) {
        steps.push_back(s);
        return true;
    });
    EXPECT_EQ(r, moved(5));
    EXPECT_EQ(files_in(f.cfg), MOVED);
    // The target did not exist, so no marker is written before the staging folder takes its place.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::MarkerWritten), 0);
    EXPECT_FALSE(fs::exists(sys::staging_dir(f.cfg)));
    EXPECT_EQ(files_in(f.old), before);  // the old folder is never changed
    // The staging folder sits next to the target, named after it with ".migrating" added.
    EXPECT_EQ(sys::staging_dir(f.cfg), f.t.path / "Support" / "Lumentaris.migrating");
}

TEST(Migration, AnExistingTargetTakesTheFilesInUnderTheMarker) {
    OldFolder f;
    // An existing target holding only a lock file and a foreign file still receives the move, and
    // the lock must survive it.
    put(f.cfg / "Local-KX.Engine.lock", "");
    put(f.cfg / "profiles-old.txt", "kept");
    bool marker_seen = false;
    auto r = sys::detail::migrate_config(f.old, f.cfg, [&](Step s) {
        // The marker's content is read at the moment it is reported as written.
        if (s == Step::MarkerWritten)
            marker_seen = slurp(f.cfg / "migration-incomplete") == "Lumentaris config migration in progress";
        return true;
    });
    EXPECT_EQ(r, moved(5));
    EXPECT_TRUE(marker_seen);
    auto want = MOVED;
    want["profiles-old.txt"] = "kept";
    EXPECT_EQ(files_in(f.cfg), want);
    EXPECT_FALSE(fs::exists(f.cfg / "migration-incomplete"));
    EXPECT_TRUE(fs::exists(f.cfg / "Local-KX.Engine.lock"));
    // A second call finds the target in use and does nothing.
    EXPECT_EQ(sys::migrate_config(f.old, f.cfg), NOT_NEEDED);  // done once
}

TEST(Migration, WhenTheMoveIsNeeded) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> old_files, new_files;
        sys::Migration want;
    };
    const std::vector<Case> cases = {
        {"target holds only profiles", {{"settings.json", SETTINGS}}, {{"profiles/a.kxprofile.json", "a"}}, NOT_NEEDED},
        {"target holds a quarantined state", {{"settings.json", SETTINGS}}, {{"state.json.corrupt", "x"}}, NOT_NEEDED},
        {"mix without settings", {{"state.json", MIX}}, {}, moved(1)},
        {"damaged settings, good mix", {{"settings.json", "{"}, {"state.json", MIX}}, {}, moved(2)},
        {"settings of another kind", {{"settings.json", R"({"kind": "other"})"}}, {}, NOT_NEEDED},
        {"kind that is not a string", {{"settings.json", R"({"kind": 1})"}, {"state.json", "[]"}}, {}, NOT_NEEDED},
        {"settings over 1 MiB", {{"settings.json", SETTINGS + std::string(1 << 20, ' ')}}, {}, NOT_NEEDED},
        {"no old folder", {}, {}, NOT_NEEDED},
    };
    for (const auto& c : cases) {
        TempDir t;
        const fs::path old = t.path / "KX", cfg = t.path / "Lumentaris";
        // Old and new files are written fresh in a separate temp folder for each case.
        for (const auto& [name, text] : c.old_files) put(old / name, text);
        for (const auto& [name, text] : c.new_files) put(cfg / name, text);
        EXPECT_EQ(sys::migrate_config(old, cfg), c.want) << c.name;
    }
}

TEST(Migration, ALeftoverMarkerRepeatsTheMoveOverEarlierCopies) {
    OldFolder f;
    // A leftover marker means an earlier move stopped midway, so the move runs again and replaces
    // the half-moved copies.
    put(f.cfg / "migration-incomplete", "Lumentaris config migration in progress");
    put(f.cfg / "settings.json", "half-moved");
    put(f.cfg / "profiles" / "Studio.kxprofile.json", "half-moved");
    EXPECT_EQ(sys::migrate_config(f.old, f.cfg), moved(5));
    EXPECT_EQ(files_in(f.cfg), MOVED);
}

TEST(Migration, AMoveInterruptedAtAnyStepIsCompletedAtTheNextStart) {
    // Both paths are covered: staging taking the target's place (no target) and the marker path
    // (target exists).
    for (bool target_exists : {true, false}) {
        // Count the steps of an uninterrupted move.
        int total = 0;
        {
            OldFolder f;
            if (target_exists) put(f.cfg / "Local-KX.Engine.lock", "");
            // The comma expression counts the step and still returns true.
            ASSERT_EQ(sys::detail::migrate_config(f.old, f.cfg, [&](Step) { return ++total, true; }), moved(5));
        }
        // More than five steps, so the cuts also reach steps that are not per-file copies.
        ASSERT_GT(total, 5);
        for (int cut = 1; cut <= total; ++cut) {
            OldFolder f;
            if (target_exists) put(f.cfg / "Local-KX.Engine.lock", "");
            int seen = 0;
            // The cut-th step is refused: with cut 1 the very first step returns 1 < 1, false;
            // with cut 3 steps one and two pass.
            auto first = sys::detail::migrate_config(f.old, f.cfg, [&](Step) { return ++seen < cut; });
            EXPECT_EQ(first, (sys::Migration{sys::Migration::Failed{"interrupted"}})) << cut;
            // The next uninterrupted start completes the move with all five files.
            EXPECT_EQ(sys::migrate_config(f.old, f.cfg), moved(5)) << "cut at step " << cut;
            EXPECT_EQ(files_in(f.cfg), MOVED) << "cut at step " << cut;
            EXPECT_FALSE(fs::exists(f.cfg / "migration-incomplete"));
            EXPECT_FALSE(fs::exists(sys::staging_dir(f.cfg)));
        }
    }
}

TEST(Migration, AFailedMoveKeepsTheMarkerAndIsRetried) {
    OldFolder f;
    put(f.cfg / "Local-KX.Engine.lock", "");
    // A move cut short earlier left its marker, and something blocks it now.
    put(f.cfg / "migration-incomplete", "Lumentaris config migration in progress");
    // A file named profiles blocks creating the profiles folder, so the move fails.
    put(f.cfg / "profiles", "a file where the folder belongs");
    auto r = sys::migrate_config(f.old, f.cfg);
    auto* failed = std::get_if<sys::Migration::Failed>(&r.outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(failed->text.empty());
    // The marker is kept so the next start retries, while the staging folder is cleaned up.
    EXPECT_TRUE(fs::exists(f.cfg / "migration-incomplete"));
    EXPECT_FALSE(fs::exists(sys::staging_dir(f.cfg)));

    fs::remove(f.cfg / "profiles");
    EXPECT_EQ(sys::migrate_config(f.old, f.cfg), moved(5));
    EXPECT_EQ(files_in(f.cfg), MOVED);
}
