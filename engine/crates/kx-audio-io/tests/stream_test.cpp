/*
 * Exercises the Core Audio stream wrapper against the simulated HAL. It covers how `open` refuses
 * devices and negotiates rate and buffer size, and that a failed open leaks no CF strings. The I/O
 * procedure is driven by hand through a ring to check how it stores, conceals and counts xruns.
 * Whole streams run in virtual time or on a real-time thread to check priming, multi-buffer
 * interleaving, discontinuities and device removal. Streams are used as `open`, then `start`, then
 * `wait` followed by `capture` or `render`.
 */
#include "kx_audio_io/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kx_platform/coreaudio/sim.hpp"
#include "kx_test/alloc_hook.hpp"

namespace ca = kx_audio_io::coreaudio;
namespace sim = kx_platform::coreaudio::sim;

namespace {

// Resetting the simulator after each fixture test keeps devices added by one test out of the next;
// the IoProc tests use no fixture because they add no devices.
struct StreamTest : ::testing::Test {
    void TearDown() override { sim::reset(); }
};

// Fields go in StreamConfig order: uid, rate, frames, kind. The defaults are 256 frames at 48000
// Hz.
ca::StreamConfig cfg(std::string uid, ca::StreamKind kind, std::uint32_t frames = 256, std::uint32_t rate = 48000) {
    return {std::move(uid), rate, frames, kind};
}

// The device accepts only 44100 Hz and has output channels only, so each config fails for a
// different reason, with the message pinned.
TEST_F(StreamTest, OpenRefusesWhatItCannotServe) {
    sim::add_device({.uid = "out", .name = "Out", .nominal_rate = 44100.0, .accepted_rates = {44100.0}, .output_buffers = {2}});
    struct Case {
        ca::StreamConfig config;
        std::string text;
    } cases[] = {
        {cfg("out", ca::StreamKind::Loopback), "unsupported: loopback capture needs a process tap or a virtual device (port Phase 2)"},
        {cfg("nobody", ca::StreamKind::Output), "device invalidated"},
        {cfg("out", ca::StreamKind::Input), "unsupported: device has no input channels"},
        {cfg("out", ca::StreamKind::Output), "unsupported: device stays at 44100 Hz, engine runs at 48000 Hz"},
    };
    for (const Case& c : cases) {
        auto s = ca::Stream::open(c.config);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.text);
    }
}

// A is not restricted to 44100 Hz, so open switches it to 48000 Hz. The 256 frames asked for are
// below its 512-frame minimum, so the stream keeps 512.
TEST_F(StreamTest, OpenSwitchesTheRateAndKeepsTheBufferSizeTheDeviceAllows) {
    AudioObjectID a = sim::add_device({.uid = "a", .name = "A", .nominal_rate = 44100.0, .min_buffer_frames = 512,
                                       .output_buffers = {2}});
    auto s = ca::Stream::open(cfg("a", ca::StreamKind::Output, 256));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(ca::nominal_rate(a), 48000u);
    EXPECT_EQ(s->buffer_frames(), 512u);  // 256 refused
    // Render space is counted in samples; before start it reads 4 × 512 = 2048.
    EXPECT_EQ(*s->render_space(), 4u * 512);

    // The nominal rate is 0.3 Hz off and setting the rate is made to fail. Open still succeeds,
    // which shows the near rate is accepted without a write.
    AudioObjectID b = sim::add_device({.uid = "b", .name = "B", .nominal_rate = 48000.3, .output_buffers = {1}});
    sim::inject(b, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, sim::Op::Set,
                {.status = kAudioHardwareUnspecifiedError});
    EXPECT_TRUE(ca::Stream::open(cfg("b", ca::StreamKind::Output)));  // close enough: never written
}

// Each CreateIOProc failure fires once (`times = 1`) and must map to its message. A status with no
// mapping is reported as its number.
TEST_F(StreamTest, AFailedOpenLeavesNothingRegistered) {
    AudioObjectID d = sim::add_device({.uid = "d", .name = "D", .input_buffers = {2}});
    struct Case {
        OSStatus status;
        std::string text;
    } cases[] = {
        {kAudioHardwareBadDeviceError, "device invalidated"},
        {kAudioDevicePermissionsError, "device in use by another application"},
        {kAudioHardwareIllegalOperationError, "OSStatus 1852797029"},
    };
    for (const Case& c : cases) {
        sim::inject(d, 0, 0, sim::Op::CreateIOProc, {.status = c.status, .times = 1});
        // The live CF string count is sampled before open, so a failed open must release every
        // string it made.
        long strings = kx_platform::cf::live_strings();
        auto s = ca::Stream::open(cfg("d", ca::StreamKind::Input));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.text);
        EXPECT_EQ(kx_platform::cf::live_strings(), strings);
    }
    // The device is untouched: a later open starts it normally.
    auto s = ca::Stream::open(cfg("d", ca::StreamKind::Input));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->start());
    EXPECT_TRUE(sim::running(d));
}

