// Diagnostics of the audio path through a real controller: percentiles,
// the device list of a snapshot, totals across audio restarts, the problem
// lines, the health line and the problem mark.
#include <gtest/gtest.h>

#include "control_stats_fixture.hpp"
#include "kx_proto/presets.hpp"

namespace {

using namespace control_test;

// Sends "diag.snapshot" as a request and also reads diag_snapshot(false) straight from the
// controller, then checks that both give the same value. It returns the direct snapshot so that
// callers can read typed fields even when the request failed.
rpc::DiagSnapshot snapshot(StatsHarness& h) {
    auto a = h.request("diag.snapshot");
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    rpc::DiagSnapshot s = h.c->diag_snapshot(false);
    if (a) {
        EXPECT_EQ(*a, s.to_value());  // the request answers what the controller gathers
    }
    return s;
}

// The expected figures trace the bucket scale: bucket 0 gives 10 µs, 3 gives 40, 10 gives 110, 100
// gives 1100, and 189 and 190 both give 10000. With 99 short cycles and 1 long one, the 99th
// percentile still falls among the short ones (10). With only 98 short cycles it reaches bucket
// 190 (10000).
TEST(ControlDiagnostics, CyclePercentilesComeFromTheHistogramOfTheWindow) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint64_t>> buckets;  // (bucket, cycles)
        std::uint32_t p50, p99;
    };
    const Case cases[] = {
        {"all in bucket 3", {{3, 100}}, 40, 40},
        {"one long cycle among 99 short", {{0, 99}, {190, 1}}, 10, 10},
        {"two long cycles among 98 short", {{0, 98}, {190, 2}}, 10, 10000},
        {"the first 100 µs bucket", {{100, 1}}, 1100, 1100},
        {"the last 100 µs bucket", {{189, 4}}, 10000, 10000},
        {"split across the median", {{10, 50}, {20, 50}}, 110, 210},
        {"no cycles", {}, 0, 0},
    };
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The harness is reused across cases, so every bucket is cleared before the case writes
        // its own counts.
        for (auto& b : h.stats().histogram) b = 0;
        std::uint64_t n = 0;
        for (auto [j, count] : k.buckets) {
            h.stats().histogram[j] = count;
            n += count;
        }
        rpc::DiagSnapshot s = snapshot(h);
        EXPECT_EQ(s.cycle_us_p50, k.p50);
        EXPECT_EQ(s.cycle_us_p99, k.p99);
        // The free function is given a plain histogram of the same size, to check that it gives
        // the same median as the snapshot.
        std::vector<std::uint64_t> hist(audio::kHistogramBuckets);
        for (auto [j, count] : k.buckets) hist[j] = count;
        EXPECT_EQ(ctl::cycle_percentile(hist, 0.5), k.p50);
    }
}

// A window of 0 s reports 0 % CPU and zero percentiles rather than dividing by the empty window.
TEST(ControlDiagnostics, AnEmptyWindowReportsZeros) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    h.set_cpu_seconds(2.0);  // counted, but in a window of 0 s
    rpc::DiagSnapshot s = snapshot(h);
    EXPECT_EQ(s.window_s, 0.0);
    EXPECT_EQ(s.audio_cpu_percent, 0.0);
    EXPECT_EQ(s.cycle_us_p50, 0u);
    EXPECT_EQ(s.cycle_us_p99, 0u);

    // Moving the test clock by 4 s turns the 2.0 CPU seconds into 2.0 / 4 = 50 %.
    h.now += 4s;
    s = snapshot(h);
    EXPECT_EQ(s.window_s, 4.0);
    EXPECT_DOUBLE_EQ(s.audio_cpu_percent, 50.0);
    EXPECT_EQ(s.uptime_s, 4u);
    EXPECT_EQ(s.master, "internal");
    EXPECT_EQ(s.sample_rate, h.c->state().engine.sample_rate);
}

