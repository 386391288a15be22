/*
 * Tests EngineState::validate_mix, the whole-mix check across strips, buses, the routing matrix,
 * hot keys, ducking groups and virtual endpoint slots. valid_mix builds a small consistent mix.
 * Each case breaks one thing and also something checked later, so the expected first message shows
 * the order: strip and bus counts, strip records, bus records, outputs across buses, matrix rows
 * one by one, hot keys, ducking settings, group references, then endpoint slots. verdict turns a
 * Check into "ok" or its display text, which starts with the error kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/state/engine_state.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

namespace {

// Strips 1 and 2, buses 1 and 2 with one output each, a full matrix, one hot
// key, groups 1 and 2. The devices map stays empty: presence is not judged.
EngineState valid_mix() {
    EngineState s;
    s.strips.emplace(1, Strip::make("Mic", Source{"vin:0", {0}}, "#5FD9CB"));
    // This capture key names no listed device, yet the mix passes. Only the kind of key matters
    // here.
    s.strips.emplace(2, Strip::make("Game", Source{"wasapi:capture:absent", {0, 1}}, "#A9B7D0"));
    s.buses.emplace(1, Bus::make("Main", 2));
    s.buses.emplace(2, Bus::make("Stream", 2));
    s.buses.at(1).outputs = {{"wasapi:render:spk", 0}};
    s.buses.at(2).outputs = {{"vout:15", 0}};
    for (std::uint32_t strip : {1u, 2u})
        for (std::uint32_t bus : {1u, 2u}) s.matrix[strip][bus] = Crosspoint{true, -6.0f};
    s.hotkeys = {Hotkey{1, "Ctrl+M", HotkeyAction::ToggleMute{Target::strip(1)}, HotkeyStatus::Ok}};
    // Only group 2 is listed, yet strip 2's duck list {1, 2} passes, so group 1 is accepted
    // without an entry here.
    s.ducking.groups.push_back(DuckGroup{2, "Voice"});
    s.strips.at(1).priority_group = 2;
    s.strips.at(2).duck_groups = {1, 2};
    // This sets strip 2's duck flag, because group 1 is in its list.
    s.strips.at(2).sync_ducking_mirrors();
    return s;
}

std::string verdict(const Check& c) { return c ? std::string("ok") : c.error().display(); }

// Each new strip gets a row with a column for every existing bus. add_buses adds a column to every
// existing row. Either call order therefore leaves the matrix complete.
void add_strips(EngineState& s, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t id = from; id <= to; ++id) {
        s.strips.emplace(id, Strip::make("S", Source{"vin:1", {0}}, "#A9B7D0"));
        for (const auto& [bus, b] : s.buses) s.matrix[id][bus] = Crosspoint{};
    }
}

void add_buses(EngineState& s, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t id = from; id <= to; ++id) {
        s.buses.emplace(id, Bus::make("B", 2));
        for (auto& [strip, row] : s.matrix) row[id] = Crosspoint{};
    }
}

// The bindings cycle through Ctrl+F1..F12, so they repeat after twelve ids. The edge test still
// passes with 128 of them, so repeated bindings are not refused.
Hotkey plain_hotkey(std::uint32_t id) {
    return Hotkey{id, "Ctrl+F" + std::to_string(id % 12 + 1), HotkeyAction::MuteAll{}, HotkeyStatus::Ok};
}

}  // namespace

TEST(ValidateMix, AcceptsAConsistentMixAndAnEmptyOne) {
    EXPECT_EQ(verdict(valid_mix().validate_mix()), "ok");
    EXPECT_EQ(verdict(EngineState{}.validate_mix()), "ok");
}

// The demo state must pass, and normalize_ducking must report no change and leave the JSON
// unchanged byte for byte.
TEST(ValidateMix, TheDemoModelIsAConsistentMixThatNeedsNoRepair) {
    EngineState s = model::demo_state();
    EXPECT_EQ(verdict(s.validate_mix()), "ok");
    const std::string before = json::to_compact(s.to_json());
    EXPECT_TRUE(s.normalize_ducking().empty());
    EXPECT_EQ(json::to_compact(s.to_json()), before);
}

TEST(ValidateMix, ReportsTheFirstFaultInItsFixedOrder) {
    struct Case {
        const char* what;
        std::function<void(EngineState&)> edit;
        const char* expected;
    } cases[] = {
        {"strip count before bus count and records",
         [](EngineState& s) {
             // Both counts are over the limit here (65 strips, 40 buses), and a strip record is
             // also bad, but the strip count is reported first.
             add_buses(s, 3, 40);
             add_strips(s, 3, 65);
             s.strips.at(1).pan = 5;
         },
         "LimitExceeded: too many strips at /strips"},
        {"bus count before records",
         [](EngineState& s) {
             // 2 existing plus 31 new gives 33 buses, one over the limit of 32 that the edge test
             // accepts.
             add_buses(s, 3, 33);
             s.strips.at(1).pan = 5;
         },
         "LimitExceeded: too many buses at /buses"},
        {"strips before buses",
         [](EngineState& s) {
             s.strips.at(2).pan = 2;
             s.buses.at(1).channels = 3;
         },
         "InvalidValue: 2 out of range -1..1 at /strips/2/pan"},
        {"bus record", [](EngineState& s) { s.buses.at(2).channels = 3; },
         "InvalidValue: channels must be 1, 2, 4, 6 or 8 at /buses/2/channels"},
        {"device fed by two buses",
         [](EngineState& s) {
             // A device key shared across buses is refused on the later bus, and the message names
             // the earlier one.
             s.buses.at(1).outputs = {{"vout:0", 0}};
             s.buses.at(2).outputs = {{"wasapi:render:hp", 0}, {"vout:0", 0}};
         },
         "InvalidValue: device already fed by bus 1 at /buses/2/outputs"},
        {"device twice within one bus is the record's own fault",
         [](EngineState& s) { s.buses.at(2).outputs = {{"vout:1", 0}, {"vout:1", 2}}; },
         "InvalidValue: device listed twice at /buses/2/outputs/1/device"},
        {"virtual input as output", [](EngineState& s) { s.buses.at(1).outputs = {{"vin:0", 0}}; },
         "InvalidValue: bus outputs must be output devices at /buses/1/outputs"},
        {"capture key as output", [](EngineState& s) { s.buses.at(2).outputs = {{"wasapi:capture:x", 0}}; },
         "InvalidValue: bus outputs must be output devices at /buses/2/outputs"},
        {"asio key as output", [](EngineState& s) { s.buses.at(2).outputs = {{"asio:card", 0}}; },
         "InvalidValue: bus outputs must be output devices at /buses/2/outputs"},
        {"outputs before the matrix",
         [](EngineState& s) {
             // A loopback key counts as a non-output, and it is reported before the missing matrix
             // row.
             s.buses.at(2).outputs = {{"wasapi:loopback:x", 0}};
             s.matrix.erase(2);
         },
         "InvalidValue: bus outputs must be output devices at /buses/2/outputs"},
        {"rows with other ids",
         [](EngineState& s) {
             // Row ids must equal the strip ids exactly: a row for the wrong id fails, and so does
             // an extra row.
             s.matrix[3] = s.matrix.at(2);
             s.matrix.erase(2);
         },
         "InvalidValue: matrix rows do not match strips at /matrix"},
        {"an extra row", [](EngineState& s) { s.matrix[7] = s.matrix.at(2); },
         "InvalidValue: matrix rows do not match strips at /matrix"},
        {"a row without a bus", [](EngineState& s) { s.matrix.at(2).erase(2); },
         "InvalidValue: matrix columns do not match buses at /matrix/2"},
        {"a row with a stranger", [](EngineState& s) { s.matrix.at(1)[9] = Crosspoint{}; },
         "InvalidValue: matrix columns do not match buses at /matrix/1"},
        {"gain above range", [](EngineState& s) { s.matrix.at(2).at(2).gain_db = 13; },
         "InvalidValue: 13 out of range -120..12 at /matrix/2/2/gain_db"},
        {"gain not a number", [](EngineState& s) { s.matrix.at(2).at(2).gain_db = std::nanf(""); },
         "InvalidValue: NaN out of range -120..12 at /matrix/2/2/gain_db"},
        {"row by row: columns of row 1 before gains of row 2",
         [](EngineState& s) {
             // Row 1's missing column is reported before row 2's bad gain, so each row is checked
             // fully before the next one.
             s.matrix.at(2).at(1).gain_db = 20;
             s.matrix.at(1).erase(1);
         },
         "InvalidValue: matrix columns do not match buses at /matrix/1"},
        {"matrix before hot keys",
         [](EngineState& s) {
             s.matrix.at(1).at(1).gain_db = -121;
             // -121 is just below the gain range. The 200 extra hot keys would also break the
             // count, but the matrix comes first.
             for (std::uint32_t i = 0; i < 200; ++i) s.hotkeys.push_back(plain_hotkey(i + 2));
         },
         "InvalidValue: -121 out of range -120..12 at /matrix/1/1/gain_db"},
        {"too many hot keys",
         [](EngineState& s) {
             // One existing key plus 128 new gives 129, one over the 128 that the edge test
             // accepts.
             for (std::uint32_t i = 0; i < 128; ++i) s.hotkeys.push_back(plain_hotkey(i + 2));
         },
         "LimitExceeded: too many hotkeys at /hotkeys"},
        {"third hot key's binding",
         [](EngineState& s) {
             s.hotkeys.push_back(plain_hotkey(2));
             // A step of 30 is outside ±24. The path index 2 is zero-based and points at this
             // third key.
             s.hotkeys.push_back(Hotkey{3, "Ctrl+K", HotkeyAction::FaderStep{Target::bus(1), 30.0f}, HotkeyStatus::Ok});
             s.ducking.attack_ms = 0;
         },
         "InvalidValue: 30 out of range -24..24 at /hotkeys/2/action/step_db"},
        {"ducking settings",
         [](EngineState& s) {
             // attack_ms must be at least 1. The undefined group 3 set alongside is reported only
             // after this.
             s.ducking.attack_ms = 0;
             s.strips.at(1).priority_group = 3;
         },
         "InvalidValue: 0 out of range 1..200 at /ducking/attack_ms"},
        {"priority group not defined",
         [](EngineState& s) {
             s.strips.at(1).priority_group = 3;
             // Removing a render slot breaks the endpoints as well, but those are checked last.
             s.virtual_endpoints.render.pop_back();
         },
         "InvalidValue: no such ducking group at /strips/1/priority_group"},
        {"duck group not defined", [](EngineState& s) { s.strips.at(2).duck_groups = {2, 4}; },
         "InvalidValue: no such ducking group at /strips/2/duck_groups"},
    };
    for (const auto& c : cases) {
        EngineState s = valid_mix();
        c.edit(s);
        EXPECT_EQ(verdict(s.validate_mix()), c.expected) << c.what;
    }
}

// Every limit is met exactly: 64 strips, 32 buses, 128 hot keys, and gains of 12 and -120, both of
// which are inclusive.
TEST(ValidateMix, PassesAtTheEdgesOfEachLimit) {
    EngineState s = valid_mix();
    add_strips(s, 3, 64);
    add_buses(s, 3, 32);
    for (std::uint32_t i = 0; i < 127; ++i) s.hotkeys.push_back(plain_hotkey(i + 2));
    s.matrix.at(2).at(2).gain_db = 12;
    s.matrix.at(1).at(2).gain_db = -120;
    // Group 0 and an empty duck list mean no ducking and need no defined group.
    s.strips.at(2).priority_group = 0;
    s.strips.at(2).duck_groups.clear();
    EXPECT_EQ(verdict(s.validate_mix()), "ok");
}

// The endpoint check comes last and is delegated. The mix returns the same error as
// VirtualEndpoints::validate under the "/virtual_endpoints" prefix.
TEST(ValidateMix, EndsWithTheEndpointSlots) {
    EngineState s = valid_mix();
    s.virtual_endpoints.capture[2].channels = 5;
    const auto own = s.virtual_endpoints.validate("/virtual_endpoints");
    ASSERT_FALSE(own);
    const auto r = s.validate_mix();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), own.error());
    EXPECT_TRUE(r.error().path->starts_with("/virtual_endpoints/capture/2"));
}
