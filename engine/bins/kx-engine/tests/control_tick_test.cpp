// The timer step: its jobs in their fixed order, the once-a-second block,
// the port-adapter line and the publication of the audio load and xruns.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <tuple>

#include "control_stats_fixture.hpp"
#include "kx_engine/cables/channel.hpp"
#include "kx_engine/cables/platform.hpp"
#include "kx_engine/cables/worker.hpp"
#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/control/voice_capture.hpp"
#include "kx_platform/appkit/sim.hpp"
#include "kx_platform/carbon/keys.hpp"
#include "kx_platform/carbon/sim.hpp"

namespace {

using namespace control_test;

namespace sim = kx_platform::coreaudio::sim;
namespace csim = kx_platform::carbon::sim;
namespace worker = kx_engine::cables::worker;

// A cable worker whose updates the test sends, so that one waits at the
// very step under test; the controller's cable coordination is the real one.
struct TickWorker : ScriptedWorker {
    // Cable 1 is live, its devices under slot 0.
    void status(std::uint32_t max_cables) {
        kx_proto::cables::VirtualUsbInfo info;
        info.status = kx_proto::cables::VirtualUsbStatus::Ready;
        info.max_cables = max_cables;
        updates->send(worker::Update{
            worker::Update::Status{std::move(info), {{0, kx_engine::cables::platform::CableEndpoints::for_slot(0)}}}});
    }
};

// What one timer step did, in order. The step's jobs are the real parts,
// so each is made to leave a mark: a log line, noted with what the step
// had done by then (the backlog left, the seconds of history, the
// published xruns, the driver error and whether the mix still waits to be
// saved), or a committed change, placed among the lines by its revision.
struct Journal {
    StatsHarness* h = nullptr;
    std::atomic<bool> on{false};
    std::thread::id main = std::this_thread::get_id();
    struct Line {
        std::uint64_t rev;
        std::string text;
        std::string done;
    };
    std::vector<Line> lines;

    // The harness's platform with the log going through the journal.
    ctl::Platform platform(StatsHarness& harness) {
        h = &harness;
        ctl::Platform p = harness.platform();
        p.log = [this, base = std::move(p.log)](ctl::Level level, std::string_view line) {
            if (on && std::this_thread::get_id() == main) {
                const ctl::Control& c = *h->c;
                lines.push_back({c.state().rev, std::string(line),
                                 " b" + std::to_string(c.backlog_size()) + " h" +
                                     std::to_string(c.diagnostics().history.size()) + " x" +
                                     std::to_string(c.state().engine.xruns) + (c.state().driver.error ? " driver" : "") +
                                     (c.mix_dirty_since() ? " dirty" : "")});
            }
            base(level, line);
        };
        return p;
    }

