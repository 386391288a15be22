// One pass of the audio thread at a time, with scripted waits: the master's
// wait, late spells and failures, message order and parking, port
// placement, fades, the retiring crossfade and the statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio_harness.hpp"
#include "kx_audio_io/devthread.hpp"
#include "kx_audio_io/stream.hpp"
#include "kx_mixer/params.hpp"
#include "kx_platform/coreaudio/sim.hpp"
#include "kx_test/alloc_hook.hpp"

using namespace kx_engine_test;
namespace ca = kx_audio_io::coreaudio;
namespace dev = kx_audio_io::device;
namespace ports = kx_audio_io::ports;
namespace ring = kx_audio_io::ring;
namespace sim = kx_platform::coreaudio::sim;
namespace pk = kx_mixer::graph::param_kind;

namespace {

// Each test holds a virtual time for the simulated devices, which move when a test calls
// vt.advance; teardown resets the simulator so that devices added by one test are gone before the
// next.
class AudioRt : public ::testing::Test {
protected:
    void TearDown() override { sim::reset(); }

    // A started capture (or render) stream of a simulated device in virtual time.
    std::unique_ptr<MasterIo> master(const char* uid, std::uint32_t buffer, bool capture, std::size_t index = 0) {
        // A simulated device with one two-channel buffer on the capture or render side; its cycle
        // and record counts are what the tests read back through `device`.
        sim::DeviceSpec spec{.uid = uid, .name = uid, .buffer_frames = buffer, .max_buffer_frames = 8192,
                             .record_frames = 8192};
        (capture ? spec.input_buffers : spec.output_buffers) = {2};
        // Kept so that a test can remove the device or read its cycles and recording.
        device = sim::add_device(spec);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that
        // return void.
        auto s = ca::Stream::open({uid, kRate, buffer, capture ? ca::StreamKind::Input : ca::StreamKind::Output});
        EXPECT_TRUE(s);
        EXPECT_TRUE(s->start());
        return std::make_unique<MasterIo>(std::move(*s), index);
    }

    sim::VirtualTime vt;
    AudioObjectID device = 0;
};

// The master's capture lands in input entry 0, whose buffer has two channels to match the device.
// The single output is empty. The stream is moved into the setup, so the Rt starts with it as its
// master.
RtSetup capture_master_setup(std::unique_ptr<MasterIo> m, std::uint32_t block = 480) {
    std::vector<InPort> in;
    in.push_back(InPort::master_input());
    std::vector<OutPort> out;
    out.push_back(OutPort::empty());
    RtSetup s = setup_of(std::move(in), {2}, std::move(out), {1}, block);
    s.master = std::move(m);
    return s;
}

// No master here, so every pass runs on the internal clock. Each of the `inputs` entries is empty
// with one channel, and a 480-frame block at 48000 Hz lasts 10 ms.
RtSetup clock_setup(std::size_t inputs = 1, std::uint32_t block = 480) {
    std::vector<InPort> in;
    for (std::size_t i = 0; i < inputs; ++i) in.push_back(InPort::empty());
    std::vector<OutPort> out;
    out.push_back(OutPort::empty());
    return setup_of(std::move(in), std::vector<std::size_t>(inputs, 1), std::move(out), {1}, block);
}

// Reduces events to their kinds so that one comparison checks both their order and their count.
std::vector<std::uint8_t> kinds(const std::vector<RtEvent>& events) {
    std::vector<std::uint8_t> out;
    for (const RtEvent& e : events) out.push_back(e.kind);
    return out;
}

// Plays a device thread by hand: a constant level into the port's engine ring.
struct FakeDevice {
    // The level buffer is 8192 frames long, so one deliver call can write up to that many frames.
    // The state is set to Running, as a device thread would set it once started.
    explicit FakeDevice(float level) : level(level), samples(8192, level) {
        auto [tx, rx] = ring::make_samples(20480);
        producer = std::move(tx);
        consumer = std::move(rx);
        shared->state = static_cast<std::uint8_t>(dev::State::Running);
    }
    // Counts only the frames the ring took, so a full ring shortens the count. Stamps the transfer
    // with `now`, as a device transfer would.
    void deliver(std::size_t frames, std::uint64_t now) {
        const std::size_t stored = producer.write(std::span<const float>(samples).first(frames));
        shared->frames += stored;
        shared->last_transfer = now;
    }
    // Moves the consumer into the port, so each FakeDevice yields one port.
    std::unique_ptr<ports::SlaveIn> port() {
        auto p = ports::SlaveIn::create(std::move(consumer), shared, 1, 480, 480, 4096, kRate);
        EXPECT_TRUE(p);
        return std::make_unique<ports::SlaveIn>(std::move(*p));
    }
    float level;
    std::vector<float> samples;
    ring::SampleProducer producer;
    ring::SampleConsumer consumer;
    // Shared by the fake device and its port; tests also fail the device through it.
    std::shared_ptr<dev::DevShared> shared = std::make_shared<dev::DevShared>();
};

}  // namespace

