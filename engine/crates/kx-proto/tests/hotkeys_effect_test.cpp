/*
 * Tests hotkeys::effect, which turns a HotkeyAction and the current EngineState into either a
 * profile to load or a list of JSON patch replace operations. An action that would change nothing,
 * or that names a strip, bus or crosspoint the state lacks, yields an empty list rather than an
 * error. The last test applies each produced list with apply_patch in turn, so later actions see
 * the state the earlier ones left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_proto/hotkeys.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/patch/apply.hpp"
#include "kx_proto/state/engine_state.hpp"

using namespace kx_proto;
using kx_proto::hotkeys::HotkeyEffect;
using kx_proto::state::HotkeyAction;
using kx_proto::state::Target;

namespace {

using A = HotkeyAction;

// The produced operations as compact text, "load <name>" for a profile.
std::string effect_text(const state::EngineState& s, const HotkeyAction& action) {
    auto e = hotkeys::effect(s, action);
    // e.v holds either LoadProfile or Ops, so anything that is not a profile load is read as Ops.
    if (auto p = std::get_if<HotkeyEffect::LoadProfile>(&e.v)) return "load " + p->name;
    return patch::ops_to_json(std::get<HotkeyEffect::Ops>(e.v).ops);
}

std::string fader_after(float current_db, float step_db) {
    auto s = model::demo_state();
    // Starts from the demo state with strip 3's fader moved to current_db, then steps it by
    // step_db.
    s.strips.at(3).fader_db = current_db;
    return effect_text(s, A::FaderStep{Target::strip(3), step_db});
}

}  // namespace

TEST(HotkeyEffect, ActionsBecomeReplaceOperations) {
    auto s = model::demo_state();
    // Demo: bus 3 muted, strip 2 muted, crosspoint 1 -> 2 on, ducking on.
    struct Case {
        const char* name;
        HotkeyAction action;
        const char* expected;
    };
    // Toggles flip the current value, and set actions yield nothing when the value already
    // matches. The bus 3 step of 1.5 landing on -10.5 shows the demo fader starting at -12.
    const Case cases[] = {
        {"toggle an open bus", A::ToggleMute{Target::bus(2)},
         R"([{"op":"replace","path":"/buses/2/mute","value":true}])"},
        {"toggle a muted strip", A::ToggleMute{Target::strip(2)},
         R"([{"op":"replace","path":"/strips/2/mute","value":false}])"},
        {"toggle a removed strip", A::ToggleMute{Target::strip(42)}, "[]"},
        {"set mute already set", A::SetMute{Target::strip(2), true}, "[]"},
        {"set mute on an open bus", A::SetMute{Target::bus(1), true},
         R"([{"op":"replace","path":"/buses/1/mute","value":true}])"},
        {"set mute on a removed bus", A::SetMute{Target::bus(9), true}, "[]"},
        {"solo", A::ToggleSolo{4}, R"([{"op":"replace","path":"/strips/4/solo","value":true}])"},
        {"solo of a removed strip", A::ToggleSolo{9}, "[]"},
        {"crosspoint", A::ToggleCrosspoint{1, 2},
         R"([{"op":"replace","path":"/matrix/1/2/enabled","value":false}])"},
        {"crosspoint not in the matrix", A::ToggleCrosspoint{1, 9}, "[]"},
        {"fader step on a bus", A::FaderStep{Target::bus(3), 1.5f},
         R"([{"op":"replace","path":"/buses/3/fader_db","value":-10.5}])"},
        {"fader step on a removed bus", A::FaderStep{Target::bus(9), 1.5f}, "[]"},
        {"toggle ducking", A::ToggleDucking{}, R"([{"op":"replace","path":"/ducking/enabled","value":false}])"},
        {"set ducking already on", A::SetDucking{true}, "[]"},
        {"set ducking off", A::SetDucking{false}, R"([{"op":"replace","path":"/ducking/enabled","value":false}])"},
        {"load a profile", A::LoadProfile{"Night \u2013 quiet"}, "load Night \u2013 quiet"},
    };
    for (const auto& c : cases) EXPECT_EQ(effect_text(s, c.action), c.expected) << c.name;

    // With ducking off, SetDucking{false} becomes a no-op and the toggle now turns ducking on.
    s.ducking.enabled = false;
    EXPECT_EQ(effect_text(s, A::SetDucking{false}), "[]");
    EXPECT_EQ(effect_text(s, A::ToggleDucking{}), R"([{"op":"replace","path":"/ducking/enabled","value":true}])");
}

TEST(HotkeyEffect, FaderStepsLandOnTheHundredthGridInsideTheRange) {
    struct Case {
        float current_db;
        float step_db;
        const char* expected;
    };
    // The new value is current plus step, rounded to hundredths and clamped to -120..12, and an
    // unchanged value gives an empty list. For example, -119.5 - 1 clamps to -120, while -6 +
    // 0.001 rounds back to -6.00.
    const Case cases[] = {
        {-10.0f, 1.5f, R"([{"op":"replace","path":"/strips/3/fader_db","value":-8.5}])"},
        {-119.5f, -1.0f, R"([{"op":"replace","path":"/strips/3/fader_db","value":-120.0}])"},
        {-120.0f, -1.0f, "[]"},
        {11.5f, 1.0f, R"([{"op":"replace","path":"/strips/3/fader_db","value":12.0}])"},
        {12.0f, 1.0f, "[]"},
        // A float fader off the grid snaps to it: 2.07 + 1 is 3.07, not 3.0699999.
        {2.07f, 1.0f, R"([{"op":"replace","path":"/strips/3/fader_db","value":3.07}])"},
        // Half a hundredth rounds away from zero, both ways.
        {0.0f, 0.125f, R"([{"op":"replace","path":"/strips/3/fader_db","value":0.13}])"},
        {0.0f, -0.125f, R"([{"op":"replace","path":"/strips/3/fader_db","value":-0.13}])"},
        // Too small a step to move the fader.
        {-6.0f, 0.001f, "[]"},
        {-6.0f, 0.0f, "[]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fader_after(c.current_db, c.step_db), c.expected) << c.current_db << " + " << c.step_db;
}

TEST(HotkeyEffect, MuteAllMutesOpenBusesThenUnmutesAll) {
    auto s = model::demo_state();
    // Erasing buses 4, 5 and 6 leaves buses 1 to 3.
    s.buses.erase(4);
    s.buses.erase(5);
    s.buses.erase(6);
    // Buses 1 and 2 open, 3 muted: the open ones close.
    EXPECT_EQ(effect_text(s, A::MuteAll{}), R"([{"op":"replace","path":"/buses/1/mute","value":true},)"
                                            R"({"op":"replace","path":"/buses/2/mute","value":true}])");
    // With every bus muted, MuteAll unmutes all of them, listed in bus id order.
    for (auto& [id, bus] : s.buses) bus.mute = true;
    EXPECT_EQ(effect_text(s, A::MuteAll{}), R"([{"op":"replace","path":"/buses/1/mute","value":false},)"
                                            R"({"op":"replace","path":"/buses/2/mute","value":false},)"
                                            R"({"op":"replace","path":"/buses/3/mute","value":false}])");
    const bool strip_muted = s.strips.at(1).mute;
    // With no buses there is nothing to do, and strip 1's mute is unchanged.
    s.buses.clear();
    EXPECT_EQ(effect_text(s, A::MuteAll{}), "[]");
    EXPECT_EQ(s.strips.at(1).mute, strip_muted);
}

// What a hot key produces is submitted as a client's patch: it must pass.
TEST(HotkeyEffect, ProducedOperationsPassThePatchChecks) {
    // Actions run in this order against one state, so each must still change something after the
    // earlier ones. SetDucking{true} produces an operation only because ToggleDucking has just
    // turned ducking off.
    const HotkeyAction actions[] = {
        A::ToggleMute{Target::bus(2)},   A::SetMute{Target::strip(1), true}, A::ToggleSolo{8},
        A::FaderStep{Target::strip(1), 24.0f}, A::FaderStep{Target::bus(1), -24.0f}, A::FaderStep{Target::strip(4), 0.37f},
        A::ToggleCrosspoint{8, 6},       A::MuteAll{},                       A::ToggleDucking{},
        A::SetDucking{true},
    };
    auto s = model::demo_state();
    for (const auto& action : actions) {
        auto e = hotkeys::effect(s, action);
        const auto& ops = std::get<HotkeyEffect::Ops>(e.v).ops;
        ASSERT_FALSE(ops.empty()) << action.debug();
        // apply_patch must accept every list and echo one entry per operation.
        auto r = s.apply_patch(ops);
        ASSERT_TRUE(r) << action.debug() << ": " << r.error().display();
        EXPECT_EQ(r->echo.size(), ops.size());
    }
    // Strip 1 is clamped at the 12 dB top, and bus 1 moves a full 24 dB down. Strip 4's step of
    // 0.37 lands on the hundredth grid at -5.63.
    EXPECT_EQ(s.strips.at(1).fader_db, 12.0f);
    EXPECT_EQ(s.buses.at(1).fader_db, -24.0f);
    EXPECT_EQ(s.strips.at(4).fader_db, -5.63f);
}