    // Runs one step `d` after the last and names what it did.
    std::vector<std::string> step(ctl::Clock::duration d) {
        h->events_sent();
        on = true;
        h->tick_after(d);
        on = false;
        struct Mark {
            std::uint64_t rev;
            int after;  // a line at a revision comes after that revision's commit
            std::string name;
        };
        std::vector<Mark> marks;
        const std::pair<const char*, const char*> by_line[] = {
            {"resync: ", "drain"},
            {"voice capture analysed", "voice"},
            {"recorder journal invalid", "recorder"},
            {"xrun: ", "history"},
            {"notice driver_", "driver"},
            {"wasapi:capture:mic reconnected", "reopen"},
            {"saved state.json", "save"},
        };
        for (const Line& l : lines)
            for (const auto& [prefix, name] : by_line)
                if (l.text.starts_with(prefix)) marks.push_back({l.rev, 1, name + l.done});
        // The device list's refresh shows a cable's stream idle again; the
        // streams job is what shows it running.
        const std::pair<const char*, const char*> by_path[] = {
            {"/devices/vin:0/stream:running", "streams"},
            {"/engine/xruns", "publish"},
            {"/virtual_usb", "cables"},
            {"/hotkeys", "hotkeys"},
            {"/driver", "driver"},
        };
        for (Value& e : h->events_sent()) {
            if (e["event"] != "state_delta") continue;
            for (const auto& [prefix, name] : by_path) {
                for (Value& op : e["data"]["ops"]) {
                    std::string path = op["path"].get<std::string>();
                    if (op["value"].is_string()) path += ":" + op["value"].get<std::string>();
                    if (path.starts_with(prefix)) {
                        marks.push_back({e["data"]["rev"].get<std::uint64_t>(), 0, name});
                        break;
                    }
                }
            }
        }
        std::stable_sort(marks.begin(), marks.end(),
                         [](const Mark& a, const Mark& b) { return std::tie(a.rev, a.after) < std::tie(b.rev, b.after); });
        std::vector<std::string> out;
        for (const Mark& m : marks) out.push_back(m.name);
        return out;
    }
};

// Everything each job of the step finds to do, set up without a step:
// an event from the audio thread, a voice capture analysed, a take
// recovery finished, a lost device due for its reopen, a hot key that
// another program no longer holds, an unsaved mix and messages waiting in
// the backlog while the ring has room again.
void prepare_step(StatsHarness& h) {
    // A conflict, retried five seconds from now: the other program lets go.
    h.c->hotkeys().attach(*h.c, kx_engine::win::WindowHandle{});
    csim::hold_elsewhere(kVK_ANSI_M, controlKey | optionKey);
    ASSERT_TRUE(h.request("hotkeys.set", Value{{"bindings", {Value{{"id", 7},
                                                                   {"keys", "alt + ctrl + m"},
                                                                   {"action", Value{{"type", "toggle_mute"},
                                                                                    {"target", {{"bus", 1}}}}}}}}}));
    ASSERT_EQ(h.c->state().hotkeys.at(0).status, st::HotkeyStatus::Conflict);
    csim::release_elsewhere(kVK_ANSI_M, controlKey | optionKey);

    // The repair of an interrupted take has found a journal it cannot read.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!h.c->recorder().recorder().recovery_finished() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(h.c->recorder().recorder().recovery_finished());

    // The capture came back from the audio thread and its analysis ended.
    Slot capture;
    h.c->handle({parse_call("voice.capture", Value{{"strip_id", 1}, {"seconds", 3}}), 1, capture.tx()});
    h.audio.take();
    auto attached = std::find_if(h.audio.sent.begin(), h.audio.sent.end(),
                                 [](const ctl::Msg& m) { return m.tag == ctl::Msg::capture; });
    ASSERT_NE(attached, h.audio.sent.end());
    ASSERT_TRUE(h.audio.ends->garbage.push(kx_engine::audio::Garbage::of(std::move(attached->mix.capture))));
    auto analysed = std::make_shared<std::atomic<bool>>(false);
    h.c->voice().set_analysis([analysed](std::unique_ptr<ctl::Capture> c, std::uint32_t rate) {
        auto r = ctl::analyse(std::move(c), rate);
        *analysed = true;
        return r;
    });
    h.c->devices().drain_audio(*h.c);
    ASSERT_EQ(h.c->voice().state(), ctl::PendingCapture::State::Analysing);
    while ((!*analysed || thread_names().contains("voice-analysis")) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(*analysed);

    // The mic was lost; it is back for the reopen pass half a second on.
    ASSERT_TRUE(h.audio.ends->events.push(kx_engine::audio::RtEvent{.kind = kx_engine::audio::RtEvent::input_lost}));
    h.c->devices().drain_audio(*h.c);
    ASSERT_TRUE(h.c->devices().lost().contains(MIC));

    // Two messages wait behind a full ring, which the thread then empties.
    (void)h.sent();
    while (h.c->backlog_size() < 2) h.c->send(kx_engine::audio::Msg::set_latency_catch_up(true));
    h.audio.take();

    // A resync of the line, waiting in the event ring.
    ASSERT_TRUE(h.audio.ends->events.push(
        kx_engine::audio::RtEvent{.kind = kx_engine::audio::RtEvent::resync, .port = 1, .direction = 0}));
    ASSERT_TRUE(h.c->mix_dirty_since());
}

struct ControlTick : ::testing::Test {
    void SetUp() override {
        csim::reset();
        kx_platform::appkit::sim::reset();
    }
    void TearDown() override {
        csim::reset();
        kx_platform::appkit::sim::reset();
    }
};

TEST_F(ControlTick, RunsItsJobsInTheFixedOrder) {
    // With the cable worker: the backlog first, the once-a-second block
    // after the recorder (history, then the streams, then the publication)
    // and the save last; the driver is never asked.
    {
        StatsHarness h;
        Journal j;
        TickWorker cable;
        kx_test::spit(h.dir / "recorder-journal.json", "not a journal");
        sim::add_device({.uid = kx_engine::cables::platform::device_uid(0),
                         .name = "Lumentaris Cable 1",
                         .input_buffers = {2},
                         .output_buffers = {2}});
        h.audio.room = 8;
        ASSERT_NO_FATAL_FAILURE(h.start_stats(j.platform(h), cable.startup()));
        ASSERT_TRUE(h.c->cable_worker_running());
        // The cable's input is in use; its stream state follows in the
        // once-a-second block.
        cable.status(30);
        h.c->cables().poll(*h.c);
        ASSERT_TRUE(h.request("strip.add", Value{{"source", Value{{"device", "vin:0"}, {"channels", {0, 1}}}}}));
        ASSERT_EQ(h.c->state().devices.at("vin:0").state, st::DeviceState::Active);
        ASSERT_EQ(h.c->state().devices.at("vin:0").stream, st::StreamState::Idle);
        ASSERT_NO_FATAL_FAILURE(prepare_step(h));
        cable.status(29);  // waiting for the cable poll
        h.stats().xruns = 7;

        EXPECT_EQ(j.step(5s), (std::vector<std::string>{"drain b0 h0 x0 dirty", "voice b0 h0 x0 dirty",
                                                       "recorder b0 h0 x0 dirty", "history b0 h1 x0 dirty",
                                                       "streams", "publish", "cables", "reopen b0 h1 x7 dirty",
                                                       "hotkeys", "save b0 h1 x7 dirty"}));
        EXPECT_FALSE(h.c->mix_dirty_since());  // saved after the retries
        EXPECT_FALSE(h.c->state().driver.error);
    }

    // Without the worker: no streams and no cable updates. The driver holder
    // is asked at creation, which reports the missing driver there; the
    // step's own ask (after the listing, before the reopen pass) finds
    // nothing new to report on this platform.
    csim::reset();  // the first controller's registrations
    StatsHarness h;
    Journal j;
    kx_test::spit(h.dir / "recorder-journal.json", "not a journal");
    h.audio.room = 8;
    ASSERT_NO_FATAL_FAILURE(h.start_stats(j.platform(h)));
    ASSERT_TRUE(h.c->state().driver.error);
    ASSERT_NO_FATAL_FAILURE(prepare_step(h));
    EXPECT_EQ(j.step(5s), (std::vector<std::string>{"drain b0 h0 x0 driver dirty", "voice b0 h0 x0 driver dirty",
                                                   "recorder b0 h0 x0 driver dirty", "reopen b0 h1 x0 driver dirty",
                                                   "hotkeys", "save b0 h1 x0 driver dirty"}));
}

TEST_F(ControlTick, TheSecondBlockRunsOnceASecondCountedFromTheStepThatRanIt) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    const auto seconds = [&] { return h.c->diagnostics().history.size(); };
    h.tick_after(500ms);
    EXPECT_EQ(seconds(), 0u);
    h.tick_after(2s);  // 2.5 s after creation: once, not twice
    EXPECT_EQ(seconds(), 1u);
    h.tick_after(500ms);  // a whole-second boundary, but only 0.5 s after the step
    EXPECT_EQ(seconds(), 1u);
    h.tick_after(500ms);
    EXPECT_EQ(seconds(), 2u);
    h.tick_after(999ms);
    EXPECT_EQ(seconds(), 2u);
}

TEST_F(ControlTick, LoadAndXrunsArePublishedOnlyWhenTheyMoveBeyondTheThreshold) {
    struct Case {
        std::uint32_t load_from, load_to;  // thousandths of the period
        std::uint64_t xruns_from, xruns_to;
        bool published;
    };
    const Case cases[] = {
        {270, 280, 3, 3, false},  // in 32-bit floats 0.28 - 0.27 lies just below 0.01
        {270, 290, 3, 3, true},
        {0, 10, 0, 0, true},
        {270, 274, 3, 4, true},  // any xrun publishes, with the load of the moment
        {270, 271, 3, 3, false},
    };
    for (const Case& k : cases) {
        StatsHarness h;
        ASSERT_NO_FATAL_FAILURE(h.start_stats());
        h.stats().cpu_load = k.load_from;
        h.stats().xruns = k.xruns_from;
        h.tick_after(1s);
        const float from = h.c->state().engine.cpu_load;
        EXPECT_EQ(from, ctl::published_load(k.load_from));
        const std::uint64_t rev = h.c->state().rev;
        h.events_sent();

        h.stats().cpu_load = k.load_to;
        h.stats().xruns = k.xruns_to;
        h.tick_after(1s);
        SCOPED_TRACE(std::to_string(k.load_from) + " -> " + std::to_string(k.load_to));
        if (k.published) {
            EXPECT_EQ(h.c->state().rev, rev + 1);
            EXPECT_EQ(h.c->state().engine.cpu_load, ctl::published_load(k.load_to));
            EXPECT_EQ(h.c->state().engine.xruns, k.xruns_to);
            EXPECT_EQ(h.events_sent().size(), 1u);
        } else {
            EXPECT_EQ(h.c->state().rev, rev);
            EXPECT_EQ(h.c->state().engine.cpu_load, from);
            EXPECT_TRUE(h.events_sent().empty());
        }
    }
    EXPECT_EQ(ctl::published_load(274), 0.27f);
    EXPECT_EQ(ctl::published_load(1234), 1.23f);
}

TEST_F(ControlTick, NothingIsPublishedWithoutAnAudioThread) {
    Harness h;
    h.audio.refuse = "no audio thread in this test";
    h.start();
    ASSERT_FALSE(h.c->audio_running());
    const std::uint64_t rev = h.c->state().rev;  // the driver notice's change is already in
    h.now += 1s;
    h.c->tick();
    EXPECT_EQ(h.c->state().rev, rev);
}

TEST_F(ControlTick, ThePortAdapterLineFollowsChangedTotalsAtMostOnceAMinute) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    auto& s = h.stats();
    s.frames = 48000;
    s.cycles = 187;
    s.first_in_ppm = 12.4;
    s.first_in_fill = 299.6;
    s.first_in_ring_frames = 5;
    h.tick_after(1s);
    EXPECT_TRUE(h.lines_starting("port adapters").empty());  // nothing inserted or dropped yet

    s.underrun_frames = 10;
    s.dropped_frames = 2;
    h.tick_after(1s);
    EXPECT_EQ(h.lines_starting("port adapters"),
              (std::vector<std::string>{"port adapters: 10 frames of silence inserted, 2 frames dropped; master 48000 "
                                        "frames in 187 cycles; first slave input ppm 12 fill 300 ring 5"}));
    h.tick_after(1s);  // unchanged: no line
    s.underrun_frames = 20;
    for (int i = 0; i < 58; ++i) h.tick_after(1s);  // changed, but within the minute
    EXPECT_EQ(h.lines_starting("port adapters").size(), 1u);
    s.underrun_frames = 30;  // what stands when the minute is up is reported
    h.tick_after(1s);
    auto lines = h.lines_starting("port adapters");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("port adapters: 30 frames of silence inserted, 2 frames dropped")) << lines[1];
}

}  // namespace