// The expectations fit a period first floored to whole milliseconds, then doubled, then raised to
// at least 4. For example, 512 frames at 48000 Hz gives 10 ms (not 10.67), doubled to 20; 64
// frames gives 1 ms, doubled to 2, raised to 4.
TEST_F(AudioRt, MasterWaitIsTwiceItsPeriodInWholeMillisecondsAndAtLeastFour) {
    struct Case {
        std::uint32_t frames, rate, ms;
    };
    const Case cases[] = {{64, 48000, 4},   {512, 48000, 20},  {480, 48000, 20},
                          {1024, 44100, 46}, {4096, 96000, 84}, {512, 0, 1024000}};
    for (const Case& c : cases) EXPECT_EQ(Rt::master_wait_ms(c.frames, c.rate), c.ms) << c.frames << " @ " << c.rate;

    // A 64-frame master must wait 4 ms, and ScriptTiming records the milliseconds of each wait.
    Harness h(capture_master_setup(master("mic", 64, true), 64));
    h.timing->script = {false};
    ASSERT_TRUE(h.rt->pass());
    EXPECT_EQ(h.timing->waits, std::vector<std::uint32_t>{4});
}

TEST_F(AudioRt, ALateMasterThatSignalsWithinHalfASecondIsBack) {
    Harness h(capture_master_setup(master("mic", 480, true)));
    // Before any pass, the internal clock flag is off.
    EXPECT_EQ(h.stats->internal_clock.load(), 0);
    // The first wait times out, so the master goes late and the clock runs the pass. The second
    // wait signals, so the master is back.
    h.timing->script = {false, true};
    ASSERT_TRUE(h.rt->pass());
    EXPECT_TRUE(h.rt->master_late());
    EXPECT_EQ(h.rt->last_pass_frames(), 480u);  // the internal clock's block
    EXPECT_EQ(h.stats->master_stalls.load(), 1u);
    EXPECT_EQ(h.stats->internal_clock.load(), 1);
    EXPECT_EQ(kinds(h.drain_events()), std::vector<std::uint8_t>{RtEvent::master_late});

    ASSERT_TRUE(h.rt->pass());
    EXPECT_FALSE(h.rt->master_late());
    EXPECT_TRUE(h.rt->master_running());
    EXPECT_EQ(h.stats->internal_clock.load(), 0);
    const auto events = h.drain_events();
    ASSERT_EQ(kinds(events), std::vector<std::uint8_t>{RtEvent::master_back});
    // Late at the end of the 20 ms wait; back two clock blocks (20 ms) later.
    EXPECT_EQ(events[0].duration_ms, 20u);
    // The second wait asks for 0 ms: while the master is late, the pass only looks at it.
    EXPECT_EQ(h.timing->waits, (std::vector<std::uint32_t>{20, 0}));
}

TEST_F(AudioRt, AMasterSilentForHalfASecondAfterGoingLateFailsAndIsHandedBack) {
    Harness h(capture_master_setup(master("mic", 480, true)));
    // Every master wait times out, so only the half-second limit ends the loop.
    h.timing->master_default = false;
    int passes = 0;
    // Capped at 100 passes, so the loop ends even if the master never fails.
    while (h.rt->master_running() && passes < 100) {
        ASSERT_TRUE(h.rt->pass());
        ++passes;
    }
    // The timed-out wait's pass ends one clock block (10 ms) after going
    // late; each further pass adds a block until 500 ms have passed.
    EXPECT_EQ(passes, 50);
    const auto events = h.drain_events();
    // The first of the two events is the going-late one; only the second is checked by kind.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, RtEvent::master_failed);
    // Failing by silence carries no device error, unlike the invalidation further down.
    EXPECT_FALSE(events[1].error());
    EXPECT_EQ(h.stats->internal_clock.load(), 1);
    // The master comes back through the garbage ring, stream included, for the controller to
    // release.
    auto garbage = h.drain_garbage();
    ASSERT_EQ(garbage.size(), 1u);
    EXPECT_EQ(garbage[0].kind, Garbage::master);
    EXPECT_TRUE(garbage[0].master_io);

    const std::size_t waits = h.timing->waits.size();
    ASSERT_TRUE(h.rt->pass());
    EXPECT_EQ(h.timing->waits.size(), waits);  // the clock alone now
    EXPECT_EQ(h.rt->last_pass_frames(), 480u);
}