TEST(ControlDiagnostics, SnapshotListsPlannedDevicesWithTheirGaugesThenFormerOnes) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    auto& mic = h.stats().input_ports[0];
    mic.underrun_frames = 5;
    mic.dropped_frames = 1;
    mic.resyncs = 2;
    mic.ppm = 12.34;
    mic.drift_ppm = -0.46;
    mic.fill_frames = 300;
    mic.target_frames = 512;
    // The raw state 3 is expected to read "gap" in the snapshot.
    mic.state = 3;
    h.stats().input_ports[1].state = 9;  // a value the port never writes reads "priming"
    h.stats().output_ports[0].fill_frames = 40;  // a fill without a state still shows
    ASSERT_TRUE(h.mic_xruns(4));

    rpc::DiagSnapshot s = snapshot(h);
    ASSERT_EQ(s.devices.size(), 3u);
    const rpc::DiagDevice& m = s.devices[0];
    EXPECT_EQ(m.key, MIC);
    EXPECT_EQ(m.name, "Mic");
    EXPECT_EQ((std::vector<std::uint64_t>{m.underrun_frames, m.dropped_frames, m.resyncs, m.device_xruns}),
              (std::vector<std::uint64_t>{5, 1, 2, 4}));
    EXPECT_EQ(m.state, "gap");
    // The gauges come back rounded to one decimal: 12.34 reads 12.3 and -0.46 reads -0.5.
    EXPECT_EQ(m.ppm, 12.3);
    EXPECT_EQ(m.drift_ppm, -0.5);
    EXPECT_EQ(m.fill_frames, 300u);
    EXPECT_EQ(m.target_frames, 512u);
    EXPECT_EQ(s.devices[1].key, LINE);
    EXPECT_EQ(s.devices[1].state, "priming");
    const rpc::DiagDevice& spk = s.devices[2];
    EXPECT_EQ(spk.name, "Speakers");
    EXPECT_EQ(spk.fill_frames, 40u);
    // Only the fill was written for the speakers, so the state, ppm, drift and target gauges stay
    // empty.
    EXPECT_FALSE(spk.state || spk.ppm || spk.drift_ppm || spk.target_frames);

    // The line leaves the plan (its strip goes: an audio restart): it is
    // still listed after the planned devices, with its counts and without
    // gauges; the counts of the mic carry over to the new thread's.
    h.stats().input_ports[1].underrun_frames = 7;
    // The start count shows that removing strip 2 restarts the audio thread, which leaves the plan
    // with the mic only and one input port.
    const int starts = h.audio.starts;
    ASSERT_TRUE(h.request("strip.remove", Value{{"strip_id", 2}}));
    ASSERT_EQ(h.audio.starts, starts + 1);
    ASSERT_EQ(h.c->plan().inputs, (std::vector<std::string>{MIC}));
    ASSERT_EQ(h.stats().input_ports.size(), 1u);
    h.stats().input_ports[0].underrun_frames = 3;
    s = snapshot(h);
    ASSERT_EQ(s.devices.size(), 3u);
    EXPECT_EQ(s.devices[0].key, MIC);
    // The mic's 5 underrun frames from the old thread plus 3 from the new one give 8.
    EXPECT_EQ(s.devices[0].underrun_frames, 8u);
    EXPECT_FALSE(s.devices[0].state);  // the new thread's slot was never written
    EXPECT_EQ(s.devices[1].key, SPK);
    // The line device now follows the planned devices (mic, speakers) and keeps the 7 frames
    // counted before it left.
    EXPECT_EQ(s.devices[2].key, LINE);
    EXPECT_EQ(s.devices[2].underrun_frames, 7u);
    EXPECT_FALSE(s.devices[2].state || s.devices[2].fill_frames);
}