// Calls the I/O procedure by hand with one interleaved device buffer.
struct ProcFixture {
    // `ctx` is what `io_proc` receives; the producer or consumer held beside it is the test's end
    // of the same ring.
    ca::ProcContext ctx;
    kx_audio_io::ring::SampleProducer producer;
    kx_audio_io::ring::SampleConsumer consumer;
    // For capture, `io_proc` writes into the ring and the test reads it back through `consumer`.
    // For render, the test writes through `producer` and `io_proc` reads. The semaphore starts at
    // zero, so a later non-blocking wait shows whether the cycle signalled it.
    ProcFixture(std::size_t ring_samples, std::uint32_t channels, bool capture) {
        ctx.shared = std::make_shared<ca::Shared>();
        ctx.shared->semaphore = dispatch_semaphore_create(0);
        ctx.channels = channels;
        auto [p, c] = kx_audio_io::ring::make_samples(ring_samples);
        if (capture) {
            ctx.producer = std::move(p);
            consumer = std::move(c);
        } else {
            ctx.consumer = std::move(c);
            producer = std::move(p);
        }
    }
    void cycle(std::vector<float>& data, std::uint32_t channels, bool capture) {
        // One buffer of `channels` interleaved floats, sized in bytes. It is passed as input for
        // capture and as output for render, with the other list null.
        AudioBufferList list{1, {{channels, std::uint32_t(data.size() * 4), data.data()}}};
        AudioTimeStamp ts{};
        ts.mHostTime = 1;
        ca::io_proc(1, &ts, capture ? &list : nullptr, &ts, capture ? nullptr : &list, &ts, &ctx);
    }
};

// Traces: 300 samples of room, mono, 512 frames stores 300 and loses 212. Room 100 at 3 channels
// stores only whole frames: 33 frames = 99 samples, losing (1536 − 99) / 3 = 479. Room 1024 takes
// 512 stereo frames exactly.
TEST(IoProc, CaptureStoresWholeFramesThatFitAndCountsTheRest) {
    struct Case {
        std::size_t room, frames;
        std::uint32_t channels;
        std::size_t stored_samples;
        std::uint32_t xruns;
    } cases[] = {
        {300, 512, 1, 300, 212},
        {100, 512, 3, 99, (512 * 3 - 99) / 3},
        {1024, 512, 2, 1024, 0},
    };
    for (const Case& c : cases) {
        ProcFixture f(c.room, c.channels, true);
        std::vector<float> data(c.frames * c.channels, 0.25f);
        // The cycle runs on the real-time path, so it must not allocate.
        kx_test::NoAllocScope scope;
        f.cycle(data, c.channels, true);
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(f.consumer.size(), c.stored_samples);
        EXPECT_EQ(f.ctx.shared->xrun_frames.load(), c.xruns);
        // A cycle that lost frames is one xrun cycle; the loss lies after
        // the frames it stored.
        const std::uint64_t stored = c.stored_samples / c.channels;
        EXPECT_EQ(f.ctx.shared->stored_frames.load(), stored);
        EXPECT_EQ(f.ctx.shared->xrun_cycles.load(), c.xruns > 0 ? 1u : 0u);
        EXPECT_EQ(f.ctx.shared->lost_at.load(), c.xruns > 0 ? stored : 0u);
        // A return of 0 means the cycle signalled the semaphore.
        EXPECT_EQ(dispatch_semaphore_wait(f.ctx.shared->semaphore, DISPATCH_TIME_NOW), 0);
    }
}

// Before `rendered` is set, the buffer is zeroed without counting an xrun. After it is set, 10
// frames (20 samples) fill a 16-frame buffer, so samples 0..19 play, the rest is silence, and 6
// frames in one cycle count as short.
TEST(IoProc, RenderCountsSilenceOnlyAfterTheFirstRender) {
    ProcFixture f(64, 2, false);
    std::vector<float> data(2 * 16, 1.0f);
    f.cycle(data, 2, false);
    EXPECT_EQ(data[5], 0.0f);
    EXPECT_EQ(f.ctx.shared->xrun_frames.load(), 0u);
    EXPECT_EQ(f.ctx.shared->xrun_cycles.load(), 0u);
    f.ctx.shared->rendered = true;
    std::vector<float> some(20, 0.5f);  // 10 frames waiting
    f.producer.write(some);
    f.cycle(data, 2, false);
    EXPECT_EQ(data[19], 0.5f);
    EXPECT_EQ(data[20], 0.0f);
    EXPECT_EQ(f.ctx.shared->xrun_frames.load(), 6u);
    EXPECT_EQ(f.ctx.shared->xrun_cycles.load(), 1u);  // one short cycle
}

