// The controller's shut-down and the engine handler that the control loop
// drives, through a real controller in a temporary folder.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>

#include "control_fixture.hpp"
#include "kx_audio_io/coreaudio_error.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/engine.hpp"
#include "kx_engine/hotkeys/hotkeys.hpp"
#include "kx_platform/appkit/sim.hpp"
#include "kx_platform/carbon/sim.hpp"

using namespace control_test;
namespace fs = std::filesystem;
namespace mac = kx_engine::cables::mac;
namespace sim = kx_platform::coreaudio::sim;
namespace csim = kx_platform::carbon::sim;

namespace {

// The control loop's log lines (balloons among them) while a test runs.
struct WinLog {
    // Installs a log sink that keeps only each line's text and drops its level and channel. The
    // mutex guards the list because the sink may be called from whatever thread logs while the
    // test reads `balloons()`.
    WinLog() {
        kx_engine::win::set_log([this](kx_engine::win::Level, std::string_view, std::string_view text) {
            std::lock_guard l(m);
            lines.emplace_back(text);
        });
    }
    // Hands `set_log` an empty function, so the sink that captures `this` is not left installed
    // once the object is gone.
    ~WinLog() { kx_engine::win::set_log({}); }
    // Returns the notification lines in the order they were logged, with their 14-character
    // "notification: " prefix cut off. For example, "notification: Lumentaris - X" gives
    // "Lumentaris - X"; any other line is skipped.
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

// The test devices of `add_test_devices`, keeping their ids.
struct SimDevices {
    // The members are built in declaration order, and each registers one simulated device. The ids
    // are kept so a test can inject a fault on one device (the speakers) or check whether another
    // is running (the mic).
    AudioObjectID mic = sim::add_device({.uid = "mic", .name = "Mic", .input_buffers = {2}});
    AudioObjectID line = sim::add_device({.uid = "line", .name = "Line", .input_buffers = {2}});
    AudioObjectID spk = sim::add_device({.uid = "spk", .name = "Speakers", .output_buffers = {2}});
    AudioObjectID phones = sim::add_device({.uid = "phones", .name = "Phones", .output_buffers = {2}});
};

// The cable worker with its file in `dir` and no plug-in installed, so that
// only its shut-down writes the file. A failing device look ends the
// worker's thread at once.
mac::Options cable_options(const fs::path& dir, bool look_fails = false) {
    // The file and bundle sit in the test's own folder. The 300 ms settle and the 5 ms poll keep
    // the worker's waits short.
    mac::Options o;
    o.cable_file = dir / "cables.json";
    o.bundle = dir / "LumentarisCables.driver";
    o.settle = 300ms;
    o.poll = 5ms;
    // The probe captures `look_fails` by value. When it throws, the worker's thread ends before it
    // ever writes `cables.json`, which the test of a worker that does not acknowledge depends on.
    o.probe = [look_fails]() -> std::optional<mac::Slots> {
        if (look_fails) throw std::runtime_error("lookup failed");
        return mac::Slots{};
    };
    return o;
}

// This platform's hot-key registrar, noting every release in `order`.
struct NotingRegistrar final : kx_engine::hotkeys::Registrar {
    // `order` is not owned. It must outlive the registrar; here it is the rig's own `order`
    // member.
    explicit NotingRegistrar(std::vector<std::string>* order) : order(order) {}
    kx_engine::hotkeys::Registration register_hotkey(std::int32_t id, std::uint32_t modifiers,
                                                     std::uint32_t key) override {
        return real.register_hotkey(id, modifiers, key);
    }
    // Notes "hotkeys" before passing the release on. Its position in `order`, relative to "stop
    // take" and the save lines, shows when shut-down released the key.
    void unregister_hotkey(std::int32_t id) override {
        order->push_back("hotkeys");
        real.unregister_hotkey(id);
    }
    // The platform's own registrar with a default window handle. Its registrations are the ones
    // counted by `csim::registrations()`.
    kx_engine::hotkeys::Platform real{kx_engine::win::WindowHandle{}};
    std::vector<std::string>* order;
};

// A controller on the test devices with everything that shut-down ends: a
// registered hot key, a take of the mic, the cable worker and a voice
// capture. The audio thread is stood in; while shut-down waits for the
// take, the stand-in ends the tap and hands it back as the thread does. What
// the steps show as they happen goes into `order`.
class ShutdownRig {
public:
    // Both simulations are reset first, so registrations and state left by an earlier test are not
    // counted here.
    ShutdownRig() {
        csim::reset();
        kx_platform::appkit::sim::reset();
    }
    // The drive is released first, so a take writer still held by a hung drive is let go before
    // the controller is reset. The simulations are then cleared for the next test.
    ~ShutdownRig() {
        release_drive();
        h.c.reset();
        csim::reset();
        kx_platform::appkit::sim::reset();
    }

