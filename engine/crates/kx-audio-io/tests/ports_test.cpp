#include "kx_audio_io/ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include "kx_platform/coreaudio/sim.hpp"
#include "kx_test/alloc_hook.hpp"

namespace ca = kx_audio_io::coreaudio;
namespace dev = kx_audio_io::device;
namespace ports = kx_audio_io::ports;
namespace ring = kx_audio_io::ring;
namespace sim = kx_platform::coreaudio::sim;

namespace {

constexpr std::uint64_t kTps = 1'000'000'000;  // host ticks: nanoseconds
constexpr std::uint32_t kRate = 48000;

std::uint64_t frames_to_ticks(double frames) { return static_cast<std::uint64_t>(frames * kTps / kRate); }

// Plays the device thread by hand: writes a sine into the engine ring and
// keeps the shared counters as the capture loop would.
struct FakeCapture {
    explicit FakeCapture(std::size_t ring_frames, std::size_t channels = 1)
        : channels(channels), v(ring_frames * channels) {
        auto [tx, rx] = ring::make_samples(ring_frames * channels);
        producer = std::move(tx);
        consumer = std::move(rx);
    }
    void deliver(std::size_t frames, std::uint64_t now) {
        frames = std::min(frames, v.size() / channels);
        for (std::size_t f = 0; f < frames; ++f, ++next)
            for (std::size_t c = 0; c < channels; ++c)
                v[f * channels + c] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * next / kRate));
        const std::size_t stored = producer.write(std::span<const float>(v).first(frames * channels)) / channels;
        shared->frames += stored;
        shared->last_transfer = now;
    }
    std::size_t channels;
    std::vector<float> v;  // sized once, so that delivering allocates nothing
    std::uint64_t next = 0;
    ring::SampleProducer producer;
    ring::SampleConsumer consumer;
    std::shared_ptr<dev::DevShared> shared = std::make_shared<dev::DevShared>();
};

ports::SlaveIn make_in(FakeCapture& f, std::uint32_t device_frames = 512, std::uint32_t block = 256) {
    auto p = ports::SlaveIn::create(std::move(f.consumer), f.shared, f.channels, device_frames, block, 4096, kRate);
    EXPECT_TRUE(p);
    return std::move(*p);
}

// Largest step between neighbouring samples: a click stands out against a
// smooth 440 Hz sine (whose steps stay below 0.03).
float largest_step(const std::vector<float>& x) {
    float m = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i) m = std::max(m, std::abs(x[i] - x[i - 1]));
    return m;
}

