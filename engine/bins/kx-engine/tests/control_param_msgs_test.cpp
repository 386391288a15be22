// Live parameter messages: every parameter kind, translated to its graph
// target, position and value, or to nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kx_engine/control/param_msgs.hpp"
#include "kx_mixer/params.hpp"

namespace st = kx_proto::state;
namespace pk = kx_mixer::graph::param_kind;
using kx_engine::audio::Msg;
using kx_engine::control::GraphIndex;
using kx_engine::control::group_refresh_msgs;
using kx_engine::control::param_msgs;
using kx_proto::patch::BandField;
using kx_proto::patch::CompField;
using kx_proto::patch::DenoiseField;
using kx_proto::patch::DuckingField;
using kx_proto::patch::GateField;
using kx_proto::patch::Param;
using kx_proto::patch::PatchValue;
using st::Target;

namespace {

// Strips 3 and 8 at positions 0 and 1, buses 1 and 4 at positions 0 and 1.
struct Fixture {
    // Ids differ from positions on purpose: strip 8 and bus 4 both sit at position 1, so a case
    // that sent the id instead of the position would fail.
    Fixture() {
        state.engine.sample_rate = 48000;
        for (std::uint32_t id : {3u, 8u}) state.strips[id] = st::Strip::make("s", {"wasapi:capture:mic", {0}}, "#000000");
        for (std::uint32_t id : {1u, 4u}) state.buses[id] = st::Bus::make("b", 2);
        // Strip 8 carries group data so the priority and duck cases can read it from the state:
        // priority group 2, and duck groups 2 and 4.
        state.strips[8].priority_group = 2;
        // Priority stays false, yet the refresh test still expects group 2 for this strip, so the
        // group is sent whatever this flag holds.
        state.strips[8].priority = false;
        state.strips[8].duck_groups = {2, 4};
        // GraphIndex maps a state id to its position in the last built graph; ids absent here,
        // such as strip 5 and bus 9, stand for objects that build did not place.
        index.strips = {{3, 0}, {8, 1}};
        index.buses = {{1, 0}, {4, 1}};
    }
    st::EngineState state;
    GraphIndex index;
};

// One expected message: kind, field and band pick the parameter, index is the strip or bus
// position, second is the bus position of a crosspoint, and value is the float the message
// carries.
struct Want {
    std::uint8_t kind;
    std::uint8_t field;
    std::uint8_t band;
    std::size_t index;
    std::size_t second;
    float value;
};

// Wrap plain values in the PatchValue alternatives the cases need, so each case fits on one line.
PatchValue flag(bool b) { return PatchValue::Bool{b}; }
PatchValue num(float v) { return PatchValue::Number{v}; }

}  // namespace