TEST_F(AudioRt, AFailedMasterWaitsForRoomAndIsHandedBackOnTheFirstPassThatFindsIt) {
    Harness h(capture_master_setup(master("mic", 480, true)));
    // The master signals on every wait, so only the device's removal can fail it.
    h.timing->master_default = true;
    // With the garbage ring full, the failed master cannot be handed back yet.
    h.fill_garbage_ring();
    // Removing the device and flushing its notifications invalidates the open stream before the
    // next pass.
    sim::remove_device(device);
    sim::flush_notifications();
    ASSERT_TRUE(h.rt->pass());
    const auto events = h.drain_events();
    ASSERT_EQ(kinds(events), std::vector<std::uint8_t>{RtEvent::master_failed});
    EXPECT_EQ(events[0].error(), ca::RtError::invalidated());
    EXPECT_EQ(h.rt->last_pass_frames(), 480u);  // the clock took over within the pass
    ASSERT_TRUE(h.rt->pass());
    EXPECT_TRUE(h.rt->has_master());  // still marked, no room

    // Draining the ring makes room, and the next pass hands the master back.
    EXPECT_EQ(h.drain_garbage().size(), kGarbageRing);
    ASSERT_TRUE(h.rt->pass());
    EXPECT_FALSE(h.rt->has_master());
    auto garbage = h.drain_garbage();
    ASSERT_EQ(garbage.size(), 1u);
    EXPECT_EQ(garbage[0].kind, Garbage::master);
}

TEST_F(AudioRt, ASignalWithoutAWholeFrameGivesAPassOfNoFramesThatStillTakesMessages) {
    Harness h(capture_master_setup(master("mic", 480, true)));
    // The master signals, but virtual time has not moved, so no frame has been captured.
    h.timing->script = {true};
    h.send(Msg::place_input(9, InPort::empty()));
    ASSERT_TRUE(h.rt->pass());
    EXPECT_EQ(h.rt->last_pass_frames(), 0u);
    EXPECT_EQ(h.drain_garbage().size(), 1u);  // the message was applied
    EXPECT_EQ(h.stats->cycles.load(), 0u);     // nothing processed
    EXPECT_EQ(h.stats->frames.load(), 0u);
}

TEST_F(AudioRt, APassTakesAtMost4096FramesAndCountsTheRestOfTheCaptureAsDropped) {
    Harness h(capture_master_setup(master("mic", 2000, true)));
    // Three 2000-frame buffers are captured: 6000 frames. The cap of 4096 leaves 6000 - 4096 =
    // 1904 dropped.
    vt.advance(3 * 2000 * kTps / kRate);
    ASSERT_EQ(sim::cycles(device), 3u);  // 6000 frames waiting
    h.timing->script = {true};
    ASSERT_TRUE(h.rt->pass());
    EXPECT_EQ(h.rt->last_pass_frames(), 4096u);
    EXPECT_EQ(h.stats->frames.load(), 4096u);
    EXPECT_EQ(h.stats->dropped_frames.load(), 1904u);
    EXPECT_EQ(h.stats->input_ports[0].dropped_frames.load(), 1904u);
    EXPECT_EQ(h.stats->input_ports[0].state.load(), PortStats::kNoState);  // no gauges for the master

    // The internal clock is capped the same way.
    Harness big(clock_setup(1, 8192));
    ASSERT_TRUE(big.rt->pass());
    EXPECT_EQ(big.rt->last_pass_frames(), 4096u);
}