    ctl::Platform platform() {
        ctl::Platform p = h.platform();
        // Forwards every line to the harness log. Only while `shutting_down` is set, it also
        // records each line starting with "saved " together with the `running()` summary, e.g.
        // "saved state.json: capture pending, audio running, cables running".
        p.log = [this, log = std::move(p.log)](ctl::Level level, std::string_view line) {
            log(level, line);
            if (shutting_down && line.starts_with("saved ")) order.push_back(std::string(line) + ": " + running());
        };
        // Sleeping never waits out the duration. It moves the harness clock forward by it and runs
        // the audio-thread part, so shut-down's wait sees the take end. Only 1 ms of real time
        // passes, for the writer thread. In the stuck-take test the total of these durations is
        // exactly what shut-down waited.
        p.sleep = [this](ctl::Clock::duration d) {
            h.now += d;
            play_audio_thread();
            std::this_thread::sleep_for(1ms);  // the take's writer ends on its own thread
        };
        // A hanging drive holds whoever asks (the take's writer) until released.
        p.recorder.free_space = drive.free_space();
        return p;
    }

    // The steps depend on their order. The hot key is attached only once the controller exists,
    // and the take needs the strip, the bus outputs and the recorder selection in place first. The
    // final `play_audio_thread` collects the tap from the recorder message that `recorder.start`
    // sent.
    void start() {
        h.start(false, false, platform(), mac::startup(false, cable_options(h.dir.path())));
        h.c->hotkeys().attach(*h.c, std::make_unique<NotingRegistrar>(&order));
        // Binding 1 toggles the mute of bus 1. The assertion that follows checks that exactly one
        // key reached the platform.
        ASSERT_TRUE(h.request("hotkeys.set", Value{{"bindings", {{{"id", 1}, {"keys", "alt + ctrl + m"},
                                                                   {"action", {{"type", "toggle_mute"},
                                                                               {"target", {{"bus", 1}}}}}}}}}));
        ASSERT_EQ(csim::registrations().size(), 1u);
        ASSERT_TRUE(h.request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0, 1}}}}}));
        ASSERT_TRUE(h.request("bus.set_outputs", Value{{"bus_id", 1}, {"outputs", {{{"device", "wasapi:render:spk"},
                                                                                     {"first_channel", 0}}}}}));
        ASSERT_TRUE(h.request("patch", Value::parse(R"({"ops":[{"op":"replace","path":"/recorder/selection/sources",
                                                    "value":[{"strip":1}]}]})")));
        auto started = h.request("recorder.start");
        ASSERT_TRUE(started) << started.error().display();
        play_audio_thread();
        ASSERT_TRUE(tap) << "the take's tap reached the audio thread";
    }
    // Sends a three-second voice capture of strip 1 straight to the controller as request 2. Its
    // answer stays pending until shut-down cancels it.
    void start_capture() {
        h.c->handle({parse_call("voice.capture", Value{{"strip_id", 1}, {"seconds", 3}}), 2, capture.tx()});
        ASSERT_FALSE(capture.done());
    }

    // Hangs the drive and waits until the take's writer is held by it.
    void stall_drive() { ASSERT_TRUE(drive.hang_until_held(20s)); }
    void release_drive() { drive.release(); }

    // The audio thread's part: keeps the take's tap, and on the take's end
    // ends it and hands it back.
    void play_audio_thread() {
        for (auto& m : h.sent()) {
            if (m.tag == ctl::Msg::recorder && m.mix.recorder) {
                tap = std::move(m.mix.recorder);
            } else if (m.tag == ctl::Msg::recorder_end && !end_seen) {
                end_seen = true;
                order.push_back("stop take");
                if (tap) {
                    tap->push_end();
                    (void)h.audio.ends->garbage.push(kx_engine::audio::Garbage::of(std::move(tap)));
                }
            }
        }
    }

    // What still runs: the voice capture, the audio thread, the cable worker
    // (whose shut-down writes the cable file).
    std::string running() {
        // The cables count as stopped once their file exists, because with no plug-in installed
        // only the worker's shut-down writes it.
        return std::string(capture.done() ? "capture answered" : "capture pending") + ", audio " +
               (h.c->audio_running() ? "running" : "stopped") + ", cables " +
               (fs::exists(cable_file()) ? "stopped" : "running");
    }
    fs::path cable_file() const { return h.dir / "cables.json"; }

    // `h` is declared before `devices` and so is built first.
    Harness h;
    SimDevices devices;
    std::vector<std::string> order;
    // Atomic because the log wrapper reads it, and log lines may come from threads other than the
    // test's.
    std::atomic<bool> shutting_down{false};
    Slot capture;
    std::unique_ptr<kx_mixer::record::RecRt> tap;
    bool end_seen = false;
    HangingDrive drive;
};