TEST(PortLayout, InterleaveDeinterleaveAndReadRing) {
    const float a[] = {1, 2, 3};
    const float b[] = {10, 20, 30};
    const float* planes[] = {a, nullptr, b, a};  // a missing plane is silence; extra planes ignored
    std::vector<float> il(9, -1.0f);
    ports::interleave(planes, 3, 3, il);
    EXPECT_EQ(il, (std::vector<float>{1, 0, 10, 2, 0, 20, 3, 0, 30}));

    std::vector<float> p0(3), p1(3);
    float* outs[] = {p0.data(), p1.data()};
    ports::deinterleave(il, 3, 3, outs);  // only as many planes as given
    EXPECT_EQ(p0, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(p1, (std::vector<float>{0, 0, 0}));

    auto [tx, rx] = ring::make_samples(64);
    const std::vector<float> five_and_a_half = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    tx.write(five_and_a_half);
    std::vector<float> dst(8);
    EXPECT_EQ(ports::read_ring(rx, 2, dst), 4u);  // room for 4 frames
    EXPECT_EQ(dst[7], 8.0f);
    std::vector<float> rest(8);
    EXPECT_EQ(ports::read_ring(rx, 2, rest), 1u);  // one whole frame; the stray sample stays
    EXPECT_EQ(rx.size(), 1u);
}

TEST(PortTarget, FollowsTheDevicesBurstsUpToFourThousandFrames) {
    EXPECT_EQ(ports::fill_target(512, 0, 256, 48000), 1200.0);
    EXPECT_EQ(ports::fill_target(512, 2048, 256, 48000), 4272.0);
    EXPECT_EQ(ports::fill_target(512, 5000, 256, 48000), 4096.0 + 4096 + 48 + 128);
    EXPECT_EQ(ports::fill_target(128, 0, 1024, 44100), 128.0 + 1024 + 45 + 128);

    FakeCapture f(20480);
    auto in = make_in(f);
    EXPECT_EQ(in.target(), 1200.0);
    std::vector<float> buf(256);
    float* planes[] = {buf.data()};
    f.shared->burst = 2048;
    in.pull({kTps, kTps, 256, kRate}, planes);
    EXPECT_EQ(in.target(), 4272.0);
    EXPECT_EQ(in.controller().target(), 4272.0);
}

TEST(PortIn, PrimesUntilTheTargetIsWaitingThenSkipsTheExcess) {
    FakeCapture f(20480);
    auto in = make_in(f);
    std::vector<float> buf(256, 1.0f);
    float* planes[] = {buf.data()};
    std::uint64_t now = kTps;
    f.deliver(1000, now);
    auto r = in.pull({now, kTps, 256, kRate}, planes);
    EXPECT_EQ(in.state(), 0);
    EXPECT_EQ(in.consumed(), 0u);
    EXPECT_EQ(r.underrun_frames, 0u);  // the first priming is not a loss
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float v) { return v == 0.0f; }));

    f.deliver(500, now);  // 1500 waiting, fresh
    r = in.pull({now, kTps, 256, kRate}, planes);
    EXPECT_EQ(in.state(), 1);
    // 300 skipped, then one block of real frames read for the converter.
    EXPECT_EQ(in.consumed(), 300u + 256);
    EXPECT_EQ(in.ring_frames(), 1500u - 300 - 256);
    EXPECT_FALSE(r.resynced);
}

TEST(PortIn, AFailedDeviceThreadGivesSilenceAndItsError) {
    FakeCapture f(20480);
    auto in = make_in(f);
    f.deliver(2000, kTps);
    std::vector<float> buf(256, 1.0f);
    float* planes[] = {buf.data()};
    f.shared->fail(ca::RtError::invalidated());
    auto r = in.pull({kTps, kTps, 256, kRate}, planes);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(in.state(), 4);
    EXPECT_EQ(in.error(), ca::RtError::invalidated());
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float v) { return v == 0.0f; }));

    auto [tx, rx] = ring::make_samples(4096);
    auto shared = std::make_shared<dev::DevShared>();
    auto out = ports::SlaveOut::create(std::move(tx), shared, 1, 512, 256, 4096, kRate);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->state(), 0);
    shared->fail(ca::RtError::os_status(-10875));
    const float* src[] = {buf.data()};
    EXPECT_TRUE(out->push({kTps, kTps, 256, kRate}, src).failed);
    EXPECT_EQ(out->state(), 4);
    EXPECT_EQ(out->error(), ca::RtError::os_status(-10875));
}

TEST(PortIn, SteadyPullsNeitherAllocateNorLoseAudio) {
    FakeCapture f(20480, 2);
    auto in = make_in(f);
    std::vector<float> l(256), r(256);
    float* planes[] = {l.data(), r.data()};
    std::uint64_t now = kTps;
    f.deliver(1200, now);
    in.pull({now, kTps, 256, kRate}, planes);
    ASSERT_EQ(in.state(), 1);
    kx_test::NoAllocScope guard;
    std::uint32_t underrun = 0, dropped = 0;
    for (int i = 0; i < 400; ++i) {
        now += frames_to_ticks(256);
        if (i % 2 == 0) f.deliver(512, now);
        auto rep = in.pull({now, kTps, 256, kRate}, planes);
        underrun += rep.underrun_frames;
        dropped += rep.dropped_frames;
    }
    EXPECT_EQ(guard.count(), 0u);
    EXPECT_EQ(underrun, 0u);
    EXPECT_EQ(dropped, 0u);
    EXPECT_NEAR(in.fill(), in.target(), 300.0);
}