TEST_F(AudioRt, TheMasterCaptureReachesItsInputEntryAfterTheShortFadeIn) {
    Harness h(capture_master_setup(master("mic", 480, true)));
    // One 480-frame buffer, 10 ms at 48000 Hz.
    vt.advance(480 * kTps / kRate);
    ASSERT_EQ(sim::cycles(device), 1u);
    h.timing->script = {true};
    ASSERT_TRUE(h.rt->pass());
    ASSERT_EQ(h.rt->last_pass_frames(), 480u);
    const auto& buf = h.rt->input_bufs()[0];
    ASSERT_EQ(h.rt->short_fade(), 240u);
    // Checks every 37th frame. The fade covers the first 240 frames, half the block; frame 111 is
    // raw × 111/240 = raw × 0.4625. The same float expression allows exact equality.
    for (std::uint32_t k = 0; k < 480; k += 37) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            const float raw = sim::ramp_value(k, c);
            const float want = k < 240 ? raw * (static_cast<float>(k) * (1.0f / 240.0f)) : raw;
            EXPECT_EQ(buf.channel(c)[k], want) << "frame " << k << " channel " << c;
        }
    }
}

// Three one-channel inputs and one output, so input index 5 and output index 1 both fall outside
// the tables.
TEST_F(AudioRt, PlacementsBeyondTheTablesComeStraightBack) {
    std::vector<InPort> in;
    for (int i = 0; i < 3; ++i) in.push_back(InPort::empty());
    std::vector<OutPort> out;
    out.push_back(OutPort::empty());
    Harness h(setup_of(std::move(in), {1, 1, 1}, std::move(out), {1}));
    auto virt = std::make_unique<ports::VirtIn>(kRate, 480, 4096);
    const ports::VirtIn* sent = virt.get();
    h.send(Msg::place_input(5, InPort::virtual_endpoint(7, std::move(virt))));
    h.send(Msg::place_output(1, OutPort::virtual_endpoint(2, std::make_unique<ports::VirtOut>(kRate, 480, 4096))));
    ASSERT_TRUE(h.rt->pass());
    auto g = h.drain_garbage();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].kind, Garbage::in_port);
    EXPECT_EQ(g[0].in.kind, PortKind::virt);
    EXPECT_EQ(g[0].in.endpoint, 7u);
    // The same VirtIn object comes back, not a copy; the garbage keeps the send order.
    EXPECT_EQ(g[0].in.virt.get(), sent);
    EXPECT_EQ(g[1].kind, Garbage::out_port);
    EXPECT_TRUE(g[1].out.virt);
    // The tables are untouched.
    for (const InPort& p : h.rt->inputs()) EXPECT_EQ(p.kind, PortKind::none);
}

