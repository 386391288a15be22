/*
 * Tests the menu-bar item against the AppKit simulator, either through run_loop with the fake
 * handler and manual clock or directly through tray::add. Menu choices and submenu openings are
 * simulated, and each test checks the handler calls, log lines and quit flags that follow. The
 * fixture resets the simulator before each test. Afterwards it removes the item and clears the
 * shared win::STATE handler and busy flag, so a test that fills STATE directly leaves nothing for
 * the next one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kx_engine/win.hpp"
#include "kx_engine/win/loop.hpp"
#include "kx_engine/win/tray.hpp"
#include "kx_platform/appkit/sim.hpp"
#include "win_test_fakes.hpp"

using namespace kx_win_test;
namespace tray = kx_engine::win::tray;
namespace appsim = kx_platform::appkit::sim;

namespace {

// Null unless the status bar holds exactly one item, so callers also notice a duplicate item.
std::shared_ptr<NSStatusItem> only_status_item() {
    auto items = NSStatusBar::systemStatusBar()->items();
    return items.size() == 1 ? items[0] : nullptr;
}

// Null when there is not exactly one item; otherwise the submenu hanging from the "Profiles" row.
std::shared_ptr<NSMenu> profiles_menu() {
    auto item = only_status_item();
    return item ? appsim::item(*item->menu(), "Profiles")->submenu() : nullptr;
}

// Dispatches the event immediately through sendEvent, even while the loop is inside a handler
// call, instead of leaving it for the loop to pump.
void deliver_now(std::shared_ptr<NSEvent> e) { NSApplication::sharedApplication()->sendEvent(e); }

class MenuBar : public ::testing::Test {
protected:
    void SetUp() override { appsim::reset(); }
    // STATE is shared by all tests; a handler or busy flag left here would answer the next test's
    // menu openings.
    void TearDown() override {
        tray::remove();
        win::STATE.handler.reset();
        win::STATE.busy = false;
        appsim::reset();
    }
};

}  // namespace

// The item exists only while the loop runs, so it is captured during a handler call. With
// quit_after_timers at 1, the loop ends after a single tick.
TEST_F(MenuBar, TheItemCarriesItsMenuIconAndToolTipWhileTheLoopRuns) {
    LogCatcher logs;
    LoopRun run;
    run.tray = true;
    auto h = std::make_unique<FakeHandler>();
    h->quit_after_timers = 1;
    std::shared_ptr<NSStatusItem> seen;
    h->during = [&](const std::string&) { seen = only_status_item(); };
    h = run.go(std::move(h));

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->length(), NSVariableStatusItemLength);
    NSApplication* app = NSApplication::sharedApplication();
    EXPECT_EQ(app->activationPolicy(), NSApplicationActivationPolicyAccessory);
    EXPECT_TRUE(app->isLaunched());

    const NSMenu& menu = *seen->menu();
    EXPECT_FALSE(menu.autoenablesItems());
    struct Row {
        std::string title;
        const char* action;  // null: none
        bool separator;
    };
    // Separators carry an empty title; "Profiles" has no action because it opens a submenu
    // instead.
    const std::vector<Row> rows = {{"Open mixer", "openMixer:", false},
                                   {"Profiles", nullptr, false},
                                   {"", nullptr, true},
                                   {"Mark audio problem in the log", "markProblem:", false},
                                   {"Restart audio engine", "restartAudio:", false},
                                   {"", nullptr, true},
                                   {"Quit Lumentaris", "quit:", false}};
    ASSERT_EQ(menu.itemArray().size(), rows.size());
    // The target class is registered at runtime by the tray code, so it is looked up by name.
    Class target_class = objc_getClass("LumentarisMenuTarget");
    ASSERT_NE(target_class, nullptr);
    EXPECT_TRUE(class_conformsToProtocol(target_class, objc_getProtocol("NSMenuDelegate")));
    EXPECT_TRUE(class_conformsToProtocol(target_class, objc_getProtocol("NSObject")));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& item = *menu.itemArray()[i];
        SCOPED_TRACE(rows[i].title);
        EXPECT_EQ(item.title(), rows[i].title);
        EXPECT_EQ(item.isSeparatorItem(), rows[i].separator);
        if (rows[i].action) {
            EXPECT_EQ(item.action(), sel_registerName(rows[i].action));
            EXPECT_EQ(object_getClass(item.target()), target_class);
            EXPECT_EQ(item.keyEquivalent(), "");
            EXPECT_TRUE(class_respondsToSelector(target_class, item.action()));
        }
    }
    // Index 1 is the "Profiles" row.
    const auto& sub = menu.itemArray()[1]->submenu();
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->autoenablesItems());
    EXPECT_EQ(object_getClass(sub->delegate()), target_class);

    const auto& button = seen->button();
    ASSERT_TRUE(button && button->image());
    // A 256-pixel image is drawn at 18 points and marked as a template.
    EXPECT_EQ(button->image()->pixelsWide(), 256u);
    EXPECT_EQ(button->image()->pixelsHigh(), 256u);
    EXPECT_EQ(button->image()->size().width, 18);
    EXPECT_EQ(button->image()->size().height, 18);
    EXPECT_TRUE(button->image()->isTemplate());
    EXPECT_EQ(button->toolTip(), "Lumentaris");

    // Once run_loop returns, the item and win::ITEM are gone, and adding the item was the only
    // thing logged.
    EXPECT_TRUE(NSStatusBar::systemStatusBar()->items().empty());
    EXPECT_FALSE(win::ITEM);
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"menu bar item added"});
}

// The first tick chooses three rows and opens the profiles submenu, which asks the handler for
// tray_profiles. The second tick picks "Podcast" and then Quit. The loop ends after that, so
// timer_calls stays at 2.
TEST_F(MenuBar, ChosenItemsReachTheHandlerAndQuitEndsTheLoop) {
    LoopRun run;
    run.tray = true;
    auto h = std::make_unique<FakeHandler>();
    h->profiles.names = {"Live", "Podcast"};
    FakeHandler* raw = h.get();
    h->during = [&](const std::string& c) {
        if (c != "on_timer") return;
        auto menu = only_status_item()->menu();
        if (raw->timer_calls == 1) {
            for (const char* title : {"Open mixer", "Mark audio problem in the log", "Restart audio engine"})
                appsim::choose(appsim::item(*menu, title));
            appsim::open(profiles_menu());
        } else if (raw->timer_calls == 2) {
            appsim::choose(appsim::item(*profiles_menu(), "Podcast"));
            appsim::choose(appsim::item(*menu, "Quit Lumentaris"));
        }
    };
    h = run.go(std::move(h));
    EXPECT_EQ(raw->events(), (std::vector<std::string>{"on_open_mixer", "on_mark_problem", "on_restart_audio",
                                                        "tray_profiles", "on_load_profile Podcast", "on_quit"}));
    EXPECT_EQ(raw->timer_calls, 2);
    EXPECT_TRUE(run.quit.load());
}

// Quit delivered synchronously inside on_timer does not re-enter the handler, so on_quit is never
// recorded. The run's quit flag is still set and the loop stops after that one tick.
TEST_F(MenuBar, QuitChosenDuringATickStopsTheLoopThoughOnQuitWasSkipped) {
    LoopRun run;
    run.tray = true;
    auto h = std::make_unique<FakeHandler>();
    h->during = [&](const std::string& c) {
        if (c == "on_timer") deliver_now(NSEvent::menuItemChosen(appsim::item(*only_status_item()->menu(), "Quit Lumentaris")));
    };
    h = run.go(std::move(h));
    EXPECT_EQ(h->calls, std::vector<std::string>{"on_timer"});
    EXPECT_TRUE(run.quit.load());
}

// "live" and "LIVE" show that matching the current name is case-sensitive. A current profile with
// the modified flag set is marked mixed rather than on, and no current name marks nothing.
TEST_F(MenuBar, TheProfilesSubmenuListsTheNamesAndMarksTheCurrentOne) {
    constexpr NSControlStateValue on = NSControlStateValueOn, off = NSControlStateValueOff,
                                  mixed = NSControlStateValueMixed;
    struct Case {
        const char* name;
        win::TrayProfiles profiles;
        std::vector<NSControlStateValue> states;
    };
    const std::vector<std::string> names = {"Live", "Podcast", "live"};
    const std::vector<Case> cases = {
        {"current", {names, "Live", false}, {on, off, off}},
        {"current modified", {names, "Live", true}, {mixed, off, off}},
        {"current not listed", {names, "LIVE", false}, {off, off, off}},
        {"none current", {names, std::nullopt, true}, {off, off, off}},
    };
    // The item is built without a loop, and each case installs its handler straight into STATE.
    tray::add();
    auto sub = profiles_menu();
    ASSERT_TRUE(sub);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = std::make_unique<FakeHandler>();
        h->profiles = c.profiles;
        win::STATE.handler = std::move(h);
        deliver_now(NSEvent::menuWillOpen(sub));
        // The size stays 3 across cases, so each opening replaces the submenu's items rather than
        // appending to them.
        ASSERT_EQ(sub->itemArray().size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto& item = *sub->itemArray()[i];
            EXPECT_EQ(item.title(), names[i]);
            EXPECT_EQ(item.state(), c.states[i]);
            EXPECT_TRUE(item.isEnabled());
            EXPECT_EQ(item.action(), sel_registerName("loadProfile:"));
            EXPECT_EQ(object_getClass(item.target()), tray::menu_target_class());
        }
    }
}

// While busy, the handler is not asked at all; only the later, non-busy opening records
// tray_profiles. That opening returns an empty list, so both passes show the same disabled row.
TEST_F(MenuBar, NoProfilesOrABusyHandlerShowsOneDisabledItem) {
    tray::add();
    auto sub = profiles_menu();
    auto h = std::make_unique<FakeHandler>();
    h->profiles.names = {"Live"};
    FakeHandler* raw = h.get();
    win::STATE.handler = std::move(h);
    for (bool busy : {true, false}) {
        win::STATE.busy = busy;
        if (!busy) raw->profiles = {};
        deliver_now(NSEvent::menuWillOpen(sub));
        ASSERT_EQ(sub->itemArray().size(), 1u);
        EXPECT_EQ(sub->itemArray()[0]->title(), "No profiles");
        EXPECT_FALSE(sub->itemArray()[0]->isEnabled());
    }
    EXPECT_EQ(raw->calls, std::vector<std::string>{"tray_profiles"});
}

// With decoding off there is no image, so the button falls back to the title "LM" and keeps its
// tooltip.
TEST_F(MenuBar, AnIconThatCannotBeDecodedLeavesTheTitleLM) {
    appsim::set_image_decoding(false);
    tray::add();
    auto button = only_status_item()->button();
    EXPECT_FALSE(button->image());
    EXPECT_EQ(button->title(), "LM");
    EXPECT_EQ(button->toolTip(), "Lumentaris");
}

// Status text set before the item exists is still logged. A notification becomes the tooltip as
// "title: text" but is logged at Info as "title - text".
TEST_F(MenuBar, StatusTextAndNotificationsAreLoggedAndShownAsTheToolTip) {
    LogCatcher logs;
    win::set_tooltip("no item yet");
    tray::add();
    auto button = only_status_item()->button();
    win::set_tooltip("Lumentaris - 2 clients");
    EXPECT_EQ(button->toolTip(), "Lumentaris - 2 clients");
    win::balloon("Profile", "could not load \"Live\"");
    EXPECT_EQ(button->toolTip(), "Profile: could not load \"Live\"");
    EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{win::Level::Debug, "status text: no item yet"},
                                                  {win::Level::Debug, "status text: Lumentaris - 2 clients"},
                                                  {win::Level::Info, "notification: Profile - could not load \"Live\""}}));
}

// Each case queues one inbox message, which the loop answers with on_ipc before its first tick. It
// also posts an AppKit event that fails the test if pumped. The event must still be queued
// afterwards, and no item may appear during any call.
TEST_F(MenuBar, WithoutTheTrayOrOffTheMainThreadNoItemIsMadeAndNoEventIsPumped) {
    struct Case {
        const char* name;
        bool tray;
        bool other_thread;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"--no-tray", false, false, {}},
        {"not the main thread", true, true, {"no menu bar item (no window server); running as with --no-tray"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, so each case resets the simulator itself.
        appsim::reset();
        LogCatcher logs;
        LoopRun run;
        run.tray = c.tray;
        run.inbox->post({0x8001, 0});
        NSApplication::sharedApplication()->postEvent(NSEvent::systemDefined([] { FAIL() << "event pumped"; }), NO);
        auto h = std::make_unique<FakeHandler>();
        h->quit_after_timers = 2;
        bool item_seen = false;
        h->during = [&](const std::string&) { item_seen = item_seen || !NSStatusBar::systemStatusBar()->items().empty(); };
        // The loop runs on a new thread and is joined, so the results are checked only after it
        // finishes.
        if (c.other_thread)
            std::thread([&] { h = run.go(std::move(h)); }).join();
        else
            h = run.go(std::move(h));
        EXPECT_FALSE(item_seen);
        EXPECT_EQ(h->calls, (std::vector<std::string>{"on_ipc", "on_timer", "on_timer"}));
        EXPECT_EQ(appsim::queued_events(), 1u);
        EXPECT_EQ(logs.texts(), c.log);
    }
}
