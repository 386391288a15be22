/*
 * Tests the mixer strip record: the defaults that Strip::make sets, the fixed order in which
 * validate reports the first fault, the priority and duck flags that sync_ducking_mirrors derives
 * from group ids, and the JSON forms the reader accepts. Each test starts from mic() or
 * Strip::make, edits fields, and compares the result with one expected string built by check_text
 * or read_text. The JSON tests round-trip through to_value and from_value in the keyed object
 * form, in the positional array form of 16 to 22 elements, and through the strips map in compact
 * and pretty text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/state/strip.hpp"

#include "test_util.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

namespace {
using kx_proto::testing::J;
using kx_proto::testing::check_text;
using kx_proto::testing::read_text;

// A valid one-channel baseline: the source list {0} gives channels 1. Every validation case edits
// a fresh copy of it. It is also the expected result when a sparse object or a 16-element array
// drops the optional fields, because its ducking fields keep their defaults.
Strip mic() { return Strip::make("SM7B", Source{"vin:0", {0}}, "#A9B7D0"); }
}  // namespace

TEST(StripMake, GivesTheDefaultsOfANewStrip) {
    const Strip s = Strip::make("Game", Source{"vin:1", {0, 1}}, "#5FD9CB");
    EXPECT_EQ(s.name, "Game");
    EXPECT_EQ(s.source, (Source{"vin:1", {0, 1}}));
    // channels comes from the length of the source channel list: {0, 1} gives 2.
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.color, "#5FD9CB");
    EXPECT_EQ(s.input_gain_db, 0.0f);
    EXPECT_EQ(s.channel_select, ChannelSelect::Both);
    EXPECT_FALSE(s.mono || s.mute || s.solo || s.priority || s.duck);
    EXPECT_EQ(s.pan, 0.0f);
    EXPECT_EQ(s.fader_db, 0.0f);
    // limit_db is optional and is empty by default, so this tests that no limit is set, not a
    // value of zero.
    EXPECT_FALSE(s.limit_db);
    EXPECT_EQ(s.denoise, (Denoise{false, 1.0f}));
    EXPECT_EQ(s.gate, Gate{});
    EXPECT_EQ(s.eq, Eq{});
    EXPECT_EQ(s.comp, Comp{});
    EXPECT_EQ(s.priority_group, 0);
    EXPECT_EQ(s.priority_threshold_db, -45.0f);
    EXPECT_TRUE(s.duck_groups.empty());
    EXPECT_EQ(s.duck_db, -12.0f);
    EXPECT_EQ(check_text(s.validate("/strips/1")), "ok");
}

// The first case sets the priority flag while priority_group stays 0 and still passes, so validate
// does not compare the mirror flags with the group ids.
TEST(StripValidation, FirstFaultInFixedOrder) {
    struct Case {
        const char* what;
        std::function<void(Strip&)> edit;
        const char* expected;
    };
    // Each case also breaks something checked later, so the order shows.
    const Case cases[] = {
        {"priority_group 0 with the mirror set", [](Strip& s) { s.priority = true; }, "ok"},
        {"name", [](Strip& s) { s.name = ""; s.source.channels.clear(); },
         "name must be 1..32 characters at /strips/3/name"},
        {"source", [](Strip& s) { s.source.channels.clear(); s.channels = 5; },
         "1..8 source channels required at /strips/3/source/channels"},
        {"channels before pan", [](Strip& s) { s.channels = 2; s.pan = 3; },
         "channels must equal the number of source channels at /strips/3/channels"},
        {"input gain", [](Strip& s) { s.input_gain_db = 25; s.pan = 3; },
         "25 out of range -60..24 at /strips/3/input_gain_db"},
        {"pan NaN", [](Strip& s) { s.pan = NAN; s.fader_db = 13; }, "NaN out of range -1..1 at /strips/3/pan"},
        {"fader", [](Strip& s) { s.fader_db = 12.5f; s.limit_db = 9; },
         "12.5 out of range -120..12 at /strips/3/fader_db"},
        {"limit", [](Strip& s) { s.limit_db = 0.5f; s.color = "red"; }, "0.5 out of range -60..0 at /strips/3/limit_db"},
        {"colour", [](Strip& s) { s.color = "red"; s.denoise.strength = 2; }, "color must be #RRGGBB at /strips/3/color"},
        {"denoise strength", [](Strip& s) { s.denoise.strength = 1.5f; s.gate.range_db = -1; },
         "1.5 out of range 0..1 at /strips/3/denoise/strength"},
        {"gate", [](Strip& s) { s.gate.range_db = -1; s.eq.bands.pop_back(); },
         "-1 out of range 0..80 at /strips/3/gate/range_db"},
        {"eq", [](Strip& s) { s.eq.bands.pop_back(); s.comp.ratio = 0; },
         "exactly 6 bands required at /strips/3/eq/bands"},
        {"comp", [](Strip& s) { s.comp.ratio = 0; s.priority_threshold_db = 0; },
         "0 out of range 1..20 at /strips/3/comp/ratio"},
        {"priority threshold", [](Strip& s) { s.priority_threshold_db = -10; s.duck_db = 0; },
         "-10 out of range -70..-20 at /strips/3/priority_threshold_db"},
        {"duck dB", [](Strip& s) { s.duck_db = -2; s.priority_group = 9; }, "-2 out of range -40..-3 at /strips/3/duck_db"},
        {"priority group 5", [](Strip& s) { s.priority_group = 5; s.duck_groups = {2, 2}; },
         "priority group must be 0..4 at /strips/3/priority_group"},
        {"duck groups", [](Strip& s) { s.duck_groups = {3, 1}; },
         "groups must be distinct ids 1..4 in ascending order at /strips/3/duck_groups"},
    };
    // Each case edits a fresh mic(), so edits never carry over from one case to the next, and
    // every path gets the "/strips/3" prefix.
    for (const auto& c : cases) {
        Strip s = mic();
        c.edit(s);
        // For example, the "name" case also empties the source list but reports the name, so the
        // name is checked before the source. The "source" case also sets channels to 5 but reports
        // the empty list first.
        EXPECT_EQ(check_text(s.validate("/strips/3")), c.expected) << c.what;
    }
}

// The two flags mirror group 1 alone. With group 2 and duck list {1, 3}: priority is false because
// the group is not 1, and duck is true because 1 is in the list.
TEST(StripDucking, MirrorsFollowGroupOne) {
    Strip s = mic();
    s.priority = true;
    s.priority_group = 2;
    s.duck_groups = {1, 3};
    s.sync_ducking_mirrors();
    EXPECT_FALSE(s.priority);
    EXPECT_TRUE(s.duck);
    // The reverse case: group 1 with duck list {2} gives priority true and duck false.
    s.priority_group = 1;
    s.duck_groups = {2};
    s.sync_ducking_mirrors();
    EXPECT_TRUE(s.priority);
    EXPECT_FALSE(s.duck);
}

TEST(StripJson, ObjectFormWithDefaultsForOptionalKeys) {
    Strip full = mic();
    full.channel_select = ChannelSelect::Right;
    full.limit_db = -1.0f;
    full.priority_group = 2;
    full.duck_groups = {1, 3};
    full.duck_db = -20;
    full.sync_ducking_mirrors();
    const json::Value v = full.to_value();
    // to_value writes all 22 keys, including the optional ones, even when they hold defaults.
    EXPECT_EQ(v.size(), 22u);
    EXPECT_EQ(v.at("channel_select"), "right");
    EXPECT_EQ(json::to_compact(v.at("duck_groups")), "[1,3]");
    auto back = Strip::from_value(v);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, full);

    // The reader supplies defaults for these ten keys. Removing them from a mic() tree must give
    // back exactly mic().
    json::Value sparse = mic().to_value();
    for (const char* k : {"channel_select", "mono", "limit_db", "denoise", "priority", "priority_group",
                          "priority_threshold_db", "duck", "duck_groups", "duck_db"})
        sparse.erase(k);
    // An unknown key such as "colour" is skipped rather than refused.
    sparse["colour"] = "ignored";
    auto r = Strip::from_value(sparse);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, mic());
    EXPECT_EQ(r->duck_db, -12.0f);

    json::Value null_limit = v;
    // A JSON null for limit_db reads as no limit.
    null_limit["limit_db"] = nullptr;
    EXPECT_FALSE(Strip::from_value(null_limit)->limit_db);

    json::Value no_gate = v;
    no_gate.erase("gate");
    // gate has no default, so leaving it out fails the read.
    EXPECT_EQ(read_text(Strip::from_value(no_gate)), "missing field `gate`");

    // A non-finite float is written as null, which no f32 field reads back.
    Strip odd = mic();
    odd.pan = INFINITY;
    EXPECT_TRUE(odd.to_value().at("pan").is_null());
}

// The reader accepts the variant name as a string, or an object with that name as its single key
// and a null value. Any other name, or a number, fails.
TEST(StripJson, ChannelSelectReadsItsNameOrASingleKeyObject) {
    EXPECT_EQ(*read_channel_select(J(R"("left")")), ChannelSelect::Left);
    EXPECT_EQ(*read_channel_select(J(R"({"both": null})")), ChannelSelect::Both);
    EXPECT_EQ(read_text(read_channel_select(J(R"("mid")"))),
              "unknown variant `mid`, expected one of `both`, `left`, `right`");
    EXPECT_FALSE(read_channel_select(J("1")));
}

TEST(StripJson, PositionalFormOf16To22Elements) {
    Strip s = mic();
    s.priority_group = 1;
    s.duck_groups = {1};
    s.duck_db = -6;
    s.sync_ducking_mirrors();
    const json::Value v = s.to_value();
    const char* order[] = {"name", "source", "channels", "input_gain_db", "channel_select", "mono", "pan", "fader_db",
                           "mute", "solo", "limit_db", "color", "denoise", "gate", "eq", "comp", "priority",
                           "priority_group", "priority_threshold_db", "duck", "duck_groups", "duck_db"};
    // The positional form lists the values in the same order as the field list above, without
    // keys.
    json::Value arr = json::Value::array();
    for (const char* k : order) arr.push_back(v.at(k));

    auto full = Strip::from_value(arr);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(*full, s);

    // Cut to 16 elements, ending at comp. The ducking fields take their defaults, so the result
    // equals mic().
    json::Value sixteen = arr;
    while (sixteen.size() > 16) sixteen.erase(sixteen.size() - 1);
    auto r16 = Strip::from_value(sixteen);
    ASSERT_TRUE(r16) << r16.error().message;
    EXPECT_EQ(*r16, mic());

    // Cut to 18 elements, ending at priority_group. That group is kept, but duck_db at index 21
    // falls back to -12 instead of the -6 that was written.
    json::Value eighteen = arr;
    while (eighteen.size() > 18) eighteen.erase(eighteen.size() - 1);
    EXPECT_EQ(Strip::from_value(eighteen)->priority_group, 1);
    EXPECT_EQ(Strip::from_value(eighteen)->duck_db, -12.0f);

    // Below 16 elements the read fails, and the message names the full length of 22. Above 22
    // elements it fails with a different message.
    json::Value fifteen = sixteen;
    fifteen.erase(15);
    EXPECT_EQ(read_text(Strip::from_value(fifteen)), "invalid length 15, expected struct Strip with 22 elements");
    json::Value longer = arr;
    longer.push_back(0);
    EXPECT_EQ(read_text(Strip::from_value(longer)), "invalid length 23, expected fewer elements in array");
}

TEST(StripJson, StripsMapAndPrettyText) {
    Strips strips{{10, mic()}, {2, Strip::make("Chat", Source{"app:discord.exe", {0, 1}}, "#F0A8C6")}};
    strips.at(10).limit_db = -3;
    // In the compact value tree, map keys sort as text, so "10" comes before "2". write_pretty
    // orders the ids by number instead. Both texts must read back to the same map.
    const std::string tree = json::to_compact(to_value(strips));
    EXPECT_LT(tree.find("\"10\":"), tree.find("\"2\":"));  // text order in a value tree
    std::string text;
    write_pretty(text, strips);
    EXPECT_LT(text.find("\"2\": {"), text.find("\"10\": {"));  // numeric order in the file text
    for (const std::string& t : {tree, text}) {
        auto back = read_strips(J(t));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, strips);
    }
    // to_pretty writes fields in declared order, not in the sorted key order of the value tree.
    const std::string one = mic().to_pretty();
    EXPECT_LT(one.find("\"name\""), one.find("\"source\""));
    EXPECT_LT(one.find("\"source\""), one.find("\"channels\""));
    EXPECT_LT(one.find("\"comp\""), one.find("\"priority\""));
    // An empty duck list is written as [], and a whole float keeps its decimal part, as in -12.0.
    EXPECT_LT(one.find("\"duck_groups\": []"), one.find("\"duck_db\": -12.0"));
    // This is refused: its id key has leading zeros and its record is empty.
    EXPECT_FALSE(read_strips(J(R"({"007": {}})")));
}
