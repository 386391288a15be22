/*
 * Tests the Carbon side of global hotkeys against simulated Carbon and AppKit layers. It first
 * checks the plain mapping of virtual keys and modifier bits to Mac codes. It then checks that
 * hk::Hotkeys turns a list of Hotkey entries into registrations, with one outcome per entry that
 * names its fault. The fixture resets both simulators around each test, so registrations,
 * combinations held elsewhere and queued events never carry over. The last test runs the event
 * loop with a fake handler and checks which queued presses reach on_hotkey.
 */
#include <gtest/gtest.h>

#include "kx_engine/hotkeys/carbon.hpp"
#include "kx_engine/hotkeys/hotkeys.hpp"
#include "kx_platform/appkit/sim.hpp"
#include "kx_platform/carbon/keys.hpp"
#include "kx_platform/carbon/sim.hpp"
#include "win_test_fakes.hpp"

namespace hk = kx_engine::hotkeys;
namespace carbon = kx_engine::hotkeys::carbon;
namespace csim = kx_platform::carbon::sim;
using kx_proto::state::Hotkey;
using kx_proto::state::HotkeyStatus;
using namespace kx_win_test;

namespace {

// Builds a Hotkey that has only an id and its key text set, which is all that sync needs here.
Hotkey key(std::uint32_t id, std::string keys) {
    Hotkey h;
    h.id = id;
    h.keys = std::move(keys);
    return h;
}

class CarbonHotkeys : public ::testing::Test {
protected:
    void SetUp() override {
        csim::reset();
        kx_platform::appkit::sim::reset();
    }
    // Clears the hotkeys before resetting the simulator, so their registrations are released while
    // the simulator still tracks them.
    void TearDown() override {
        hotkeys.clear();
        csim::reset();
        kx_platform::appkit::sim::reset();
    }
    // Built on an empty window handle; the member outlives TearDown, which is why TearDown clears
    // it explicitly.
    hk::Hotkeys hotkeys{std::make_unique<hk::Platform>(win::WindowHandle{})};
};

}  // namespace

// Each case expects either a Mac key code or the exact refusal text; a code of 0 only marks a
// refused key and is never compared.
TEST(CarbonKeys, VirtualKeysMapToMacKeysOrTheirRefusal) {
    struct Case {
        std::uint32_t vk;
        std::uint32_t code;        // when mapped
        std::string_view refusal;  // when refused
    };
    const std::string_view not_mac = "this key does not exist on a Mac keyboard";
    const std::string_view media = "the media keys cannot be taken as a shortcut on macOS";
    const std::string_view other = "this key cannot be a global shortcut on macOS";
    const std::vector<Case> cases = {
        {0x08, kVK_Delete, {}},          {0x09, kVK_Tab, {}},
        {0x0D, kVK_Return, {}},          {0x13, 0, not_mac},
        {0x2C, 0, not_mac},              {0x91, 0, not_mac},
        {0x1B, kVK_Escape, {}},          {0x20, kVK_Space, {}},
        {0x21, kVK_PageUp, {}},          {0x22, kVK_PageDown, {}},
        {0x23, kVK_End, {}},             {0x24, kVK_Home, {}},
        {0x25, kVK_LeftArrow, {}},       {0x26, kVK_UpArrow, {}},
        {0x27, kVK_RightArrow, {}},      {0x28, kVK_DownArrow, {}},
        {0x2D, 0, "a Mac keyboard has no Insert key"},
        {0x2E, kVK_ForwardDelete, {}},   {0x30, kVK_ANSI_0, {}},
        {0x35, kVK_ANSI_5, {}},          {0x39, kVK_ANSI_9, {}},
        {0x41, kVK_ANSI_A, {}},          {0x4D, kVK_ANSI_M, {}},
        {0x5A, kVK_ANSI_Z, {}},          {0x60, kVK_ANSI_Keypad0, {}},
        {0x68, kVK_ANSI_Keypad8, {}},    {0x69, kVK_ANSI_Keypad9, {}},
        {0x6A, kVK_ANSI_KeypadMultiply, {}}, {0x6B, kVK_ANSI_KeypadPlus, {}},
        {0x6C, 0, other},                {0x6D, kVK_ANSI_KeypadMinus, {}},
        {0x6E, kVK_ANSI_KeypadDecimal, {}}, {0x6F, kVK_ANSI_KeypadDivide, {}},
        {0x70, kVK_F1, {}},              {0x7B, kVK_F12, {}},
        {0x83, kVK_F20, {}},             {0x84, 0, "macOS has no F21 to F24"},
        {0x87, 0, "macOS has no F21 to F24"}, {0xAD, 0, media},
        {0xB3, 0, media},                {0xB4, 0, other},
        {0x10, 0, other},                {0xBA, 0, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vk);
        auto got = carbon::map_key(c.vk);
        // An empty refusal selects the mapped branch, so every case must set exactly one of code
        // and refusal.
        if (c.refusal.empty()) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.code);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.refusal);
        }
    }
}

// Each input bit maps to one Mac modifier (8 Command, 4 Shift, 1 Option, 2 Control), and the bits
// combine by OR, as 15 giving all four shows.
TEST(CarbonKeys, ModifierBitsMapToMacModifiers) {
    EXPECT_EQ(carbon::map_modifiers(8), cmdKey);
    EXPECT_EQ(carbon::map_modifiers(4), shiftKey);
    EXPECT_EQ(carbon::map_modifiers(1), optionKey);
    EXPECT_EQ(carbon::map_modifiers(2), controlKey);
    EXPECT_EQ(carbon::map_modifiers(15), cmdKey | shiftKey | optionKey | controlKey);
    EXPECT_EQ(carbon::map_modifiers(0), 0u);
}

