// The controller's shut-down and the engine handler that the control loop
// drives, through a real controller in a temporary folder.
#include <filesystem>

#include "control_fixture.hpp"
#include "kx_engine/engine.hpp"

using namespace control_test;
namespace fs = std::filesystem;

namespace {

// The control loop's log lines (balloons among them) while a test runs.
struct WinLog {
    WinLog() {
        kx_engine::win::set_log([this](kx_engine::win::Level, std::string_view, std::string_view text) {
            std::lock_guard l(m);
            lines.emplace_back(text);
        });
    }
    ~WinLog() { kx_engine::win::set_log({}); }
    std::vector<std::string> balloons() {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.starts_with("notification: ")) out.push_back(line.substr(14));
        return out;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// A cable worker that answers shut-down as told and remembers the wait.
struct FakeCables final : ctl::CableWorker {
    FakeCables(std::vector<std::string>* order, bool acks) : order(order), acks(acks) {}
    bool shutdown(std::chrono::milliseconds timeout) override {
        order->push_back("cables " + std::to_string(timeout.count()));
        return acks;
    }
    std::vector<std::string>* order;
    bool acks;
};

// Seams whose shut-down hooks write what they see into `order`. The take
// ends after `take_polls` polls of the recorder; never when negative. The
// pause between two looks moves the harness clock on.
ctl::Seams recording_seams(Harness& h, std::vector<std::string>& order, int take_polls) {
    ctl::Seams s = h.audio_seams();
    auto polls = std::make_shared<int>(0);
    s.shutdown.clear_hotkeys = [&order](ctl::Control&) { order.push_back("hotkeys"); };
    s.shutdown.stop_take = [&order](ctl::Control& c) {
        order.push_back("stop take");
        auto r = c.mutate([](st::EngineState& st) -> st::Check {
            st.recorder.status = kx_proto::recorder::RecorderStatus::Stopping;
            return {};
        });
        EXPECT_TRUE(r);
        return true;
    };
    s.shutdown.take_ended = [polls, take_polls](ctl::Control&) { return take_polls >= 0 && *polls >= take_polls; };
    s.tick.poll_recorder = [polls](ctl::Control&) { ++*polls; };
    s.shutdown.sleep = [&h](ctl::Clock::duration d) { h.now += d; };
    s.shutdown.cancel_capture = [&order](ctl::Control&) { order.push_back("capture"); };
    s.shutdown.stop_devices = [&order](ctl::Control& c) {
        order.push_back(std::string("devices, audio ") + (c.audio_running() ? "running" : "stopped") + ", files " +
                        (fs::exists(c.paths().state) && fs::exists(c.paths().settings) ? "saved" : "missing"));
    };
    s.shutdown.release_driver = [&order](ctl::Control&) { order.push_back("driver"); };
    return s;
}

std::vector<std::string> event_kinds(const std::vector<Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e["event"] == "notice") {
            out.push_back("notice " + e["data"]["code"].get<std::string>());
        } else {
            std::string ops;
            for (const auto& op : e["data"]["ops"]) ops += " " + op["path"].get<std::string>();
            out.push_back("delta" + ops);
        }
    }
    return out;
}

}  // namespace

TEST(ControlShutdown, RunsItsStepsInOrderAndEndsWithStatusStopped) {
    Harness h;
    std::vector<std::string> order;
    h.start(recording_seams(h, order, 3), true, [&order](std::vector<kx_config::files::CableConfig>) {
        return std::unique_ptr<ctl::CableWorker>(new FakeCables(&order, true));
    });
    ASSERT_TRUE(h.c->audio_running());
    ASSERT_TRUE(h.request("engine.shutdown"));
    EXPECT_TRUE(h.c->quit_requested());
    // Unsaved changes 10 ms old: a mix edit and a settings change.
    ASSERT_TRUE(h.request("patch", Value::parse(R"({"ops":[{"op":"replace","path":"/buses/1/fader_db","value":-6.0}]})")));
    ASSERT_TRUE(h.request("settings.set", Value{{"open_mixer_on_start", !h.c->settings().open_mixer_on_start}}));
    ASSERT_TRUE(h.c->mix_dirty_since() && h.c->settings_dirty_since());
    h.events_sent();
    h.now += 10ms;

    h.c->shutdown();

    EXPECT_EQ(order, (std::vector<std::string>{"hotkeys", "stop take", "capture", "devices, audio stopped, files saved",
                                               "cables 60000", "driver"}));
    const auto events = h.events_sent();
    EXPECT_EQ(event_kinds(events), (std::vector<std::string>{"notice engine_shutdown", "delta /recorder/status",
                                                             "delta /engine/status"}));
    EXPECT_EQ(events[0]["data"], Value::parse(R"({"level":"info","code":"engine_shutdown",
        "message":"Lumentaris was closed","context":{"reason":"user_quit"}})"));
    EXPECT_EQ(events.back()["data"]["ops"][0]["value"], "stopped");
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Stopped);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "shutting down (user_quit)"));
    EXPECT_FALSE(h.logged(ctl::Level::Warn, "the recording was not finalized within 5 s; it is repaired at the next start"));
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_FALSE(h.c->settings_dirty_since());
}

