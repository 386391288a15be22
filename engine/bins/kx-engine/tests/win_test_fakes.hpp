#pragma once
// A handler that records its calls, a clock that moves only when the loop
// waits (or the test says so), and a log catcher.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kx_engine/win.hpp"
#include "kx_engine/win/loop.hpp"

namespace kx_win_test {

using namespace std::chrono_literals;
namespace win = kx_engine::win;

class FakeHandler final : public win::Handler {
public:
    std::vector<std::string> calls;
    // Runs inside each call, with the call's name (after it is recorded).
    std::function<void(const std::string&)> during;
    win::TrayProfiles profiles;
    bool quit = false;  // what quit_requested answers
    int timer_calls = 0;
    int quit_after_timers = -1;  // >= 0: quit_requested turns true after that many ticks

    void on_timer() override {
        ++timer_calls;
        note("on_timer");
    }
    void on_ipc() override { note("on_ipc"); }
    void on_devices() override { note("on_devices"); }
    void on_session(std::uint32_t, std::uint32_t) override { note("on_session"); }
    void on_open_mixer() override { note("on_open_mixer"); }
    void on_mark_problem() override { note("on_mark_problem"); }
    void on_restart_audio() override { note("on_restart_audio"); }
    win::TrayProfiles tray_profiles() override {
        note("tray_profiles");
        return profiles;
    }
    void on_load_profile(const std::string& name) override { note("on_load_profile " + name); }
    void on_hotkey(std::uint32_t id) override { note("on_hotkey " + std::to_string(id)); }
    void on_quit() override { note("on_quit"); }
    bool quit_requested() override {
        return quit || (quit_after_timers >= 0 && timer_calls >= quit_after_timers);
    }
    void shutdown() override { note("shutdown"); }

    // The calls other than the ticks.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c != "on_timer") out.push_back(c);
        return out;
    }

private:
    void note(std::string c) {
        calls.push_back(c);
        if (during) during(c);
    }
};

// Time stands still until the loop waits for its inbox: a wait that finds
// no message moves the time on by the whole wait.
class ManualClock final : public win::LoopClock {
public:
    time_point t = time_point(1s);
    std::vector<duration> waits;

    time_point now() override { return t; }
    win::detail::Channel::Got receive(win::detail::Channel& inbox, duration max, win::Message& out) override {
        waits.push_back(max);
        auto got = inbox.receive(duration::zero(), out);
        if (got == win::detail::Channel::Got::Timeout) t += max;
        return got;
    }
};

struct LogLine {
    win::Level level;
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Catches the control loop's log lines while it lives.
class LogCatcher {
public:
    LogCatcher() {
        win::set_log([this](win::Level l, std::string_view, std::string_view t) {
            std::lock_guard lock(m_);
            lines_.push_back({l, std::string(t)});
        });
    }
    ~LogCatcher() { win::set_log({}); }
    std::vector<LogLine> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.text);
        return out;
    }

private:
    std::mutex m_;
    std::vector<LogLine> lines_;
};

// One loop on a channel, clock and flags of its own.
struct LoopRun {
    std::shared_ptr<win::detail::Channel> inbox = std::make_shared<win::detail::Channel>();
    ManualClock clock;
    std::atomic<bool> quit{false};
    std::atomic<bool> interrupted{false};
    bool tray = false;

    std::unique_ptr<FakeHandler> go(std::unique_ptr<FakeHandler> h) {
        win::LoopSetup setup{inbox, tray, &clock, &quit, [this] { return interrupted.exchange(false); }};
        auto back = win::run_loop(std::move(setup), std::move(h));
        return std::unique_ptr<FakeHandler>(static_cast<FakeHandler*>(back.release()));
    }
};

}  // namespace kx_win_test