TEST(PortIn, ADeviceLossIsConcealedWhereItSurfacesInTheRing) {
    // An engine ring of 1536 frames (a full ring stays within the controller's
    // tolerance) that the device thread finds full: 300 frames of the sine
    // are lost behind everything it holds.
    FakeCapture f(1536);
    auto in = make_in(f, 512, 256);
    std::vector<float> buf(256);
    float* planes[] = {buf.data()};
    std::uint64_t now = kTps;
    f.deliver(1200, now);
    in.pull({now, kTps, 256, kRate}, planes);
    ASSERT_EQ(in.state(), 1);
    f.deliver(f.producer.free(), now);
    f.next += 300;
    f.shared->gap_frames += 300;
    const std::uint64_t loss_at = in.consumed() + 1536;

    std::vector<float> out;
    std::size_t spliced_in_block = 0;
    for (int i = 1; i <= 40; ++i) {
        now += frames_to_ticks(256);
        const std::size_t synthesised = in.concealer().synthesised();
        const std::uint64_t consumed = in.consumed();
        auto rep = in.pull({now, kTps, 256, kRate}, planes);
        f.deliver(std::min<std::size_t>(256, f.producer.free()), now);
        out.insert(out.end(), buf.begin(), buf.end());
        // A new concealment gap restarts the synthetic position (which
        // otherwise only grows, through the crossfade of the first priming).
        if (in.concealer().synthesised() < synthesised) {
            EXPECT_EQ(spliced_in_block, 0u) << "a second splice in block " << i;
            spliced_in_block = static_cast<std::size_t>(i);
            EXPECT_LE(consumed, loss_at);
            EXPECT_GE(in.consumed(), loss_at);
        } else {
            EXPECT_EQ(rep.dropped_frames, 0u) << i;
        }
        EXPECT_EQ(rep.underrun_frames, 0u) << i;
    }
    EXPECT_NE(spliced_in_block, 0u);
    EXPECT_GT(in.consumed(), loss_at);
    // The jump in the sine's phase at the loss is spliced, not heard as a click.
    EXPECT_LT(largest_step(out), 0.06f);
}

TEST(PortOut, AShiftOfMinus300WritesSilenceAndFadesTheNextAudioIn) {
    // A 16-frame engine block keeps the tolerance (256 + 32) below 300 frames.
    auto [tx, rx] = ring::make_samples(20480);
    auto shared = std::make_shared<dev::DevShared>();
    auto made = ports::SlaveOut::create(std::move(tx), shared, 1, 512, 16, 4096, kRate);
    ASSERT_TRUE(made);
    auto& out = *made;
    EXPECT_EQ(out.target(), 1200.0);
    std::vector<float> ones(512, 1.0f);
    const float* src[] = {ones.data()};
    std::uint64_t now = kTps;
    shared->frames = 1;  // the device has taken audio
    shared->last_transfer = now;
    auto first = out.push({now, kTps, 512, kRate}, src);
    EXPECT_FALSE(first.resynced);
    EXPECT_EQ(out.state(), 1);

    // Keeps 1000 frames waiting in the ring; pushes of no frames leave the
    // converter's store as the first push left it, and the estimate counts it.
    auto trim_to_1000 = [&] {
        std::vector<float> scrap(20480);
        if (rx.size() > 1000) rx.read(std::span<float>(scrap).first(rx.size() - 1000));
        ASSERT_EQ(rx.size(), 1000u);
    };
    trim_to_1000();
    now += frames_to_ticks(16);
    shared->last_transfer = now;
    EXPECT_FALSE(out.push({now, kTps, 0, kRate}, src).resynced);
    const double held = out.fill() - 1000.0;
    EXPECT_GE(held, 0.0);
    EXPECT_LT(held, 66.0);

    // Three blocks with the estimate exactly 300 below the target, through
    // the device's age.
    ports::Report rep;
    for (int i = 0; i < 3; ++i) {
        now += frames_to_ticks(16);
        shared->last_transfer = now - frames_to_ticks(1000.0 + held - 900.0);
        rep = out.push({now, kTps, 0, kRate}, src);
        EXPECT_EQ(rep.resynced, i == 2) << i;
    }
    EXPECT_EQ(rep.dropped_frames, 300u);
    rep = out.push({now + frames_to_ticks(16), kTps, 512, kRate}, src);
    std::vector<float> sink(20480);
    const std::size_t n = rx.read(sink);
    ASSERT_GT(n, 1000u + 300 + 240);
    for (std::size_t k = 0; k < 300; ++k) ASSERT_EQ(sink[1000 + k], 0.0f) << k;
    const float* faded = &sink[1000 + 300];
    EXPECT_NEAR(faded[0], 1.0f / 240, 2e-3);
    EXPECT_NEAR(faded[119], 120.0f / 240, 2e-3);
    EXPECT_NEAR(faded[239], 1.0f, 2e-3);
    EXPECT_NEAR(faded[240], 1.0f, 2e-3);
}