// Maps each notice to "notice <code>". Every other event is read as a delta and listed with its op
// paths separated by spaces, e.g. "delta /recorder/status".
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
    ShutdownRig rig;
    Harness& h = rig.h;
    rig.start();
    rig.start_capture();
    ASSERT_TRUE(h.c->audio_running());
    ASSERT_TRUE(sim::running(rig.devices.mic));
    // The request only sets the quit flag. Nothing is stopped until `shutdown()` below.
    ASSERT_TRUE(h.request("engine.shutdown"));
    EXPECT_TRUE(h.c->quit_requested());
    // Unsaved changes 10 ms old: a mix edit and a settings change.
    ASSERT_TRUE(h.request("patch", Value::parse(R"({"ops":[{"op":"replace","path":"/buses/1/fader_db","value":-6.0}]})")));
    ASSERT_TRUE(h.request("settings.set", Value{{"open_mixer_on_start", !h.c->settings().open_mixer_on_start}}));
    ASSERT_TRUE(h.c->mix_dirty_since() && h.c->settings_dirty_since());
    // Drops the events sent so far, so the later `events_sent()` returns only what shut-down sent.
    h.events_sent();
    // At only 10 ms, these changes are far younger than the save delay. Any save of them must
    // therefore come from shut-down itself.
    h.now += 10ms;

    // From here on, the log wrapper records the save lines into `order`.
    rig.shutting_down = true;
    h.c->shutdown();

    // Hot keys first, then the take, then both files while the capture,
    // audio and the cable worker still run.
    EXPECT_EQ(rig.order, (std::vector<std::string>{
                             "hotkeys", "stop take", "saved state.json: capture pending, audio running, cables running",
                             "saved settings.json: capture pending, audio running, cables running"}));
    // The hot key was released on the platform, not just noted.
    EXPECT_TRUE(csim::registrations().empty());
    // Then the capture was cancelled, before the devices stopped (which
    // would have answered it as an audio restart), audio and the device
    // threads stopped, and the cable worker wrote the empty list and
    // acknowledged.
    auto answer = rig.capture.take();
    // The capture got an answer, and that answer is an error carrying the cancellation message.
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message, "Lumentaris is shutting down; the recording was cancelled");
    EXPECT_FALSE(h.c->audio_running());
    EXPECT_FALSE(sim::running(rig.devices.mic));
    // With no slots found by the probe, the worker's shut-down writes an empty list.
    EXPECT_EQ(kx_test::slurp(rig.cable_file()), "[]\n");
    EXPECT_FALSE(h.logged(ctl::Level::Warn, "the cables did not finish shutting down in 60 s"));
    const auto events = h.events_sent();
    // The take stopping, then ended by its writer.
    EXPECT_EQ(event_kinds(events),
              (std::vector<std::string>{
                  "notice engine_shutdown", "delta /recorder/status",
                  "delta /recorder/disk/free_bytes /recorder/status /recorder/take/files /recorder/take/stop_reason",
                  "delta /engine/status"}));
    EXPECT_EQ(events[0]["data"], Value::parse(R"({"level":"info","code":"engine_shutdown",
        "message":"Lumentaris was closed","context":{"reason":"user_quit"}})"));
    EXPECT_EQ(events.back()["data"]["ops"][0]["value"], "stopped");
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Stopped);
    // Stopping the engine gives the take the EngineExit stop reason, not the user's.
    EXPECT_EQ(h.c->state().recorder.take->stop_reason, kx_proto::recorder::RecorderStopReason::EngineExit);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "shutting down (user_quit)"));
    // No warning here, because the audio-thread part ended the take within the wait.
    EXPECT_FALSE(h.logged(ctl::Level::Warn, "the recording was not finalized within 5 s; it is repaired at the next start"));
    // Both saves during shut-down cleared the unsaved marks.
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_FALSE(h.c->settings_dirty_since());
}

