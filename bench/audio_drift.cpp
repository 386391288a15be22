// How far the secondary-device ports' drift term wanders while the true drift
// stands still: a master device paces the engine, a secondary input and a
// secondary output run on clocks that drift by the benchmark's argument in
// ppm against it, with jitter, and their device loops move the audio as the
// device threads do, all in the simulator's virtual time. After 30 s of
// settling the drift term (the figure the diagnostics show) is sampled on
// every pass for the measuring window. The time per iteration is only the
// simulation's cost; the counters are the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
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
constexpr double kSettleSeconds = 30.0;

struct Spread {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double sum = 0.0, sum2 = 0.0;
    double n = 0.0;
    void add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        sum2 += v * v;
        n += 1.0;
    }
    double range() const { return hi - lo; }
    double mean() const { return sum / n; }
    double sd() const { return std::sqrt(std::max(0.0, sum2 / n - mean() * mean())); }
};

// How far behind the input device the engine plays, in device frames, up to
// a constant: the ramp frame the engine plays at its frame n against the
// device frame the clocks' ratio puts there. Values within reach of the
// converter's kernel straddling the ramp's wrap are passed over.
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

struct Run {
    Spread in, out;          // drift terms
    Spread in_ppm, out_ppm;  // corrections applied
    Spread latency;          // input device to engine, frames
    double resyncs = 0.0;
};

Run run(double ppm, double measure_s, std::uint64_t seed) {
    Run r;
    sim::VirtualTime vt;
    sim::add_device({.uid = "master", .name = "Master", .buffer_frames = kBlock, .input_buffers = {1},
                     .jitter_us = 100, .signal = sim::Signal::Silence, .seed = seed});
    sim::add_device({.uid = "in", .name = "In", .buffer_frames = kDeviceFrames, .input_buffers = {1}, .ppm = ppm,
                     .jitter_us = 400, .signal = sim::Signal::Ramp, .seed = seed + 1});
    sim::add_device({.uid = "out", .name = "Out", .buffer_frames = kDeviceFrames, .output_buffers = {1}, .ppm = ppm,
                     .jitter_us = 400, .seed = seed + 2});
    auto master = ca::Stream::open({"master", kRate, kBlock, ca::StreamKind::Input});
    auto is = ca::Stream::open({"in", kRate, kDeviceFrames, ca::StreamKind::Input});
    auto os = ca::Stream::open({"out", kRate, kDeviceFrames, ca::StreamKind::Output});
    if (!master || !is || !os) return r;
    auto [in_tx, in_rx] = ring::make_samples(dev::engine_ring_frames(4096, kDeviceFrames));
    auto [out_tx, out_rx] = ring::make_samples(dev::engine_ring_frames(4096, kDeviceFrames));
    auto in_shared = std::make_shared<dev::DevShared>();
    auto out_shared = std::make_shared<dev::DevShared>();
    dev::CaptureLoop capture(std::move(*is), std::move(in_tx), in_shared);
    dev::RenderLoop render(std::move(*os), std::move(out_rx), out_shared);
    auto pin = ports::SlaveIn::create(std::move(in_rx), in_shared, 1, kDeviceFrames, kBlock, 4096, kRate);
    auto pout = ports::SlaveOut::create(std::move(out_tx), out_shared, 1, kDeviceFrames, kBlock, 4096, kRate);
    if (!pin || !pout || !master->start() || !capture.start() || !render.start()) return r;

    std::vector<float> block(4096);
    float* in_planes[] = {block.data()};
    const float* out_planes[] = {block.data()};
    Latency latency(1.0 + ppm * 1e-6);
    std::uint64_t engine_frames = 0;
    const std::uint64_t settle_at = vt.now() + static_cast<std::uint64_t>(kSettleSeconds * kTps);
    const std::uint64_t end_at = settle_at + static_cast<std::uint64_t>(measure_s * kTps);
    while (vt.now() < end_at) {
        vt.advance(500'000);
        capture.step(0);
        render.step(0);
        if (!master->wait(0)) continue;
        std::size_t frames = 0;
        (void)master->capture([&](std::span<const float> s) { frames += s.size(); });
        frames = std::min<std::size_t>(frames, 4096);
        if (frames == 0) continue;
        const ports::Pass pass{vt.now(), kTps, static_cast<std::uint32_t>(frames), kRate};
        const auto ri = pin->pull(pass, in_planes);
        const auto ro = pout->push(pass, out_planes);
        engine_frames += frames;
        if (vt.now() < settle_at) continue;
        r.in.add(pin->drift_ppm());
        r.out.add(pout->drift_ppm());
        r.in_ppm.add(pin->ppm());
        r.out_ppm.add(pout->ppm());
        latency.add(block[frames - 1], engine_frames - 1, r.latency);
        r.resyncs += ri.resynced + ro.resynced;
    }
    capture.finish();
    render.finish();
    sim::reset();
    return r;
}

// Argument: the devices' drift in ppm. Each iteration is one run with its own
// jitter seeds; the counters average the runs.
void BM_DriftTermSpread(benchmark::State& state) {
    const double ppm = static_cast<double>(state.range(0));
    const double true_in = ppm;
    const double true_out = (1.0 / (1.0 + ppm * 1e-6) - 1.0) * 1e6;
    // Two full walks of a 64-frame store (64 / (rate x drift) seconds each),
    // and at least 120 s.
    const double measure_s = std::max(120.0, 2.0 * 64.0 / (kRate * ppm * 1e-6));
    Spread in_range, in_sd, out_range, out_sd, in_err, out_err, in_corr, out_corr, lat_sd, lat_range, resyncs;
    std::uint64_t seed = 31;
    for (auto _ : state) {
        const Run r = run(ppm, measure_s, seed);
        seed += 10;
        in_range.add(r.in.range());
        in_sd.add(r.in.sd());
        out_range.add(r.out.range());
        out_sd.add(r.out.sd());
        in_err.add(std::abs(r.in.mean() - true_in));
        out_err.add(std::abs(r.out.mean() - true_out));
        in_corr.add(r.in_ppm.sd());
        out_corr.add(r.out_ppm.sd());
        lat_sd.add(r.latency.sd());
        lat_range.add(r.latency.range());
        resyncs.add(r.resyncs);
    }
    // Drift terms: range (max - min) and standard deviation over the window,
    // and how far their mean lies from the true drift.
    state.counters["in_range"] = in_range.mean();
    state.counters["in_sd"] = in_sd.mean();
    state.counters["in_mean_err"] = in_err.mean();
    state.counters["out_range"] = out_range.mean();
    state.counters["out_sd"] = out_sd.mean();
    state.counters["out_mean_err"] = out_err.mean();
    // What is heard: the corrections' standard deviation (ppm) and the input
    // latency's (frames) and range.
    state.counters["in_corr_sd"] = in_corr.mean();
    state.counters["out_corr_sd"] = out_corr.mean();
    state.counters["lat_sd"] = lat_sd.mean();
    state.counters["lat_range"] = lat_range.mean();
    state.counters["resyncs"] = resyncs.mean();
}
BENCHMARK(BM_DriftTermSpread)->Arg(20)->Arg(200)->Arg(1000)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