TEST_F(AudioRt, AGraphThatFindsTheRetiredSlotTakenWaitsParkedAndKeepsItsPlace) {
    Harness h(clock_setup());
    // The full ring forces the retired graphs to wait in the Rt's own slots.
    h.fill_garbage_ring();
    h.send(Msg::swap_graph(line_graph(0.0f, 2)));
    h.send(Msg::swap_graph(line_graph(0.0f, 3)));
    h.send(Msg::swap_graph(line_graph(0.0f, 4)));
    kx_mixer::graph::ParamMsg mute;
    mute.kind = pk::strip_mute;
    h.send(Msg::set_param(mute, 1.0f));
    ASSERT_TRUE(h.rt->pass());
    // The second swap retired the first graph into the mixer's slot: the
    // third waits, and the message behind it too.
    EXPECT_EQ(h.rt->mixer().graph().generation, 3u);
    EXPECT_TRUE(h.rt->has_parked());
    // The mute queued behind the parked graph has not been applied either.
    EXPECT_FALSE(h.rt->mixer().graph().strips[0].mute);

    // The full ring sent the retired graph to the holding slot, which frees
    // the mixer: the parked graph goes first on the next pass, then the rest.
    ASSERT_TRUE(h.rt->pass());
    EXPECT_FALSE(h.rt->has_parked());
    EXPECT_EQ(h.rt->mixer().graph().generation, 4u);
    EXPECT_TRUE(h.rt->mixer().graph().strips[0].mute);  // applied to the newest graph, after it

    // Draining the ring lets the retired graphs out.
    EXPECT_EQ(h.drain_garbage().size(), kGarbageRing);
    std::vector<std::uint64_t> retired;
    // The retired graphs come back in generation order over the following passes, one garbage
    // entry each.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(h.rt->pass());
        for (auto& g : h.drain_garbage())
            if (g.kind == Garbage::graph) retired.push_back(g.old_graph->generation);
    }
    EXPECT_EQ(retired, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(AudioRt, ANewSecondaryInputPlaysAtOnceWhileTheOldOneFadesOutOverTenMilliseconds) {
    std::vector<InPort> in;
    in.push_back(InPort::empty());
    std::vector<OutPort> out;
    out.push_back(OutPort::empty());
    Harness h(setup_of(std::move(in), {1}, std::move(out), {1}));
    // Levels 1.0 and 0.25, so the mixed value shows each port's share.
    FakeDevice old_dev(1.0f), new_dev(0.25f);
    // Both ports primed and running before they reach the thread.
    auto old_port = old_dev.port();
    auto new_port = new_dev.port();
    std::vector<float> scratch(4096);
    float* planes[] = {scratch.data()};
    std::uint64_t now = kTps;
    // Forty pulls 10 ms apart, with 1200 frames delivered first as a reserve, settle both ports
    // before the Rt sees them.
    for (int i = 0; i < 40; ++i, now += 10'000'000) {
        old_dev.deliver(i == 0 ? 1200 : 480, now);
        new_dev.deliver(i == 0 ? 1200 : 480, now);
        old_port->pull({now, kTps, 480, kRate}, planes);
        new_port->pull({now, kTps, 480, kRate}, planes);
    }
    // The new port alone yields its 0.25 level once settled.
    ASSERT_NEAR(scratch[100], 0.25f, 1e-4f);

    // Aligns the harness clock with the time the ports were primed at.
    h.timing->advance(now - h.timing->time());
    // The first placement replaces the empty entry, and that entry comes back as garbage.
    h.send(Msg::place_input(0, InPort::secondary(std::move(old_port))));
    ASSERT_TRUE(h.rt->pass());
    // The second placement displaces the old port into the retiring slot, where it fades.
    h.send(Msg::place_input(0, InPort::secondary(std::move(new_port))));
    for (int i = 0; i < 3; ++i) {
        // Each pass gets 480 fresh frames stamped 10 ms after the harness's current time.
        const std::uint64_t t = h.timing->time() + 10'000'000;
        old_dev.deliver(480, t);
        new_dev.deliver(480, t);
        ASSERT_TRUE(h.rt->pass());
        const float* x = h.rt->input_bufs()[0].channel(0);
        if (i == 0) {
            ASSERT_EQ(h.rt->long_fade(), 480u);
            EXPECT_EQ(h.rt->retire_position(0), 480u);
            for (std::size_t k = 0; k < 480; k += 53) {
                // The old port's gain falls as 1 - (k+1)/480 over the 480-frame long fade. At
                // frame 53 that gives 0.25 + 1 × (1 - 54/480) = 1.1375.
                const float want = 0.25f + 1.0f * (1.0f - static_cast<float>(k + 1) / 480.0f);
                EXPECT_NEAR(x[k], want, 2e-4f) << "frame " << k;
            }
            // At the last frame the old port's gain reaches 0, leaving the new level.
            EXPECT_NEAR(x[479], 0.25f, 2e-4f);
            // Faded out and handed back in the same pass; the first
            // placement's displaced empty entry came back before it.
            auto g = h.drain_garbage();
            ASSERT_EQ(g.size(), 2u);
            EXPECT_EQ(g[1].kind, Garbage::in_port);
            EXPECT_EQ(g[1].in.kind, PortKind::secondary);
            EXPECT_EQ(h.rt->retiring(0).kind, PortKind::none);
        } else {
            // Later passes carry the new port alone.
            EXPECT_NEAR(x[0], 0.25f, 2e-4f);
        }
    }
}

TEST_F(AudioRt, InputLossIsReportedOncePerPortWithItsError) {
    Harness h(clock_setup());
    FakeDevice d(0.5f);
    // 1200 frames prime the port before its first pull.
    d.deliver(1200, kTps);
    h.send(Msg::place_input(0, InPort::secondary(d.port())));
    ASSERT_TRUE(h.rt->pass());
    d.shared->fail(ca::RtError::os_status(-50));
    // Two passes after the failure still give one loss event for the port.
    ASSERT_TRUE(h.rt->pass());
    ASSERT_TRUE(h.rt->pass());
    const auto events = h.drain_events();
    std::vector<RtEvent> lost;
    for (const RtEvent& e : events)
        if (e.kind == RtEvent::input_lost) lost.push_back(e);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].port, 0u);
    EXPECT_EQ(lost[0].error(), ca::RtError::os_status(-50));
    EXPECT_EQ(h.stats->input_ports[0].state.load(), 4);
}

