// End to end through the audio thread's working set: a known signal on a
// simulated input device reaches a simulated output device through a strip
// and a bus, with the gain those set, in virtual time.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_harness.hpp"
#include "kx_audio_io/devthread.hpp"
#include "kx_dsp/units.hpp"
#include "kx_engine/control/graph.hpp"
#include "kx_platform/coreaudio/sim.hpp"

using namespace kx_engine_test;
namespace ca = kx_audio_io::coreaudio;
namespace dev = kx_audio_io::device;
namespace ports = kx_audio_io::ports;
namespace sim = kx_platform::coreaudio::sim;
namespace st = kx_proto::state;

namespace {

struct AudioSignal : ::testing::Test {
    void TearDown() override { sim::reset(); }
};

}  // namespace

TEST_F(AudioSignal, ARampOnTheInputDeviceReachesTheOutputDeviceWithTheStripAndBusGain) {
    constexpr std::uint32_t kBlock = 480;
    constexpr int kPasses = 500;  // five seconds
    sim::VirtualTime vt;
    sim::add_device({.uid = "mic", .name = "Mic", .buffer_frames = kBlock, .input_buffers = {1},
                     .signal = sim::Signal::Ramp});
    const AudioObjectID spk = sim::add_device({.uid = "spk", .name = "Spk", .buffer_frames = kBlock,
                                               .output_buffers = {1}, .record_frames = kPasses * kBlock + 4 * kBlock});

    // The mix as the state has it: the mic's strip at -6 dB into a mono bus
    // at -3 dB on the speaker, the crosspoint at 0 dB.
    st::EngineState state;
    state.engine.sample_rate = kRate;
    state.strips[1] = st::Strip::make("Mic", {"wasapi:capture:mic", {0}}, "#112233");
    state.strips[1].fader_db = -6.0f;
    state.buses[1] = st::Bus::make("Out", 1);
    state.buses[1].fader_db = -3.0f;
    state.buses[1].outputs = {{"wasapi:render:spk", 0}};
    state.matrix[1][1] = {true, 0.0f};
    const std::vector<std::string> inputs{"wasapi:capture:mic"}, outputs{"wasapi:render:spk"};
    const std::vector<std::size_t> out_channels{1};
    std::uint64_t generation = 0;
    kx_engine::control::GraphIndex index;
    auto graph = kx_engine::control::build_graph(state, {inputs, outputs, out_channels}, generation, index, nullptr);

    // The master: the mic's capture stream. The speaker: a secondary output
    // whose device loop the test steps by hand.
    auto mic = ca::Stream::open({"mic", kRate, kBlock, ca::StreamKind::Input});
    auto spk_stream = ca::Stream::open({"spk", kRate, kBlock, ca::StreamKind::Output});
    ASSERT_TRUE(mic && spk_stream);
    ASSERT_TRUE(mic->start());
    auto [tx, rx] = kx_audio_io::ring::make_samples(dev::engine_ring_frames(4096, kBlock));
    auto shared = std::make_shared<dev::DevShared>();
    dev::RenderLoop render(std::move(*spk_stream), std::move(rx), shared);
    auto out = ports::SlaveOut::create(std::move(tx), shared, 1, kBlock, kBlock, 4096, kRate);
    ASSERT_TRUE(out);
    ASSERT_TRUE(render.start());

    std::vector<InPort> in_table;
    in_table.push_back(InPort::master_input());
    std::vector<OutPort> out_table;
    out_table.push_back(OutPort::secondary(std::make_unique<ports::SlaveOut>(std::move(*out))));
    RtSetup setup = setup_of(std::move(in_table), {1}, std::move(out_table), {1}, kBlock);
    setup.master = std::make_unique<MasterIo>(std::move(*mic), 0);

    auto [mtx, mrx] = kx_audio_io::ring::make<Msg>(kMessageRing);
    auto [gtx, grx] = kx_audio_io::ring::make<Garbage>(kGarbageRing);
    auto [etx, erx] = kx_audio_io::ring::make<RtEvent>(kEventRing);
    auto stats = std::make_shared<Stats>(1, 1);
    Rt rt(std::move(setup), std::move(graph), nullptr, std::move(mrx), std::move(gtx), std::move(etx), stats, nullptr,
          std::make_unique<LookOnly>(kBlock, kRate));

    const float strip_gain = kx_dsp::units::linear_gain(-6.0f);
    const float bus_gain = kx_dsp::units::linear_gain(-3.0f);
    std::size_t exact = 0;
    for (int i = 0; i < kPasses; ++i) {
        vt.advance(kBlock * kTps / kRate);
        render.step(0);
        ASSERT_TRUE(rt.pass());
        ASSERT_EQ(rt.last_pass_frames(), kBlock) << "pass " << i;
        if (i < 10) continue;  // past the fades and the gain ramps
        // Inside the engine: the ramp that arrived, times the strip's fader,
        // times the bus's, to within the rounding of the chain's products.
        const float* x = rt.input_bufs()[0].channel(0);
        const float* y = rt.output_bufs()[0].channel(0);
        const std::uint64_t frame0 = static_cast<std::uint64_t>(i) * kBlock;
        for (std::size_t k = 0; k < kBlock; ++k) {
            ASSERT_EQ(x[k], sim::ramp_value(frame0 + k, 0)) << "pass " << i << " frame " << k;
            const float want = x[k] * strip_gain * bus_gain;
            ASSERT_LE(std::abs(y[k] - want), 3.0f * (std::nextafter(want, INFINITY) - want))
                << "pass " << i << " frame " << k;
            ++exact;
        }
    }
    EXPECT_EQ(exact, (kPasses - 10u) * kBlock);
    EXPECT_EQ(stats->xruns.load() + stats->underrun_frames.load() + stats->dropped_frames.load(), 0u);
    EXPECT_EQ(stats->master_stalls.load(), 0u);
    EXPECT_EQ(erx.size(), 0u);

    // At the speaker: the same signal one port delay later. The secondary
    // port's converter follows the device clock with a fractional delay
    // that settles within the first two seconds; from then on every
    // frame is the input ramp's frame at that delay within a quarter frame.
    const float gain = strip_gain * bus_gain;
    const std::vector<float> rec = sim::recorded(spk);
    const std::size_t settled = 96000;
    ASSERT_GT(rec.size(), settled + 100u * kBlock);
    double delay = 0.0;
    for (std::size_t k = settled; k < rec.size(); ++k) delay += static_cast<double>(k) - rec[k] / gain;
    delay /= static_cast<double>(rec.size() - settled);
    EXPECT_GT(delay, 0.0);
    EXPECT_LT(delay, 8.0 * kBlock);
    double worst = 0.0;
    for (std::size_t k = settled; k < rec.size(); ++k)
        worst = std::max(worst, std::abs(rec[k] / gain - (static_cast<double>(k) - delay)));
    EXPECT_LT(worst, 0.25) << "delay " << delay << " frames";
}
