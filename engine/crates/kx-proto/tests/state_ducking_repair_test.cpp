/*
 * Tests the ducking repair helpers and EngineState::normalize_ducking. Each test builds a group
 * list or a small EngineState, runs the repair, and compares the exact note strings and the
 * resulting groups and strip fields. repair_duck_groups fixes the group list first, and its notes
 * come before any strip notes. normalize_ducking then either moves a one-group mix with up to
 * three strips that are both priority and duck target into groups 2..4, or maps the plain flags
 * onto group 1. It then drops strip references to undefined or repeated groups, and a mix that is
 * already orderly is left unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/state/ducking_repair.hpp"
#include "kx_proto/state/engine_state.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

namespace {

using Notes = std::vector<std::string>;
using Ids = std::vector<std::uint8_t>;

// Builds a strip with a fixed source and colour and sets only the two legacy flags, so
// priority_group and duck_groups keep whatever Strip::make gives them.
Strip strip(std::string name, bool priority = false, bool duck = false) {
    Strip s = Strip::make(std::move(name), Source{"vin:0", {0}}, "#5FD9CB");
    s.priority = priority;
    s.duck = duck;
    return s;
}

// A one-group mix: only group 1 and the two flags.
EngineState dk1(std::vector<std::pair<std::uint32_t, Strip>> strips) {
    // The ducking section stays at its default, and strips are keyed by id; emplace keeps the
    // first entry if an id repeats.
    EngineState s;
    for (auto& [id, st] : strips) s.strips.emplace(id, std::move(st));
    return s;
}

}  // namespace

// The first list shows the repair order. Bad ids and repeated ids are dropped in input order (5,
// the second 2, then 0), and the first copy of a repeated id is kept. Names are then cleaned
// ("a\t" becomes "a"), missing group 1 is added, and the list is sorted.
TEST(RepairDuckGroups, RemovesCleansAddsAndSortsWithNotesInOrder) {
    std::vector<DuckGroup> groups{{5, "x"}, {2, "a\t"}, {2, "b"}, {0, ""}};
    Notes notes;
    repair_duck_groups(groups, notes);
    EXPECT_EQ(notes, (Notes{
                         "ducking: group id 5 is not 1..4; group removed",
                         "ducking: group 2 defined twice; second removed",
                         "ducking: group id 0 is not 1..4; group removed",
                         "ducking: group 2 name had control characters or more than 32 characters; cleaned",
                         "ducking: group 1 missing; added",
                     }));
    EXPECT_EQ(groups, (std::vector<DuckGroup>{{1, ""}, {2, "a"}}));

    // Only the 40-character name draws a note, and it is cut to 32; re-sorting ids 4, 1, 3 into 1,
    // 3, 4 is silent.
    std::vector<DuckGroup> messy{{4, std::string(40, 'n')}, {1, "Main"}, {3, ""}};
    notes.clear();
    repair_duck_groups(messy, notes);
    EXPECT_EQ(notes, (Notes{"ducking: group 4 name had control characters or more than 32 characters; cleaned"}));
    EXPECT_EQ(messy, (std::vector<DuckGroup>{{1, "Main"}, {3, ""}, {4, std::string(32, 'n')}}));
}

TEST(CleanName, DropsControlCharactersAndCutsByCharacters) {
    // C0 (0x01), C1 (U+009F encoded as C2 9F) and DEL are all removed.
    EXPECT_EQ(clean_name("a\x01" "b\xC2\x9F" "c\x7F"), "abc");
    // The cut counts characters, not bytes: the three-byte euro sign counts as one, so 31 x
    // characters remain after it.
    EXPECT_EQ(clean_name("\xE2\x82\xAC" + std::string(40, 'x')), "\xE2\x82\xAC" + std::string(31, 'x'));
    // Control characters are removed before the cut. The 5 newlines go first, so all 32 y
    // characters survive rather than 27.
    EXPECT_EQ(clean_name(std::string(5, '\n') + std::string(32, 'y')), std::string(32, 'y'));
    // Spaces are not control characters and nothing is trimmed.
    EXPECT_EQ(clean_name(" kept as is "), " kept as is ");
}

// Only strip 3 is both priority and duck target. It gets its own group 2, named from its cleaned
// name with the bell dropped; it keeps duck on group 1, and its priority flag is cleared.
// Priority-only strip 5 maps to group 1, while duck-only strip 7 ducks to both 1 and 2 so it is
// still lowered by strip 3. Flagless strip 8 is untouched.
TEST(NormalizeDucking, GivesOneToThreeBothRoleStripsAGroupEach) {
    EngineState s = dk1({{3, strip("Host\x07", true, true)}, {5, strip("Guest", true, false)},
                         {7, strip("Music", false, true)}, {8, strip("Plain")}});
    const Notes notes = s.normalize_ducking();
    EXPECT_EQ(notes, (Notes{"ducking: DK1 strips [3] are both priority and duck target; each now triggers its own "
                            "group (2..=2) so the other priority strips still lower it"}));
    EXPECT_EQ(s.ducking.groups, (std::vector<DuckGroup>{{1, ""}, {2, "Host"}}));
    const Strip& host = s.strips.at(3);
    EXPECT_EQ(host.priority_group, 2);
    EXPECT_EQ(host.duck_groups, (Ids{1}));
    EXPECT_FALSE(host.priority);
    EXPECT_TRUE(host.duck);
    EXPECT_EQ(s.strips.at(5).priority_group, 1);
    EXPECT_TRUE(s.strips.at(5).priority);
    EXPECT_TRUE(s.strips.at(5).duck_groups.empty());
    EXPECT_EQ(s.strips.at(7).duck_groups, (Ids{1, 2}));
    EXPECT_TRUE(s.strips.at(7).duck);
    EXPECT_EQ(s.strips.at(8).priority_group, 0);
    EXPECT_TRUE(s.strips.at(8).duck_groups.empty());
}

TEST(NormalizeDucking, MigratesUpToThreeBothRoleStrips) {
    // For n = 1..3 the both-role strips get ids 10, 20, 30, plus duck-only strip 99. For n = 2 the
    // groups become 1, 2, 3: strip 10 owns 2 and ducks to {1, 3}, strip 20 owns 3 and ducks to {1,
    // 2}, and strip 99 ducks to {1, 2, 3}.
    for (std::uint32_t n = 1; n <= 3; ++n) {
        std::vector<std::pair<std::uint32_t, Strip>> strips;
        for (std::uint32_t k = 0; k < n; ++k) strips.emplace_back(10 * (k + 1), strip("S" + std::to_string(k), true, true));
        strips.emplace_back(99, strip("Bed", false, true));
        EngineState s = dk1(std::move(strips));
        const Notes notes = s.normalize_ducking();
        // All migrated strips share one note, not one note each.
        ASSERT_EQ(notes.size(), 1u) << n;
        std::string list;
        Ids all{1};
        for (std::uint32_t k = 0; k < n; ++k) {
            // Builds the comma-separated id list expected in the note, e.g. "10, 20" for n = 2.
            list += (k ? ", " : "") + std::to_string(10 * (k + 1));
            all.push_back(static_cast<std::uint8_t>(k + 2));
        }
        EXPECT_EQ(notes[0], "ducking: DK1 strips [" + list +
                                "] are both priority and duck target; each now triggers its own group (2..=" +
                                std::to_string(n + 1) + ") so the other priority strips still lower it");
        // Group 1 plus one new group per migrated strip, named after that strip.
        ASSERT_EQ(s.ducking.groups.size(), n + 1);
        for (std::uint32_t k = 0; k < n; ++k) {
            const auto own = static_cast<std::uint8_t>(k + 2);
            EXPECT_EQ(s.ducking.groups[k + 1], (DuckGroup{own, "S" + std::to_string(k)}));
            const Strip& st = s.strips.at(10 * (k + 1));
            // Each migrated strip ducks to every group except the one it triggers, so it never
            // lowers itself.
            Ids others;
            for (auto g : all)
                if (g != own) others.push_back(g);
            EXPECT_EQ(st.priority_group, own);
            EXPECT_EQ(st.duck_groups, others);
        }
        EXPECT_EQ(s.strips.at(99).duck_groups, all);
    }
}

// Four both-role strips need more than the three free ids 2..4, so nothing migrates. Every strip
// is put on group 1 for both roles, keeps both flags and so still lowers itself along with the
// others; only one note is written.
TEST(NormalizeDucking, MoreThanThreeBothRoleStripsAllStayInGroupOne) {
    EngineState s = dk1({{1, strip("A", true, true)}, {2, strip("B", true, true)}, {3, strip("C", true, true)},
                         {4, strip("D", true, true)}});
    const Notes notes = s.normalize_ducking();
    EXPECT_EQ(notes, (Notes{"ducking: 4 DK1 strips are both priority and duck target; more than 3 cannot keep DK1 "
                            "behaviour with 4 groups, so all use group 1 and no longer lower each other"}));
    EXPECT_EQ(s.ducking.groups, (std::vector<DuckGroup>{{1, ""}}));
    for (const auto& [id, st] : s.strips) {
        EXPECT_EQ(st.priority_group, 1) << id;
        EXPECT_EQ(st.duck_groups, (Ids{1})) << id;
        EXPECT_TRUE(st.priority && st.duck) << id;
    }
}

// Strip 1's priority flag has no group and becomes priority_group 1 without a note. Strip 2's list
// {4, 2, 2} loses undefined 4, then the repeated 2. Strip 4's undefined ids are reported in list
// order with repeats ([0, 7, 7]), then its duplicate 1 is dropped, leaving sorted {1, 2}.
TEST(NormalizeDucking, MapsFlagsAndMendsReferencesWithNotes) {
    EngineState s;
    s.ducking.groups = {{1, ""}, {2, "Voice"}};
    s.strips.emplace(1, strip("Flagged", true, false));
    s.strips.emplace(2, strip("Messy"));
    s.strips.at(2).duck_groups = {4, 2, 2};
    s.strips.emplace(3, strip("Lost"));
    s.strips.at(3).priority_group = 3;
    s.strips.at(3).priority = true;
    s.strips.emplace(4, strip("Worst"));
    s.strips.at(4).priority_group = 9;
    s.strips.at(4).duck_groups = {0, 2, 7, 1, 1, 7};
    const Notes notes = s.normalize_ducking();
    EXPECT_EQ(notes, (Notes{
                         "ducking: strip 2 duck_groups [4] are not defined groups; removed",
                         "ducking: strip 2 duck_groups listed a group twice; duplicates removed",
                         "ducking: strip 3 priority_group 3 is not a defined group; set to 0",
                         "ducking: strip 4 priority_group 9 is not a defined group; set to 0",
                         "ducking: strip 4 duck_groups [0, 7, 7] are not defined groups; removed",
                         "ducking: strip 4 duck_groups listed a group twice; duplicates removed",
                     }));
    EXPECT_EQ(s.strips.at(1).priority_group, 1);
    EXPECT_TRUE(s.strips.at(1).priority);
    EXPECT_EQ(s.strips.at(2).duck_groups, (Ids{2}));
    // After mending, the flags match group 1 membership: strip 2 ducks only to group 2 and its
    // duck flag stays false, while strip 4 includes group 1 and has the flag set.
    EXPECT_FALSE(s.strips.at(2).duck);
    // A set flag does not stand in for an undefined group.
    EXPECT_EQ(s.strips.at(3).priority_group, 0);
    EXPECT_FALSE(s.strips.at(3).priority);
    EXPECT_EQ(s.strips.at(4).priority_group, 0);
    EXPECT_EQ(s.strips.at(4).duck_groups, (Ids{1, 2}));
    EXPECT_TRUE(s.strips.at(4).duck);
    // operator[] default-inserts a matrix entry for every strip id before validate_mix is expected
    // to accept the mended state.
    for (const auto& [id, st] : s.strips) s.matrix[id];
    EXPECT_TRUE(s.validate_mix()) << s.validate_mix().error();
}

// Migration needs both a one-group mix and no existing group references. Here flags are merged
// into the group fields without notes: strip 1 gets priority 1 and duck {1}, and strip 2's duck
// flag adds 1 to its existing {2}.
TEST(NormalizeDucking, FlagsWithoutGroupsMapToGroupOneWhenNotMigrating) {
    // Group 2 exists, so this is not the one-group form: no migration.
    EngineState s;
    s.ducking.groups = {{1, ""}, {2, ""}};
    s.strips.emplace(1, strip("Both", true, true));
    s.strips.emplace(2, strip("Duck", false, true));
    s.strips.at(2).duck_groups = {2};
    EXPECT_TRUE(s.normalize_ducking().empty());
    EXPECT_EQ(s.strips.at(1).priority_group, 1);
    EXPECT_EQ(s.strips.at(1).duck_groups, (Ids{1}));
    EXPECT_EQ(s.strips.at(2).duck_groups, (Ids{1, 2}));

    // One group, but a strip already uses references: no migration either.
    EngineState t = dk1({{1, strip("Both", true, true)}, {2, strip("Ref")}});
    t.strips.at(2).duck_groups = {1};
    EXPECT_TRUE(t.normalize_ducking().empty());
    EXPECT_EQ(t.ducking.groups.size(), 1u);
    EXPECT_EQ(t.strips.at(1).priority_group, 1);
}

// sync_ducking_mirrors sets the flags to match the group fields, so normalize finds nothing to
// change. Comparing the compact JSON before and after confirms no field moved.
TEST(NormalizeDucking, LeavesAnOrderlyMixAlone) {
    EngineState s;
    s.ducking.groups = {{1, ""}, {3, "Talk"}};
    s.strips.emplace(1, strip("Talk"));
    s.strips.at(1).priority_group = 3;
    s.strips.emplace(2, strip("Bed"));
    s.strips.at(2).duck_groups = {1, 3};
    s.strips.at(2).sync_ducking_mirrors();
    const std::string before = json::to_compact(s.to_json());
    EXPECT_TRUE(s.normalize_ducking().empty());
    EXPECT_EQ(json::to_compact(s.to_json()), before);
}

// Group 6 is removed and group 1 added before the strip pass runs, so strip 1's reference to 3 is
// judged against the repaired list {1, 2}.
TEST(NormalizeDucking, GroupRepairComesBeforeStripNotes) {
    EngineState s;
    s.ducking.groups = {{2, "x"}, {6, ""}};
    s.strips.emplace(1, strip("A"));
    s.strips.at(1).duck_groups = {3};
    const Notes notes = s.normalize_ducking();
    EXPECT_EQ(notes, (Notes{
                         "ducking: group id 6 is not 1..4; group removed",
                         "ducking: group 1 missing; added",
                         "ducking: strip 1 duck_groups [3] are not defined groups; removed",
                     }));
    EXPECT_EQ(s.ducking.groups, (std::vector<DuckGroup>{{1, ""}, {2, "x"}}));
}
