// The timer step: its jobs in their fixed order, the once-a-second block,
// the port-adapter line and the publication of the audio load and xruns.
#include <gtest/gtest.h>

#include "control_stats_fixture.hpp"

namespace {

using namespace control_test;

struct Worker final : ctl::CableWorker {};

// Every hook notes its name with what the step had done by then: the
// backlog left, the seconds of history, the published xruns, the driver
// error and whether the mix still waits to be saved.
struct Journal {
    std::vector<std::string> calls;
    StatsHarness* h = nullptr;

    void note(const std::string& name) {
        const ctl::Control& c = *h->c;
        calls.push_back(name + " b" + std::to_string(c.backlog_size()) + " h" +
                        std::to_string(c.diagnostics().history.size()) + " x" + std::to_string(c.state().engine.xruns) +
                        (c.state().driver.error ? " driver" : "") + (c.mix_dirty_since() ? " dirty" : ""));
    }
    ctl::Seams seams(StatsHarness& harness) {
        h = &harness;
        ctl::Seams s = harness.stats_seams();
        s.poll_driver = [](ctl::Control&) {};  // left to the step
        auto& t = s.tick;
        t.drain_audio = [this](ctl::Control&) { note("drain"); };
        t.finish_voice = [this](ctl::Control&) { note("voice"); };
        t.poll_recorder = [this](ctl::Control&) { note("recorder"); };
        t.refresh_virtual_streams = [this](ctl::Control&) { note("streams"); };
        t.poll_cables = [this](ctl::Control&) { note("cables"); };
        t.reopen_devices = [this](ctl::Control&) { note("reopen"); };
        t.retry_hotkeys = [this](ctl::Control&) { note("hotkeys"); };
        return s;
    }
};

TEST(ControlTick, RunsItsJobsInTheFixedOrder) {
    // With the cable worker: the backlog first, the once-a-second block
    // after the recorder (history, then the streams, then the publication)
    // and the save last; the driver is never asked.
    StatsHarness h;
    Journal j;
    h.start(j.seams(h), false, [](std::vector<kx_config::files::CableConfig>) {
        return std::unique_ptr<ctl::CableWorker>(new Worker);
    });
    ASSERT_TRUE(h.c->audio_running());
    h.shared->room = 0;
    h.c->send(kx_engine::audio::Msg::set_latency_catch_up(true));
    h.c->send(kx_engine::audio::Msg::set_latency_catch_up(false));
    ASSERT_EQ(h.c->backlog_size(), 2u);
    h.shared->room = ctl::MSG_RING;
    h.stats->xruns = 7;
    h.c->mix_changed();
    h.tick_after(2s);
    EXPECT_EQ(j.calls, (std::vector<std::string>{"drain b0 h0 x0 dirty", "voice b0 h0 x0 dirty",
                                                 "recorder b0 h0 x0 dirty", "streams b0 h1 x0 dirty",
                                                 "cables b0 h1 x7 dirty", "reopen b0 h1 x7 dirty",
                                                 "hotkeys b0 h1 x7 dirty"}));
    EXPECT_FALSE(h.c->mix_dirty_since());  // saved after the retries
    EXPECT_FALSE(h.c->state().driver.error);

    // Without the worker: no streams, no cable updates, and the driver
    // holder is asked after the listing and before the reopen pass.
    StatsHarness h2;
    Journal j2;
    h2.start(j2.seams(h2));
    h2.tick_after(10ms);
    EXPECT_EQ(j2.calls, (std::vector<std::string>{"drain b0 h0 x0", "voice b0 h0 x0", "recorder b0 h0 x0",
                                                  "reopen b0 h0 x0 driver", "hotkeys b0 h0 x0 driver"}));
}

TEST(ControlTick, TheSecondBlockRunsOnceASecondCountedFromTheStepThatRanIt) {
    StatsHarness h;
    h.start(h.stats_seams());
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

TEST(ControlTick, LoadAndXrunsArePublishedOnlyWhenTheyMoveBeyondTheThreshold) {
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
        h.start(h.stats_seams());
        h.stats->cpu_load = k.load_from;
        h.stats->xruns = k.xruns_from;
        h.tick_after(1s);
        const float from = h.c->state().engine.cpu_load;
        EXPECT_EQ(from, ctl::published_load(k.load_from));
        const std::uint64_t rev = h.c->state().rev;
        h.events_sent();

        h.stats->cpu_load = k.load_to;
        h.stats->xruns = k.xruns_to;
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

TEST(ControlTick, NothingIsPublishedWithoutAnAudioThread) {
    Harness h;
    ctl::Seams s;
    ctl::plug_diagnostics(s);
    h.start(std::move(s));
    ASSERT_FALSE(h.c->audio_running());
    const std::uint64_t rev = h.c->state().rev;  // the driver notice's change is already in
    h.now += 1s;
    h.c->tick();
    EXPECT_EQ(h.c->state().rev, rev);
}

TEST(ControlTick, ThePortAdapterLineFollowsChangedTotalsAtMostOnceAMinute) {
    StatsHarness h;
    h.start(h.stats_seams());
    auto& s = *h.stats;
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