TEST(PortOut, SteadyPushesNeitherAllocateNorDrop) {
    auto [tx, rx] = ring::make_samples(2 * 20480);
    auto shared = std::make_shared<dev::DevShared>();
    auto out = ports::SlaveOut::create(std::move(tx), shared, 2, 512, 256, 4096, kRate);
    ASSERT_TRUE(out);
    std::vector<float> l(256, 0.25f);
    const float* src[] = {l.data(), nullptr};
    std::vector<float> take(2 * 512);
    std::uint64_t now = kTps;
    std::uint32_t dropped = 0;
    kx_test::NoAllocScope guard;
    for (int i = 0; i < 400; ++i) {
        now += frames_to_ticks(256);
        if (i % 2 == 1) {  // the device takes 512 frames every other block
            rx.read(take);
            shared->frames += 512;
            shared->last_transfer = now;
        }
        dropped += out->push({now, kTps, 256, kRate}, src).dropped_frames;
    }
    EXPECT_EQ(guard.count(), 0u);
    EXPECT_EQ(dropped, 0u);
    EXPECT_NEAR(out->fill(), out->target(), 300.0);
}

// ---- with a simulated device and its capture loop, in virtual time --------

struct PortSimTest : ::testing::Test {
    void TearDown() override { sim::reset(); }
};

