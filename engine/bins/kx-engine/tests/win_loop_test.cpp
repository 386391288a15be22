/*
 * Tests the control loop with test fakes: LoopRun drives the loop on a ManualClock, FakeHandler
 * records which callbacks ran and can quit or run code during each one, and LogCatcher collects
 * log lines. The cases cover the timer cadence, late ticks, dispatch of inbox messages, the ways
 * the loop stops, an interrupting signal, a missing inbox, nested handler calls, the process-wide
 * loop in a death test, and the device list listener against the Core Audio simulator.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "kx_engine/win.hpp"
#include "kx_engine/win/loop.hpp"
#include "kx_engine/win/notify.hpp"
#include "kx_platform/coreaudio/sim.hpp"
#include "win_test_fakes.hpp"

using namespace kx_win_test;
using Got = win::detail::Channel::Got;


TEST(ControlLoop, TicksEvery10MsAndNeverWaitsLongerThan5Ms) {
    LoopRun run;
    const auto start = run.clock.t;
    auto h = std::make_unique<FakeHandler>();
    // The handler asks to quit after three timer callbacks.
    h->quit_after_timers = 3;
    std::vector<ManualClock::time_point> ticks;
    h->during = [&](const std::string& c) {
        if (c == "on_timer") ticks.push_back(run.clock.t);
    };
    h = run.go(std::move(h));
    // On the manual clock the ticks fall exactly at 10, 20 and 30 ms after the start.
    EXPECT_EQ(ticks, (std::vector{start + 10ms, start + 20ms, start + 30ms}));
    ASSERT_FALSE(run.clock.waits.empty());
    // Every wait the loop asked of the clock stays within MAX_WAIT.
    for (auto w : run.clock.waits) EXPECT_LE(w, win::MAX_WAIT);
}

TEST(ControlLoop, ALateTickIsLoggedOnceAndTheNextIsDue10MsAfterTheReadingThatFoundIt) {
    LogCatcher logs;
    LoopRun run;
    const auto first = run.clock.t + 10ms;
    auto h = std::make_unique<FakeHandler>();
    h->quit_after_timers = 3;
    std::vector<ManualClock::time_point> ticks;
    h->during = [&](const std::string& c) {
        if (c != "on_timer") return;
        ticks.push_back(run.clock.t);
        // Advancing the manual clock inside the callback makes the first tick take 260 ms: the
        // second was due at first + 10 ms, is found at first + 260 ms (250 ms late), and the third
        // is due at first + 270 ms.
        if (ticks.size() == 1) run.clock.t += 260ms;  // a long first tick
    };
    h = run.go(std::move(h));
    // The second tick was due at first + 10 ms and ran at first + 260 ms.
    EXPECT_EQ(ticks, (std::vector{first, first + 260ms, first + 270ms}));
    EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{win::Level::Debug, "control tick was 250 ms late"}}));
}

TEST(ControlLoop, InboxMessagesReachTheirOperationOrTheLog) {
    LogCatcher logs;
    LoopRun run;
    // Six messages are posted before the loop starts, and the unknown one is logged in hex.
    for (win::Message m : {win::Message{0x8001, 0}, {0x8002, 0}, {0x8003, 1}, {0x8003, 0}, {0xBEEF, 7}, {0x8001, 0}})
        ASSERT_TRUE(run.inbox->post(m));
    auto h = std::make_unique<FakeHandler>();
    h->quit_after_timers = 1;
    h = run.go(std::move(h));
    // All queued messages are handled before the first timer tick; only three of the six reach the
    // handler, while the others are logged.
    EXPECT_EQ(h->calls, (std::vector<std::string>{"on_ipc", "on_devices", "on_ipc", "on_timer"}));
    EXPECT_EQ(logs.lines(),
              (std::vector<LogLine>{
                  {win::Level::Warn, "another program owns the engine socket; retrying (no client can connect)"},
                  {win::Level::Info, "the engine socket could be claimed again"},
                  {win::Level::Debug, "unknown control message beef"}}));
}

TEST(ControlLoop, StopsOnTheQuitFlagTheHandlerOrClosedSendersWithoutFurtherCalls) {
    struct Case {
        const char* name;
        std::function<void(LoopRun&, FakeHandler&)> arrange;
    };
    const std::vector<Case> cases = {
        {"quit flag", [](LoopRun& r, FakeHandler&) { r.quit = true; }},
        {"quit requested", [](LoopRun&, FakeHandler& h) { h.quit = true; }},
        {"no senders left", [](LoopRun& r, FakeHandler&) { r.inbox->close_senders(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun run;
        auto h = std::make_unique<FakeHandler>();
        FakeHandler* raw = h.get();
        c.arrange(run, *h);
        h = run.go(std::move(h));
        // The loop hands back the same handler object it was given.
        EXPECT_EQ(h.get(), raw);
        EXPECT_TRUE(h->calls.empty());
        // Once the loop has ended, posts are dropped.
        EXPECT_FALSE(run.inbox->post({0x8001, 0}));
    }
}

TEST(ControlLoop, ASignalDuringALongTickEndsTheLoopThroughOnQuit) {
    LogCatcher logs;
    LoopRun run;
    auto h = std::make_unique<FakeHandler>();
    h->during = [&](const std::string& c) {
        // Setting the interrupted flag during a tick makes the loop call on_quit, log the
        // interruption and clear the flag.
        if (c == "on_timer") run.interrupted = true;
    };
    h = run.go(std::move(h));
    EXPECT_EQ(h->calls, (std::vector<std::string>{"on_timer", "on_quit"}));
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"interrupted; stopping"}));
    EXPECT_FALSE(run.interrupted.load());
}

TEST(ControlLoop, WithoutAnInboxTheHandlerComesBackUnused) {
    LogCatcher logs;
    auto h = std::make_unique<FakeHandler>();
    FakeHandler* raw = h.get();
    // A default LoopSetup has no inbox, so the loop logs an error and returns at once.
    auto back = win::run_loop(win::LoopSetup{}, std::move(h));
    EXPECT_EQ(back.get(), raw);
    EXPECT_TRUE(raw->calls.empty());
    EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{win::Level::Error, "control loop started without an inbox"}}));
}

TEST(ControlLoop, AHandlerCallThatWouldBeginInsideAnotherIsSkipped) {
    LoopRun run;
    auto h = std::make_unique<FakeHandler>();
    h->quit_after_timers = 1;
    std::vector<bool> nested;
    h->during = [&](const std::string& c) {
        // A call made through with_handler from inside another handler call returns false and does
        // not run.
        if (c == "on_timer") nested.push_back(win::with_handler([](win::Handler& x) { x.on_open_mixer(); }));
    };
    h = run.go(std::move(h));
    EXPECT_EQ(nested, std::vector{false});
    EXPECT_EQ(h->calls, std::vector<std::string>{"on_timer"});
    // Outside a loop there is no handler to call.
    EXPECT_FALSE(win::with_handler([](win::Handler&) {}));
}

// The process-wide loop, its signal handlers and its one inbox, in a
// process of their own.
TEST(ControlLoopDeathTest, TheProcessLoopRunsOnceAndStopsOnSigterm) {
    // The threadsafe style runs the death test in a freshly started process, so the process-wide
    // loop and its one inbox start unused.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each exit code from 10 to 17 names the check that failed: the window can be created once, a
    // post made before run is handled, SIGTERM ends the loop through on_quit, and afterwards posts
    // are refused and a second run finds no inbox.
    EXPECT_EXIT(
        {
            auto w = win::create_window();
            if (!w) std::exit(10);
            auto again = win::create_window();
            if (again || again.error() != "control loop already created") std::exit(11);
            LogCatcher logs;
            auto h = std::make_unique<FakeHandler>();
            FakeHandler* raw = h.get();
            h->during = [](const std::string& c) {
                // Raising SIGTERM during the tick stands in for the engine being told to stop.
                if (c == "on_timer") ::raise(SIGTERM);
            };
            if (!win::WAKE.post(0x8002, 0)) std::exit(12);
            auto back = win::run(w->handle(), std::move(h), false);
            if (back.get() != raw) std::exit(13);
            if (raw->calls != std::vector<std::string>{"on_devices", "on_timer", "on_quit"}) std::exit(14);
            if (win::WAKE.post(0x8001, 0)) std::exit(15);  // the loop has ended
            back = win::run(w->handle(), std::move(back), false);
            if (raw->calls.size() != 3) std::exit(16);
            if (logs.texts() != std::vector<std::string>{"interrupted; stopping", "control loop started without an inbox"})
                std::exit(17);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DeviceListListener, PostsADeviceListChangeUntilRemoved) {
    namespace sim = kx_platform::coreaudio::sim;
    sim::reset();
    // A fresh channel wrapped in a handle lets the test receive the listener's posts directly,
    // without a loop.
    win::WindowHandle handle{std::make_shared<win::detail::Channel>()};
    auto reg = kx_engine::notify::macos::register_listener(handle);
    ASSERT_TRUE(reg) << reg.error();

    sim::DeviceSpec spec;
    spec.uid = "mic";
    spec.input_buffers = {1};
    // Adding a device in the simulator changes the device list, which must post a message within 3
    // s.
    AudioObjectID dev = sim::add_device(spec);
    win::Message m;
    ASSERT_EQ(handle.channel->receive(3s, m), Got::Message);
    EXPECT_EQ(m, (win::Message{0x8002, 0}));

    kx_engine::notify::macos::unregister_listener(*reg);
    sim::remove_device(dev);
    sim::flush_notifications();
    // After unregistering and flushing the simulator's pending notifications, a removal posts
    // nothing.
    EXPECT_EQ(handle.channel->receive(0s, m), Got::Timeout);

    // One injected failure of adding the listener makes registration fail with the call's name and
    // status in the error text.
    sim::inject(kAudioObjectSystemObject, 0, 0, sim::Op::AddListener, sim::Fault{.status = -50, .times = 1});
    auto refused = kx_engine::notify::macos::register_listener(handle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "AudioObjectAddPropertyListener: OSStatus -50");
    // Resetting the simulator leaves no devices or faults for later tests.
    sim::reset();
}
