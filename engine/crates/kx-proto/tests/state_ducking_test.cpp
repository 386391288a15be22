/*
 * Tests the Ducking settings record: range and group checks in validate, the group-set helpers
 * validate_group_set and group_mask, reading from object and positional-array JSON, float-based
 * equality, and the two writers (sorted value tree and field-ordered pretty text). Validation
 * cases each start from a default Ducking and compare the first error text, or "ok", through
 * check_text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/state/ducking.hpp"

#include "test_util.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

namespace {
using kx_proto::testing::J;
using kx_proto::testing::check_text;

// Keeps the given order and gives each group an empty name, so cases can feed unsorted, repeated
// or out-of-range ids.
std::vector<DuckGroup> groups(std::initializer_list<std::uint8_t> ids) {
    std::vector<DuckGroup> out;
    for (auto id : ids) out.push_back({id, ""});
    return out;
}
}  // namespace

// Each case edits a default Ducking and expects only the first failure. Times are checked before
// groups: the infinite release with empty groups reports release_ms. Bounds are inclusive (hold 0
// and 5000 pass), and NaN and infinity fail as out of range. A missing group 1 is reported when
// the ids are otherwise ascending ({2, 3}), and the lowest bad name index wins (1 before 2).
TEST(DuckingValidation, TimesThenGroupsInOrder) {
    struct Case {
        std::function<void(Ducking&)> edit;
        const char* expected;
    };
    const Case cases[] = {
        {[](Ducking&) {}, "ok"},
        {[](Ducking& d) { d.enabled = false; }, "ok"},
        {[](Ducking& d) { d.hold_ms = 0; }, "ok"},
        {[](Ducking& d) { d.hold_ms = 5000; }, "ok"},
        {[](Ducking& d) { d.attack_ms = 0.5f; }, "0.5 out of range 1..200 at /ducking/attack_ms"},
        {[](Ducking& d) { d.hold_ms = NAN; }, "NaN out of range 0..5000 at /ducking/hold_ms"},
        {[](Ducking& d) { d.release_ms = 9; }, "9 out of range 10..5000 at /ducking/release_ms"},
        {[](Ducking& d) {
             d.release_ms = INFINITY;
             d.groups.clear();
         },
         "inf out of range 10..5000 at /ducking/release_ms"},
        {[](Ducking& d) { d.groups.clear(); }, "group 1 must exist at /ducking/groups"},
        {[](Ducking& d) { d.groups = groups({1, 2, 3, 4}); }, "ok"},
        {[](Ducking& d) { d.groups = groups({2, 1}); },
         "groups must be distinct ids 1..4 in ascending order at /ducking/groups"},
        {[](Ducking& d) { d.groups = groups({1, 1}); },
         "groups must be distinct ids 1..4 in ascending order at /ducking/groups"},
        {[](Ducking& d) { d.groups = groups({1, 5}); },
         "groups must be distinct ids 1..4 in ascending order at /ducking/groups"},
        {[](Ducking& d) { d.groups = groups({0, 1}); },
         "groups must be distinct ids 1..4 in ascending order at /ducking/groups"},
        {[](Ducking& d) { d.groups = groups({2, 3}); }, "group 1 must exist at /ducking/groups"},
        {[](Ducking& d) {
             d.groups = groups({1, 2, 3});
             d.groups[2].name = std::string(33, 'x');
             d.groups[1].name = "a\tb";
         },
         "group name must be 0..32 characters without control characters at /ducking/groups/1/name"},
        {[](Ducking& d) { d.groups[0].name = std::string(33, 'x'); },
         "group name must be 0..32 characters without control characters at /ducking/groups/0/name"},
        {[](Ducking& d) { d.groups[0].name = "\xc2\x85"; },  // U+0085
         "group name must be 0..32 characters without control characters at /ducking/groups/0/name"},
        // 32 two-byte characters are 64 bytes but only 32 characters
        {[](Ducking& d) {
             d.groups[0].name.clear();
             for (int i = 0; i < 32; ++i) d.groups[0].name += "\xc3\xa9";
         },
         "ok"},
    };
    // A fresh default Ducking per case keeps one case's edits from leaking into the next.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Ducking d;
        cases[i].edit(d);
        EXPECT_EQ(check_text(d.validate("/ducking")), cases[i].expected) << "case " << i;
    }
}

// A set is valid only if its ids are strictly ascending and each is in 1..4; empty is valid.
// group_mask sets bit id-1 for each id in 1..4, ignores others and folds repeats. So {1, 3} gives
// 1 + 4 = 5, {1, 3, 3, 0, 9} also gives 5, and {255, 4} gives 8.
TEST(DuckGroupSets, StripListsAndMasks) {
    struct Case {
        std::vector<std::uint8_t> ids;
        bool valid;
        std::uint8_t mask;
    };
    const Case cases[] = {
        {{}, true, 0},
        {{1}, true, 1},
        {{1, 3}, true, 5},
        {{1, 2, 3, 4}, true, 15},
        {{3, 1}, false, 5},
        {{2, 2}, false, 2},
        {{0}, false, 0},
        {{5}, false, 0},
        {{1, 3, 3, 0, 9}, false, 5},
        {{255, 4}, false, 8},
    };
    for (const auto& c : cases) {
        auto r = validate_group_set(c.ids, "/strips/4/duck_groups");
        EXPECT_EQ(r.has_value(), c.valid) << c.ids.size();
        if (!r) {
            EXPECT_EQ(check_text(r),
                      "groups must be distinct ids 1..4 in ascending order at /strips/4/duck_groups");
        }
        EXPECT_EQ(group_mask(c.ids), c.mask);
    }
}

TEST(DuckingReading, MissingGroupsAndNamesTakeDefaults) {
    // Without a groups key, reading yields the default record, one unnamed group 1.
    auto d = Ducking::from_value(J(R"({"enabled":true,"attack_ms":10,"hold_ms":500,"release_ms":800})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, Ducking{});
    ASSERT_EQ(d->groups.size(), 1u);
    EXPECT_EQ(d->groups[0], (DuckGroup{1, ""}));

    struct Case {
        const char* text;
        const char* error;
    };
    // Positional form needs exactly 4 or 5 elements. A group may be [id], [id, name] or an object
    // with optional name, and extra or unknown keys are refused. Ids must be integers that fit u8,
    // so 256 and 1.0 fail.
    const Case cases[] = {
        {R"([true,10,500,800])", "ok"},
        {R"([true,10,500,800,[[1],[2,"music"],{"id":3}]])", "ok"},
        {R"([true,10,500])", "invalid length 3, expected struct Ducking with 5 elements"},
        {R"([true,10,500,800,[],1])", "invalid length 6, expected fewer elements in array"},
        {R"({"enabled":true,"attack_ms":10,"hold_ms":500})", "missing field `release_ms`"},
        {R"({"enabled":true,"attack_ms":10,"hold_ms":500,"release_ms":800,"mode":1})",
         "unknown field `mode`, expected one of `enabled`, `attack_ms`, `hold_ms`, `release_ms`, `groups`"},
        {R"({"enabled":true,"attack_ms":10,"hold_ms":500,"release_ms":800,"groups":[{"name":"x"}]})",
         "missing field `id`"},
        {R"({"enabled":true,"attack_ms":10,"hold_ms":500,"release_ms":800,"groups":[[]]})",
         "invalid length 0, expected struct DuckGroup with 2 elements"},
        {R"({"enabled":true,"attack_ms":10,"hold_ms":500,"release_ms":800,"groups":[[1,"a",2]]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"enabled":true,"attack_ms":10,"hold_ms":500,"release_ms":800,"groups":[{"id":1,"color":"x"}]})",
         "unknown field `color`, expected `id` or `name`"},
        {R"({"enabled":true,"attack_ms":10,"hold_ms":500,"release_ms":800,"groups":[{"id":256}]})",
         "invalid value: integer `256`, expected u8"},
        {R"({"enabled":true,"attack_ms":10,"hold_ms":500,"release_ms":800,"groups":[{"id":1.0}]})",
         "invalid type: floating point `1.0`, expected u8"},
    };
    for (const auto& c : cases) {
        auto r = Ducking::from_value(J(c.text));
        EXPECT_EQ(r ? std::string("ok") : r.error().message, c.error) << c.text;
    }

    // Ids 0 and 5..255 read; validation refuses them.
    auto odd = Ducking::from_value(J(R"([false,10,500,800,[{"id":0},{"id":9}]])"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->groups[1].id, 9);
    EXPECT_FALSE(odd->validate("/ducking"));

    // 1e39 exceeds f32, so it reads as infinity and fails only at validation.
    auto big = Ducking::from_value(J(R"([true,1e39,500,800])"));
    ASSERT_TRUE(big);
    EXPECT_EQ(check_text(big->validate("/ducking")), "inf out of range 1..200 at /ducking/attack_ms");
}

// Equality covers the group list and compares times as floats, so two records with NaN hold_ms are
// unequal even when every other field matches.
TEST(DuckingRecord, EqualityComparesTimesAsFloats) {
    Ducking a, b;
    EXPECT_EQ(a, b);
    b.groups[0].name = "voice";
    EXPECT_NE(a, b);
    a.hold_ms = b.hold_ms = NAN;
    b.groups = a.groups;
    EXPECT_NE(a, b);
}

TEST(DuckingWriting, SortedTreeAndFieldOrderFile) {
    Ducking d;
    d.groups.push_back({2, "music"});
    // to_value output has keys in sorted order and writes floats with a trailing .0; to_pretty
    // keeps field declaration order.
    EXPECT_EQ(json::to_compact(d.to_value()),
              R"({"attack_ms":10.0,"enabled":true,"groups":[{"id":1,"name":""},{"id":2,"name":"music"}],)"
              R"("hold_ms":500.0,"release_ms":800.0})");
    EXPECT_EQ(d.to_pretty(),
              "{\n"
              "  \"enabled\": true,\n"
              "  \"attack_ms\": 10.0,\n"
              "  \"hold_ms\": 500.0,\n"
              "  \"release_ms\": 800.0,\n"
              "  \"groups\": [\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"name\": \"\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": 2,\n"
              "      \"name\": \"music\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // Parsing the pretty text reads back an equal record.
    EXPECT_EQ(*Ducking::from_value(*json::parse(d.to_pretty())), d);
    Ducking none;
    none.groups.clear();
    // An empty group list is still written, as an empty array.
    EXPECT_NE(none.to_pretty().find("\"groups\": []"), std::string::npos);
}