// A 256-frame cycle at 48 kHz lasts about 5.33 ms, so 16 ms gives three cycles. A 2000-frame
// render is refused. The 300 frames rendered as samples 1..600 then play across two cycles: 256
// frames, then 44 frames plus 212 of silence. The recording is five cycles × 256 × 2, with the
// ramp starting after three cycles of silence.
TEST_F(StreamTest, RenderStreamPrimesSilenceAndPlaysWhatIsRendered) {
    sim::VirtualTime vt;
    AudioObjectID d = sim::add_device({.uid = "o", .name = "O", .buffer_frames = 256, .output_buffers = {2}, .record_frames = 4096});
    auto s = ca::Stream::open(cfg("o", ca::StreamKind::Output));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->start());
    // The start counter shows the second start did not reach the device again.
    ASSERT_TRUE(s->start());  // a second start changes nothing
    EXPECT_EQ(s->shared().starts.load(), 1u);
    EXPECT_EQ(*s->render_space(), 1024u - 512u);  // 1024 samples of silence wait
    vt.advance(16'000'000);  // three cycles: two primed, one empty
    EXPECT_EQ(sim::cycles(d), 3u);
    EXPECT_EQ(s->shared().xrun_frames.load(), 0u);  // nothing rendered yet

    auto too_many = s->render(2000, [](std::span<float>) {});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "more frames than the buffer can take");
    kx_test::NoAllocScope scope;
    ASSERT_TRUE(s->render(300, [](std::span<float> b) {
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = float(i + 1);
    }));
    EXPECT_TRUE(s->wait(0));
    EXPECT_EQ(scope.count(), 0u);
    vt.advance(11'000'000);  // two more cycles: 256 + 44 frames of audio, then 212 short
    EXPECT_EQ(s->shared().xrun_frames.load(), 212u);
    auto rec = sim::recorded(d);
    ASSERT_EQ(rec.size(), 5u * 256 * 2);
    EXPECT_EQ(rec[3 * 512 - 1], 0.0f);
    EXPECT_EQ(rec[3 * 512], 1.0f);
    EXPECT_EQ(rec[3 * 512 + 599], 600.0f);
    EXPECT_EQ(rec[3 * 512 + 600], 0.0f);
    // An output stream has nothing to capture, so capture must fail.
    ASSERT_FALSE(s->capture([](std::span<const float>) {}));
}

// The device delivers its channels in two buffers (2 + 1); the stream carries
// all three, interleaved in channel order, and every frame exactly once.
TEST_F(StreamTest, CaptureCarriesEveryChannelOfAMultiBufferDevice) {
    // Each step is three 128-frame cycles plus 1 ns. The ring holds four cycles, so nothing
    // overflows. Over 100 steps at least 299 cycles are collected, and every sample must equal the
    // ramp for its frame and channel, proving order and channel placement.
    sim::VirtualTime vt;
    sim::add_device({.uid = "in", .name = "In", .buffer_frames = 128, .input_buffers = {2, 1}});
    auto s = ca::Stream::open(cfg("in", ca::StreamKind::Input, 128));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->channels(), 3u);
    ASSERT_TRUE(s->start());
    std::vector<float> got;
    got.reserve(3 * 128 * 400);
    for (int i = 0; i < 100; ++i) {
        vt.advance(std::uint64_t(128 * 3) * 1'000'000'000 / 48000 + 1);  // three cycles, the ring holds four
        kx_test::NoAllocScope scope;
        auto n = s->capture([&](std::span<const float> run) { got.insert(got.end(), run.begin(), run.end()); });
        ASSERT_TRUE(n);
        EXPECT_EQ(scope.count(), 0u);
    }
    ASSERT_EQ(got.size() % 3, 0u);
    ASSERT_GE(got.size(), 3u * 128 * 299);
    for (std::size_t f = 0; f < got.size() / 3; ++f) {
        for (std::uint32_t c = 0; c < 3; ++c) {
            ASSERT_EQ(got[f * 3 + c], sim::ramp_value(f, c)) << "frame " << f << " channel " << c;
        }
    }
    EXPECT_EQ(s->shared().xrun_frames.load(), 0u);
    EXPECT_EQ(s->shared().discontinuities.load(), 0u);
}

