// How steady the drift term of the secondary-device ports stays, in virtual
// time: a master device paces the engine, a secondary input and a secondary
// output run on clocks that drift by the same amount against it, with
// jitter, and their device loops move the audio as the device threads do.
// After the ports have settled, the drift term (the figure the diagnostics
// show as the device's drift) is sampled on every pass; its spread is what
// a user sees wander while the true drift stays put.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "kx_audio_io/devthread.hpp"
#include "kx_audio_io/ports.hpp"
#include "kx_platform/coreaudio/sim.hpp"

namespace ca = kx_audio_io::coreaudio;
namespace dev = kx_audio_io::device;
namespace ports = kx_audio_io::ports;
namespace ring = kx_audio_io::ring;
namespace sim = kx_platform::coreaudio::sim;

namespace {

constexpr std::uint64_t kTps = 1'000'000'000;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kDeviceFrames = 512;

struct Spread {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double sum = 0.0, sum2 = 0.0;
    std::uint64_t n = 0;
    void add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        sum2 += v * v;
        ++n;
    }
    double range() const { return hi - lo; }
    double mean() const { return sum / static_cast<double>(n); }
    double sd() const { return std::sqrt(std::max(0.0, sum2 / static_cast<double>(n) - mean() * mean())); }
};

// The input device sends a ramp of its frame indices (mod 2^20). The frame
// the engine plays at its own frame n, against the device frame that the
// clocks' ratio puts there (n x device rate / master rate), is how far behind
// the device the engine plays, up to a constant (the converter's and the
// concealer's fixed delays). Values within reach of the converter's kernel
// straddling the wrap are passed over.
class Latency {
public:
    explicit Latency(double clock_ratio) : clock_ratio_(clock_ratio) {}
    void add(float v, std::uint64_t engine_frame, Spread& into) {
        constexpr double kWrap = 1048576.0;
        const double device_frame = static_cast<double>(engine_frame) * clock_ratio_;
        const double expected = device_frame - latency_;
        const double at = have_ ? std::fmod(expected, kWrap) : v;
        if (at < 128.0 || at > kWrap - 128.0) return;
        double d = std::fmod(v - expected, kWrap);
        if (d > kWrap / 2) d -= kWrap;
        if (d < -kWrap / 2) d += kWrap;
        latency_ = device_frame - (expected + d);
        have_ = true;
        into.add(latency_);
    }

private:
    double clock_ratio_;
    double latency_ = 0.0;
    bool have_ = false;
};

struct DriftRun {
    double true_in = 0.0, true_out = 0.0;  // corrections that cancel the drift, in each port's sense
    Spread in, out;                        // drift terms after settling
    Spread in_ppm, out_ppm;                // corrections applied after settling
    Spread latency;                        // input device to engine, frames, up to a constant
    std::uint64_t resyncs = 0;             // re-alignments after settling
};