TEST_F(AudioRt, PassTimesFillTheHistogramTheMaximumAndTheXruns) {
    struct Case {
        std::uint64_t us;
        std::size_t bucket;
    };
    // Below 1000 µs a bucket is 10 µs, so 300 µs falls in bucket 30. From 1000 µs a bucket is 100
    // µs, offset by 100, so 2500 µs falls in 100 + 15 = 115. Anything from 10000 µs up falls in
    // bucket 190.
    const Case cases[] = {{0, 0},      {9, 0},      {300, 30},   {999, 99},    {1000, 100},
                          {2500, 115}, {9999, 189}, {10000, 190}, {12000, 190}, {5000000, 190}};
    for (const Case& c : cases) EXPECT_EQ(histogram_bucket(c.us), c.bucket) << c.us << " us";

    Harness h(clock_setup());
    for (std::uint64_t us : {300u, 2500u, 12000u}) {
        // Each time reading adds `work`, so a pass takes exactly this many microseconds.
        h.timing->work = us * 1000;
        ASSERT_TRUE(h.rt->pass());
    }
    EXPECT_EQ(h.stats->histogram[30].load(), 1u);
    EXPECT_EQ(h.stats->histogram[115].load(), 1u);
    EXPECT_EQ(h.stats->histogram[190].load(), 1u);
    EXPECT_EQ(h.stats->cycle_us_max.load(), 12000u);
    EXPECT_EQ(h.stats->xruns.load(), 1u);  // only the pass longer than its 10 ms block
    EXPECT_EQ(h.stats->cycles.load(), 3u);
    // Three passes of 480 frames each.
    EXPECT_EQ(h.stats->frames.load(), 1440u);
    EXPECT_EQ(h.stats->last_frames.load(), 480u);
    // load: 0.0003, then += 0.01 x (0.25 - load), then += 0.01 x (1.2 - load).
    double load = 0.01 * 0.03;
    load += 0.01 * (0.25 - load);
    load += 0.01 * (1.2 - load);
    // The load is stored in thousandths, floored.
    EXPECT_EQ(h.stats->cpu_load.load(), static_cast<std::uint32_t>(std::floor(load * 1000)));
}

