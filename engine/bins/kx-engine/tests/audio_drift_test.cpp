// A secondary input whose clock drifts against the master's, mixed with the
// master's own input through the audio thread's working set in virtual
// time: its port keeps the ring near its fill target and drops nothing.
//
// Ten simulated minutes in an optimised build; one minute with a sanitizer
// or without optimisation. KX_SOAK_SECONDS overrides either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "audio_harness.hpp"
#include "kx_audio_io/devthread.hpp"
#include "kx_engine/control/graph.hpp"
#include "kx_platform/coreaudio/sim.hpp"

using namespace kx_engine_test;
namespace ca = kx_audio_io::coreaudio;
namespace dev = kx_audio_io::device;
namespace ports = kx_audio_io::ports;
namespace sim = kx_platform::coreaudio::sim;
namespace st = kx_proto::state;

namespace {

double soak_seconds() {
    // A value below 30 seconds is raised to 30, as is text that atof cannot read, which gives 0.
    if (const char* s = std::getenv("KX_SOAK_SECONDS")) return std::max(30.0, std::atof(s));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
    return 60.0;
#else
    return 600.0;
#endif
}

struct AudioDrift : ::testing::Test {
    // Removes the simulated devices so the next test starts without them.
    void TearDown() override { sim::reset(); }
};

}  // namespace

TEST_F(AudioDrift, ADriftingSecondaryInputKeepsItsFillAndDropsNothing) {
    constexpr std::uint32_t kBlock = 480;
    // One pass per block: 60 seconds gives 60 * kRate / 480 passes, which is kRate / 8.
    const auto passes = static_cast<std::uint64_t>(soak_seconds() * kRate / kBlock);
    sim::VirtualTime vt;
    // The mic, used as master below, has a buffer of exactly one engine block. The line device
    // uses a 256-frame buffer, drifts by 120 ppm and has 200 µs of jitter.
    sim::add_device({.uid = "mic", .name = "Mic", .buffer_frames = kBlock, .input_buffers = {1}});
    sim::add_device({.uid = "line", .name = "Line", .buffer_frames = 256, .input_buffers = {2}, .ppm = 120.0,
                     .jitter_us = 200.0, .signal = sim::Signal::Sine});

    st::EngineState state;
    state.engine.sample_rate = kRate;
    state.strips[1] = st::Strip::make("Mic", {"wasapi:capture:mic", {0}}, "#112233");
    state.strips[2] = st::Strip::make("Line", {"wasapi:capture:line", {0, 1}}, "#445566");
    state.buses[1] = st::Bus::make("Out", 2);
    state.buses[1].outputs = {{"wasapi:render:none", 0}};
    // Both strips are routed to bus 1, the only bus.
    state.matrix[1][1] = {true, 0.0f};
    state.matrix[2][1] = {true, 0.0f};
    const std::vector<std::string> inputs{"wasapi:capture:mic", "wasapi:capture:line"};
    const std::vector<std::string> outputs{"wasapi:render:none"};
    const std::vector<std::size_t> out_channels{2};
    std::uint64_t generation = 0;
    kx_engine::control::GraphIndex index;
    // build_graph fills in generation and index.
    auto graph = kx_engine::control::build_graph(state, {inputs, outputs, out_channels}, generation, index, nullptr);

    auto mic = ca::Stream::open({"mic", kRate, kBlock, ca::StreamKind::Input});
    auto line = ca::Stream::open({"line", kRate, 256, ca::StreamKind::Input});
    ASSERT_TRUE(mic && line);
    // Only the mic is started here; the capture loop started below drives the line stream.
    ASSERT_TRUE(mic->start());
    // The ring holds twice engine_ring_frames(4096, 256) samples. The capture loop writes it and
    // the secondary port reads it, and the two also share one DevShared.
    auto [tx, rx] = kx_audio_io::ring::make_samples(2 * dev::engine_ring_frames(4096, 256));
    auto shared = std::make_shared<dev::DevShared>();
    dev::CaptureLoop capture(std::move(*line), std::move(tx), shared);
    auto in = ports::SlaveIn::create(std::move(rx), shared, 2, 256, kBlock, 4096, kRate);
    ASSERT_TRUE(in);
    ASSERT_TRUE(capture.start());

    std::vector<InPort> in_table;
    in_table.push_back(InPort::master_input());
    // Index 0 reads the master's own input and index 1 the drifting line through its port, which
    // is why the checks below read input_ports[1].
    in_table.push_back(InPort::secondary(std::make_unique<ports::SlaveIn>(std::move(*in))));
    std::vector<OutPort> out_table;
    out_table.push_back(OutPort::empty());
    RtSetup setup = setup_of(std::move(in_table), {1, 2}, std::move(out_table), {2}, kBlock);
    setup.master = std::make_unique<MasterIo>(std::move(*mic), 0);

    auto [mtx, mrx] = kx_audio_io::ring::make<Msg>(kMessageRing);
    auto [gtx, grx] = kx_audio_io::ring::make<Garbage>(kGarbageRing);
    auto [etx, erx] = kx_audio_io::ring::make<RtEvent>(kEventRing);
    auto stats = std::make_shared<Stats>(2, 1);
    Rt rt(std::move(setup), std::move(graph), nullptr, std::move(mrx), std::move(gtx), std::move(etx), stats, nullptr,
          std::make_unique<LookOnly>(kBlock, kRate));

    // The port settles within the first ten seconds; from then on its fill
    // stays near the target and it neither drops nor makes up a frame.
    const std::uint64_t settled = 10 * kRate / kBlock;
    double worst = 0.0;
    std::uint64_t underrun_at_settle = 0, dropped_at_settle = 0;
    const PortStats& port = stats->input_ports[1];
    for (std::uint64_t i = 0; i < passes; ++i) {
        // Advances virtual time by one block, that is kBlock / kRate seconds expressed in kTps
        // ticks.
        vt.advance(kBlock * kTps / kRate);
        // Moves whatever the line device produced into the ring before the pass reads it.
        capture.step(0);
        ASSERT_TRUE(rt.pass());
        ASSERT_EQ(rt.last_pass_frames(), kBlock) << "pass " << i;
        // The counters are recorded at the settle point, so only losses after it fail the test.
        if (i == settled) {
            underrun_at_settle = port.underrun_frames.load();
            dropped_at_settle = port.dropped_frames.load();
        }
        if (i < settled) continue;
        const double fill = port.fill_frames.load(), target = port.target_frames.load();
        worst = std::max(worst, std::abs(fill - target));
    }
    const double target = port.target_frames.load();
    // For every pass after settling, the fill must have stayed within half the target of it.
    EXPECT_LT(worst, 0.5 * target) << "target " << target;
    EXPECT_EQ(port.underrun_frames.load(), underrun_at_settle);
    EXPECT_EQ(port.dropped_frames.load(), dropped_at_settle);
    EXPECT_EQ(port.resyncs.load(), 0u);
    EXPECT_EQ(stats->master_stalls.load(), 0u);
    // No real-time events may have been raised during the soak.
    EXPECT_EQ(erx.size(), 0u);
}