TEST(ControlShutdown, AStuckTakeEndsTheWaitAfterFiveSecondsAndShutdownGoesOn) {
    Harness h;
    std::vector<std::string> order;
    h.start(recording_seams(h, order, -1));
    const ctl::Instant before = h.now;
    h.c->shutdown();
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "the recording was not finalized within 5 s; it is repaired at the next start"));
    EXPECT_EQ(h.now - before, ctl::TAKE_END_WAIT);
    EXPECT_EQ(order.back(), "driver");
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Stopped);
}

TEST(ControlShutdown, WithoutAQuitReasonNoNoticeAndWithoutATakeNoWait) {
    Harness h;
    int sleeps = 0;
    ctl::Seams s;
    s.shutdown.stop_take = [](ctl::Control&) { return false; };
    s.shutdown.take_ended = [](ctl::Control&) { return false; };
    s.shutdown.sleep = [&sleeps](ctl::Clock::duration) { ++sleeps; };
    h.start(std::move(s));
    h.events_sent();
    h.c->shutdown();
    EXPECT_EQ(event_kinds(h.events_sent()), std::vector<std::string>{"delta /engine/status"});
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(h.count_logged("shutting down (user_quit)"), 0u);
}

TEST(ControlShutdown, ACableWorkerThatDoesNotAcknowledgeIsLogged) {
    Harness h;
    std::vector<std::string> order;
    h.start({}, true, [&order](std::vector<kx_config::files::CableConfig>) {
        return std::unique_ptr<ctl::CableWorker>(new FakeCables(&order, false));
    });
    h.c->shutdown();
    EXPECT_EQ(order, std::vector<std::string>{"cables 60000"});
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "the cables did not finish shutting down in 60 s"));
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Stopped);
}

TEST(ControlSession, MixerLaunchFailuresAreLoggedAndShownAsABalloon) {
    struct Case {
        std::optional<ctl::LaunchFailure> failure;
        const char* log;
        const char* balloon;
    } cases[] = {
        {std::nullopt, nullptr, nullptr},
        {ctl::LaunchFailure{true, "Lumentaris or kx-app not found in /opt/kx"}, "open mixer: Lumentaris or kx-app not found in /opt/kx",
         "Lumentaris - The Lumentaris app could not be started (Lumentaris or kx-app not found next to the engine)."},
        {ctl::LaunchFailure{false, "Permission denied"}, "open mixer: Permission denied",
         "Lumentaris - The Lumentaris app could not be started (Permission denied)."},
    };
    for (const auto& c : cases) {
        WinLog win;
        Harness h;
        std::vector<std::string> asked;
        ctl::Seams s;
        s.launch_sibling = [&](const std::vector<std::string>& names) -> kx_proto::Result<void, ctl::LaunchFailure> {
            asked = names;
            if (c.failure) return kx_proto::Err(*c.failure);
            return {};
        };
        h.start(std::move(s));
        h.c->open_mixer();
        EXPECT_EQ(asked, (std::vector<std::string>{"Lumentaris", "kx-app"}));
        if (c.log) {
            EXPECT_TRUE(h.logged(ctl::Level::Warn, c.log)) << c.log;
        }
        EXPECT_EQ(win.balloons(), c.balloon ? std::vector<std::string>{c.balloon} : std::vector<std::string>{});
    }
}

TEST(ControlSession, TheLoginItemFollowsAutostartAndTheExecutableIsKeptEvenOnFailure) {
    for (bool fails : {false, true}) {
        Harness h;
        std::vector<std::pair<std::string, bool>> calls;
        ctl::Seams s;
        s.set_autostart = [&](const fs::path& exe, bool enable) -> kx_proto::Result<void, std::string> {
            calls.emplace_back(exe.string(), enable);
            if (fails) return kx_proto::Err(std::string("Permission denied"));
            return {};
        };
        h.start(std::move(s));
        h.c->manage_run_value("/Applications/Lumentaris.app/Contents/MacOS/kx-engine");
        EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{
                             {"/Applications/Lumentaris.app/Contents/MacOS/kx-engine", h.c->settings().autostart}}));
        EXPECT_EQ(h.logged(ctl::Level::Warn, "Run value: Permission denied"), fails);
        EXPECT_EQ(h.c->exe_path(), fs::path("/Applications/Lumentaris.app/Contents/MacOS/kx-engine"));
    }
}