TEST(ControlShutdown, AStuckTakeEndsTheWaitAfterFiveSecondsAndShutdownGoesOn) {
    ShutdownRig rig;
    Harness& h = rig.h;
    rig.start();
    // Returns only once the take's writer is held by the hung drive, so the take cannot end during
    // shut-down.
    rig.stall_drive();
    const ctl::Instant before = h.now;
    h.c->shutdown();
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "the recording was not finalized within 5 s; it is repaired at the next start"));
    // The clock moves only through the platform's sleep, so this difference is the whole wait. It
    // equals `TAKE_END_WAIT`, the 5 s of the warning.
    EXPECT_EQ(h.now - before, ctl::TAKE_END_WAIT);
    // Shut-down went on to its end: audio and the cable worker stopped.
    EXPECT_FALSE(h.c->audio_running());
    EXPECT_EQ(kx_test::slurp(rig.cable_file()), "[]\n");
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Stopped);
}

TEST(ControlShutdown, WithoutAQuitReasonNoNoticeAndWithoutATakeNoWait) {
    Harness h;
    int sleeps = 0;
    ctl::Platform p = h.platform();
    // Counts the sleeps instead of advancing time. With no take running, shut-down must not wait
    // at all.
    p.sleep = [&sleeps](ctl::Clock::duration) { ++sleeps; };
    h.start(true, false, std::move(p));
    h.events_sent();
    h.c->shutdown();
    EXPECT_EQ(event_kinds(h.events_sent()), std::vector<std::string>{"delta /engine/status"});
    EXPECT_EQ(sleeps, 0);
    // With no quit requested, neither the notice nor the reason's log line appears.
    EXPECT_EQ(h.count_logged("shutting down (user_quit)"), 0u);
}

TEST(ControlShutdown, ACableWorkerThatDoesNotAcknowledgeIsLogged) {
    Harness h;
    // The probe throws, so the worker's thread has ended and never acknowledges. Shut-down gives
    // up waiting, logs the warning and still reaches Stopped.
    h.start(true, false, std::nullopt, mac::startup(false, cable_options(h.dir.path(), true)));
    ASSERT_TRUE(h.c->cable_worker_running());
    h.c->shutdown();
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "the cables did not finish shutting down in 60 s"));
    EXPECT_FALSE(fs::exists(h.dir / "cables.json")) << "the failed worker wrote nothing";
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Stopped);
}

// The three cases are a successful launch (no log, no balloon), a failure with its flag set, and
// one without. With the flag set, the balloon says "not found next to the engine" while the log
// keeps the detail with the folder. Without it, both show the failure's text.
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
        // A fresh sink for each case, built before the harness and gone after it, so balloons from
        // one case never reach the next.
        WinLog win;
        Harness h;
        std::vector<std::string> asked;
        ctl::Platform p = h.platform();
        // Records the names asked for. The mixer is looked up as "Lumentaris", then "kx-app".
        p.launch_sibling = [&](const std::vector<std::string>& names) -> kx_proto::Result<void, ctl::LaunchFailure> {
            asked = names;
            if (c.failure) return kx_proto::Err(*c.failure);
            return {};
        };
        h.start(true, false, std::move(p));
        h.c->open_mixer();
        EXPECT_EQ(asked, (std::vector<std::string>{"Lumentaris", "kx-app"}));
        if (c.log) {
            EXPECT_TRUE(h.logged(ctl::Level::Warn, c.log)) << c.log;
        }
        EXPECT_EQ(win.balloons(), c.balloon ? std::vector<std::string>{c.balloon} : std::vector<std::string>{});
    }
}

