// The "audio" thread as the controller drives it: start, messages, stop.
// Stopping must come back whatever the thread waits for, and bring back
// everything the thread held, a recording take above all.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio_harness.hpp"
#include "kx_audio_io/devthread.hpp"
#include "kx_engine/audio/thread.hpp"
#include "kx_mixer/params.hpp"
#include "kx_mixer/record.hpp"
#include "kx_platform/coreaudio/sim.hpp"

using namespace kx_engine_test;
namespace ca = kx_audio_io::coreaudio;
namespace dev = kx_audio_io::device;
namespace ports = kx_audio_io::ports;
namespace sim = kx_platform::coreaudio::sim;
namespace pk = kx_mixer::graph::param_kind;

namespace {

// The internal clock without sleeping: passes follow each other as fast as
// the thread runs, whatever the machine's load.
class FreeRunning : public Timing {
public:
    using Timing::Timing;
    std::uint64_t now() override { return t_.load(std::memory_order_relaxed); }
    std::uint64_t ticks_per_second() override { return kTps; }
    std::uint64_t wait_clock() override {
        std::this_thread::yield();
        return t_.fetch_add(1'000'000, std::memory_order_relaxed) + 1'000'000;
    }
    void resync_clock() override {}

private:
    std::atomic<std::uint64_t> t_{kTps};
};

std::unique_ptr<Timing> free_running(std::uint32_t block, std::uint32_t rate) {
    return std::make_unique<FreeRunning>(block, rate);
}

RtSetup small_setup(std::size_t inputs = 2) {
    std::vector<InPort> in;
    for (std::size_t i = 0; i < inputs; ++i) in.push_back(InPort::empty());
    std::vector<OutPort> out;
    out.push_back(OutPort::empty());
    return setup_of(std::move(in), std::vector<std::size_t>(inputs, 1), std::move(out), {1}, 64);
}

// A recording take whose writer end the test keeps.
struct Take {
    std::unique_ptr<RecRt> rt;
    kx_audio_io::ring::SampleConsumer samples;
    kx_mixer::record::BlockConsumer blocks;
};

Take take_of_strip(std::uint32_t strip) {
    auto [stx, srx] = kx_audio_io::ring::make_samples(96000);
    auto [btx, brx] = kx_audio_io::ring::make<kx_mixer::record::RecBlock>(6000);
    Take t;
    t.rt = std::make_unique<RecRt>(std::vector<kx_mixer::record::RecLineSpec>{{kx_mixer::record::kLineStrip, strip, 1, true}},
                                   false, false, std::move(stx), std::move(btx));
    t.samples = std::move(srx);
    t.blocks = std::move(brx);
    return t;
}

void send_all(AudioThread& t, Msg m, std::vector<Garbage>* back = nullptr) {
    // The controller's backlog, reduced: retry while draining.
    for (int i = 0; i < 100000 && !t.send(m); ++i) {
        while (auto g = t.pop_garbage())
            if (back) back->push_back(std::move(*g));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

std::size_t count_kind(const std::vector<Garbage>& g, std::uint64_t kind) {
    return static_cast<std::size_t>(std::count_if(g.begin(), g.end(), [&](const Garbage& x) { return x.kind == kind; }));
}

}  // namespace

TEST(AudioThread, StopHandsBackTheTakeThePortsAndTheMaster) {
    auto meters = std::make_shared<kx_mixer::meters::MeterStore>(96, 768);
    auto t = start(small_setup(), line_graph(0.0f), meters, free_running);
    ASSERT_TRUE(t) << t.error();
    Take take = take_of_strip(1);
    RecRt* tap = take.rt.get();
    send_all(*t, Msg::attach_recorder(std::move(take.rt)));
    send_all(*t, Msg::place_input(1, InPort::virtual_endpoint(3, std::make_unique<ports::VirtIn>(kRate, 64, 4096))));
    ASSERT_TRUE(eventually([&] { return t->stats()->cycles.load() > 5; }));

    AudioThread::Stopped s = t->stop();
    EXPECT_FALSE(s.panicked);
    EXPECT_FALSE(t->running());
    ASSERT_EQ(count_kind(s.garbage, Garbage::recorder), 1u);
    for (const Garbage& g : s.garbage) {
        if (g.kind == Garbage::recorder) {
            EXPECT_EQ(g.released_recorder.get(), tap);
        }
        if (g.kind == Garbage::in_port && g.in.virt) {
            EXPECT_EQ(g.in.endpoint, 3u);
        }
    }
    EXPECT_EQ(count_kind(s.garbage, Garbage::in_port), 2u);  // the displaced empty entry, then the port itself
}

TEST(AudioThread, StoppingWithFullRingsAndAParkedTakeNeverHangsAndLosesNothing) {
    auto meters = std::make_shared<kx_mixer::meters::MeterStore>(96, 768);
    auto t = start(small_setup(), line_graph(0.0f), meters, free_running);
    ASSERT_TRUE(t) << t.error();
    // The ring fills with placements beyond the table; one more waits parked
    // for room, and behind it a take and a second take that could never be
    // attached while the first runs.
    for (std::size_t i = 0; i < kGarbageRing; ++i) send_all(*t, Msg::place_input(99, InPort::empty()));
    send_all(*t, Msg::place_input(99, InPort::virtual_endpoint(0, std::make_unique<ports::VirtIn>(kRate, 64, 4096))));
    Take first = take_of_strip(1), second = take_of_strip(1);
    send_all(*t, Msg::attach_recorder(std::move(first.rt)));
    send_all(*t, Msg::attach_recorder(std::move(second.rt)));
    ASSERT_TRUE(eventually([&] { return t->stats()->cycles.load() > 5; }));
    // And the message ring full behind them: the stop message cannot even be queued.
    kx_mixer::graph::ParamMsg mute;
    mute.kind = pk::strip_mute;
    for (Msg m = Msg::set_param(mute, 1.0f); t->send(m); m = Msg::set_param(mute, 1.0f)) {
    }
    EXPECT_EQ(t->room(), 0u);

    AudioThread::Stopped s = t->stop();
    EXPECT_EQ(count_kind(s.garbage, Garbage::in_port), kGarbageRing + 1);
    EXPECT_EQ(count_kind(s.garbage, Garbage::recorder), 2u);
}

TEST(AudioThread, AHundredAndFiftyStructuralEditsThenARestartNeverHang) {
    auto meters = std::make_shared<kx_mixer::meters::MeterStore>(96, 768);
    std::vector<Garbage> back;
    auto t = start(small_setup(), line_graph(0.0f), meters, free_running);
    ASSERT_TRUE(t) << t.error();
    kx_mixer::graph::ParamMsg fader;
    fader.kind = pk::strip_fader;
    for (std::uint64_t gen = 2; gen < 152; ++gen) {
        // Every edit a new graph, some with other output ports (a fade-in
        // instead of a crossfade), and a parameter behind it; the garbage is
        // collected only now and then, as a busy main thread would.
        std::vector<std::size_t> outs = gen % 3 == 0 ? std::vector<std::size_t>{1, 2} : std::vector<std::size_t>{1};
        send_all(*t, Msg::swap_graph(line_graph(-1.0f, gen, 0.0f, outs)), &back);
        send_all(*t, Msg::set_param(fader, -2.0f), &back);
        if (gen % 10 == 0)
            while (auto g = t->pop_garbage()) back.push_back(std::move(*g));
    }
    AudioThread::Stopped s = t->stop();
    for (auto& g : s.garbage) back.push_back(std::move(g));
    EXPECT_FALSE(s.panicked);
    // Every graph but the live one came back; none was freed on the thread.
    EXPECT_GE(count_kind(back, Garbage::graph), 140u);

    auto again = start(small_setup(), line_graph(0.0f), meters, free_running);
    ASSERT_TRUE(again);
    ASSERT_TRUE(eventually([&] { return again->stats()->cycles.load() > 3; }));
    EXPECT_FALSE(again->stop().panicked);
}

struct AudioThreadDevices : ::testing::Test {
    void TearDown() override { sim::reset(); }
};

// Real threads in real time: a simulated capture master, a secondary input
// and a secondary output on device threads, the audio thread between them.
// Under ThreadSanitizer this is the race check of the whole path.
//
// On a busy machine the master's device thread may miss a wait; the audio
// thread then runs on its internal clock until the master signals again.
// That is the product working, so the test asks what holds on any machine:
// the master clocks the passes again once it is back, every late spell is
// counted as a stall and closed by the master's return, and none becomes a
// failure.
TEST_F(AudioThreadDevices, RunsWithSimulatedDevicesAndStopsCleanly) {
    const AudioObjectID master =
        sim::add_device({.uid = "master", .name = "Master", .buffer_frames = 256, .input_buffers = {2}});
    sim::add_device({.uid = "mic", .name = "Mic", .buffer_frames = 256, .input_buffers = {1}});
    sim::add_device({.uid = "spk", .name = "Spk", .buffer_frames = 256, .output_buffers = {2}});
    auto ms = ca::Stream::open({"master", kRate, 256, ca::StreamKind::Input});
    ASSERT_TRUE(ms);
    ASSERT_TRUE(ms->start());
    auto in = dev::spawn_capture({"mic", kRate, 256, ca::StreamKind::Input}, "dev-in1", 4096);
    auto out = dev::spawn_render({"spk", kRate, 256, ca::StreamKind::Output}, "dev-out0", 4096);
    ASSERT_TRUE(in && out);
    auto pin = ports::SlaveIn::create(std::move(in->ring), in->thread.shared(), 1, 256, 256, 4096, kRate);
    auto pout = ports::SlaveOut::create(std::move(out->ring), out->thread.shared(), 2, 256, 256, 4096, kRate);
    ASSERT_TRUE(pin && pout);

    std::vector<InPort> inputs;
    inputs.push_back(InPort::master_input());
    inputs.push_back(InPort::secondary(std::make_unique<ports::SlaveIn>(std::move(*pin))));
    std::vector<OutPort> outputs;
    outputs.push_back(OutPort::secondary(std::make_unique<ports::SlaveOut>(std::move(*pout))));
    RtSetup setup = setup_of(std::move(inputs), {2, 1}, std::move(outputs), {2}, 256);
    setup.master = std::make_unique<MasterIo>(std::move(*ms), 0);

    auto meters = std::make_shared<kx_mixer::meters::MeterStore>(96, 768);
    auto t = start(std::move(setup), line_graph(0.0f, 1, 0.0f, {2}), meters);
    ASSERT_TRUE(t) << t.error();
    kx_mixer::graph::ParamMsg fader;
    fader.kind = pk::strip_fader;
    for (int i = 0; i < 20; ++i) {
        send_all(*t, Msg::set_param(fader, -0.5f * i));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    send_all(*t, Msg::set_latency_catch_up(false));
    const auto& stats = *t->stats();
    // Forty passes and forty master cycles, and the master clocking the
    // passes at some moment after them: a late spell may be running at any
    // single reading, but it ends when the master signals again.
    ASSERT_TRUE(eventually([&] {
        return stats.cycles.load() > 40 && sim::cycles(master) > 40 && stats.internal_clock.load() == 0;
    })) << stats.cycles.load() << " passes, " << sim::cycles(master) << " master cycles, " << stats.master_stalls.load()
        << " stalls";
    EXPECT_NE(stats.input_ports[1].state.load(), PortStats::kNoState);
    EXPECT_NE(stats.output_ports[0].state.load(), PortStats::kNoState);

    AudioThread::Stopped s = t->stop();
    EXPECT_EQ(count_kind(s.garbage, Garbage::master), 1u);
    EXPECT_EQ(count_kind(s.garbage, Garbage::in_port), 1u);
    EXPECT_EQ(count_kind(s.garbage, Garbage::out_port), 1u);
    // Late and back alternate, one stall counted per late spell; only the
    // spell the stop cut short may be open, and then the thread was on its
    // internal clock when it stopped.
    std::size_t late = 0;
    bool open = false;
    for (const RtEvent& e : s.events) {
        EXPECT_NE(e.kind, RtEvent::master_failed);
        EXPECT_NE(e.kind, RtEvent::input_lost);
        EXPECT_NE(e.kind, RtEvent::output_lost);
        if (e.kind == RtEvent::master_late) {
            EXPECT_FALSE(open) << "a second late spell before the master was back";
            open = true;
            ++late;
        } else if (e.kind == RtEvent::master_back) {
            EXPECT_TRUE(open) << "the master was back without being late";
            open = false;
        }
    }
    EXPECT_EQ(stats.master_stalls.load(), late);
    EXPECT_EQ(stats.internal_clock.load(), open ? 1 : 0);
}
