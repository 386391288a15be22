/*
 * Exercises parse_param, which turns a slash-separated path into a typed Param checked against an
 * EngineState, and the helpers it is built on: parse_id, split_pointer, truncate_path, lookup and
 * field_name. Most tests parse against one shared demo state. outcome() flattens each result into
 * a single string, so accepted and refused paths can be listed as data tables. The tables fix the
 * order in which a path is judged: length first, then shape, and only then whether the named
 * strip, bus or crosspoint exists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_proto/model.hpp"
#include "kx_proto/patch/param.hpp"
#include "kx_proto/state/engine_state.hpp"
#include "kx_proto/unicode.hpp"

using namespace kx_proto;
using namespace kx_proto::patch;
using kx_proto::rpc::ErrorCode;

namespace {

// A success becomes "kind N" with the numeric ParamKind, and a failure becomes "message at path",
// with "-" when the error carries no path; the empty-path case below therefore shows that the
// error keeps a present but empty path rather than none.
std::string outcome(const Result<Param, rpc::RpcError>& r) {
    if (r) return "kind " + std::to_string(static_cast<int>(r->kind()));
    return r.error().message + " at " + r.error().path.value_or("-");
}

// A function-local static builds the demo state once, on the first call, and every later call
// returns that same object; a test that must change the state copies model::demo_state() instead.
const state::EngineState& demo() {
    static const state::EngineState s = model::demo_state();
    return s;
}

}  // namespace

// Each path must parse and report its kind, and path() must print the exact input back, so a Param
// holds enough to rebuild text such as band index 5 and field q in "/strips/2/eq/bands/5/q".
TEST(PatchParam, AcceptedPathsGiveTheirKindAndPrintBackUnchanged) {
    struct Case {
        const char* path;
        ParamKind kind;
    };
    // Some kinds apply to both strips and buses (Name, Fader, Mute, Limit, EqEnabled, EqBand,
    // Comp), while mono splits into StripMono and BusMono by owner; several fields under /ducking
    // share the one Ducking kind.
    const Case cases[] = {
        {"/strips/1/name", ParamKind::Name},
        {"/buses/2/name", ParamKind::Name},
        {"/strips/1/input_gain_db", ParamKind::InputGain},
        {"/strips/1/pan", ParamKind::Pan},
        {"/strips/3/fader_db", ParamKind::Fader},
        {"/buses/6/fader_db", ParamKind::Fader},
        {"/strips/1/mute", ParamKind::Mute},
        {"/buses/1/mute", ParamKind::Mute},
        {"/strips/2/mono", ParamKind::StripMono},
        {"/strips/2/channel_select", ParamKind::ChannelSelect},
        {"/strips/2/limit_db", ParamKind::Limit},
        {"/buses/2/limit_db", ParamKind::Limit},
        {"/buses/2/mono", ParamKind::BusMono},
        {"/buses/2/balance", ParamKind::Balance},
        {"/strips/8/solo", ParamKind::Solo},
        {"/strips/8/color", ParamKind::Color},
        {"/strips/1/denoise/strength", ParamKind::Denoise},
        {"/strips/1/gate/release_ms", ParamKind::Gate},
        {"/strips/1/eq/enabled", ParamKind::EqEnabled},
        {"/buses/1/eq/enabled", ParamKind::EqEnabled},
        {"/strips/2/eq/bands/5/q", ParamKind::EqBand},
        {"/buses/3/eq/bands/0/type", ParamKind::EqBand},
        {"/buses/2/comp/ratio", ParamKind::Comp},
        {"/strips/2/comp/makeup_db", ParamKind::Comp},
        {"/matrix/1/2/enabled", ParamKind::CrosspointEnabled},
        {"/matrix/8/6/gain_db", ParamKind::CrosspointGain},
        {"/strips/1/priority", ParamKind::Priority},
        {"/strips/1/priority_group", ParamKind::PriorityGroup},
        {"/strips/1/priority_threshold_db", ParamKind::PriorityThreshold},
        {"/strips/1/duck", ParamKind::Duck},
        {"/strips/1/duck_groups", ParamKind::DuckGroups},
        {"/strips/1/duck_db", ParamKind::DuckDb},
        {"/ducking/hold_ms", ParamKind::Ducking},
        {"/ducking/enabled", ParamKind::Ducking},
        {"/ducking/groups", ParamKind::DuckingGroups},
        {"/recorder/selection/sources", ParamKind::RecorderSources},
        {"/recorder/selection/mode", ParamKind::RecorderMode},
        {"/recorder/selection/tap", ParamKind::RecorderTap},
    };
    for (const auto& c : cases) {
        auto p = parse_param(demo(), c.path);
        // ASSERT rather than EXPECT, because dereferencing a failed result below would be invalid;
        // the test stops at the first refused path and prints the reason.
        ASSERT_TRUE(p) << c.path << ": " << outcome(p);
        EXPECT_EQ(p->kind(), c.kind) << c.path;
        EXPECT_EQ(p->path(), c.path);
    }
}

// These ParamKind numbers are fixed outside the enum's own use, so members must not be reordered
// or inserted ahead of them: Color is 11, CrosspointGain 18, DuckingGroups 26 and RecorderTap 29.
TEST(PatchParam, KindNumbersAreTheSharedContract) {
    EXPECT_EQ(Param(Param::Name{}).kind(), ParamKind::Name);
    EXPECT_EQ(static_cast<int>(Param(Param::Color{}).kind()), 11);
    EXPECT_EQ(static_cast<int>(Param(Param::CrosspointGain{}).kind()), 18);
    EXPECT_EQ(static_cast<int>(Param(Param::DuckingGroups{}).kind()), 26);
    EXPECT_EQ(static_cast<int>(Param(Param::RecorderTap{}).kind()), 29);
    // Besides the kind, parsing must fill in the variant's fields (bus 4, band index 3, field
    // GainDb), and Param equality compares all of them.
    auto p = parse_param(demo(), "/buses/4/eq/bands/3/gain_db");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, Param(Param::EqBand{state::Target::bus(4), 3, BandField::GainDb}));
}

// Most cases fail the shape check with "path is not patchable"; the last group is well formed but
// names an absent id and gets "no such strip/bus/crosspoint" instead.
TEST(PatchParam, RefusedPathsAreNotPatchableOrMissing) {
    const char* bad = "path is not patchable";
    struct Case {
        const char* path;
        std::string expected;
    };
    // Shape rules shown here: a leading "/" is required and no segment may be empty or trailing;
    // ids are plain decimal with no leading zero, sign or space, and must fit in 32 bits
    // (4294967296 fails on shape, 4294967295 only on absence); field names are case-sensitive;
    // solo, gate and denoise belong to strips only and balance to buses only; band indices stop at
    // 5.
    const std::vector<Case> cases = {
        {"", std::string(bad) + " at "},
        {"strips/1/mute", std::string(bad) + " at strips/1/mute"},
        {"/", std::string(bad) + " at /"},
        {"/strips/1/mute/", std::string(bad) + " at /strips/1/mute/"},
        {"/strips//mute", std::string(bad) + " at /strips//mute"},
        {"/strips/01/mute", std::string(bad) + " at /strips/01/mute"},
        {"/strips/+1/mute", std::string(bad) + " at /strips/+1/mute"},
        {"/strips/-1/mute", std::string(bad) + " at /strips/-1/mute"},
        {"/strips/ 1/mute", std::string(bad) + " at /strips/ 1/mute"},
        {"/strips/4294967296/mute", std::string(bad) + " at /strips/4294967296/mute"},
        {"/buses/2/solo", std::string(bad) + " at /buses/2/solo"},
        {"/buses/2/gate/enabled", std::string(bad) + " at /buses/2/gate/enabled"},
        {"/buses/2/denoise/enabled", std::string(bad) + " at /buses/2/denoise/enabled"},
        {"/strips/2/balance", std::string(bad) + " at /strips/2/balance"},
        {"/strips/2/eq/bands/6/q", std::string(bad) + " at /strips/2/eq/bands/6/q"},
        {"/strips/2/eq/bands/5/Q", std::string(bad) + " at /strips/2/eq/bands/5/Q"},
        {"/strips/2/eq/bands/05/q", std::string(bad) + " at /strips/2/eq/bands/05/q"},
        {"/strips/2/eq/bands", std::string(bad) + " at /strips/2/eq/bands"},
        {"/strips/2/fader~0db", std::string(bad) + " at /strips/2/fader~0db"},
        {"/strips/2/fader~2db", std::string(bad) + " at /strips/2/fader~2db"},
        {"/strips/2/fader_db~", std::string(bad) + " at /strips/2/fader_db~"},
        {"/Strips/2/mute", std::string(bad) + " at /Strips/2/mute"},
        {"/ducking/group", std::string(bad) + " at /ducking/group"},
        {"/ducking/groups/0", std::string(bad) + " at /ducking/groups/0"},
        {"/recorder/selection", std::string(bad) + " at /recorder/selection"},
        {"/matrix/1/2/mute", std::string(bad) + " at /matrix/1/2/mute"},
        {"/rev", std::string(bad) + " at /rev"},
        // The shape is judged before existence: strip 99 is missing too.
        {"/strips/99/balance", std::string(bad) + " at /strips/99/balance"},
        // Canonical ids that are absent.
        {"/strips/0/mute", "no such strip at /strips/0/mute"},
        {"/strips/4294967295/mute", "no such strip at /strips/4294967295/mute"},
        {"/buses/7/comp/enabled", "no such bus at /buses/7/comp/enabled"},
        {"/buses/9/eq/bands/5/q", "no such bus at /buses/9/eq/bands/5/q"},
        {"/matrix/9/1/enabled", "no such crosspoint at /matrix/9/1/enabled"},
        {"/matrix/1/7/gain_db", "no such crosspoint at /matrix/1/7/gain_db"},
    };
    // The whole flattened outcome is compared, so both the message and the echoed path must match
    // exactly.
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_param(demo(), c.path)), c.expected) << c.path;

    // Strip 9 is absent from the demo state, and the error code depends on the stage that fails: a
    // valid field on it gives NotFound, while an unknown field gives InvalidPath before existence
    // is checked.
    auto e = parse_param(demo(), "/strips/9/mute");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, ErrorCode::NotFound);
    e = parse_param(demo(), "/strips/9/bogus");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, ErrorCode::InvalidPath);
}

// Crosspoints are found through state.matrix alone: erasing key 2 from the map at key 1 makes
// /matrix/1/2 missing, while /matrix/1/3 still parses as kind 17.
TEST(PatchParam, CrosspointExistsOnlyWhereTheMatrixHasIt) {
    auto s = model::demo_state();
    s.matrix.at(1).erase(2);
    EXPECT_EQ(outcome(parse_param(s, "/matrix/1/2/enabled")), "no such crosspoint at /matrix/1/2/enabled");
    EXPECT_EQ(outcome(parse_param(s, "/matrix/1/3/enabled")), "kind 17");
    // The strip and bus maps are not consulted for a crosspoint.
    s.strips.erase(3);
    EXPECT_EQ(outcome(parse_param(s, "/matrix/3/1/gain_db")), "kind 18");
}

// The input limit is 256 bytes, and the path returned in the error is cut to 128 characters,
// counted as Unicode scalars rather than bytes.
TEST(PatchParam, OverlongPathsAreRefusedAndTheirErrorPathCut) {
    // 257 bytes: refused before anything else, the error keeps 128 characters.
    std::string long_path = "/strips/1/" + std::string(247, 'x');
    // The 10 bytes of "/strips/1/" plus 247 'x' make 257, one byte past the limit.
    ASSERT_EQ(long_path.size(), 257u);
    auto r = parse_param(demo(), long_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidPath);
    EXPECT_EQ(r.error().path, long_path.substr(0, 128));

    // 256 bytes passes the length check and is then judged by its shape.
    std::string at_limit = long_path.substr(0, 256);
    r = parse_param(demo(), at_limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, at_limit.substr(0, 128));

    // 300 two-byte characters: 128 characters (256 bytes) travel back.
    std::string wide = "/";
    // Each appended pair is one two-byte character, so wide is 1 + 600 = 601 bytes. The 128 kept
    // characters are "/" plus 127 of them, 1 + 254 = 255 bytes, which shows the cut never splits a
    // character.
    for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
    r = parse_param(demo(), wide);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().path);
    EXPECT_EQ(unicode::scalar_count(*r.error().path), 128u);
    EXPECT_EQ(r.error().path->size(), 1u + 127u * 2u);
}

// parse_id accepts only canonical unsigned 32-bit decimals: only "0" itself may start with zero,
// and empty, signed, padded, exponent or out-of-range text gives nullopt.
TEST(PatchParam, PointerHelpers) {
    const std::pair<const char*, std::optional<std::uint32_t>> ids[] = {
        {"0", 0u},          {"7", 7u},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"00", std::nullopt}, {"01", std::nullopt}, {"", std::nullopt},          {"+1", std::nullopt},
        {"1 ", std::nullopt}, {"99999999999", std::nullopt}, {"1e3", std::nullopt},
    };
    for (const auto& [text, id] : ids) EXPECT_EQ(parse_id(text), id) << text;

    using Segs = std::vector<std::string>;
    // The text is split on every "/" and empty segments are kept, so the empty string is one empty
    // segment and a trailing "/" adds another.
    EXPECT_EQ(split_pointer(""), Segs{""});
    EXPECT_EQ(split_pointer("a//b/"), (Segs{"a", "", "b", ""}));
    // Each segment is unescaped in a single pass, with "~1" becoming "/" and "~0" becoming "~", so
    // "~01" becomes "~1" and is not decoded again; a lone "~" or "~2" fails the whole split.
    EXPECT_EQ(split_pointer("a~1b/~0~01"), (Segs{"a/b", "~~1"}));
    EXPECT_EQ(split_pointer("a~"), std::nullopt);
    EXPECT_EQ(split_pointer("~2"), std::nullopt);

    // truncate_path keeps at most 128 characters and returns shorter text as it is.
    EXPECT_EQ(truncate_path("short"), "short");
    EXPECT_EQ(truncate_path(std::string(128, 'a')), std::string(128, 'a'));
    EXPECT_EQ(truncate_path(std::string(129, 'a')), std::string(128, 'a'));

    // lookup<F> maps wire names onto each field enum and is case-sensitive ("Q" fails); "groups"
    // is not a DuckingField because /ducking/groups parses as the separate kind DuckingGroups.
    EXPECT_EQ(lookup<GateField>("hold_ms"), GateField::HoldMs);
    EXPECT_EQ(lookup<CompField>("knee_db"), CompField::KneeDb);
    EXPECT_EQ(lookup<BandField>("Q"), std::nullopt);
    EXPECT_EQ(lookup<DuckingField>("groups"), std::nullopt);
    EXPECT_EQ(lookup<DenoiseField>("strength"), DenoiseField::Strength);
    // field_name gives the wire name back, e.g. MakeupDb prints as "makeup_db".
    EXPECT_EQ(field_name(CompField::MakeupDb), "makeup_db");
}