namespace {

// An engine over a harness's controller, with its own request channel.
struct EngineRig {
    explicit EngineRig(Harness& h, ctl::Control::EventTx events) {
        auto [tx, rx] = rt::sync_channel<kx_proto::pipe::server::Incoming>();
        requests.emplace(std::move(tx));
        engine = std::make_unique<kx_engine::Engine>(std::move(h.c), std::move(rx), std::move(events), std::nullopt);
    }
    std::optional<rt::SyncTx<kx_proto::pipe::server::Incoming>> requests;
    std::unique_ptr<kx_engine::Engine> engine;
};

}  // namespace

TEST(EngineHandler, OnIpcAnswersEveryWaitingRequestInOrder) {
    Harness h;
    h.start();
    EngineRig rig(h, h.events);
    Slot slots[3];
    const char* methods[] = {"ping", "patch", "ping"};
    const Value params[] = {Value::object(),
                            Value::parse(R"({"ops":[{"op":"replace","path":"/buses/1/fader_db","value":-3.0}]})"),
                            Value::object()};
    for (int i = 0; i < 3; ++i) rig.requests->send({parse_call(methods[i], params[i]), std::uint64_t(i + 1), slots[i].tx()});

    rig.engine->on_ipc();

    std::vector<std::uint64_t> revs;
    for (auto& s : slots) {
        auto a = s.take();
        ASSERT_TRUE(a && *a);
        revs.push_back((**a)["rev"].get<std::uint64_t>());
    }
    EXPECT_EQ(revs[1], revs[0] + 1);
    EXPECT_EQ(revs[2], revs[1]);
}

TEST(EngineHandler, QuitFromTheMenuGivesTheShutdownNoticeItsReason) {
    Harness h;
    h.start();
    EngineRig rig(h, h.events);
    EXPECT_FALSE(rig.engine->quit_requested());
    rig.engine->on_quit();
    EXPECT_FALSE(rig.engine->quit_requested());  // the loop stops on its own flag
    h.events_sent();
    rig.engine->shutdown();
    const auto events = h.events_sent();
    ASSERT_EQ(event_kinds(events), (std::vector<std::string>{"notice engine_shutdown", "delta /engine/status"}));
    EXPECT_EQ(events[0]["data"]["context"]["reason"], "user_quit");
}

TEST(EngineHandler, MenuBalloonsAppearOnlyWhenNoClientListens) {
    for (bool listening : {true, false}) {
        WinLog win;
        Harness h;
        ctl::Seams s;
        s.handler.mark_problem = [](ctl::Control&) { return std::uint32_t{30}; };
        s.handler.restart_audio = [](ctl::Control&) { return std::optional<std::string>("Speakers: device busy"); };
        h.start(std::move(s));
        // A broadcast with or without a subscribed client.
        auto events = rt::broadcast<kx_proto::pipe::server::EventFrame>(16, rt::Loop::create());
        std::optional<kx_proto::pipe::server::EventRx> client;
        if (listening) client.emplace(events.subscribe());
        EngineRig rig(h, events);
        rig.engine->on_mark_problem();
        rig.engine->on_restart_audio();
        const std::vector<std::string> expected =
            listening ? std::vector<std::string>{}
                      : std::vector<std::string>{
                            "Lumentaris - Audio problem marked in the engine log (with the last 30 s).",
                            "Could not restart the audio engine - Speakers: device busy"};
        EXPECT_EQ(win.balloons(), expected) << (listening ? "listening" : "nobody listening");
    }
}

TEST(EngineHandler, TheProfilesSubmenuShowsTheNamesAndTheCurrentProfile) {
    Harness h;
    ctl::Seams s;
    s.handler.profile_names = [](ctl::Control&) { return std::vector<std::string>{"Podcast", "Stream"}; };
    h.start(std::move(s));
    ASSERT_TRUE(h.c->mutate([](st::EngineState& st) -> st::Check {
        st.profiles.current = "Stream";
        st.profiles.modified = true;
        return {};
    }));
    EngineRig rig(h, h.events);
    const kx_engine::win::TrayProfiles menu = rig.engine->tray_profiles();
    EXPECT_EQ(menu.names, (std::vector<std::string>{"Podcast", "Stream"}));
    EXPECT_EQ(menu.current, "Stream");
    EXPECT_TRUE(menu.modified);
}
