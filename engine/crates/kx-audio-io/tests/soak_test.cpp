// Long drift soak in virtual time: a master device paces the engine, a
// secondary input and a secondary output run on their own drifting, jittery
// clocks with occasional bursts, and a frame-index ramp travels from the
// input device through both ports to the output device.
//
// The full run covers 30 simulated minutes; builds without optimisation or
// with a sanitizer run 2 minutes. KX_SOAK_SECONDS overrides either.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr double kDefaultSeconds = 120.0;
#else
constexpr double kDefaultSeconds = 1800.0;
#endif

double soak_seconds() {
    if (const char* s = std::getenv("KX_SOAK_SECONDS")) return std::max(60.0, std::atof(s));
    return kDefaultSeconds;
}

// Follows a ramp of frame indices (value = index mod 2^20) sample by sample
// and adds up where it jumps. The samples carry some rounding noise (floats
// near 2^20 through two sinc converters, up to about half a frame), so the
// follower tracks a smoothed position and counts a jump only when the ramp
// stays more than 0.9 frames off it for 8 samples. Samples near the wrap,
// where the converters' kernels straddle the discontinuity, are stepped over.
class RampFollower {
public:
    explicit RampFollower(double slope) : slope_(slope) {}

    void feed(float v) {
        if (!have_) {
            if (v > kEdge && v < kWrap - kEdge) {
                pos_ = v;
                first_ = v;
                have_ = true;
            }
            return;
        }
        ++samples_;
        pos_ += slope_;
        const double pm = std::fmod(pos_, kWrap);
        if (pm < kEdge || pm > kWrap - kEdge) {
            off_count_ = 0;
            return;
        }
        double d = v - pm;
        if (d > kWrap / 2) d -= kWrap;
        if (d < -kWrap / 2) d += kWrap;
        if (std::abs(d) > 0.9) {
            off_sum_ = off_count_ ? off_sum_ + d : d;
            if (++off_count_ == 8) {
                const double jump = std::round(off_sum_ / 8);
                ++jumps_;
                jump_frames_ += jump;
                pos_ += jump;
                off_count_ = 0;
            }
            return;
        }
        off_count_ = 0;
        max_error_ = std::max(max_error_, std::abs(d));
        pos_ += 0.05 * d;
    }

    bool started() const { return have_; }
    std::uint64_t jumps() const { return jumps_; }
    double jump_frames() const { return jump_frames_; }  // > 0: frames skipped, < 0: repeated
    double advance() const { return pos_ - first_; }
    std::uint64_t samples() const { return samples_; }
    double max_error() const { return max_error_; }

private:
    static constexpr double kWrap = 1048576.0;
    static constexpr double kEdge = 256.0;
    double slope_;
    bool have_ = false;
    double pos_ = 0.0;
    double first_ = 0.0;
    std::uint64_t samples_ = 0;
    std::uint64_t jumps_ = 0;
    double jump_frames_ = 0.0;
    double max_error_ = 0.0;
    double off_sum_ = 0.0;
    int off_count_ = 0;
};

struct PortTotals {
    std::uint64_t underrun = 0, dropped = 0, resyncs = 0;
    double max_fill_error = 0.0;
    void add(const ports::Report& r, double fill, double target) {
        underrun += r.underrun_frames;
        dropped += r.dropped_frames;
        resyncs += r.resynced;
        max_fill_error = std::max(max_fill_error, std::abs(fill - target));
    }
};