// The controller keeps counts from a stopped audio thread and adds them to the live counts of its
// successor.
TEST(ControlDiagnostics, TotalsContinueAcrossAudioRestarts) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    auto first = h.audio.stats;
    first->cycles = 100;
    first->xruns = 2;
    first->master_stalls = 1;
    first->histogram[3] = 100;
    h.set_cpu_seconds(1.5);
    // A restart replaces the stats block, and the pointer check confirms that the counters now
    // being written are new.
    h.c->restart_audio();
    ASSERT_NE(h.audio.stats, first);
    h.set_cpu_seconds(0.25);  // the new thread's own time
    {
        kx_engine::diag::Totals t = h.c->live_totals();
        EXPECT_EQ(t.cycles, 100u);
        EXPECT_EQ(t.xruns, 2u);
        EXPECT_EQ(t.master_stalls, 1u);
        EXPECT_EQ(t.histogram[3], 100u);
        // The 1.5 CPU seconds of the first thread plus the 0.25 of the new one give 1.75.
        EXPECT_DOUBLE_EQ(t.cpu_seconds, 1.75);
    }
    h.stats().cycles = 50;
    h.stats().xruns = 1;
    h.stats().histogram[3] = 50;
    rpc::DiagSnapshot s = snapshot(h);
    // The totals are 100 + 50 cycles and 2 + 1 xruns. Bucket 3 then holds 150 cycles, so the
    // median stays at 40 µs.
    EXPECT_EQ(s.cycles, 150u);
    EXPECT_EQ(s.xruns, 3u);
    EXPECT_EQ(s.cycle_us_p50, 40u);

    // Nor does the per-second step see a drop: the second after another
    // restart counts no xruns and writes no line.
    h.tick_after(1s);
    // The first second after start sees the full 3 xruns of the combined totals.
    EXPECT_EQ(h.c->diagnostics().history.seconds().back().xruns, 3u);
    h.c->restart_audio();
    h.tick_after(1s);
    // After the second restart the new thread starts from zero but the carried totals stay at 3,
    // so the per-second difference is 0 rather than a negative step.
    EXPECT_EQ(h.c->diagnostics().history.seconds().back().xruns, 0u);
    EXPECT_EQ(h.lines_starting("xrun:").size(), 1u);
}

// The first second with a problem writes a line for each key at once. Further lines for a key wait
// until 60 s have passed since its last line, and a line is written then only if something
// happened in between.
TEST(ControlDiagnostics, ProblemLinesComeAtOnceThenAtMostOnceAMinutePerKey) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    h.stats().cycle_us_max = 1234;
    h.stats().input_ports[0].underrun_frames = 5;
    h.stats().xruns = 3;
    h.tick_after(1s);
    EXPECT_EQ(h.lines_starting("device "),
              (std::vector<std::string>{"device Mic [wasapi:capture:mic]: 5 frames of silence inserted (device "
                                        "delivered too little), 0 frames dropped, 0 resyncs, _ device-thread xruns "
                                        "in the last second"}));
    EXPECT_EQ(h.lines_starting("xrun:"),
              (std::vector<std::string>{"xrun: 3 cycle(s) finished after the master's deadline in the last second "
                                        "(longest cycle in this health window 1234 µs)"}));
    {
        std::lock_guard l(h.log_m);
        ASSERT_GE(h.log.size(), 2u);
        // The entry before the xrun line is the device line, also at Warn level.
        EXPECT_EQ(h.log[h.log.size() - 2].first, ctl::Level::Warn);
        EXPECT_TRUE(h.log.back().second.starts_with("xrun:"));  // key order: the device, then "xrun"
    }

    // Missing 2 frames in each of the next 30 seconds, then quiet.
    for (int i = 0; i < 30; ++i) {
        h.stats().input_ports[0].underrun_frames += 2;
        h.stats().input_ports[0].resyncs += 1;
        h.tick_after(1s);
    }
    for (int i = 0; i < 29; ++i) h.tick_after(1s);
    // 59 seconds after the first line, the limit still holds back a second line for the mic.
    EXPECT_EQ(h.lines_starting("device ").size(), 1u);
    h.tick_after(1s);  // 60 s after the first line
    auto lines = h.lines_starting("device ");
    ASSERT_EQ(lines.size(), 2u);
    // The later line counts only what happened since the previous one: 60 frames, not the 65 in
    // the counter, over the 30 active seconds out of 60.
    EXPECT_EQ(lines[1],
              "device Mic [wasapi:capture:mic]: 60 frames of silence inserted (device delivered too little), 0 frames "
              "dropped, 30 resyncs, _ device-thread xruns in 30 of the last 60 s");
    EXPECT_EQ(h.lines_starting("xrun:").size(), 1u);  // no xrun since
    for (int i = 0; i < 90; ++i) h.tick_after(1s);
    EXPECT_EQ(h.lines_starting("device ").size(), 2u);  // nothing more to report

    const auto& seconds = h.c->diagnostics().history.seconds();
    // By now 1 + 30 + 30 + 90 = 151 seconds have been ticked, so the history is full at its
    // capacity.
    ASSERT_EQ(seconds.size(), kx_engine::diag::History::CAPACITY);
    EXPECT_EQ(seconds.back().ports.size(), 3u);
    // A running audio thread means the seconds are not marked as running on the internal clock,
    // and each second holds one entry per device (three here).
    EXPECT_FALSE(seconds.back().internal_clock);
}