// A sample-time jump and a stall are each one discontinuity, not an xrun. `lost_at` must equal the
// frames taken before the cycle, which `before` accumulates from the capture counts.
TEST_F(StreamTest, SampleTimeJumpsCountAsDiscontinuities) {
    sim::VirtualTime vt;
    AudioObjectID d = sim::add_device({.uid = "in", .name = "In", .buffer_frames = 64, .input_buffers = {1}});
    auto s = ca::Stream::open(cfg("in", ca::StreamKind::Input, 64));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->start());
    // Each jump lies between the frames stored before its cycle and the
    // cycle's own; the ring (four cycles) is emptied often enough to lose
    // nothing, so that only the jumps place the loss.
    const auto take = [&] { return *s->capture([](std::span<const float>) {}); };
    vt.advance(5'000'000);
    std::uint64_t before = take();
    sim::jump_sample_time(d, 100);
    vt.advance(5'000'000);
    EXPECT_EQ(s->shared().lost_at.load(), before);
    before += take();
    sim::stall(d, 2, true);
    vt.advance(5'000'000);
    EXPECT_EQ(s->shared().lost_at.load(), before);
    EXPECT_EQ(s->shared().discontinuities.load(), 2u);
    EXPECT_EQ(s->shared().xrun_cycles.load(), 0u);
    EXPECT_NE(s->shared().last_host_time.load(), 0u);
}

// The owner thread loops on wait and capture. Removing the device must wake it, and the next
// capture must report invalidated; a timeout instead fails the test.
TEST_F(StreamTest, RemovedDeviceWakesTheWaiterAndInvalidatesTheStream) {
    AudioObjectID d = sim::add_device({.uid = "usb", .name = "USB", .buffer_frames = 64, .input_buffers = {2}});
    auto s = ca::Stream::open(cfg("usb", ca::StreamKind::Input, 64));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->start());
    std::thread owner([&] {
        while (s->wait(1000)) {
            auto r = s->capture([](std::span<const float>) {});
            if (!r) {
                EXPECT_EQ(r.error(), ca::RtError::invalidated());
                return;
            }
        }
        ADD_FAILURE() << "wait timed out instead of waking";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sim::remove_device(d);
    owner.join();
    // After removal, the waiter may have been woken or the stream may be marked dead; either shows
    // the removal reached the stream.
    EXPECT_TRUE(s->wait(0) || s->shared().dead.load());
    EXPECT_EQ(s->render_space().error(), ca::RtError::invalidated());
}

// Real-time I/O thread against an owner thread: what the owner renders comes
// out of the device in order, frame for frame.
TEST_F(StreamTest, RealTimeRenderKeepsEveryFrameInOrder) {
    // Two mono output buffers make a stereo stream. The owner fills all render space on each wake
    // until 4800 ramp frames are written.
    AudioObjectID d = sim::add_device({.uid = "rt", .name = "RT", .buffer_frames = 64, .output_buffers = {1, 1}, .record_frames = 48000});
    auto s = ca::Stream::open(cfg("rt", ca::StreamKind::Output, 64));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->start());
    std::thread owner([&] {
        std::uint64_t next = 0;
        while (next < 4800) {
            if (!s->wait(100)) break;
            std::size_t space = *s->render_space();
            ASSERT_TRUE(s->render(space, [&](std::span<float> b) {
                for (std::size_t i = 0; i < b.size(); i += 2, ++next) {
                    b[i] = sim::ramp_value(next, 0);
                    b[i + 1] = sim::ramp_value(next, 1);
                }
            }));
        }
    });
    owner.join();
    // Waits until render space returns to 4 × 64 samples, the value checked as the drained state,
    // so the recording holds every rendered frame.
    for (int i = 0; i < 100 && *s->render_space() < 4u * 64; ++i) s->wait(100);  // let the ring drain
    ASSERT_TRUE(s->wait(1000));
    auto rec = sim::recorded(d);
    // After the primed silence the ramp follows in order, without a repeat or
    // a lost frame; a late owner only inserts silence, which is counted.
    std::size_t f = 0;
    while (f < rec.size() / 2 && rec[2 * f] == 0.0f && rec[2 * f + 1] == 0.0f) ++f;
    // Leading silence of at least 128 frames comes from priming.
    EXPECT_GE(f, 128u);  // at least the primed silence
    std::uint64_t k = 0, silent = 0;
    for (; f < rec.size() / 2 && k < 4800; ++f) {
        if (rec[2 * f] == 0.0f && rec[2 * f + 1] == 0.0f) {
            ++silent;
            continue;
        }
        ASSERT_EQ(rec[2 * f], sim::ramp_value(k, 0));
        ASSERT_EQ(rec[2 * f + 1], sim::ramp_value(k, 1));
        ++k;
    }
    EXPECT_EQ(k, 4800u);
    // Silent frames inside the ramp may come only from late renders, so there can be no more of
    // them than the counted xrun frames.
    EXPECT_LE(silent, s->shared().xrun_frames.load());
}

}  // namespace
