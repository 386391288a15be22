#pragma once
// The drift rig shared by the drift-spread test and benchmark: a master
// device paces the engine, a secondary input and a secondary output run on
// clocks that drift by the same amount against it, with jitter, and their
// device loops move the audio as the device threads do, all in the
// simulator's virtual time. After the ports have settled, the drift term (the
// figure the diagnostics show as the device's drift) is sampled on every pass.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "kx_audio_io/devthread.hpp"
#include "kx_audio_io/ports.hpp"
#include "kx_platform/coreaudio/sim.hpp"

namespace kx_drift_rig {

namespace ca = kx_audio_io::coreaudio;
namespace dev = kx_audio_io::device;
namespace ports = kx_audio_io::ports;
namespace ring = kx_audio_io::ring;
namespace sim = kx_platform::coreaudio::sim;

inline constexpr std::uint64_t kTps = 1'000'000'000;
inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint32_t kBlock = 256;
inline constexpr std::uint32_t kDeviceFrames = 512;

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
// fire up to 400 us early or late, the master up to 100 us. The master's
// jitter draws from `seed`, the input's and the output's from the two seeds
// after it, so that a run can be repeated or varied. A set-up step that fails
// is handed to `failed` with what failed (the test reports it, the benchmark
// has no one to tell), and the run ends there, empty.
template <class Failed>
DriftRun run_drift(double ppm, std::uint64_t seed, double settle_s, double measure_s, Failed failed) {
    DriftRun run;
    run.true_in = ppm;
    run.true_out = (1.0 / (1.0 + ppm * 1e-6) - 1.0) * 1e6;
    {
        sim::VirtualTime vt;
        sim::add_device({.uid = "master", .name = "Master", .buffer_frames = kBlock, .input_buffers = {1},
                         .jitter_us = 100, .signal = sim::Signal::Silence, .seed = seed});
        sim::add_device({.uid = "in", .name = "In", .buffer_frames = kDeviceFrames, .input_buffers = {1}, .ppm = ppm,
                         .jitter_us = 400, .signal = sim::Signal::Ramp, .seed = seed + 1});
        sim::add_device({.uid = "out", .name = "Out", .buffer_frames = kDeviceFrames, .output_buffers = {1},
                         .ppm = ppm, .jitter_us = 400, .seed = seed + 2});
        auto ms = ca::Stream::open({"master", kRate, kBlock, ca::StreamKind::Input});
        auto is = ca::Stream::open({"in", kRate, kDeviceFrames, ca::StreamKind::Input});
        auto os = ca::Stream::open({"out", kRate, kDeviceFrames, ca::StreamKind::Output});
        if (!(ms && is && os)) {
            failed("a simulated device did not open");
            return run;
        }
        ca::Stream master = std::move(*ms);
        auto [in_tx, in_rx] = ring::make_samples(dev::engine_ring_frames(4096, kDeviceFrames));
        auto [out_tx, out_rx] = ring::make_samples(dev::engine_ring_frames(4096, kDeviceFrames));
        auto in_shared = std::make_shared<dev::DevShared>();
        auto out_shared = std::make_shared<dev::DevShared>();
        dev::CaptureLoop capture(std::move(*is), std::move(in_tx), in_shared);
        dev::RenderLoop render(std::move(*os), std::move(out_rx), out_shared);
        auto pin = ports::SlaveIn::create(std::move(in_rx), in_shared, 1, kDeviceFrames, kBlock, 4096, kRate);
        auto pout = ports::SlaveOut::create(std::move(out_tx), out_shared, 1, kDeviceFrames, kBlock, 4096, kRate);
        if (!(pin && pout)) {
            failed("a secondary port was not created");
            return run;
        }
        if (!(master.start().has_value() && capture.start() && render.start())) {
            failed("the master or a device loop did not start");
            return run;
        }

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

}  // namespace kx_drift_rig