TEST_F(AudioRt, APassAllocatesAndFreesNothing) {
    std::vector<InPort> in;
    in.push_back(InPort::empty());
    in.push_back(InPort::empty());
    std::vector<OutPort> out;
    out.push_back(OutPort::empty());
    Harness h(setup_of(std::move(in), {1, 1}, std::move(out), {1}));
    FakeDevice d(0.5f);
    d.deliver(1200, kTps);
    std::vector<Msg> msgs;
    kx_mixer::graph::ParamMsg fader;
    fader.kind = pk::strip_fader;
    // Twenty fader changes, to make the Rt apply many messages.
    for (int i = 0; i < 20; ++i) msgs.push_back(Msg::set_param(fader, -1.0f * i));
    msgs.push_back(Msg::swap_graph(line_graph(-3.0f, 2)));
    msgs.push_back(Msg::place_input(0, InPort::secondary(d.port())));
    msgs.push_back(Msg::place_input(1, InPort::virtual_endpoint(0, std::make_unique<ports::VirtIn>(kRate, 480, 4096))));
    msgs.push_back(Msg::set_latency_catch_up(false));
    // Index 7 lies beyond the two inputs, so this entry comes straight back.
    msgs.push_back(Msg::place_input(7, InPort::empty()));

    // The scope opens after the messages are built, so only the pushes and the passes are counted.
    kx_test::NoAllocScope scope;
    for (Msg& m : msgs) ASSERT_TRUE(h.messages.push(std::move(m)));
    for (int i = 0; i < 30; ++i) {
        // Each pass gets a block's worth of frames, so the secondary port keeps running.
        d.deliver(480, h.timing->time() + 10'000'000);
        ASSERT_TRUE(h.rt->pass());
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(h.stats->cycles.load(), 30u);
}

TEST_F(AudioRt, ARenderMasterTakesTheOutputBufferInterleavedAfterTheShortFadeIn) {
    // A primed constant input, so that the rendered level is known.
    FakeDevice dc(0.5f);
    auto port = dc.port();
    std::vector<float> scratch(4096);
    float* planes[] = {scratch.data()};
    std::uint64_t now = kTps;
    // Primes the constant input the same way as the crossfade test.
    for (int i = 0; i < 40; ++i, now += 10'000'000) {
        dc.deliver(i == 0 ? 1200 : 480, now);
        port->pull({now, kTps, 480, kRate}, planes);
    }
    std::vector<InPort> in;
    in.push_back(InPort::secondary(std::move(port)));
    std::vector<OutPort> out;
    out.push_back(OutPort::master_output());
    // The master output has two channels, and the graph's bus feeds port 0 on its first channel
    // only.
    RtSetup s = setup_of(std::move(in), {1}, std::move(out), {2});
    s.master = master("spk", 480, false);
    Harness h(std::move(s), line_graph(0.0f, 1, 0.0f, {2}));
    h.timing->advance(now - h.timing->time());
    // 960 frames, two buffers' worth, are ready for the pass.
    dc.deliver(960, h.timing->time());
    h.timing->script = {true};
    ASSERT_TRUE(h.rt->pass());
    // The render ring holds four buffers, two of them primed with silence.
    ASSERT_EQ(h.rt->last_pass_frames(), 960u);
    // Four buffers of virtual time let the device play the ring out.
    vt.advance(4 * 480 * kTps / kRate);
    const std::vector<float> rec = sim::recorded(device);
    // The recording is interleaved stereo; the first 960 frames are the silent priming buffers, so
    // the rendered audio starts after them.
    ASSERT_GE(rec.size(), 2u * (960 + 960));
    for (std::size_t k = 0; k < 960; k += 31) {
        const float left = rec[2 * (960 + k)], right = rec[2 * (960 + k) + 1];
        // A 240-frame short fade-in: frame 93 plays 0.5 × 93/240. The right channel stays silent
        // because the bus feeds only the left.
        const float want = 0.5f * std::min(1.0f, static_cast<float>(k) / 240.0f);
        EXPECT_NEAR(left, want, 1e-4f) << "frame " << k;
        EXPECT_EQ(right, 0.0f) << "frame " << k;
    }
}

TEST_F(AudioRt, ANewMasterRunsAtOnceAndNoMasterHandsTheCycleToTheClock) {
    Harness h(capture_master_setup(master("mic", 480, true)));
    h.timing->master_default = false;
    // The master's default answer times out, so this pass goes late.
    ASSERT_TRUE(h.rt->pass());  // late
    ASSERT_EQ(h.stats->internal_clock.load(), 1);

    // A second simulated capture device with its own two-channel stream.
    sim::DeviceSpec other{.uid = "mic2", .name = "mic2", .buffer_frames = 480, .input_buffers = {2}};
    sim::add_device(other);
    auto s = ca::Stream::open({"mic2", kRate, 480, ca::StreamKind::Input});
    ASSERT_TRUE(s && s->start());
    h.send(Msg::set_master(std::make_unique<MasterIo>(std::move(*s), 0)));
    // This pass's wait still goes to the old master and times out.
    h.timing->script = {false};
    ASSERT_TRUE(h.rt->pass());  // the message lands after this pass's wait
    EXPECT_TRUE(h.rt->master_running());
    EXPECT_FALSE(h.rt->master_late());
    EXPECT_EQ(h.stats->internal_clock.load(), 0);
    auto back = h.drain_garbage();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].kind, Garbage::master);
    // Going late, then the new master running: no failure event for the replaced one.
    EXPECT_EQ(kinds(h.drain_events()), (std::vector<std::uint8_t>{RtEvent::master_late, RtEvent::master_running}));

    // Clearing the master hands the current one back as garbage on this pass.
    h.send(Msg::set_master(nullptr));
    h.timing->script = {true};
    ASSERT_TRUE(h.rt->pass());
    EXPECT_EQ(h.drain_garbage().size(), 1u);
    ASSERT_TRUE(h.rt->pass());
    EXPECT_EQ(h.rt->last_pass_frames(), 0u);  // the master flag goes off with an empty pass
    const std::size_t waits = h.timing->waits.size();
    ASSERT_TRUE(h.rt->pass());
    // With the flag off, the clock alone runs the passes: full blocks and no further master waits.
    EXPECT_EQ(h.rt->last_pass_frames(), 480u);
    EXPECT_EQ(h.timing->waits.size(), waits);
}