// Holding Ctrl+Alt+M elsewhere makes the second entry a conflict; the Insert and F21 entries fail
// at mapping, so only the first and fifth register.
TEST_F(CarbonHotkeys, RegistrationsCarryTheSignatureAndTheirIdAndOutcomesNameTheFault) {
    csim::hold_elsewhere(kVK_ANSI_M, controlKey | optionKey);
    auto out = hotkeys.sync(std::vector{key(1, "Ctrl+Shift+F5"), key(2, "Ctrl+Alt+M"), key(3, "Alt+Insert"),
                                        key(4, "F21"), key(5, "Win+Space")});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], hk::Outcome{});
    EXPECT_EQ(out[1], (hk::Outcome{"Ctrl+Alt+M is used by another program", HotkeyStatus::Conflict}));
    EXPECT_EQ(out[2],
              (hk::Outcome{"Alt+Insert cannot be a global shortcut: a Mac keyboard has no Insert key", HotkeyStatus::Conflict}));
    EXPECT_EQ(out[3], (hk::Outcome{"F21 cannot be a global shortcut: macOS has no F21 to F24", HotkeyStatus::Conflict}));
    EXPECT_EQ(out[4], hk::Outcome{});

    auto regs = csim::registrations();
    ASSERT_EQ(regs.size(), 2u);
    // Registrations are keyed by their Carbon id, which the test looks up through the combination
    // id that combos() returns for each parsed key text.
    std::map<std::uint32_t, csim::Registered> by_id;
    for (const auto& r : regs) {
        EXPECT_EQ(r.id.signature, carbon::SIGNATURE);
        by_id[r.id.id] = r;
    }
    // Registered in combination order: Ctrl+Shift (6) before Win (8).
    EXPECT_EQ(by_id[hotkeys.combos().at(*kx_proto::hotkeys::Combo::parse("Ctrl+Shift+F5"))].key_code, kVK_F5);
    EXPECT_EQ(by_id[hotkeys.combos().at(*kx_proto::hotkeys::Combo::parse("Ctrl+Shift+F5"))].modifiers,
              controlKey | shiftKey);
    EXPECT_EQ(by_id[hotkeys.combos().at(*kx_proto::hotkeys::Combo::parse("Win+Space"))].modifiers, cmdKey);

    // The other program lets go: the next sync takes the combination.
    csim::release_elsewhere(kVK_ANSI_M, controlKey | optionKey);
    // Win+Space is left out of this list, so the count of 2 means it was unregistered while
    // Ctrl+Alt+M took its place.
    out = hotkeys.sync(std::vector{key(1, "Ctrl+Shift+F5"), key(2, "Ctrl+Alt+M")});
    EXPECT_EQ(out, (std::vector<hk::Outcome>{{}, {}}));
    EXPECT_EQ(csim::registrations().size(), 2u);

    hotkeys.clear();
    EXPECT_TRUE(csim::registrations().empty());
}

// Every registration is made to fail with this OSStatus; the outcome carries that number and
// nothing is left registered.
TEST_F(CarbonHotkeys, AnOSStatusFromTheSystemIsAConflictWithItsNumber) {
    csim::fail_registrations(-9868);
    auto out = hotkeys.sync(std::vector{key(9, "Ctrl+F1")});
    EXPECT_EQ(out, (std::vector{hk::Outcome{"Ctrl+F1 could not be registered (OSStatus -9868)", HotkeyStatus::Conflict}}));
    EXPECT_TRUE(csim::registrations().empty());
}

TEST_F(CarbonHotkeys, APressReachesTheHandlerThroughTheLoopUnlessAnotherCallRuns) {
    (void)hotkeys.sync(std::vector{key(40, "Ctrl+Alt+M"), key(41, "Ctrl+F1")});
    const std::int32_t m_id = hotkeys.combos().at(*kx_proto::hotkeys::Combo::parse("Ctrl+Alt+M"));
    LoopRun run;
    run.tray = true;  // application events are pumped only with the menu-bar item
    auto h = std::make_unique<FakeHandler>();
    // The raw pointer is read after go returns, and stays valid because go hands the handler back
    // to h.
    FakeHandler* raw = h.get();
    h->quit_after_timers = 2;
    h->during = [&](const std::string& c) {
        // The presses are injected only on the first timer tick; the handler quits after the
        // second, which leaves one more loop pass to deliver what remains.
        if (c != "on_timer" || raw->timer_calls != 1) return;
        EXPECT_TRUE(csim::press(kVK_ANSI_M, controlKey | optionKey));
        // An event with another signature and an event with no id are both queued; neither may
        // produce an on_hotkey.
        const EventHotKeyID foreign{kx_carbon_fourcc("OTHR"), 1};
        csim::post_hot_key_event(&foreign);
        csim::post_hot_key_event(nullptr);
        // Delivered inside this tick, a press is skipped.
        EXPECT_TRUE(csim::press(kVK_F1, controlKey));
        auto* app = NSApplication::sharedApplication();
        app->sendEvent(app->nextEventMatchingMask(NSEventMaskAny, nullptr, NSDefaultRunLoopMode, YES));
        // What is left is delivered by the loop's next pass.
    };
    h = run.go(std::move(h));
    // The skipped event was the first queued: the press of Ctrl+Alt+M.
    EXPECT_EQ(raw->events(), std::vector<std::string>{"on_hotkey " + std::to_string(
                                 hotkeys.combos().at(*kx_proto::hotkeys::Combo::parse("Ctrl+F1")))});
    // The combination id still resolves to the hotkey's own id 40, even though its press was
    // skipped.
    EXPECT_EQ(hotkeys.hotkey_id(m_id), 40u);
}
