/*
 * Runs the EngineState checks against the small fixed state that lines() builds. The checks
 * covered are check_hotkeys, the static check_virtual_apply, check_recorder_selection,
 * recorder_estimated_rate, and the line lookups with prune_recorder_selection. Each check reports
 * only its first fault, as an RpcError that mostly carries a path, and the cases pin the order in
 * which faults are found. Line targets resolve by kind against the strips and buses maps. A strip
 * and a bus may share an id without one standing in for the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/rpc/params.hpp"
#include "kx_proto/state/engine_state.hpp"

using namespace kx_proto;
using namespace kx_proto::state;
using recorder::RecorderErrorCode;
using recorder::RecorderMode;

namespace {

// Strips 1 (stereo), 2 (stereo), 9 (four channels) and buses 1 (stereo),
// 4 (eight channels).
EngineState lines() {
    EngineState s;
    s.engine.sample_rate = 48000;
    s.strips.emplace(1, Strip::make("Mic", Source{"vin:0", {0, 1}}, "#5FD9CB"));
    s.strips.emplace(2, Strip::make("Music", Source{"vin:1", {0, 1}}, "#5FD9CB"));
    s.strips.emplace(9, Strip::make("Quad", Source{"vin:2", {0, 1, 2, 3}}, "#5FD9CB"));
    s.buses.emplace(1, Bus::make("Main", 2));
    s.buses.emplace(4, Bus::make("Wide", 8));
    return s;
}

// The action defaults to MuteAll, which names no line, so bindings built without an action never
// fail a target lookup.
HotkeyBinding binding(std::uint32_t id, std::string keys, HotkeyAction action = HotkeyAction::MuteAll{}) {
    return HotkeyBinding{id, std::move(keys), std::move(action)};
}

// Gives "ok" or the error's display text, "Code: message at path", with the code in CamelCase.
std::string verdict(const Check& c) { return c ? std::string("ok") : c.error().display(); }

}  // namespace

// ---- Hot-key lists ----

TEST(CheckHotkeys, CountsFirstWithoutAPath) {
    const EngineState s = lines();
    // 128 distinct combinations.
    std::vector<HotkeyBinding> list;
    const std::string keys = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // i / 26 picks the modifier prefix and i % 26 the letter. For example, i = 127 gives mods[4]
    // "Ctrl+Shift+" with letter 23, 'X'. This yields 128 distinct combinations, exactly the
    // accepted maximum.
    for (std::uint32_t i = 0; i < 128; ++i) {
        static const char* mods[] = {"Ctrl+", "Alt+", "Shift+", "Ctrl+Alt+", "Ctrl+Shift+"};
        list.push_back(binding(i, std::string(mods[i / 26]) + keys[i % 26]));
    }
    EXPECT_EQ(verdict(s.check_hotkeys(list)), "ok");
    // A 129th binding exceeds the count, which is checked before any single binding. The emptied
    // keys at index 0 are therefore never reported, and the error has no path.
    list.push_back(binding(500, "Win+A"));
    list[0].keys = "";  // an invalid binding does not come before the count
    const auto r = s.check_hotkeys(list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), rpc::RpcError::make(rpc::ErrorCode::LimitExceeded, "too many hotkeys"));
    EXPECT_TRUE(s.check_hotkeys({}));
}

TEST(CheckHotkeys, ReportsTheFirstFaultingBindingInOrder) {
    using A = HotkeyAction;
    // Bindings are checked one at a time in list order, and within a binding the id comes first.
    // For a LoadProfile action only the name's length is checked, not whether the profile exists.
    // Key texts are normalised for case, spaces and modifier order before comparing, and
    // unparsable texts are never compared. Targets are looked up by kind, so a missing bus 9 fails
    // although strip 9 exists.
    struct Case {
        const char* what;
        std::vector<HotkeyBinding> list;
        const char* expected;
    } cases[] = {
        {"empty profile name", {binding(1, "F1", A::LoadProfile{""})},
         "InvalidValue: profile name must be 1..64 printable characters at /bindings/0/action/name"},
        {"missing profile is fine", {binding(1, "F1", A::LoadProfile{std::string(64, 'p')})}, "ok"},
        {"bad key text before a later duplicate id",
         {binding(7, "F1"), binding(1, "F2"), binding(2, "F3"), binding(3, ""), binding(4, "F5"), binding(7, "F6")},
         "InvalidValue: keys must be 1..64 printable characters at /bindings/3/keys"},
        {"duplicate id before keys and targets",
         {binding(5, "Ctrl+M"), binding(5, "ctrl + m", A::ToggleMute{Target::strip(77)})},
         "InvalidValue: duplicate id at /bindings/1/id"},
        {"same combination written differently",
         {binding(10, "Ctrl+Alt+M"), binding(11, " alt+CTRL+M "), binding(12, "Alt+Ctrl+M")},
         "InvalidValue: Ctrl+Alt+M is already used by hotkey 10 at /bindings/1/keys"},
        {"unparsable texts never collide", {binding(1, "Ctrl+Nope"), binding(2, "Ctrl+Nope")}, "ok"},
        {"crosspoint into a missing bus", {binding(1, "F1", A::ToggleCrosspoint{1, 3})},
         "NotFound: hotkey target does not exist at /bindings/0/action"},
        {"mute of a missing bus whose id a strip has", {binding(1, "F1", A::ToggleMute{Target::bus(9)})},
         "NotFound: hotkey target does not exist at /bindings/0/action"},
        {"solo of a missing strip", {binding(1, "F1"), binding(2, "F2", A::ToggleSolo{4})},
         "NotFound: hotkey target does not exist at /bindings/1/action"},
        {"existing lines",
         {binding(1, "F1", A::ToggleCrosspoint{9, 4}), binding(2, "F2", A::FaderStep{Target::bus(1), -3.0f}),
          binding(3, "F3", A::SetMute{Target::strip(2), true})},
         "ok"},
        {"actions without lines",
         {binding(1, "F1", A::MuteAll{}), binding(2, "F2", A::ToggleDucking{}), binding(3, "F3", A::SetDucking{true}),
          binding(4, "F4", A::LoadProfile{"Night"})},
         "ok"},
    };
    const EngineState s = lines();
    for (const auto& c : cases) EXPECT_EQ(verdict(s.check_hotkeys(c.list)), c.expected) << c.what;
}

// ---- Endpoint rows ----

TEST(CheckVirtualApply, TrimsLabelsThenChecksRowsThenPolicy) {
    rpc::VirtualApplyParams p{default_render_row(), default_capture_row(), std::nullopt};
    p.render[3].label = "  Stream Out \t";
    // On success the checked params come back with labels trimmed of leading and trailing
    // whitespace, tabs included; rows that were not edited stay unchanged.
    auto r = EngineState::check_virtual_apply(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->render[3].label, "Stream Out");
    EXPECT_EQ(r->capture, default_capture_row());

    // attach_policy may be 0, 1 or 2; 3 is reported at /attach_policy.
    p.attach_policy = 2;
    EXPECT_TRUE(EngineState::check_virtual_apply(p));
    p.attach_policy = 3;
    auto bad = EngineState::check_virtual_apply(p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "InvalidValue: attach_policy must be 0, 1 or 2 at /attach_policy");

    p.capture[1].channels = 3;  // a bad row wins over the policy
    bad = EngineState::check_virtual_apply(p);
    ASSERT_FALSE(bad);
    // The expected error comes from validating the trimmed rows directly with an empty prefix, so
    // the check must report exactly the rows' own error and path.
    const auto own = VirtualEndpoints::trimmed(p.render, p.capture).validate("");
    ASSERT_FALSE(own);
    EXPECT_EQ(bad.error(), own.error());
    EXPECT_EQ(bad.error().path, "/capture/1/channels");
}

// ---- Recorder selection ----

TEST(CheckRecorderSelection, CountsLinesThenChannels) {
    // Faults come in order: an empty list, then more than 16 lines, then more than 64 channels,
    // each paired with a RecorderErrorCode. Sixteen 4-channel strips make 64 channels, right at
    // the limit. Eight 8-channel buses plus a stereo strip make 66. Missing ids add no channels
    // and are not themselves faults.
    struct Case {
        std::vector<Target> sources;
        const char* expected;
        RecorderErrorCode code;
    } cases[] = {
        {{}, "InvalidValue: tick at least one strip or bus to record at /recorder/selection/sources",
         RecorderErrorCode::NoSources},
        {std::vector<Target>(17, Target::strip(1)), "LimitExceeded: at most 16 lines per take at /recorder/selection/sources",
         RecorderErrorCode::TooManySources},
        {std::vector<Target>(16, Target::strip(9)), nullptr, {}},  // 64 channels
        {{Target::bus(4), Target::bus(4), Target::bus(4), Target::bus(4), Target::bus(4), Target::bus(4),
          Target::bus(4), Target::bus(4), Target::strip(1)},
         "LimitExceeded: at most 64 channels per take (66 ticked) at /recorder/selection/sources",
         RecorderErrorCode::TooManyChannels},
        {{Target::strip(3), Target::bus(2)}, nullptr, {}},  // missing lines add nothing
    };
    for (const auto& c : cases) {
        EngineState s = lines();
        s.recorder.selection.sources = c.sources;
        const auto r = s.check_recorder_selection();
        // A null expected message marks a case that must pass.
        if (!c.expected) {
            EXPECT_TRUE(r) << r.error().error;
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().error.display(), c.expected);
        EXPECT_EQ(r.error().code, c.code);
    }
}

TEST(RecorderEstimatedRate, FollowsTheModeAndSkipsMissingLines) {
    // One stereo line's figure: channels × sample rate × 3 / 2, here 2 × 48000 × 3 / 2 = 144000.
    const std::uint64_t stereo = 2ull * 48000 * 3 / 2;
    // In the cases, Separate adds one figure per existing line, and Combined adds a single stereo
    // figure whenever the list is non-empty, even if every line is missing. Both adds the two
    // together, and an empty list gives 0 in every mode.
    struct Case {
        std::vector<Target> sources;
        RecorderMode mode;
        std::uint64_t expected;
    } cases[] = {
        {{Target::strip(1), Target::strip(2)}, RecorderMode::Separate, 2 * stereo},
        {{Target::strip(1), Target::strip(2)}, RecorderMode::Combined, stereo},
        {{Target::strip(1), Target::strip(2)}, RecorderMode::Both, 3 * stereo},
        {{}, RecorderMode::Separate, 0},
        {{}, RecorderMode::Combined, 0},
        {{}, RecorderMode::Both, 0},
        {{Target::strip(5), Target::bus(2)}, RecorderMode::Separate, 0},
        {{Target::strip(5), Target::bus(2)}, RecorderMode::Combined, stereo},
        {{Target::strip(5), Target::bus(2)}, RecorderMode::Both, stereo},
    };
    for (const auto& c : cases) {
        EngineState s = lines();
        s.recorder.selection.sources = c.sources;
        s.recorder.selection.mode = c.mode;
        EXPECT_EQ(s.recorder_estimated_rate(), c.expected) << recorder::wire_name(c.mode) << " " << c.sources.size();
    }
    EngineState odd = lines();
    odd.engine.sample_rate = 44101;
    odd.recorder.selection.sources = {Target::bus(4)};
    odd.recorder.selection.mode = RecorderMode::Both;
    // Bus 4 counts 8 channels for its separate file, plus 2 for the combined stereo file, giving
    // 10 channels at 44101.
    EXPECT_EQ(odd.recorder_estimated_rate(), 10ull * 44101 * 3 / 2);  // truncating
}

TEST(RecorderLines, LookUpNamesAndChannelsAndPruneMissingOnes) {
    EngineState s = lines();
    // Lookups go by kind and id and give nullopt for a line that does not exist.
    EXPECT_EQ(s.line_name(Target::strip(2)), "Music");
    EXPECT_EQ(s.line_name(Target::bus(4)), "Wide");
    EXPECT_EQ(s.line_name(Target::bus(2)), std::nullopt);
    EXPECT_EQ(s.line_channels(Target::strip(9)), 4);
    EXPECT_EQ(s.line_channels(Target::bus(4)), 8);
    EXPECT_EQ(s.line_channels(Target::strip(4)), std::nullopt);

    s.recorder.selection.sources = {Target::strip(1), Target::strip(3), Target::bus(1), Target::bus(9)};
    s.recorder.selection.mode = RecorderMode::Both;
    s.recorder.selection.tap = recorder::RecorderTap::Pre;
    // Pruning drops the ids that have no line, keeps the survivors in order, and leaves mode and
    // tap unchanged.
    s.prune_recorder_selection();
    EXPECT_EQ(s.recorder.selection.sources, (std::vector<Target>{Target::strip(1), Target::bus(1)}));
    EXPECT_EQ(s.recorder.selection.mode, RecorderMode::Both);
    EXPECT_EQ(s.recorder.selection.tap, recorder::RecorderTap::Pre);
}