TEST(ControlSession, TheLoginItemFollowsAutostartAndTheExecutableIsKeptEvenOnFailure) {
    // The call must happen exactly once, with the executable and the current autostart setting. A
    // failure is only logged as "Run value: …", and the executable path is kept whether or not the
    // call failed.
    for (bool fails : {false, true}) {
        Harness h;
        std::vector<std::pair<std::string, bool>> calls;
        ctl::Platform p = h.platform();
        p.set_autostart = [&](const fs::path& exe, bool enable) -> kx_proto::Result<void, std::string> {
            calls.emplace_back(exe.string(), enable);
            if (fails) return kx_proto::Err(std::string("Permission denied"));
            return {};
        };
        h.start(true, false, std::move(p));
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
    // Moves the harness's controller into the engine, so `h.c` is empty afterwards and the engine
    // must be used instead. The request sender is kept in an optional, which leaves it free to be
    // reset.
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
    // All three requests, with ids 1 to 3, are queued before `on_ipc`. One call must drain them
    // all in order.
    for (int i = 0; i < 3; ++i) rig.requests->send({parse_call(methods[i], params[i]), std::uint64_t(i + 1), slots[i].tx()});

    rig.engine->on_ipc();

    std::vector<std::uint64_t> revs;
    for (auto& s : slots) {
        auto a = s.take();
        ASSERT_TRUE(a && *a);
        revs.push_back((**a)["rev"].get<std::uint64_t>());
    }
    // A patch raises the revision by one, and a ping reports it unchanged. For example, with the
    // first ping at r, the patch gives r+1 and the second ping r+1 too.
    EXPECT_EQ(revs[1], revs[0] + 1);
    EXPECT_EQ(revs[2], revs[1]);
}

TEST(EngineHandler, QuitFromTheMenuGivesTheShutdownNoticeItsReason) {
    Harness h;
    h.start();
    EngineRig rig(h, h.events);
    EXPECT_FALSE(rig.engine->quit_requested());
    rig.engine->on_quit();
    // The engine's flag stays unset. Even so, the shut-down that follows must carry the reason
    // user_quit.
    EXPECT_FALSE(rig.engine->quit_requested());  // the loop stops on its own flag
    h.events_sent();
    rig.engine->shutdown();
    const auto events = h.events_sent();
    ASSERT_EQ(event_kinds(events), (std::vector<std::string>{"notice engine_shutdown", "delta /engine/status"}));
    EXPECT_EQ(events[0]["data"]["context"]["reason"], "user_quit");
}

TEST(EngineHandler, MenuBalloonsAppearOnlyWhenNoClientListens) {
    // Each pass gets its own sink, harness and devices. Subscribing one client to the broadcast is
    // what must silence both balloons.
    for (bool listening : {true, false}) {
        WinLog win;
        Harness h;
        SimDevices devices;
        h.start(false);
        ASSERT_TRUE(h.request("bus.set_outputs", Value{{"bus_id", 1}, {"outputs", {{{"device", "wasapi:render:spk"},
                                                                                     {"first_channel", 0}}}}}));
        // A full history of thirty seconds, then the speakers held by
        // another program.
        for (int i = 0; i < 31; ++i) {
            h.now += 1s;
            h.c->tick();
        }
        // Makes the speakers report being hogged when the audio thread is set up on them, so the
        // restart fails with "device in use by another application".
        sim::inject(devices.spk, 0, 0, sim::Op::CreateIOProc, {.status = kx_audio_io::coreaudio::kStatusHogged});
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
                            "Could not restart the audio engine - Speakers: device in use by another application"};
        EXPECT_EQ(win.balloons(), expected) << (listening ? "listening" : "nobody listening");
    }
}

TEST(EngineHandler, TheProfilesSubmenuShowsTheNamesAndTheCurrentProfile) {
    Harness h;
    h.start();
    h.finish_listing();
    // Saved as Stream then Podcast. The menu must list them as Podcast, Stream, in name order
    // rather than save order.
    ASSERT_TRUE(h.request("profile.save", Value{{"name", "Stream"}}));
    ASSERT_TRUE(h.request("profile.save", Value{{"name", "Podcast"}}));
    ASSERT_TRUE(h.request("profile.load", Value{{"name", "Stream"}}));
    // A patch after loading Stream leaves Stream current but marks it modified.
    ASSERT_TRUE(h.request("patch", Value::parse(R"({"ops":[{"op":"replace","path":"/buses/1/fader_db","value":-3.0}]})")));
    h.finish_listing();
    EngineRig rig(h, h.events);
    const kx_engine::win::TrayProfiles menu = rig.engine->tray_profiles();
    EXPECT_EQ(menu.names, (std::vector<std::string>{"Podcast", "Stream"}));
    EXPECT_EQ(menu.current, "Stream");
    EXPECT_TRUE(menu.modified);
}