// The device stops for about 30 ms (three 512-frame cycles). Lost cycles
// leave a hole that concealment covers. Late cycles arrive back to back and
// leave about 870 frames of extra latency; the half second during which a
// concealed gap blocks forward re-alignment takes it below the tolerance
// (768 frames), so the rate correction works it off without a re-alignment.
TEST_F(PortSimTest, AThirtyMillisecondDeviceStopIsConcealedAndResumedWithACrossfade) {
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "cycles lost" : "cycles late");
        sim::VirtualTime vt;
        AudioObjectID d = sim::add_device({.uid = "mic", .name = "Mic", .buffer_frames = 512, .input_buffers = {1},
                                           .signal = sim::Signal::Sine, .sine_hz = 440.0, .sine_amplitude = 0.5f});
        auto s = ca::Stream::open({"mic", kRate, 512, ca::StreamKind::Input});
        ASSERT_TRUE(s);
        auto [tx, rx] = ring::make_samples(dev::engine_ring_frames(4096, s->buffer_frames()));
        auto shared = std::make_shared<dev::DevShared>();
        dev::CaptureLoop loop(std::move(*s), std::move(tx), shared);
        ASSERT_TRUE(loop.start());
        auto made = ports::SlaveIn::create(std::move(rx), shared, 1, 512, 256, 4096, kRate);
        ASSERT_TRUE(made);
        auto& in = *made;

        std::vector<float> buf(256), out;
        float* planes[] = {buf.data()};
        const std::uint64_t block = frames_to_ticks(256);
        std::uint64_t next_block = vt.now() + block;
        std::uint32_t underrun = 0, dropped = 0, resyncs = 0;
        // Half a millisecond per step: device cycles, the loop's wake, and
        // the engine's block whenever one falls due.
        auto run = [&](double seconds) {
            const std::uint64_t end = vt.now() + static_cast<std::uint64_t>(seconds * kTps);
            while (vt.now() < end) {
                vt.advance(500'000);
                loop.step(0);
                if (vt.now() >= next_block) {
                    auto r = in.pull({vt.now(), kTps, 256, kRate}, planes);
                    out.insert(out.end(), buf.begin(), buf.end());
                    underrun += r.underrun_frames;
                    dropped += r.dropped_frames;
                    resyncs += r.resynced;
                    next_block += block;
                }
            }
        };
        run(3.0);
        ASSERT_EQ(in.state(), 1);
        ASSERT_EQ(underrun + dropped + resyncs, 0u);
        const std::size_t before = out.size();
        sim::stall(d, 3, lost);
        run(2.0);
        EXPECT_GT(underrun, 0u);        // concealed...
        EXPECT_LT(underrun, 48u * 30);  // ...only while the ring had run dry
        EXPECT_EQ(dropped, 0u);
        EXPECT_EQ(resyncs, 0u);
        EXPECT_LT(std::abs(in.fill() - in.target()), in.controller().tolerance());
        EXPECT_EQ(in.state(), 1);
        EXPECT_EQ(shared->gap_frames.load(), 0u);  // the device thread itself lost nothing
        // No dropout and no click through the gap and the crossfade back.
        std::vector<float> tail(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
        EXPECT_LT(largest_step(tail), 0.06f);
        float low = 1.0f;
        for (std::size_t w = 0; w + 480 <= tail.size(); w += 240) {
            float peak = 0.0f;
            for (std::size_t k = w; k < w + 480; ++k) peak = std::max(peak, std::abs(tail[k]));
            low = std::min(low, peak);
        }
        EXPECT_GT(low, 0.35f);
        loop.finish();
        sim::reset();
    }
}


// A 440 Hz sine at 0.5 from a simulated input device, through its capture
// loop and an input port, in virtual time: half a millisecond per step, the
// loop's wake unless the test keeps its thread asleep, and the engine's
// 256-frame block whenever one falls due. The loop's wake and the pull run
// under the allocation hook.
struct SineCaptureRig {
    static constexpr float kAmplitude = 0.5f;
    static constexpr double kHz = 440.0;

    ::testing::AssertionResult open() {
        device = sim::add_device({.uid = "mic", .name = "Mic", .buffer_frames = 512, .input_buffers = {1},
                                  .signal = sim::Signal::Sine, .sine_hz = kHz, .sine_amplitude = kAmplitude});
        auto s = ca::Stream::open({"mic", kRate, 512, ca::StreamKind::Input});
        if (!s) return ::testing::AssertionFailure() << s.error().message();
        auto [tx, rx] = ring::make_samples(dev::engine_ring_frames(4096, s->buffer_frames()));
        loop.emplace(std::move(*s), std::move(tx), shared);
        if (!loop->start()) return ::testing::AssertionFailure() << "the capture loop did not start";
        auto made = ports::SlaveIn::create(std::move(rx), shared, 1, 512, 256, 4096, kRate);
        if (!made) return ::testing::AssertionFailure() << "no port";
        in.emplace(std::move(*made));
        next_block = vt.now() + block;
        out.reserve(static_cast<std::size_t>(8 * kRate));
        return ::testing::AssertionSuccess();
    }