TEST(Soak, SecondaryDevicesFollowTheMasterClockWithoutLosingAFrame) {
    const double seconds = soak_seconds();
    const double settle = std::min(60.0, seconds / 4);
    const double master_ppm = -300.0, in_ppm = 120.0, out_ppm = 300.0;
    // The corrections that exactly cancel the drift, in each port's own sense.
    const double true_in = ((1 + in_ppm * 1e-6) / (1 + master_ppm * 1e-6) - 1) * 1e6;
    const double true_out = ((1 + master_ppm * 1e-6) / (1 + out_ppm * 1e-6) - 1) * 1e6;

    sim::VirtualTime vt;
    AudioObjectID master = sim::add_device({.uid = "master", .name = "Master", .buffer_frames = kBlock,
                                            .input_buffers = {1}, .ppm = master_ppm, .jitter_us = 100,
                                            .signal = sim::Signal::Silence, .seed = 11});
    AudioObjectID in_dev = sim::add_device({.uid = "in", .name = "In", .buffer_frames = 512, .input_buffers = {1},
                                            .ppm = in_ppm, .jitter_us = 400, .signal = sim::Signal::Ramp, .seed = 12});
    const auto record = static_cast<std::size_t>((seconds + 1) * kRate);
    AudioObjectID out_dev = sim::add_device({.uid = "out", .name = "Out", .buffer_frames = 512, .output_buffers = {1},
                                             .ppm = out_ppm, .jitter_us = 400, .record_frames = record, .seed = 13});
    (void)master;

    auto ms = ca::Stream::open({"master", kRate, kBlock, ca::StreamKind::Input});
    auto is = ca::Stream::open({"in", kRate, 512, ca::StreamKind::Input});
    auto os = ca::Stream::open({"out", kRate, 512, ca::StreamKind::Output});
    ASSERT_TRUE(ms && is && os);
    ca::Stream master_stream = std::move(*ms);

    auto [in_tx, in_rx] = ring::make_samples(dev::engine_ring_frames(4096, 512));
    auto [out_tx, out_rx] = ring::make_samples(dev::engine_ring_frames(4096, 512));
    auto in_shared = std::make_shared<dev::DevShared>();
    auto out_shared = std::make_shared<dev::DevShared>();
    dev::CaptureLoop capture(std::move(*is), std::move(in_tx), in_shared);
    dev::RenderLoop render(std::move(*os), std::move(out_rx), out_shared);
    auto pin = ports::SlaveIn::create(std::move(in_rx), in_shared, 1, 512, kBlock, 4096, kRate);
    auto pout = ports::SlaveOut::create(std::move(out_tx), out_shared, 1, 512, kBlock, 4096, kRate);
    ASSERT_TRUE(pin && pout);
    ASSERT_TRUE(master_stream.start().has_value());
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(render.start());

    std::vector<float> block(4096);
    float* in_planes[] = {block.data()};
    const float* out_planes[] = {block.data()};
    PortTotals in_all, out_all, in_settled, out_settled;
    // Engine-side ramp: input device frames per master frame.
    RampFollower engine_ramp((1 + in_ppm * 1e-6) / (1 + master_ppm * 1e-6));
    double in_ppm_sum = 0.0, out_ppm_sum = 0.0, in_drift_sum = 0.0, out_drift_sum = 0.0;
    std::uint64_t settled_passes = 0, engine_frames_settled = 0;

    const std::uint64_t step = 500'000;  // half a millisecond
    const std::uint64_t start = vt.now();
    const auto settle_at = start + static_cast<std::uint64_t>(settle * kTps);
    const auto end_at = start + static_cast<std::uint64_t>(seconds * kTps);
    std::uint64_t next_in_burst = start + 97 * kTps, next_out_burst = start + 67 * kTps;
    std::uint64_t out_settle_frame = 0, bursts = 0;
    bool settled = false;
    while (vt.now() < end_at) {
        vt.advance(step);
        capture.step(0);
        render.step(0);
        if (vt.now() >= next_in_burst) {
            sim::stall(in_dev, 1, false);  // two cycles in one wake
            bursts += vt.now() >= settle_at;
            next_in_burst += 97 * kTps;
        }
        if (vt.now() >= next_out_burst) {
            sim::stall(out_dev, 1, false);
            next_out_burst += 67 * kTps;
        }
        if (!master_stream.wait(0)) continue;
        std::size_t frames = 0;
        ASSERT_TRUE(master_stream.capture([&](std::span<const float> s) { frames += s.size(); }).has_value());
        frames = std::min<std::size_t>(frames, 4096);
        if (frames == 0) continue;
        const ports::Pass pass{vt.now(), kTps, static_cast<std::uint32_t>(frames), kRate};
        if (!settled && vt.now() >= settle_at) {
            settled = true;
            out_settle_frame = sim::cycles(out_dev) * 512;
        }
        auto ri = pin->pull(pass, in_planes);
        auto ro = pout->push(pass, out_planes);
        in_all.add(ri, pin->fill(), pin->target());
        out_all.add(ro, pout->fill(), pout->target());
        if (settled) {
            in_settled.add(ri, pin->fill(), pin->target());
            out_settled.add(ro, pout->fill(), pout->target());
            for (std::size_t k = 0; k < frames; ++k) engine_ramp.feed(block[k]);
            in_ppm_sum += pin->ppm();
            out_ppm_sum += pout->ppm();
            in_drift_sum += pin->drift_ppm();
            out_drift_sum += pout->drift_ppm();
            ++settled_passes;
            engine_frames_settled += frames;
        }
    }
    ASSERT_TRUE(settled);

    // End to end: the output device's recording from the settling point on.
    const std::vector<float> rec = sim::recorded(out_dev);
    RampFollower device_ramp((1 + in_ppm * 1e-6) / (1 + out_ppm * 1e-6));
    for (std::size_t k = out_settle_frame; k < rec.size(); ++k) device_ramp.feed(rec[k]);

    const double n = static_cast<double>(settled_passes);
    const double in_mean = in_ppm_sum / n, out_mean = out_ppm_sum / n;
    const double in_drift = in_drift_sum / n, out_drift = out_drift_sum / n;
    std::printf(
        "soak: %.0f s simulated, settled after %.0f s\n"
        "  input : true %+.2f ppm, drift term %+.2f (mean %+.2f), mean correction %+.2f; fill %.0f/%.0f, max error %.0f; "
        "underrun %llu dropped %llu resyncs %llu (all run: %llu/%llu/%llu)\n"
        "  output: true %+.2f ppm, drift term %+.2f (mean %+.2f), mean correction %+.2f; fill %.0f/%.0f, max error %.0f; "
        "underrun %llu dropped %llu resyncs %llu (all run: %llu/%llu/%llu)\n"
        "  engine ramp: %llu samples, %llu jumps (%.1f frames), max deviation %.3f\n"
        "  device ramp: %llu samples, %llu jumps (%.1f frames), max deviation %.3f, advance %.0f\n"
        "  device gap frames in %u out %u, device xruns %u\n",
        seconds, settle, true_in, pin->drift_ppm(), in_drift, in_mean, pin->fill(), pin->target(), in_settled.max_fill_error,
        (unsigned long long)in_settled.underrun, (unsigned long long)in_settled.dropped,
        (unsigned long long)in_settled.resyncs, (unsigned long long)in_all.underrun,
        (unsigned long long)in_all.dropped, (unsigned long long)in_all.resyncs, true_out, pout->drift_ppm(), out_drift, out_mean,
        pout->fill(), pout->target(), out_settled.max_fill_error, (unsigned long long)out_settled.underrun,
        (unsigned long long)out_settled.dropped, (unsigned long long)out_settled.resyncs,
        (unsigned long long)out_all.underrun, (unsigned long long)out_all.dropped,
        (unsigned long long)out_all.resyncs, (unsigned long long)engine_ramp.samples(),
        (unsigned long long)engine_ramp.jumps(), engine_ramp.jump_frames(), engine_ramp.max_error(),
        (unsigned long long)device_ramp.samples(), (unsigned long long)device_ramp.jumps(),
        device_ramp.jump_frames(), device_ramp.max_error(), device_ramp.advance(), in_shared->gap_frames.load(),
        out_shared->gap_frames.load(), in_shared->device_xruns.load());

    // After settling: no re-alignment and nothing dropped. A lone late cycle
    // (two delivered in one wake) outlasts what the fill target holds in
    // reserve by a few frames, which are concealed: a few dozen at most.
    EXPECT_EQ(in_settled.resyncs + out_settled.resyncs, 0u);
    EXPECT_EQ(in_settled.dropped + out_settled.dropped, 0u);
    EXPECT_EQ(out_settled.underrun, 0u);
    EXPECT_LE(in_settled.underrun, 48u * bursts);
    // The fill stays within the controller's tolerance of its target.
    const double tolerance = std::min(1200.0, 256.0) + 2.0 * kBlock;
    EXPECT_LT(in_settled.max_fill_error, tolerance);
    EXPECT_LT(out_settled.max_fill_error, tolerance);
    // Every frame accounted for: the ramp jumps exactly as far as the ports
    // said they dropped or made up, at the engine and at the output device.
    const double in_shift = static_cast<double>(in_settled.dropped) - static_cast<double>(in_settled.underrun);
    ASSERT_TRUE(engine_ramp.started());
    ASSERT_TRUE(device_ramp.started());
    EXPECT_NEAR(engine_ramp.jump_frames(), in_shift, 1.0);
    EXPECT_NEAR(device_ramp.jump_frames(), in_shift, 1.0);
    EXPECT_EQ(in_shared->gap_frames.load() + out_shared->gap_frames.load(), 0u);
    // The correction applied, and the drift term the integrator learnt, match
    // the true drift on average (the drift term itself wanders a few ppm with
    // the devices' jitter). Frames made up at the input are worked off by
    // the same correction, so they add their rate to what it must do.
    const double frames_settled = static_cast<double>(engine_frames_settled);
    const double made_up_ppm = -in_shift / frames_settled * 1e6;
    // A shortened run cannot resolve 2 ppm: the fill wanders by up to its
    // largest error, which moves the mean by that much over the run.
    const double ppm_tol = seconds >= 1800.0 ? 2.0
                                             : 2.0 + 2e6 * std::max(in_settled.max_fill_error, out_settled.max_fill_error) /
                                                         frames_settled;
    std::printf("  input drift plus the rate of frames made up: %+.2f ppm\n", true_in + made_up_ppm);
    EXPECT_NEAR(in_drift, true_in + made_up_ppm, ppm_tol);
    EXPECT_NEAR(in_mean, true_in + made_up_ppm, ppm_tol);
    EXPECT_NEAR(out_drift, true_out, ppm_tol);
    EXPECT_NEAR(out_mean, true_out, ppm_tol);
    // And the ramp advanced by the input device's frames over the output
    // device's: the end-to-end rate ratio holds to within a frame a minute.
    const double out_frames = static_cast<double>(device_ramp.samples());
    EXPECT_NEAR(device_ramp.advance(), out_frames * (1 + in_ppm * 1e-6) / (1 + out_ppm * 1e-6),
                (seconds - settle) / 60.0 + 64.0);
    EXPECT_GT(engine_frames_settled, 0u);

    capture.finish();
    render.finish();
    sim::reset();
}

}  // namespace