// The test CPU time of 6.0 s over 60 s gives 10.0 %. Bucket 50 gives the 510 µs percentiles.
TEST(ControlDiagnostics, HealthLineEverySixtySecondsStartsANewWindow) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    h.stats().cycle_us_max = 900;
    h.stats().cycles = 12000;
    h.stats().histogram[50] = 12000;
    h.set_cpu_seconds(6.0);
    // After 59 ticks no health line has been written yet. The 60th tick writes it.
    for (int i = 0; i < 59; ++i) h.tick_after(1s);
    EXPECT_TRUE(h.lines_starting("health:").empty());
    h.tick_after(1s);
    auto lines = h.lines_starting("health:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "health: up 0h01m00s, window 60 s, 48000 Hz / 256, master internal, audio CPU 10.0 % of one core, cycle "
              "p50 510 µs p99 510 µs max 900 µs, 12000 cycles, xruns 0, master stalls 0 | Mic [wasapi:capture:mic]: "
              "underrun 0, dropped 0, resyncs 0, device xruns _ | Line [wasapi:capture:line]: underrun 0, dropped 0, "
              "resyncs 0, device xruns _ | Speakers [wasapi:render:spk]: underrun 0, dropped 0, resyncs 0, device "
              "xruns _");
    EXPECT_EQ(h.stats().cycle_us_max.load(), 0u);  // the longest cycle starts again with the window

    // The snapshot and the mark do not reset the window; the next line
    // covers the next 60 s only.
    snapshot(h);
    h.c->mark_problem(std::nullopt, "tray");
    // Only the 600 cycles added after the first line fall in the second window, because neither
    // the snapshot nor the mark reset it.
    h.stats().cycles = 12600;
    for (int i = 0; i < 60; ++i) h.tick_after(1s);
    lines = h.lines_starting("health:");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("health: up 0h02m00s, window 60 s")) << lines[1];
    EXPECT_NE(lines[1].find(", 600 cycles,"), std::string::npos) << lines[1];
}

TEST(ControlDiagnostics, WithoutAudioTheSecondsRecordTheInternalClock) {
    Harness h;
    // With the refusal set, the audio thread does not start, and the controller falls back to
    // recording on the internal clock with no ports.
    h.audio.refuse = "no audio thread in this test";
    h.start();
    ASSERT_FALSE(h.c->audio_running());
    h.now += 1s;
    h.c->tick();
    const auto& seconds = h.c->diagnostics().history.seconds();
    ASSERT_EQ(seconds.size(), 1u);
    EXPECT_TRUE(seconds[0].internal_clock);
    EXPECT_TRUE(seconds[0].ports.empty());
    EXPECT_EQ(seconds[0].uptime_s, 1u);
    rpc::DiagSnapshot snap = h.c->diag_snapshot(false);
    EXPECT_TRUE(snap.internal_clock);
    EXPECT_TRUE(snap.devices.empty());
}

