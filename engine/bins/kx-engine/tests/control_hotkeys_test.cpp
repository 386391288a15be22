// Hot keys on a real controller with the Carbon stand-in: registration
// status in the state, the conflict notice once and the retry, "hotkeys.set"
// and what a pressed hot key does.
#include <deque>

#include "control_fixture.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_platform/appkit/sim.hpp"
#include "kx_platform/carbon/keys.hpp"
#include "kx_platform/carbon/sim.hpp"

using namespace control_test;
namespace csim = kx_platform::carbon::sim;

namespace {

Value binding(std::uint32_t id, const char* keys, Value action) {
    return Value{{"id", id}, {"keys", keys}, {"action", std::move(action)}};
}
Value toggle_bus_mute(std::uint32_t bus) { return Value{{"type", "toggle_mute"}, {"target", {{"bus", bus}}}}; }
Value load(const char* name) { return Value{{"type", "load_profile"}, {"name", name}}; }

constexpr UInt32 kCtrlAlt = controlKey | optionKey;

class ControlHotkeys : public ::testing::Test {
protected:
    void SetUp() override {
        csim::reset();
        kx_platform::appkit::sim::reset();
    }
    void TearDown() override {
        for (auto& h : harnesses)
            if (h.c) h.c->hotkeys().clear();
        harnesses.clear();
        csim::reset();
        kx_platform::appkit::sim::reset();
    }
    // A harness that lives until the registrations are cleared.
    Harness& harness() { return harnesses.emplace_back(); }
    // A controller (on `platform`, the harness's when none) with its hot keys
    // attached to this platform's registrar; with `devices`, on the test
    // devices.
    ctl::HotkeyCoord& start(Harness& h, bool attach = true, bool devices = false,
                            std::optional<ctl::Platform> platform = std::nullopt) {
        h.start(!devices, devices, std::move(platform));
        if (attach) h.c->hotkeys().attach(*h.c, kx_engine::win::WindowHandle{});
        return h.c->hotkeys();
    }
    std::deque<Harness> harnesses;
};

// The hot-key notices among the events (the timer step also reports the
// missing driver once).
std::vector<Value> notices(std::vector<Value> events) {
    std::vector<Value> out;
    for (auto& e : events)
        if (e["event"] == "notice" && e["data"]["code"] != "driver_missing") out.push_back(std::move(e["data"]));
    return out;
}

// The registration id the stand-in holds for a combination.
std::optional<std::int32_t> registration(UInt32 code, UInt32 mods) {
    for (const auto& r : csim::registrations())
        if (r.key_code == code && r.modifiers == mods) return static_cast<std::int32_t>(r.id.id);
    return std::nullopt;
}

}  // namespace

