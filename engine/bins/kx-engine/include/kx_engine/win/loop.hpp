#pragma once
// The control loop itself, with its clock, inbox and flags given, so that a
// test can run it on a channel and a clock of its own. `win::run` is this
// loop on the process's inbox, clock, quit flag and signal flag.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "kx_engine/win.hpp"

namespace kx_engine::win {

inline constexpr std::chrono::milliseconds TICK_INTERVAL{10};
inline constexpr std::chrono::milliseconds MAX_WAIT{5};
inline constexpr std::chrono::milliseconds LATE_TICK{100};  // later than this is logged

// Where the loop reads the time and waits for its inbox.
class LoopClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~LoopClock() = default;
    virtual time_point now() = 0;
    // The next message within `max`; a test clock moves its own time on
    // instead of sleeping.
    virtual detail::Channel::Got receive(detail::Channel& inbox, duration max, Message& out) = 0;
};
// The steady clock and a real wait.
LoopClock& steady_loop_clock();

struct LoopSetup {
    std::shared_ptr<detail::Channel> inbox;  // none: "control loop started without an inbox"
    bool tray = false;
    LoopClock* clock = nullptr;              // the steady clock when none
    std::atomic<bool>* quit = nullptr;       // `QUIT` when none
    std::function<bool()> take_interrupt;    // the SIGINT/SIGTERM flag when empty
};

// Main thread: runs until a stop and returns the handler.
std::unique_ptr<Handler> run_loop(LoopSetup setup, std::unique_ptr<Handler> handler);

}  // namespace kx_engine::win