// A mark writes a framed block of Warn lines with the current health and each recorded second. It
// sends a notice event only when the mark does not come from the app.
TEST(ControlDiagnostics, AMarkLogsTheRecentHistoryAndNotifiesUnlessTheAppAsked) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    h.tick_after(1s);
    h.stats().xruns = 2;
    h.tick_after(1s);
    h.tick_after(1s);
    // The events sent during startup are collected and thrown away here, so the later checks see
    // only what the marks send.
    h.events_sent();
    const std::size_t before = [&] {
        std::lock_guard l(h.log_m);
        return h.log.size();
    }();

    // From the app, with a note that is only blanks and control characters.
    auto a = h.request("diag.mark", Value{{"note", " \t\n\u200b "}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->contains("note") && !(*a)["note"].is_null()) << a->dump();
    // Three ticks give 3 s of history. The oldest second has age 2, and the second one holds the 2
    // xruns.
    EXPECT_EQ((*a)["history_s"], 3);
    ASSERT_EQ((*a)["history"].size(), 3u);
    EXPECT_EQ((*a)["history"][0]["age_s"], 2);
    EXPECT_EQ((*a)["history"][1]["xruns"], 2);
    EXPECT_TRUE(h.events_sent().empty());  // no notice for the app
    {
        std::lock_guard l(h.log_m);
        // The six lines are the header, the "now" health line, three history lines and the end
        // line.
        ASSERT_EQ(h.log.size(), before + 6);
        EXPECT_EQ(h.log[before].second, "==== MARK: audio problem reported (app) ====");
        const std::string& now_line = h.log[before + 1].second;
        EXPECT_TRUE(now_line.starts_with("MARK now: health: up 0h00m03s, window 3 s")) << now_line;
        EXPECT_EQ(steady(h.log[before + 2].second),
                  "MARK history t-2s: xruns 0, master stalls 0 | Mic [wasapi:capture:mic]: silence 0, dropped 0, "
                  "resyncs 0, device xruns _ | Line [wasapi:capture:line]: silence 0, dropped 0, resyncs 0, device "
                  "xruns _ | Speakers [wasapi:render:spk]: silence 0, dropped 0, resyncs 0, device xruns _");
        EXPECT_TRUE(h.log[before + 3].second.starts_with("MARK history t-1s: xruns 2,"));
        EXPECT_EQ(h.log[before + 5].second, "==== MARK end ====");
        for (std::size_t i = before; i < before + 6; ++i) EXPECT_EQ(h.log[i].first, ctl::Level::Warn);
    }

    // From the menu, with a note: the notice tells how much history went in.
    rpc::DiagMarkResult r = h.c->mark_problem(std::string("  crackle\x01on the mic "), "tray");
    EXPECT_EQ(r.note, "crackle on the mic");
    EXPECT_EQ(r.history_s, 3u);
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "==== MARK: audio problem reported (tray): \"crackle on the mic\" ===="));
    auto ev = h.events_sent();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["data"]["code"], "problem_marked");
    EXPECT_EQ(ev[0]["data"]["level"], "info");
    // The notice quotes the same 3 s of history that the result reports.
    EXPECT_EQ(ev[0]["data"]["message"], "Audio problem marked in the engine log, with the last 3 s.");
}

// Requests that are not part of the diagnostics must leave the log alone. The log size is compared
// before and after to show that no mark was written.
TEST(ControlDiagnostics, OtherRequestsPassTheDiagnosticsBy) {
    StatsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_stats());
    const std::size_t lines = [&] {
        std::lock_guard l(h.log_m);
        return h.log.size();
    }();
    auto ping = h.request("ping");
    ASSERT_TRUE(ping);
    // A ping answers with the controller's current revision.
    EXPECT_EQ(*ping, rpc::RevResult{h.c->state().rev}.to_value());
    auto presets = h.request("eq.presets");
    ASSERT_TRUE(presets);
    EXPECT_EQ(*presets, kx_proto::presets::eq_presets().to_value());
    std::lock_guard l(h.log_m);
    EXPECT_EQ(h.log.size(), lines);  // no mark written
}

}  // namespace
