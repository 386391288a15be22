/*
 * Runs the engine's control loop on the calling thread. Each pass pumps menu bar events when a
 * tray is shown, then checks the quit flag, the handler's quit request and stop signals. It calls
 * on_timer every TICK_INTERVAL and waits for channel messages in between. While the loop runs, the
 * handler lives in the thread's STATE so that menu callbacks can reach it, and it is handed back
 * when the loop ends. The clock can be injected; steady_clock is the default.
 */
#include "kx_engine/win/loop.hpp"

#include <cstdio>

#include "kx_engine/win/tray.hpp"
#include "kx_platform/appkit/appkit.hpp"
#include "kx_platform/appkit/pthread.hpp"

namespace kx_engine::win {
namespace {

class SteadyLoopClock final : public LoopClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    detail::Channel::Got receive(detail::Channel& inbox, duration max, Message& out) override {
        return inbox.receive(max, out);
    }
};

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

void pump_events() {
    NSApplication* app = NSApplication::sharedApplication();
    // Dispatches every pending event and returns once none is left, so the loop does not block
    // here.
    while (auto event = app->nextEventMatchingMask(NSEventMaskAny, nullptr, NSDefaultRunLoopMode, YES))
        app->sendEvent(event);
}

void handle_message(const Message& m) {
    switch (m.code) {
        case MSG_IPC_WAITING:
            with_handler([](Handler& h) { h.on_ipc(); });
            break;
        case MSG_DEVICES_CHANGED:
            with_handler([](Handler& h) { h.on_devices(); });
            break;
        case MSG_PIPE_OWNER:
            // A nonzero param means another program holds the socket; zero means it could be
            // claimed again.
            if (m.param != 0)
                log(Level::Warn, "another program owns the engine socket; retrying (no client can connect)");
            else
                log(Level::Info, "the engine socket could be claimed again");
            break;
        default:
            log(Level::Debug, "unknown control message " + hex(m.code));
    }
}

}  // namespace

LoopClock& steady_loop_clock() {
    static SteadyLoopClock clock;
    return clock;
}

std::unique_ptr<Handler> run_loop(LoopSetup setup, std::unique_ptr<Handler> handler) {
    if (!setup.inbox) {
        log(Level::Error, "control loop started without an inbox");
        return handler;
    }
    LoopClock& clock = setup.clock != nullptr ? *setup.clock : steady_loop_clock();
    std::atomic<bool>& quit = setup.quit != nullptr ? *setup.quit : QUIT;

    bool tray = false;
    if (setup.tray) {
        // The menu bar item needs the process's main thread; on any other thread the loop runs
        // without one.
        if (pthread_main_np() == 1) {
            tray::add();
            tray = true;
            log(Level::Info, "menu bar item added");
        } else {
            log(Level::Warn, "no menu bar item (no window server); running as with --no-tray");
        }
    }

    STATE.handler = std::move(handler);
    STATE.quit = &quit;

    auto due = clock.now() + TICK_INTERVAL;
    for (;;) {
        if (tray) pump_events();

        if (quit.load()) break;
        bool asked = false;
        // asked is only read when with_handler reports that the callback ran.
        if (with_handler([&](Handler& h) { asked = h.quit_requested(); }) && asked) break;

        bool interrupted = setup.take_interrupt ? setup.take_interrupt() : false;
        if (interrupted) {
            log(Level::Info, "interrupted; stopping");
            with_handler([](Handler& h) { h.on_quit(); });
            break;
        }

        const auto now = clock.now();
        if (now >= due) {
            // Lateness beyond LATE_TICK is only logged at debug level; the tick still runs.
            if (now - due > LATE_TICK) {
                auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - due);
                log(Level::Debug, "control tick was " + std::to_string(late.count()) + " ms late");
            }
            with_handler([](Handler& h) { h.on_timer(); });
            // Example with a 10 ms interval: due is 100 and now is 135, so the tick runs and due
            // becomes 110. Since 120 is before 135, due is reset to 145.
            due += TICK_INTERVAL;
            // After a stall, tick again 10 ms from now rather than in a burst.
            if (due + TICK_INTERVAL < now) due = now + TICK_INTERVAL;
        }

        auto left = due - clock.now();
        if (left < LoopClock::duration::zero()) left = LoopClock::duration::zero();
        // Capping the wait keeps the flags, signals and tray events checked at least every
        // MAX_WAIT, even when ticks are far apart.
        if (left > MAX_WAIT) left = MAX_WAIT;
        Message m;
        auto got = clock.receive(*setup.inbox, left, m);
        // Closed means every sender is gone and the queue is empty.
        if (got == detail::Channel::Got::Closed) break;
        if (got == detail::Channel::Got::Message) handle_message(m);
    }

    if (tray) tray::remove();
    // From here on, posts to the inbox return false and queued messages are dropped.
    setup.inbox->close_receiver();
    // Cleared so that a tray quit after the loop falls back to the global QUIT.
    STATE.quit = nullptr;
    return std::move(STATE.handler);
}

}  // namespace kx_engine::win
