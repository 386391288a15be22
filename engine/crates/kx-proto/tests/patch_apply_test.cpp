/*
 * Exercises EngineState::apply_patch, which accepts only "replace" operations on a fixed set of
 * paths. It checks and applies them one at a time, and gives back the typed (param, value) pairs
 * it applied plus an echo list of operations to publish. commit takes that echo and raises rev by
 * one, refusing an empty echo and leaving rev alone. A refused request must leave the JSON form
 * unchanged byte for byte, which refused_keeps_state checks in every table-driven case. The last
 * test applies each echo to the old JSON form with the JSON library's own patch and expects the
 * new form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/patch/apply.hpp"
#include "kx_proto/state/engine_state.hpp"

using namespace kx_proto;
using namespace kx_proto::patch;
using kx_proto::rpc::ErrorCode;
using kx_proto::state::EngineState;
using kx_proto::state::Target;

namespace {

// Bad fixture text records a test failure and yields a default Value, so the test goes on and
// reports later checks too.
json::Value J(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// A request from its text: [{"op": ..., "path": ..., "value": ...}, ...].
OpList ops(std::string_view text) {
    // A request that fails to read becomes an empty list. Since an empty request is accepted, the
    // EXPECT here is what flags a broken fixture.
    auto r = read_ops(J(text));
    EXPECT_TRUE(r) << text;
    return r ? *r : OpList{};
}

// Builds a one-operation request from a path and the value's JSON text.
OpList replace(std::string path, std::string_view value) { return {JsonPatchOp::replace(std::move(path), J(value))}; }

// Gives "ok" or "message at path", with "-" when the error has no path. Every expected string in
// the tables uses this shape.
std::string refusal(const Result<PatchResult, rpc::RpcError>& r) {
    if (r) return "ok";
    return r.error().message + " at " + r.error().path.value_or("-");
}

// The dumped text is what the byte-for-byte comparisons use.
std::string text(const json::Value& v) { return v.dump(); }

// Applies the request; a refused one must leave the JSON form byte for byte.
std::string refused_keeps_state(EngineState& s, const OpList& request) {
    // The snapshot is taken before applying, so a refusal can be compared against the untouched
    // form.
    const std::string before = text(s.to_json());
    auto r = s.apply_patch(request);
    if (!r) {
        EXPECT_TRUE(text(s.to_json()) == before) << "a refused patch changed the state";
    }
    return refusal(r);
}

}  // namespace

// Mute, fader and pan are echo-mode kinds: every operation is published as sent, repeats included.
// Numbers come back as the stored float widened to double, so -9 becomes -9.0 and 0.1 becomes
// 0.10000000149011612.
TEST(PatchApply, EchoModeRepeatsEveryOperationAndRaisesTheRevision) {
    auto s = model::demo_state();
    const auto rev = s.rev;
    auto r = s.apply_patch(ops(R"([
        {"op": "replace", "path": "/buses/1/mute", "value": true},
        {"op": "replace", "path": "/buses/1/mute", "value": false},
        {"op": "replace", "path": "/strips/3/fader_db", "value": -9},
        {"op": "replace", "path": "/strips/5/pan", "value": 0.1}
    ])"));
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(r->applied.size(), 4u);
    EXPECT_FALSE(s.buses.at(1).mute);  // the last one wins
    EXPECT_EQ(ops_to_json(r->echo),
              R"([{"op":"replace","path":"/buses/1/mute","value":true},)"
              R"({"op":"replace","path":"/buses/1/mute","value":false},)"
              R"({"op":"replace","path":"/strips/3/fader_db","value":-9.0},)"
              R"({"op":"replace","path":"/strips/5/pan","value":0.10000000149011612}])");
    // apply_patch changes the fields but not rev. Only commit of the echo raises it, here from rev
    // to rev + 1.
    EXPECT_EQ(s.rev, rev);  // only commit moves the revision
    auto delta = s.commit(std::move(r->echo));
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->rev, rev + 1);

    // A value equal to the current one is still published.
    auto same = s.apply_patch(replace("/strips/3/fader_db", "-9"));
    ASSERT_TRUE(same);
    ASSERT_EQ(same->echo.size(), 1u);
    EXPECT_TRUE(s.commit(std::move(same->echo)));
    EXPECT_EQ(s.rev, rev + 2);

    // An empty request succeeds and yields empty applied and echo lists.
    auto empty = s.apply_patch({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->applied.empty());
    EXPECT_TRUE(empty->echo.empty());
}

// priority_group is a diff-mode kind. Setting strip 1 to its current group 2 counts as applied but
// publishes nothing.
TEST(PatchApply, DiffModePublishesOnlyRealChanges) {
    auto s = model::demo_state();
    // Strip 1 is the priority source of group 2 already.
    auto same = s.apply_patch(replace("/strips/1/priority_group", "2"));
    ASSERT_TRUE(same) << refusal(same);
    EXPECT_EQ(same->applied.size(), 1u);
    EXPECT_TRUE(same->echo.empty());
    const auto rev = s.rev;
    // commit of an empty echo returns false and leaves rev unchanged.
    EXPECT_FALSE(s.commit(std::move(same->echo)));
    EXPECT_EQ(s.rev, rev);

    // Mixed with an echo-mode kind, the whole request is diffed: the repeated
    // mute shows once, the no-op not at all, the mirror flag does appear.
    auto mixed = s.apply_patch(ops(R"([
        {"op": "replace", "path": "/strips/2/mute", "value": true},
        {"op": "replace", "path": "/strips/3/mute", "value": true},
        {"op": "replace", "path": "/strips/3/mute", "value": true},
        {"op": "replace", "path": "/strips/3/priority_group", "value": 1}
    ])"));
    ASSERT_TRUE(mixed) << refusal(mixed);
    // Strip 2 is already muted in the demo, so its operation drops out. The doubled strip 3 mute
    // shows once. priority_group 1 also brings the priority mirror, set to true.
    EXPECT_EQ(ops_to_json(mixed->echo),
              R"([{"op":"replace","path":"/strips/3/mute","value":true},)"
              R"({"op":"replace","path":"/strips/3/priority","value":true},)"
              R"({"op":"replace","path":"/strips/3/priority_group","value":1}])");
}

// The duck flag mirrors membership of group 1 in duck_groups, and the priority flag mirrors
// priority_group == 1.
TEST(PatchApply, DuckingKindsMoveTheirMirrorsAndMemberships) {
    auto s = model::demo_state();
    // Group 3 is added straight into the state, without a patch, so strips 2 and 7 can point at
    // it.
    s.ducking.groups.push_back({3, "Music"});
    s.strips.at(2).duck_groups = {2, 3};
    s.strips.at(7).priority_group = 3;

    // Setting duck true inserts group 1 and keeps the list sorted: {2, 3} becomes {1, 2, 3}.
    // Setting it false removes only group 1.
    ASSERT_TRUE(s.apply_patch(replace("/strips/2/duck", "true")));
    EXPECT_EQ(s.strips.at(2).duck_groups, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(s.strips.at(2).duck);
    ASSERT_TRUE(s.apply_patch(replace("/strips/2/duck", "false")));
    EXPECT_EQ(s.strips.at(2).duck_groups, (std::vector<std::uint8_t>{2, 3}));
    EXPECT_FALSE(s.strips.at(2).duck);

    // Clearing priority while the group is 3 leaves the group at 3. Setting it true moves the
    // group to 1, and clearing it then drops the group to 0.
    ASSERT_TRUE(s.apply_patch(replace("/strips/7/priority", "false")));
    EXPECT_EQ(s.strips.at(7).priority_group, 3);
    ASSERT_TRUE(s.apply_patch(replace("/strips/7/priority", "true")));
    EXPECT_EQ(s.strips.at(7).priority_group, 1);
    EXPECT_TRUE(s.strips.at(7).priority);
    ASSERT_TRUE(s.apply_patch(replace("/strips/7/priority", "false")));
    EXPECT_EQ(s.strips.at(7).priority_group, 0);

    // The list [3, 1] is stored sorted as {1, 3}. Because group 1 joins, the echo also gains the
    // duck mirror, published before duck_groups.
    auto r = s.apply_patch(replace("/strips/1/duck_groups", "[3, 1]"));
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(s.strips.at(1).duck_groups, (std::vector<std::uint8_t>{1, 3}));
    EXPECT_EQ(ops_to_json(r->echo), R"([{"op":"replace","path":"/strips/1/duck","value":true},)"
                                    R"({"op":"replace","path":"/strips/1/duck_groups","value":[1,3]}])");
}

TEST(PatchApply, ShrinkingTheGroupTableDetachesEveryStrip) {
    auto s = model::demo_state();
    // Demo: strip 1 triggers group 2, strip 5 group 1; strip 4 ducks for 2,
    // strip 6 for 1 and 2.
    auto r = s.apply_patch(replace("/ducking/groups", R"([{"id": 1, "name": "Only"}])"));
    ASSERT_TRUE(r) << refusal(r);
    // With only group 1 left, strip 1 drops its group 2 trigger and goes to 0. Strip 4 loses 2 and
    // ends empty, and strip 6 keeps [1]. Strip 5 stays on group 1, and strip 6 still ducks because
    // group 1 remains.
    EXPECT_EQ(ops_to_json(r->echo),
              R"([{"op":"replace","path":"/ducking/groups","value":[{"id":1,"name":"Only"}]},)"
              R"({"op":"replace","path":"/strips/1/priority_group","value":0},)"
              R"({"op":"replace","path":"/strips/4/duck_groups","value":[]},)"
              R"({"op":"replace","path":"/strips/6/duck_groups","value":[1]}])");
    EXPECT_EQ(s.strips.at(5).priority_group, 1);
    EXPECT_TRUE(s.strips.at(6).duck);
}

// Within one operation the checks run in this order: op kind, path patchable, target exists,
// recorder busy, value shape, then references to groups or lines in the current state. Operations
// run one by one, so a group table replaced earlier counts for later operations but not for
// earlier ones. The first operation to fail decides the refusal, even when a later one has a bad
// op kind.
TEST(PatchApply, ChecksRunInTheirFixedOrder) {
    struct Case {
        const char* name;
        const char* request;
        const char* expected;
        bool recording = false;
    };
    const Case cases[] = {
        {"replace only, before the path", R"([{"op": "add", "path": "/nowhere", "value": 1}])",
         "only \"replace\" is allowed in patch requests at /nowhere"},
        {"remove is refused too", R"([{"op": "remove", "path": "/strips/1/mute"}])",
         "only \"replace\" is allowed in patch requests at /strips/1/mute"},
        {"path before value", R"([{"op": "replace", "path": "/strips/1/volume", "value": "x"}])",
         "path is not patchable at /strips/1/volume"},
        {"missing strip before value", R"([{"op": "replace", "path": "/strips/9/mute", "value": "x"}])",
         "no such strip at /strips/9/mute"},
        {"busy before value", R"([{"op": "replace", "path": "/recorder/selection/mode", "value": "x"}])",
         "the recording lines, mode and tap are fixed while a take runs at /recorder/selection/mode", true},
        {"busy for the lines", R"([{"op": "replace", "path": "/recorder/selection/sources", "value": []}])",
         "the recording lines, mode and tap are fixed while a take runs at /recorder/selection/sources", true},
        {"other kinds pass while recording", R"([{"op": "replace", "path": "/strips/1/mute", "value": true}])", "ok",
         true},
        {"value before lines", R"([{"op": "replace", "path": "/recorder/selection/sources", "value": [{"strip": 9}, {"x": 1}]}])",
         "expected {\"strip\": id} or {\"bus\": id} at /recorder/selection/sources/1"},
        {"value before group", R"([{"op": "replace", "path": "/strips/1/priority_group", "value": 7}])",
         "expected a group number 0..4 at /strips/1/priority_group"},
        {"unknown group", R"([{"op": "replace", "path": "/strips/1/priority_group", "value": 3}])",
         "no such ducking group at /strips/1/priority_group"},
        {"group 0 always passes", R"([{"op": "replace", "path": "/strips/1/priority_group", "value": 0}])", "ok"},
        {"a new table counts after it",
         R"([{"op": "replace", "path": "/ducking/groups", "value": [{"id": 1}, {"id": 3}]},
             {"op": "replace", "path": "/strips/2/duck_groups", "value": [3]}])",
         "ok"},
        {"but not before it",
         R"([{"op": "replace", "path": "/strips/2/duck_groups", "value": [3]},
             {"op": "replace", "path": "/ducking/groups", "value": [{"id": 1}, {"id": 3}]}])",
         "no such ducking group at /strips/2/duck_groups"},
        {"a removed group is gone for later operations",
         R"([{"op": "replace", "path": "/strips/2/priority_group", "value": 2},
             {"op": "replace", "path": "/ducking/groups", "value": [{"id": 1}]},
             {"op": "replace", "path": "/strips/3/priority_group", "value": 2}])",
         "no such ducking group at /strips/3/priority_group"},
        {"the first failing operation decides",
         R"([{"op": "replace", "path": "/strips/1/mute", "value": true},
             {"op": "replace", "path": "/strips/1/fader_db", "value": 99},
             {"op": "add", "path": "/strips/1/mute", "value": true}])",
         "99 out of range -120..12 at /strips/1/fader_db"},
    };
    // Each case starts from a fresh demo, so no case depends on another.
    for (const auto& c : cases) {
        auto s = model::demo_state();
        if (c.recording) s.recorder.status = recorder::RecorderStatus::Recording;
        const std::string got = refused_keeps_state(s, ops(c.request));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A long path in the replace-only error is cut to its first 128 characters: 300 characters in, 128
// out.
TEST(PatchApply, ReplaceOnlyErrorCutsItsPathTo128Characters) {
    auto s = model::demo_state();
    const std::string path = "/" + std::string(299, 'p');
    auto r = s.apply_patch({JsonPatchOp::add(path, true)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidPath);
    EXPECT_EQ(r.error().path, path.substr(0, 128));
}

// The first two operations would change a mute and the group table. The invalid third one makes
// the whole request roll back, and refused_keeps_state proves the JSON form is untouched.
TEST(PatchApply, AThirdInvalidOperationLeavesEverythingAsItWas) {
    auto s = model::demo_state();
    EXPECT_EQ(refused_keeps_state(s, ops(R"([
        {"op": "replace", "path": "/strips/1/mute", "value": true},
        {"op": "replace", "path": "/ducking/groups", "value": [{"id": 1}]},
        {"op": "replace", "path": "/buses/1/balance", "value": "left"}
    ])")),
              "expected a finite number at /buses/1/balance");
}

// 1024 operations are accepted and all echoed, since bus mute is echo mode. One more is refused as
// a whole with LimitExceeded and no path, before any single operation is looked at.
TEST(PatchApply, OperationCountLimit) {
    auto s = model::demo_state();
    OpList many(1024, JsonPatchOp::replace("/buses/2/mute", true));
    auto r = s.apply_patch(many);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->echo.size(), 1024u);
    many.push_back(JsonPatchOp::replace("/buses/2/mute", true));
    r = s.apply_patch(many);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::LimitExceeded);
    EXPECT_EQ(r.error().message, "at most 1024 ops per patch");
    EXPECT_FALSE(r.error().path);
}

TEST(PatchApply, ValuesAreReadStrictly) {
    struct Case {
        const char* path;
        const char* value;
        const char* expected;  // "ok" or the refusal
    };
    const Case cases[] = {
        {"/strips/1/fader_db", "12", "ok"},
        {"/strips/1/fader_db", "-120", "ok"},
        {"/strips/1/fader_db", "12.5", "12.5 out of range -120..12"},
        {"/strips/1/fader_db", "\"3\"", "expected a finite number"},
        {"/strips/1/fader_db", "1e300", "inf out of range -120..12"},
        {"/strips/1/fader_db", "-1e300", "-inf out of range -120..12"},
        {"/strips/1/fader_db", "null", "expected a finite number"},
        {"/matrix/1/2/gain_db", "13", "13 out of range -120..12"},
        {"/strips/1/limit_db", "null", "ok"},
        {"/strips/1/limit_db", "-60", "ok"},
        {"/strips/1/limit_db", "1", "1 out of range -60..0"},
        {"/buses/1/limit_db", "true", "expected a finite number or null"},
        {"/strips/1/mute", "1", "expected a boolean"},
        {"/strips/1/gate/enabled", "\"true\"", "expected a boolean"},
        {"/strips/1/gate/attack_ms", "0.05", "0.05 out of range 0.1..50"},
        {"/strips/1/denoise/strength", "1.5", "1.5 out of range 0..1"},
        {"/buses/1/comp/ratio", "21", "21 out of range 1..20"},
        {"/strips/1/eq/bands/2/type", "\"low_shelf\"", "ok"},
        {"/strips/1/eq/bands/2/type", "\"shelf\"", "unknown EQ band type"},
        {"/strips/1/eq/bands/2/type", "3", "unknown EQ band type"},
        {"/strips/1/eq/bands/2/q", "0.05", "0.05 out of range 0.1..18"},
        {"/strips/1/channel_select", "\"left\"", "ok"},
        {"/strips/1/channel_select", "\"Left\"", "expected \"both\", \"left\" or \"right\""},
        {"/strips/1/name", "\"\"", "name must be 1..32 characters"},
        {"/strips/1/name", "7", "expected a string"},
        {"/strips/1/color", "\"#ABCDEF\"", "ok"},
        {"/strips/1/priority_group", "2.0", "expected a group number 0..4"},
        {"/strips/1/priority_group", "-1", "expected a group number 0..4"},
        {"/strips/1/priority_group", "5", "expected a group number 0..4"},
        {"/strips/1/priority_threshold_db", "-10", "-10 out of range -70..-20"},
        {"/strips/1/duck_groups", "[]", "ok"},
        {"/strips/1/duck_groups", "[2, 1]", "ok"},
        {"/strips/1/duck_groups", "[1, 1]", "expected distinct group numbers 1..4"},
        {"/strips/1/duck_groups", "[0]", "expected distinct group numbers 1..4"},
        {"/strips/1/duck_groups", "[5]", "expected distinct group numbers 1..4"},
        {"/strips/1/duck_groups", "[1.0]", "expected distinct group numbers 1..4"},
        {"/strips/1/duck_groups", "[1, 2, 3, 4, 1]", "expected distinct group numbers 1..4"},
        {"/strips/1/duck_groups", "2", "expected distinct group numbers 1..4"},
        {"/strips/1/duck_db", "-2", "-2 out of range -40..-3"},
        {"/ducking/attack_ms", "0", "0 out of range 1..200"},
        {"/ducking/enabled", "false", "ok"},
        {"/ducking/groups", "{}", "expected a list of groups"},
        {"/ducking/groups", "[]", "expected 1..4 groups"},
        {"/ducking/groups", "[[1], [2], [3], [4], [1]]", "expected 1..4 groups"},
        {"/ducking/groups", "[{\"id\": \"1\"}]", "expected groups {\"id\": 1..4, \"name\": string}"},
        {"/ducking/groups", "[{\"id\": 2}, [1, \"A\"]]", "ok"},
        {"/ducking/groups", "[{\"id\": 2}]", "group 1 must exist"},
        {"/ducking/groups", "[{\"id\": 1}, {\"id\": 1}]", "groups must be distinct ids 1..4 in ascending order"},
        {"/recorder/selection/mode", "\"both\"", "ok"},
        {"/recorder/selection/mode", "\"all\"", "expected \"separate\", \"combined\" or \"both\""},
        {"/recorder/selection/tap", "\"pre\"", "ok"},
        {"/recorder/selection/tap", "\"post_fader\"", "expected \"post\" or \"pre\""},
        {"/recorder/selection/sources", "{}", "expected a list of {\"strip\": id} / {\"bus\": id}"},
    };
    for (const auto& c : cases) {
        auto s = model::demo_state();
        const std::string got = refused_keeps_state(s, replace(c.path, c.value));
        // Every refusal here is on the operation's own path, so the expected text is the message
        // plus " at " and that path.
        const std::string want = std::string(c.expected) == "ok" ? "ok" : std::string(c.expected) + " at " + c.path;
        EXPECT_EQ(got, want) << c.path << " = " << c.value;
    }
}

// A 33-character name breaks the 1..32 rule. The error carries the operation's path rather than
// the path of the nested entry.
TEST(PatchApply, GroupTableErrorsTakeTheOperationsPath) {
    auto s = model::demo_state();
    const std::string long_name = "\"" + std::string(33, 'n') + "\"";
    auto r = s.apply_patch(replace("/ducking/groups", "[{\"id\": 1, \"name\": " + long_name + "}]"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, "/ducking/groups");
}

// The echo carries the value as the state stores it. A null limit stays null, -6 becomes -6.0, and
// the object form {"right": null} for channel_select is echoed as the string "right".
TEST(PatchApply, EchoedValuesUseTheStatesOwnForms) {
    auto s = model::demo_state();
    s.ducking.groups.push_back({3, ""});
    auto r = s.apply_patch(ops(R"([
        {"op": "replace", "path": "/strips/1/limit_db", "value": null},
        {"op": "replace", "path": "/buses/2/limit_db", "value": -6},
        {"op": "replace", "path": "/strips/1/channel_select", "value": {"right": null}},
        {"op": "replace", "path": "/buses/4/eq/bands/5/type", "value": "notch"},
        {"op": "replace", "path": "/recorder/selection/tap", "value": "pre"}
    ])"));
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(ops_to_json(r->echo),
              R"([{"op":"replace","path":"/strips/1/limit_db","value":null},)"
              R"({"op":"replace","path":"/buses/2/limit_db","value":-6.0},)"
              R"({"op":"replace","path":"/strips/1/channel_select","value":"right"},)"
              R"({"op":"replace","path":"/buses/4/eq/bands/5/type","value":"notch"},)"
              R"({"op":"replace","path":"/recorder/selection/tap","value":"pre"}])");
    EXPECT_FALSE(s.strips.at(1).limit_db);
    EXPECT_EQ(s.buses.at(2).limit_db, -6.0f);
}

// Each strip is widened to 8 channels, so the eight strips tick 8 × 8 = 64 channels, exactly the
// limit.
TEST(PatchApply, RecorderLinesAreCheckedAgainstTheStateAndSorted) {
    // Eight strips of 8 channels: exactly the 64 that one take can hold.
    auto wide = model::demo_state();
    for (auto& [id, strip] : wide.strips) strip.channels = 8;
    const std::string eight_strips =
        R"([{"strip": 8}, {"strip": 7}, {"strip": 6}, {"strip": 5}, {"strip": 4}, {"strip": 3}, {"strip": 2}, {"strip": 1})";

    // The lines are stored and echoed in ascending order, strip 1 first, whatever order they were
    // sent in.
    auto r = wide.apply_patch(replace("/recorder/selection/sources", eight_strips + "]"));
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(wide.recorder.selection.sources.front(), Target::strip(1));
    EXPECT_EQ(text(r->echo.at(0).value),
              R"([{"strip":1},{"strip":2},{"strip":3},{"strip":4},{"strip":5},{"strip":6},{"strip":7},{"strip":8}])");

    struct Case {
        std::string value;
        std::string expected;
        ErrorCode code;
    };
    std::string seventeen = "[";
    for (int i = 1; i <= 17; ++i) seventeen += std::string(i > 1 ? "," : "") + "{\"strip\": " + std::to_string(i) + "}";
    seventeen += "]";
    // Adding bus 5 (1 channel) makes 65, and bus 1 makes 66, so bus 1 has 2 channels. Seventeen
    // lines fail on the 16-line limit even though strips 9 to 17 are missing, so the line count is
    // checked first. The other errors name the first bad entry by its index in the list as sent.
    const Case cases[] = {
        {eight_strips + R"(, {"bus": 5}])", "at most 64 channels per take (65 ticked) at /recorder/selection/sources",
         ErrorCode::LimitExceeded},
        {eight_strips + R"(, {"bus": 1}])", "at most 64 channels per take (66 ticked) at /recorder/selection/sources",
         ErrorCode::LimitExceeded},
        {seventeen, "at most 16 lines per take at /recorder/selection/sources", ErrorCode::LimitExceeded},
        {R"([{"bus": 1}, {"strip": 1}, {"bus": 2}, {"strip": 2}, {"bus": 1}])",
         "line listed twice at /recorder/selection/sources/4", ErrorCode::InvalidValue},
        {R"([{"bus": 1}, {"strip": 1}, {"strip": 12}, {"bus": 12}])", "no such strip at /recorder/selection/sources/2",
         ErrorCode::NotFound},
        {R"([{"bus": 1}, {"bus": 12}])", "no such bus at /recorder/selection/sources/1", ErrorCode::NotFound},
        {R"([{"strip": 1, "bus": 1}])", "expected {\"strip\": id} or {\"bus\": id} at /recorder/selection/sources/0",
         ErrorCode::InvalidValue},
    };
    for (const auto& c : cases) {
        auto s = model::demo_state();
        for (auto& [id, strip] : s.strips) strip.channels = 8;
        auto res = s.apply_patch(replace("/recorder/selection/sources", c.value));
        EXPECT_EQ(refusal(res), c.expected);
        if (!res) {
            EXPECT_EQ(res.error().code, c.code) << c.expected;
        }
    }

    auto s = model::demo_state();
    // Setting and then clearing the lines both pass. An empty list is allowed and leaves no lines
    // selected.
    ASSERT_TRUE(s.apply_patch(replace("/recorder/selection/sources", "[{\"bus\": 2}]")));
    ASSERT_TRUE(s.apply_patch(replace("/recorder/selection/sources", "[]")));
    EXPECT_TRUE(s.recorder.selection.sources.empty());
}

TEST(PatchApply, RecorderKindsAreBusyOnlyWhileATakeRuns) {
    using recorder::RecorderStatus;
    // Only Recording and Stopping make recorder kinds busy. Idle and Error let them pass.
    const std::pair<RecorderStatus, bool> cases[] = {
        {RecorderStatus::Idle, true},
        {RecorderStatus::Recording, false},
        {RecorderStatus::Stopping, false},
        {RecorderStatus::Error, true},
    };
    for (const auto& [status, passes] : cases) {
        auto s = model::demo_state();
        s.recorder.status = status;
        auto r = s.apply_patch(replace("/recorder/selection/mode", "\"combined\""));
        EXPECT_EQ(static_cast<bool>(r), passes) << static_cast<int>(status);
        if (!r) {
            EXPECT_EQ(r.error().code, ErrorCode::Busy);
        }
    }
}

TEST(PatchApply, AppliedPairsCarryTheTypedValues) {
    auto s = model::demo_state();
    auto r = s.apply_patch(ops(R"([
        {"op": "replace", "path": "/strips/2/gate/threshold_db", "value": -40},
        {"op": "replace", "path": "/matrix/2/3/enabled", "value": true}
    ])"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->applied.size(), 2u);
    // Gate carries the strip id and field. The number is stored as a float, so -40 becomes -40.0f.
    EXPECT_EQ(r->applied[0].first, Param(Param::Gate{2, GateField::ThresholdDb}));
    EXPECT_EQ(r->applied[0].second, PatchValue(PatchValue::Number{-40.0f}));
    // The two indices of matrix/2/3 map to strip 2 and bus 3.
    EXPECT_EQ(r->applied[1].first, Param(Param::CrosspointEnabled{2, 3}));
    EXPECT_EQ(s.strips.at(2).gate.threshold_db, -40.0f);
    EXPECT_TRUE(s.matrix.at(2).at(3).enabled);
}

// Independent check: the published operations, applied with a separate
// RFC 6902 implementation (the JSON library's own) to the old JSON form,
// give exactly the new JSON form.
TEST(PatchApply, EchoTurnsTheOldJsonFormIntoTheNewOne) {
    const char* requests[] = {
        R"([{"op": "replace", "path": "/strips/1/fader_db", "value": -3.3},
            {"op": "replace", "path": "/strips/1/fader_db", "value": 2},
            {"op": "replace", "path": "/buses/3/mute", "value": false},
            {"op": "replace", "path": "/buses/6/limit_db", "value": null},
            {"op": "replace", "path": "/strips/4/limit_db", "value": -0.5},
            {"op": "replace", "path": "/strips/2/name", "value": "Mic ~/ 2"},
            {"op": "replace", "path": "/strips/2/color", "value": "#102030"},
            {"op": "replace", "path": "/matrix/3/5/gain_db", "value": -7.25},
            {"op": "replace", "path": "/strips/8/eq/bands/0/type", "value": "high_pass_24"},
            {"op": "replace", "path": "/strips/8/eq/bands/0/freq_hz", "value": 95.5},
            {"op": "replace", "path": "/buses/2/comp/knee_db", "value": 0},
            {"op": "replace", "path": "/ducking/release_ms", "value": 1234.5},
            {"op": "replace", "path": "/recorder/selection/sources", "value": [{"bus": 2}, {"strip": 7}]},
            {"op": "replace", "path": "/recorder/selection/mode", "value": "combined"}])",
        R"([{"op": "replace", "path": "/strips/6/duck", "value": false},
            {"op": "replace", "path": "/strips/3/priority", "value": true},
            {"op": "replace", "path": "/strips/2/pan", "value": 0.3}])",
        R"([{"op": "replace", "path": "/ducking/groups", "value": [{"id": 3, "name": "C"}, {"id": 1, "name": "A"}]},
            {"op": "replace", "path": "/strips/2/duck_groups", "value": [3]},
            {"op": "replace", "path": "/strips/8/priority_group", "value": 3}])",
        R"([{"op": "replace", "path": "/strips/8/priority_group", "value": 1}])",
    };
    // All requests run in sequence on one state, so each later request starts from the result of
    // the ones before.
    auto s = model::demo_state();
    for (const char* request : requests) {
        const json::Value before = s.to_json();
        auto r = s.apply_patch(ops(request));
        ASSERT_TRUE(r) << refusal(r) << "\n" << request;
        // The echo applied to the old form must rebuild the new form exactly, including mirror
        // flags and detached groups that the request never named.
        json::Value patched = before.patch(J(ops_to_json(r->echo)));
        patched["rev"] = s.rev;
        EXPECT_EQ(text(patched), text(s.to_json())) << request;
        // Committing takes the echo and moves rev, so the next request's snapshot matches the
        // state it is applied to.
        s.commit(std::move(r->echo));
    }
}