// Each case feeds one Param with one value; want is empty where no message may come: text-only
// parameters, recorder and ducking-group settings, a value of the wrong alternative, or a target
// missing from the index.
TEST(ParamMsgs, EveryKindReachesItsGraphTargetWithItsValue) {
    Fixture f;
    struct Case {
        const char* what;
        Param param;
        PatchValue value;
        std::optional<Want> want;
    };
    // A flag becomes 1.0 or 0.0; a limit that is off becomes 1.0 while a set limit keeps its
    // number; the duck mask for groups 2 and 4 is 2 + 8 = 10, one bit per group at bit g - 1;
    // crosspoint gain {3, 4} gives index 0 for strip 3 and second 1 for bus 4.
    const Case cases[] = {
        {"name", Param::Name{Target::strip(3)}, PatchValue::Text{"x"}, std::nullopt},
        {"input gain", Param::InputGain{8}, num(-6.0f), Want{pk::strip_input_gain, 0, 0, 1, 0, -6.0f}},
        {"pan", Param::Pan{3}, num(0.5f), Want{pk::strip_pan, 0, 0, 0, 0, 0.5f}},
        {"strip fader", Param::Fader{Target::strip(8)}, num(-12.0f), Want{pk::strip_fader, 0, 0, 1, 0, -12.0f}},
        {"bus fader", Param::Fader{Target::bus(4)}, num(3.0f), Want{pk::bus_fader, 0, 0, 1, 0, 3.0f}},
        {"strip mute", Param::Mute{Target::strip(3)}, flag(true), Want{pk::strip_mute, 0, 0, 0, 0, 1.0f}},
        {"bus mute", Param::Mute{Target::bus(1)}, flag(false), Want{pk::bus_mute, 0, 0, 0, 0, 0.0f}},
        {"strip mono", Param::StripMono{8}, flag(true), Want{pk::strip_mono, 0, 0, 1, 0, 1.0f}},
        {"channel select right", Param::ChannelSelect{3}, PatchValue::ChannelSelect{st::ChannelSelect::Right},
         Want{pk::strip_channel_select, 0, 0, 0, 0, 2.0f}},
        {"channel select as a flag", Param::ChannelSelect{3}, flag(true), std::nullopt},
        {"strip limit off", Param::Limit{Target::strip(3)}, PatchValue::OptionalNumber{std::nullopt},
         Want{pk::strip_limiter, 0, 0, 0, 0, 1.0f}},
        {"strip limit -1", Param::Limit{Target::strip(3)}, PatchValue::OptionalNumber{-1.0f},
         Want{pk::strip_limiter, 0, 0, 0, 0, -1.0f}},
        {"bus limit", Param::Limit{Target::bus(4)}, PatchValue::OptionalNumber{-3.0f},
         Want{pk::bus_limiter, 0, 0, 1, 0, -3.0f}},
        {"bus mono", Param::BusMono{1}, flag(true), Want{pk::bus_mono, 0, 0, 0, 0, 1.0f}},
        {"balance", Param::Balance{4}, num(-0.25f), Want{pk::bus_balance, 0, 0, 1, 0, -0.25f}},
        {"solo", Param::Solo{8}, flag(true), Want{pk::strip_solo, 0, 0, 1, 0, 1.0f}},
        {"colour", Param::Color{3}, PatchValue::Text{"#ffffff"}, std::nullopt},
        {"denoise strength", Param::Denoise{3, DenoiseField::Strength}, num(0.3f),
         Want{pk::strip_denoise, 1, 0, 0, 0, 0.3f}},
        {"gate release", Param::Gate{8, GateField::ReleaseMs}, num(300.0f), Want{pk::strip_gate, 5, 0, 1, 0, 300.0f}},
        {"bus eq switch", Param::EqEnabled{Target::bus(1)}, flag(true), Want{pk::bus_eq, 0, 0, 0, 0, 1.0f}},
        {"bus band 4 type", Param::EqBand{Target::bus(4), 4, BandField::Type}, PatchValue::EqType{st::EqType::LowShelf},
         Want{pk::bus_eq, 2, 4, 1, 0, 2.0f}},
        {"notch type", Param::EqBand{Target::strip(3), 0, BandField::Type}, PatchValue::EqType{st::EqType::Notch},
         Want{pk::strip_eq, 2, 0, 0, 0, 6.0f}},
        {"band type as a number", Param::EqBand{Target::strip(3), 0, BandField::Type}, num(2.0f), std::nullopt},
        {"strip band 5 q", Param::EqBand{Target::strip(8), 5, BandField::Q}, num(2.0f),
         Want{pk::strip_eq, 5, 5, 1, 0, 2.0f}},
        {"strip band 1 switch", Param::EqBand{Target::strip(3), 1, BandField::Enabled}, flag(true),
         Want{pk::strip_eq, 1, 1, 0, 0, 1.0f}},
        {"bus comp makeup", Param::Comp{Target::bus(4), CompField::MakeupDb}, num(6.0f),
         Want{pk::bus_comp, 6, 0, 1, 0, 6.0f}},
        {"strip comp ratio", Param::Comp{Target::strip(3), CompField::Ratio}, num(4.0f),
         Want{pk::strip_comp, 2, 0, 0, 0, 4.0f}},
        {"crosspoint on", Param::CrosspointEnabled{8, 1}, flag(true), Want{pk::xp_enabled, 0, 0, 1, 0, 1.0f}},
        {"crosspoint gain", Param::CrosspointGain{3, 4}, num(-3.0f), Want{pk::xp_gain, 0, 0, 0, 1, -3.0f}},
        {"priority sends the group", Param::Priority{8}, flag(true), Want{pk::strip_priority_group, 0, 0, 1, 0, 2.0f}},
        {"priority group", Param::PriorityGroup{8}, PatchValue::Group{2},
         Want{pk::strip_priority_group, 0, 0, 1, 0, 2.0f}},
        {"priority threshold", Param::PriorityThreshold{3}, num(-50.0f),
         Want{pk::strip_duck_threshold, 0, 0, 0, 0, -50.0f}},
        {"duck sends the mask", Param::Duck{8}, flag(true), Want{pk::strip_duck_groups, 0, 0, 1, 0, 10.0f}},
        {"duck groups", Param::DuckGroups{8}, PatchValue::Groups{{2, 4}}, Want{pk::strip_duck_groups, 0, 0, 1, 0, 10.0f}},
        {"duck depth", Param::DuckDb{3}, num(-9.0f), Want{pk::strip_duck_depth, 0, 0, 0, 0, -9.0f}},
        {"ducking release", Param::Ducking{DuckingField::ReleaseMs}, num(250.0f),
         Want{pk::ducking_release, 0, 0, 0, 0, 250.0f}},
        {"ducking switch", Param::Ducking{DuckingField::Enabled}, flag(false), Want{pk::ducking_enabled, 0, 0, 0, 0, 0.0f}},
        {"ducking groups", Param::DuckingGroups{}, PatchValue::DuckGroups{}, std::nullopt},
        {"recorder sources", Param::RecorderSources{}, PatchValue::Sources{}, std::nullopt},
        {"recorder mode", Param::RecorderMode{}, PatchValue::RecorderMode{}, std::nullopt},
        {"recorder tap", Param::RecorderTap{}, PatchValue::RecorderTap{}, std::nullopt},
        {"strip not in the last build", Param::Fader{Target::strip(5)}, num(0.0f), std::nullopt},
        {"bus not in the last build", Param::Balance{9}, num(0.0f), std::nullopt},
        {"crosspoint to a bus not built", Param::CrosspointGain{3, 9}, num(0.0f), std::nullopt},
        {"a number given as text", Param::Pan{3}, PatchValue::Text{"0.5"}, std::nullopt},
    };
    // SCOPED_TRACE labels any failure with the case name, since all cases share one test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Msg> m = param_msgs(f.state, f.index, c.param, c.value);
        // ASSERT ends the whole test on a mismatch, so the dereferences below never touch an empty
        // optional.
        ASSERT_EQ(m.has_value(), c.want.has_value());
        // A case that expects nothing has been fully checked by the line above.
        if (!m) continue;
        EXPECT_EQ(m->tag, Msg::param);
        EXPECT_EQ(m->mix.param.kind, c.want->kind);
        EXPECT_EQ(m->mix.param.field, c.want->field);
        EXPECT_EQ(m->mix.param.band, c.want->band);
        // Index and second are compared with positions from the fixture's index, not with the ids
        // in the Param.
        EXPECT_EQ(m->mix.param.index, c.want->index);
        EXPECT_EQ(m->mix.param.second, c.want->second);
        // Exact float comparison holds because each expected value is either passed through
        // unchanged or a small whole number.
        EXPECT_EQ(m->mix.value, c.want->value);
    }
}