// Both secondary devices run `ppm` fast against a master at 0 ppm; devices
// fire up to 400 us early or late, the master up to 100 us.
DriftRun run_drift(double ppm, double settle_s, double measure_s) {
    DriftRun run;
    run.true_in = ppm;
    run.true_out = (1.0 / (1.0 + ppm * 1e-6) - 1.0) * 1e6;
    {
        sim::VirtualTime vt;
        sim::add_device({.uid = "master", .name = "Master", .buffer_frames = kBlock, .input_buffers = {1},
                         .jitter_us = 100, .signal = sim::Signal::Silence, .seed = 21});
        sim::add_device({.uid = "in", .name = "In", .buffer_frames = kDeviceFrames, .input_buffers = {1}, .ppm = ppm,
                         .jitter_us = 400, .signal = sim::Signal::Ramp, .seed = 22});
        sim::add_device({.uid = "out", .name = "Out", .buffer_frames = kDeviceFrames, .output_buffers = {1},
                         .ppm = ppm, .jitter_us = 400, .seed = 23});
        auto ms = ca::Stream::open({"master", kRate, kBlock, ca::StreamKind::Input});
        auto is = ca::Stream::open({"in", kRate, kDeviceFrames, ca::StreamKind::Input});
        auto os = ca::Stream::open({"out", kRate, kDeviceFrames, ca::StreamKind::Output});
        EXPECT_TRUE(ms && is && os);
        if (!(ms && is && os)) return run;
        ca::Stream master = std::move(*ms);
        auto [in_tx, in_rx] = ring::make_samples(dev::engine_ring_frames(4096, kDeviceFrames));
        auto [out_tx, out_rx] = ring::make_samples(dev::engine_ring_frames(4096, kDeviceFrames));
        auto in_shared = std::make_shared<dev::DevShared>();
        auto out_shared = std::make_shared<dev::DevShared>();
        dev::CaptureLoop capture(std::move(*is), std::move(in_tx), in_shared);
        dev::RenderLoop render(std::move(*os), std::move(out_rx), out_shared);
        auto pin = ports::SlaveIn::create(std::move(in_rx), in_shared, 1, kDeviceFrames, kBlock, 4096, kRate);
        auto pout = ports::SlaveOut::create(std::move(out_tx), out_shared, 1, kDeviceFrames, kBlock, 4096, kRate);
        EXPECT_TRUE(pin && pout);
        EXPECT_TRUE(master.start().has_value() && capture.start() && render.start());

        std::vector<float> block(4096);
        float* in_planes[] = {block.data()};
        const float* out_planes[] = {block.data()};
        Latency latency(1.0 + ppm * 1e-6);
        std::uint64_t engine_frames = 0;
        const std::uint64_t settle_at = vt.now() + static_cast<std::uint64_t>(settle_s * kTps);
        const std::uint64_t end_at = settle_at + static_cast<std::uint64_t>(measure_s * kTps);
        while (vt.now() < end_at) {
            vt.advance(500'000);
            capture.step(0);
            render.step(0);
            if (!master.wait(0)) continue;
            std::size_t frames = 0;
            (void)master.capture([&](std::span<const float> s) { frames += s.size(); });
            frames = std::min<std::size_t>(frames, 4096);
            if (frames == 0) continue;
            const ports::Pass pass{vt.now(), kTps, static_cast<std::uint32_t>(frames), kRate};
            const auto ri = pin->pull(pass, in_planes);
            const auto ro = pout->push(pass, out_planes);
            engine_frames += frames;
            if (vt.now() < settle_at) continue;
            run.in.add(pin->drift_ppm());
            run.out.add(pout->drift_ppm());
            run.in_ppm.add(pin->ppm());
            run.out_ppm.add(pout->ppm());
            latency.add(block[frames - 1], engine_frames - 1, run.latency);
            run.resyncs += ri.resynced + ro.resynced;
        }
        capture.finish();
        render.finish();
        sim::reset();
    }
    return run;
}

// The drift term must stand still while the drift does. A fill that leaves
// out the converter's store (which walks between 0 and 64 frames once every
// 64 / (rate x drift) seconds) swings it with a standard deviation of 50 to
// 125 ppm at 20 and 200 ppm; what is left comes from the devices' jitter.
TEST(DriftSpread, DriftTermAndLatencyHoldStillAtTwentyTwoHundredAndAThousandPpm) {
    struct Case {
        double ppm;
        double measure_s;  // a full walk of the store at least: 64 / (48000 x ppm) seconds
    };
    for (const Case c : {Case{20.0, 70.0}, Case{200.0, 20.0}, Case{1000.0, 20.0}}) {
        SCOPED_TRACE(c.ppm);
        const DriftRun r = run_drift(c.ppm, 30.0, c.measure_s);
        ASSERT_GT(r.in.n, 0u);
        std::printf("drift %5.0f ppm: input  true %+8.2f, drift term %+8.2f range %6.2f sd %5.2f, "
                    "correction range %6.2f sd %5.2f\n"
                    "                 output true %+8.2f, drift term %+8.2f range %6.2f sd %5.2f, "
                    "correction range %6.2f sd %5.2f\n"
                    "                 input latency range %5.1f frames sd %5.2f; resyncs %llu\n",
                    c.ppm, r.true_in, r.in.mean(), r.in.range(), r.in.sd(), r.in_ppm.range(), r.in_ppm.sd(),
                    r.true_out, r.out.mean(), r.out.range(), r.out.sd(), r.out_ppm.range(), r.out_ppm.sd(),
                    r.latency.range(), r.latency.sd(), static_cast<unsigned long long>(r.resyncs));
        EXPECT_EQ(r.resyncs, 0u);
        EXPECT_NEAR(r.in.mean(), r.true_in, 5.0);
        EXPECT_NEAR(r.out.mean(), r.true_out, 5.0);
        EXPECT_LT(r.in.sd(), 25.0);
        EXPECT_LT(r.out.sd(), 25.0);
        // What is heard: the delay from the input device to the engine holds
        // to a few frames instead of following the store's walk.
        EXPECT_LT(r.latency.sd(), 4.0);
    }
}

}  // namespace