    // Runs `seconds`; the device thread does not wake before `asleep_until`.
    void run(double seconds, std::uint64_t asleep_until = 0) {
        const std::uint64_t end = vt.now() + static_cast<std::uint64_t>(seconds * kTps);
        float* planes[] = {buf.data()};
        while (vt.now() < end) {
            vt.advance(500'000);
            kx_test::NoAllocScope guard;
            if (vt.now() >= asleep_until) loop->step(0);
            if (vt.now() >= next_block) {
                auto r = in->pull({vt.now(), kTps, 256, kRate}, planes);
                std::copy(buf.begin(), buf.end(), std::back_inserter(out));
                underrun += r.underrun_frames;
                dropped += r.dropped_frames;
                resyncs += r.resynced;
                next_block += block;
            }
            allocations += guard.count();
        }
    }

    // The sine's own largest step from one sample to the next.
    static float sine_step() { return kAmplitude * static_cast<float>(2 * M_PI * kHz / kRate); }

    sim::VirtualTime vt;
    AudioObjectID device = 0;
    std::shared_ptr<dev::DevShared> shared = std::make_shared<dev::DevShared>();
    std::optional<dev::CaptureLoop> loop;
    std::optional<ports::SlaveIn> in;
    std::vector<float> buf = std::vector<float>(256);
    std::vector<float> out;
    const std::uint64_t block = frames_to_ticks(256);
    std::uint64_t next_block = 0;
    std::uint32_t underrun = 0, dropped = 0, resyncs = 0;
    std::size_t allocations = 0;
};

// Frames lost before they reach the engine ring: the device's stream ring
// overflows while the device thread sleeps (or the device delivers five late
// cycles at once), or the device skips a cycle and its sample time jumps.
// Each lost cycle is a device xrun, and the splice where the sound jumps is
// hidden the way a gap in the engine ring is.
TEST_F(PortSimTest, FramesLostInTheDevicesStreamAreCountedAsXrunsAndSplicedWithoutAClick) {
    enum class Loss { ThreadAsleep60ms, FiveLateCycles, OneSkippedCycle };
    struct Case {
        const char* name;
        Loss loss;
    } cases[] = {
        {"device thread asleep for 60 ms", Loss::ThreadAsleep60ms},
        {"five late cycles delivered at once", Loss::FiveLateCycles},
        {"one skipped cycle", Loss::OneSkippedCycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SineCaptureRig rig;
        ASSERT_TRUE(rig.open());
        rig.run(3.0);
        ASSERT_EQ(rig.in->state(), 1);
        ASSERT_EQ(rig.underrun + rig.dropped + rig.resyncs, 0u);
        const std::size_t before = rig.out.size();
        std::uint64_t asleep_until = 0;
        switch (c.loss) {
            case Loss::ThreadAsleep60ms: asleep_until = rig.vt.now() + 60 * kTps / 1000; break;
            case Loss::FiveLateCycles: sim::stall(rig.device, 5, false); break;
            case Loss::OneSkippedCycle: sim::stall(rig.device, 1, true); break;
        }
        rig.run(2.0, asleep_until);

        const ca::Shared& stream = rig.loop->stream().shared();
        const std::uint32_t lost_frames = stream.xrun_frames.load();
        const std::uint32_t xruns = rig.shared->device_xruns.load();
        const std::vector<float> tail(rig.out.begin() + static_cast<std::ptrdiff_t>(before), rig.out.end());
        const float step = largest_step(tail);
        std::printf("%s: splice step %.3f (%.1fx the sine's %.4f); device xruns %u, stream ring lost %u frames; "
                    "port underrun %u dropped %u resyncs %u\n",
                    c.name, step, step / SineCaptureRig::sine_step(), SineCaptureRig::sine_step(), xruns, lost_frames,
                    rig.underrun, rig.dropped, rig.resyncs);

        // Every lost cycle counts: whole cycles of 512 frames overflow a ring
        // of four, and a skipped cycle is one jump of the sample time.
        if (c.loss == Loss::OneSkippedCycle) {
            EXPECT_EQ(lost_frames, 0u);
            EXPECT_EQ(xruns, 1u);
        } else {
            EXPECT_GT(lost_frames, 0u);
            EXPECT_EQ(xruns * 512, lost_frames);
        }
        EXPECT_EQ(rig.shared->gap_frames.load(), 0u);  // the engine ring itself lost nothing
        // No click where the sound was spliced, nor where the concealment
        // repeats the audio around it: within twice the sine's own step.
        EXPECT_LT(step, 2 * SineCaptureRig::sine_step());
        EXPECT_EQ(rig.in->state(), 1);
        EXPECT_EQ(rig.allocations, 0u);
        rig.loop->finish();
        sim::reset();
    }
}

}  // namespace