// Priority and duck-group messages read the strip from the state as well as the index, so a strip
// the index still places but the state lacks yields no message.
TEST(ParamMsgs, GroupReferencesComeFromTheStateAndAMissingStripGivesNothing) {
    Fixture f;
    f.index.strips[5] = 2;  // placed by the last build, since removed from the state
    EXPECT_FALSE(param_msgs(f.state, f.index, Param::Priority{5}, flag(true)));
    EXPECT_FALSE(param_msgs(f.state, f.index, Param::DuckGroups{5}, PatchValue::Groups{{1}}));
}

// group_refresh_msgs yields two messages per indexed strip in position order: its priority group,
// then its duck mask.
TEST(ParamMsgs, AChangedGroupTableResendsEachStripsKeyGroupThenMask) {
    Fixture f;
    const std::vector<Msg> msgs = group_refresh_msgs(f.state, f.index);
    ASSERT_EQ(msgs.size(), 4u);
    // Strip 3 at position 0 has no group and no duck groups, so both of its values are 0; strip 8
    // at position 1 gives group 2 and mask 10.
    const std::uint8_t kinds[] = {pk::strip_priority_group, pk::strip_duck_groups, pk::strip_priority_group,
                                  pk::strip_duck_groups};
    const std::size_t positions[] = {0, 0, 1, 1};
    const float values[] = {0.0f, 0.0f, 2.0f, 10.0f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(msgs[i].mix.param.kind, kinds[i]) << i;
        EXPECT_EQ(msgs[i].mix.param.index, positions[i]) << i;
        EXPECT_EQ(msgs[i].mix.value, values[i]) << i;
    }
}