TEST_F(ControlHotkeys, AHeldCombinationIsAConflictReportedOnceAndRetriedUntilFree) {
    Harness& h = harness();
    ctl::HotkeyCoord& coord = start(h);
    csim::hold_elsewhere(kVK_ANSI_M, kCtrlAlt);
    h.events_sent();

    auto a = h.request("hotkeys.set", Value{{"bindings", {binding(7, "alt + ctrl + m", toggle_bus_mute(1))}}});
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_EQ((*a)["status"].size(), 1u);
    EXPECT_EQ((*a)["status"][0]["id"], 7);
    EXPECT_EQ((*a)["status"][0]["ok"], false);
    EXPECT_EQ((*a)["status"][0]["error"], "Ctrl+Alt+M is used by another program");
    ASSERT_EQ(h.c->state().hotkeys.size(), 1u);
    EXPECT_EQ(h.c->state().hotkeys[0].keys, "Ctrl+Alt+M");  // the canonical text
    EXPECT_EQ(h.c->state().hotkeys[0].status, st::HotkeyStatus::Conflict);
    EXPECT_TRUE(h.c->mix_dirty_since());
    auto sent = notices(h.events_sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["code"], "hotkey_conflict");
    EXPECT_EQ(sent[0]["level"], "warn");
    EXPECT_EQ(sent[0]["message"], "Ctrl+Alt+M is used by another program");
    EXPECT_EQ(sent[0]["context"], (Value{{"hotkey", "7"}}));
    EXPECT_TRUE(h.logged(ctl::Level::Info, "notice HotkeyConflict: Ctrl+Alt+M is used by another program"));
    ASSERT_EQ(coord.retry_at(), h.now + 5s);

    // Not yet due: nothing; due while still held: a retry, no second notice.
    h.now += 4s;
    h.c->tick();
    EXPECT_EQ(coord.retry_at(), h.now + 1s);
    h.now += 1s;
    h.c->tick();
    EXPECT_EQ(coord.retry_at(), h.now + 5s);
    EXPECT_TRUE(notices(h.events_sent()).empty());

    // Once the other program lets go, the retry registers it.
    csim::release_elsewhere(kVK_ANSI_M, kCtrlAlt);
    h.now += 5s;
    h.c->tick();
    EXPECT_EQ(h.c->state().hotkeys[0].status, st::HotkeyStatus::Ok);
    EXPECT_FALSE(coord.retry_at());
    EXPECT_TRUE(registration(kVK_ANSI_M, kCtrlAlt));

    // Setting the same list again: every result ok.
    auto again = h.request("hotkeys.set", Value{{"bindings", {binding(7, "Ctrl+Alt+M", toggle_bus_mute(1))}}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["status"][0], (Value{{"id", 7}, {"ok", true}}));
}

TEST_F(ControlHotkeys, RefusedListsAndTheEmptyList) {
    Harness& h = harness();
    start(h);
    ASSERT_TRUE(h.request("hotkeys.set", Value{{"bindings", {binding(1, "Ctrl+Alt+M", toggle_bus_mute(1))}}}));
    ASSERT_TRUE(registration(kVK_ANSI_M, kCtrlAlt));

    // A target that does not exist is refused whole; nothing changes.
    const std::string before = h.c->state().to_json().dump();
    auto bad = h.request("hotkeys.set", Value{{"bindings", {binding(1, "Ctrl+Alt+K", toggle_bus_mute(9))}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(h.c->state().to_json().dump(), before);

    auto empty = h.request("hotkeys.set", Value{{"bindings", Value::array()}});
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["status"], Value::array());
    EXPECT_TRUE(h.c->state().hotkeys.empty());
    EXPECT_TRUE(csim::registrations().empty());
}

TEST_F(ControlHotkeys, APressedHotKeyChangesTheMixExactlyAsTheSamePatchFromAClient) {
    Harness& pressed = harness();
    ctl::HotkeyCoord& coord = start(pressed);
    ASSERT_TRUE(pressed.request("hotkeys.set", Value{{"bindings", {binding(3, "Ctrl+Alt+M", toggle_bus_mute(1))}}}));
    // The twin holds no registrations (the stand-in is one per process), so
    // its hot key keeps the status it was set with. It records into the same
    // folder, which the state shows.
    Harness& patched = harness();
    ctl::Platform twin = patched.platform();
    twin.recorder.default_folder = (pressed.dir.path() / "takes").string();
    start(patched, false, false, std::move(twin));
    ASSERT_TRUE(patched.request("hotkeys.set", Value{{"bindings", {binding(3, "Ctrl+Alt+M", toggle_bus_mute(1))}}}));
    pressed.c->autosave(true);
    patched.c->autosave(true);
    pressed.events_sent();
    patched.events_sent();

    auto reg = registration(kVK_ANSI_M, kCtrlAlt);
    ASSERT_TRUE(reg);
    coord.pressed(*pressed.c, *reg);
    ASSERT_TRUE(patched.request(
        "patch", Value{{"ops", {Value{{"op", "replace"}, {"path", "/buses/1/mute"}, {"value", true}}}}}));

    EXPECT_TRUE(pressed.c->state().buses.at(1).mute);
    EXPECT_EQ(pressed.c->state().to_json(), patched.c->state().to_json());
    EXPECT_EQ(pressed.events_sent(), patched.events_sent());
    EXPECT_TRUE(pressed.c->mix_dirty_since());
    EXPECT_TRUE(pressed.logged(ctl::Level::Info, "hotkey Ctrl+Alt+M: ToggleMute { target: Bus(1) }"))
        << "the action's debug form is " << pressed.c->state().hotkeys[0].action.debug();

    // An id nobody registered does nothing.
    const std::string before = pressed.c->state().to_json().dump();
    coord.pressed(*pressed.c, 4000);
    EXPECT_EQ(pressed.c->state().to_json().dump(), before);
}

TEST_F(ControlHotkeys, AHotKeyThatLoadsAMissingProfileShowsTheBalloonAndChangesNothing) {
    Harness& h = harness();
    ctl::HotkeyCoord& coord = start(h);
    ASSERT_TRUE(h.request("hotkeys.set", Value{{"bindings", {binding(1, "Ctrl+Alt+K", load("Gone"))}}}));
    const std::string before = h.c->state().to_json().dump();
    auto reg = registration(kVK_ANSI_K, kCtrlAlt);
    ASSERT_TRUE(reg);
    coord.pressed(*h.c, *reg);
    EXPECT_TRUE(
        h.logged(ctl::Level::Warn, "hotkey: loading profile \"Gone\" failed: there is no profile with this name"));
    EXPECT_EQ(h.c->state().to_json().dump(), before);
}

TEST_F(ControlHotkeys, RemovingAStripDropsItsHotKeyAndItsRegistration) {
    Harness& h = harness();
    start(h, true, true);
    ASSERT_TRUE(h.request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0, 1}}}}}));
    const Value strip_mute{{"type", "toggle_mute"}, {"target", {{"strip", 1}}}};
    ASSERT_TRUE(h.request("hotkeys.set", Value{{"bindings", {binding(1, "Ctrl+Alt+K", strip_mute),
                                                                binding(2, "Ctrl+Alt+M", toggle_bus_mute(1))}}}));
    ASSERT_EQ(csim::registrations().size(), 2u);
    ASSERT_TRUE(h.request("strip.remove", Value{{"strip_id", 1}}));
    ASSERT_EQ(h.c->state().hotkeys.size(), 1u);
    EXPECT_EQ(h.c->state().hotkeys[0].id, 2u);
    EXPECT_FALSE(registration(kVK_ANSI_K, kCtrlAlt));
    EXPECT_TRUE(registration(kVK_ANSI_M, kCtrlAlt));
}
