#include "kx_audio_io/devthread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "kx_audio_io/rt.hpp"
#include "kx_platform/coreaudio/sim.hpp"
#include "kx_test/alloc_hook.hpp"

namespace ca = kx_audio_io::coreaudio;
namespace dev = kx_audio_io::device;
namespace ring = kx_audio_io::ring;
namespace sim = kx_platform::coreaudio::sim;

namespace {

struct DevThreadTest : ::testing::Test {
    void TearDown() override {
        // A thread left behind by a time-out must be gone before the
        // simulator is reset under it.
        for (int i = 0; i < 2000 && dev::live_threads() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sim::reset();
    }
};

ca::StreamConfig cfg(std::string uid, ca::StreamKind kind, std::uint32_t frames = 512) {
    return {std::move(uid), 48000, frames, kind};
}

constexpr std::uint64_t kSecond = 1'000'000'000;  // virtual host ticks (1 ns each)

TEST(DevThreadGeometry, EngineRingAndWaitTimeOut) {
    EXPECT_EQ(dev::engine_ring_frames(4096, 512), 20480u);
    EXPECT_EQ(dev::engine_ring_frames(0, 64), 4u * 4096);
    EXPECT_EQ(dev::engine_ring_frames(4096, 2048), 4u * 8192);
    EXPECT_EQ(dev::wait_timeout_ms(256, 48000), 20u);
    EXPECT_EQ(dev::wait_timeout_ms(2048, 44100), 92u);
    EXPECT_EQ(dev::wait_timeout_ms(512, 0), 1024000u);  // rate 0 taken as 1
}

TEST(DevThreadFade, GapFadesTheAudioOutAndResumeFadesItIn) {
    const std::size_t ch = 2;
    // 100 frames of audio, then silence: faded out completely, the last at 1/101.
    std::vector<float> block(300 * ch, 0.0f);
    std::fill(block.begin(), block.begin() + 100 * ch, 1.0f);
    dev::fade_at_gap(block, 100 * ch, ch, false, true);
    EXPECT_FLOAT_EQ(block[99 * ch], 1.0f / 101);
    EXPECT_FLOAT_EQ(block[99 * ch + 1], 1.0f / 101);
    EXPECT_FLOAT_EQ(block[0], 100.0f / 101);
    EXPECT_EQ(block[100 * ch], 0.0f);

    struct Case {
        bool resume, gap;
        float first, mid, last;
    } cases[] = {
        {true, false, 1.0f / 241, 1.0f, 1.0f},        // fade in over 240 frames
        {false, true, 1.0f, 1.0f, 1.0f / 241},        // fade out the last 240
        {true, true, 1.0f / 241, 1.0f, 1.0f / 241},   // both edges
        {false, false, 1.0f, 1.0f, 1.0f},             // nothing
    };
    for (const Case& c : cases) {
        std::vector<float> b(1000, 1.0f);
        dev::fade_at_gap(b, b.size(), 1, c.resume, c.gap);
        EXPECT_FLOAT_EQ(b.front(), c.first) << c.resume << c.gap;
        EXPECT_FLOAT_EQ(b[500], c.mid) << c.resume << c.gap;
        EXPECT_FLOAT_EQ(b.back(), c.last) << c.resume << c.gap;
    }
    std::vector<float> tiny(1, 1.0f);
    dev::fade_at_gap(tiny, 1, 2, true, true);  // less than one frame: untouched
    EXPECT_EQ(tiny[0], 1.0f);
}

TEST(DevThreadBurst, ThirdLargestWakeUpRisesAtOnceAndFallsAfterFiveQuietSeconds) {
    dev::DevShared s;
    dev::BurstState st(kSecond);
    const std::uint64_t step = kSecond / 100;
    std::uint64_t i = 0;  // wake-up number; wake i happens at i x step
    auto wake = [&](std::uint64_t frames) {
        s.record_burst(st, frames, kSecond + i++ * step);
        return s.burst.load();
    };
    // Two outliers among 512-frame wake-ups change nothing (wakes 0..6).
    for (std::uint64_t f : {512, 512, 4096, 512, 512, 4096, 512}) wake(f);
    EXPECT_EQ(s.burst.load(), 512u);
    EXPECT_EQ(wake(0), 512u);  // an empty wake publishes the level again (wake 7)
    // A third large wake-up within the window raises it at once (wake 8).
    EXPECT_EQ(wake(4096), 4096u);
    // Wake 19 (the empty wake stored nothing) pushes the first 4096 out of the
    // 16-size window: the estimate falls there, but the level holds 5 s...
    const std::uint64_t fell = 19;
    while (i < fell + 500) EXPECT_EQ(wake(512), 4096u) << i;
    // ...and then drops to the highest estimate seen meanwhile.
    EXPECT_EQ(wake(512), 512u);
}

TEST(DevThreadFailure, CodesCarryTheKindAboveTheStatus) {
    struct Case {
        ca::RtError e;
        std::uint64_t code;
    } cases[] = {
        {ca::RtError::invalidated(), 1ull << 32},
        {ca::RtError::wrong_direction(), 2ull << 32},
        {ca::RtError::os_status(-50), (3ull << 32) | 0xFFFFFFCEull},  // never sign-extended
        {ca::RtError::os_status(0x21686F67), (3ull << 32) | 0x21686F67ull},
        {ca::RtError::too_many_frames(), 4ull << 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dev::failure_code(c.e), c.code);
        EXPECT_EQ(dev::decode_failure(c.code), c.e);
        dev::DevShared s;
        s.fail(c.e);
        EXPECT_EQ(s.current_state(), dev::State::Failed);
        EXPECT_EQ(s.error(), c.e);
    }
    EXPECT_FALSE(dev::decode_failure(0));
    EXPECT_FALSE(dev::decode_failure(9ull << 32));
}

// ---- spawning (real threads, real time) -----------------------------------

TEST_F(DevThreadTest, SpawnReportsTheDevicesOpenError) {
    sim::add_device({.uid = "out", .name = "Out", .output_buffers = {2}});
    auto r = dev::spawn_capture(cfg("out", ca::StreamKind::Input), "dev-in0", 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported: device has no input channels");
    EXPECT_EQ(dev::live_threads(), 0u);  // joined
}

TEST_F(DevThreadTest, SpawnGivesUpWhenTheOpenTakesTooLong) {
    sim::add_device({.uid = "slow", .name = "Slow", .input_buffers = {2}});
    sim::inject(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                sim::Op::GetSize, {.delay_ms = 200, .times = 1});
    auto r = dev::spawn_capture(cfg("slow", ca::StreamKind::Input), "dev-in0", 4096, {.report_timeout = std::chrono::milliseconds(10)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "device open timed out");
    // The thread opens later, finds nobody waiting and ends by itself.
    for (int i = 0; i < 2000 && dev::live_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dev::live_threads(), 0u);
}

TEST_F(DevThreadTest, CaptureThreadFillsTheEngineRingAndStopsWhenDropped) {
    sim::add_device({.uid = "mic", .name = "Mic", .buffer_frames = 256, .input_buffers = {2}});
    auto r = dev::spawn_capture(cfg("mic", ca::StreamKind::Input, 256), "dev-in0", 4096);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->info.channels, 2u);
    EXPECT_EQ(r->info.buffer_frames, 256u);
    EXPECT_EQ(r->info.primed_frames, 512u);
    EXPECT_FALSE(r->info.flag);
    EXPECT_EQ(r->ring.capacity(), 2u * 4 * (4096 + 512));
    auto shared = r->thread.shared();
    while (r->ring.size() < 2 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(shared->current_state(), dev::State::Running);
    EXPECT_NE(shared->last_transfer.load(), 0u);
    // The ramp arrives in order, whole frames.
    std::vector<float> got(2 * 1024);
    r->ring.read(got);
    for (std::size_t f = 0; f < 1024; ++f) {
        EXPECT_EQ(sim::ramp_frame(got[2 * f]), f);
        EXPECT_EQ(sim::ramp_channel(got[2 * f + 1]), 1u);
    }
    { auto t = std::move(r->thread); }
    EXPECT_EQ(shared->current_state(), dev::State::Stopped);
    EXPECT_EQ(dev::live_threads(), 0u);
}

TEST_F(DevThreadTest, RenderThreadOfAVanishedDeviceFailsAsInvalidated) {
    AudioObjectID d = sim::add_device({.uid = "spk", .name = "Spk", .buffer_frames = 256, .output_buffers = {2}});
    auto r = dev::spawn_render(cfg("spk", ca::StreamKind::Output, 256), "dev-out0", 4096);
    ASSERT_TRUE(r) << r.error().message();
    auto shared = r->thread.shared();
    while (shared->current_state() == dev::State::Starting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim::remove_device(d);
    while (shared->current_state() == dev::State::Running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(shared->current_state(), dev::State::Failed);
    EXPECT_EQ(shared->failure.load(), 1ull << 32);
    EXPECT_EQ(shared->error(), ca::RtError::invalidated());
}

TEST_F(DevThreadTest, DroppingTheHandleOfAStalledDeviceReturns) {
    AudioObjectID d = sim::add_device({.uid = "mic", .name = "Mic", .input_buffers = {1}});
    auto r = dev::spawn_capture(cfg("mic", ca::StreamKind::Input), "dev-in1", 4096);
    ASSERT_TRUE(r) << r.error().message();
    sim::stall(d, 1'000'000, false);  // no cycle for a long while
    auto shared = r->thread.shared();
    { auto t = std::move(r->thread); }  // notices the flag at its next time-out
    EXPECT_EQ(shared->current_state(), dev::State::Stopped);
}

// ---- the loops in virtual time ----------------------------------------------

struct LoopTest : ::testing::Test {
    void TearDown() override { sim::reset(); }
};

TEST_F(LoopTest, CaptureCountsWhatAFullEngineRingLosesInWholeFrames) {
    sim::VirtualTime vt;
    AudioObjectID d = sim::add_device({.uid = "mic", .name = "Mic", .buffer_frames = 512, .input_buffers = {3}});
    auto s = ca::Stream::open(cfg("mic", ca::StreamKind::Input));
    ASSERT_TRUE(s);
    auto [tx, rx] = ring::make_samples(3 * 700 + 2);  // room for 700 frames and a stray sample or two
    auto shared = std::make_shared<dev::DevShared>();
    dev::CaptureLoop loop(std::move(*s), std::move(tx), shared);
    ASSERT_TRUE(loop.start());
    EXPECT_EQ(shared->current_state(), dev::State::Running);
    EXPECT_EQ(loop.timeout_ms(), 21u);

    vt.advance(kSecond / 48000 * 512 + 1000);  // one cycle
    {
        kx_test::NoAllocScope guard;
        ASSERT_TRUE(loop.step(0));
        EXPECT_EQ(guard.count(), 0u);
    }
    EXPECT_EQ(shared->frames.load(), 512u);
    EXPECT_EQ(shared->gap_frames.load(), 0u);
    EXPECT_EQ(shared->last_transfer.load(), vt.now());
    vt.advance(kSecond / 48000 * 512);
    ASSERT_TRUE(loop.step(0));
    EXPECT_EQ(shared->frames.load(), 700u);  // whole frames only
    EXPECT_EQ(shared->gap_frames.load(), 324u);
    EXPECT_EQ(rx.size(), 3u * 700);

    // A jump of the device's sample time reaches the device xruns, placed in
    // the engine ring where it lies: after the 1024 frames the device gave
    // before it, less the 324 that the engine ring could not take. It is
    // published before the frames after it enter the ring.
    std::vector<float> drain(3 * 700);
    rx.read(drain);
    sim::jump_sample_time(d, 100);
    vt.advance(kSecond / 48000 * 512);
    {
        kx_test::NoAllocScope guard;
        ASSERT_TRUE(loop.step(0));
        EXPECT_EQ(guard.count(), 0u);
    }
    EXPECT_EQ(shared->device_xruns.load(), 1u);
    EXPECT_EQ(shared->lost_at.load(), 700u);
    EXPECT_EQ(shared->frames.load(), 700u + 512);
    loop.stream().shared().discontinuities.store(2);
    ASSERT_TRUE(loop.step(0));
    EXPECT_EQ(shared->device_xruns.load(), 3u);

    sim::remove_device(d);
    sim::flush_notifications();
    EXPECT_FALSE(loop.step(0));
    EXPECT_EQ(shared->current_state(), dev::State::Failed);
    EXPECT_EQ(shared->failure.load(), 1ull << 32);
    loop.finish();
    EXPECT_EQ(shared->current_state(), dev::State::Failed);  // final
}

// The device ring holds four cycles. A render thread that sleeps through six
// leaves the device two cycles of silence; a skipped cycle is a jump of the
// sample time. Each is one device xrun.
TEST_F(LoopTest, RenderCountsCyclesTheDevicePlayedShortOrSkippedAsDeviceXruns) {
    sim::VirtualTime vt;
    AudioObjectID d = sim::add_device({.uid = "spk", .name = "Spk", .buffer_frames = 256, .output_buffers = {1}});
    auto s = ca::Stream::open(cfg("spk", ca::StreamKind::Output, 256));
    ASSERT_TRUE(s);
    auto [tx, rx] = ring::make_samples(20480);
    std::vector<float> audio(20480, 0.5f);
    tx.write(audio);
    auto shared = std::make_shared<dev::DevShared>();
    dev::RenderLoop loop(std::move(*s), std::move(rx), shared);
    ASSERT_TRUE(loop.start());
    const std::uint64_t cycle = kSecond * 256 / 48000 + 1;
    vt.advance(cycle);
    ASSERT_TRUE(loop.step(0));  // the device ring is full: four cycles
    const std::uint64_t asleep_from = sim::cycles(d);
    vt.advance(6 * cycle);
    const std::uint64_t slept = sim::cycles(d) - asleep_from;
    ASSERT_GT(slept, 4u);
    {
        kx_test::NoAllocScope guard;
        ASSERT_TRUE(loop.step(0));
        EXPECT_EQ(guard.count(), 0u);
    }
    EXPECT_EQ(shared->device_xruns.load(), slept - 4);
    EXPECT_EQ(loop.stream().shared().xrun_frames.load(), 256 * (slept - 4));

    sim::stall(d, 1, true);
    for (int i = 0; i < 3; ++i) {
        vt.advance(cycle);
        ASSERT_TRUE(loop.step(0));
    }
    EXPECT_EQ(shared->device_xruns.load(), slept - 4 + 1);
    loop.finish();
}

TEST_F(LoopTest, RenderPlaysFadedSilenceForAShortRingAndCountsItAfterTheFirstSecond) {
    sim::VirtualTime vt;
    AudioObjectID d = sim::add_device(
        {.uid = "spk", .name = "Spk", .buffer_frames = 256, .output_buffers = {1}, .record_frames = 48000 * 3});
    auto s = ca::Stream::open(cfg("spk", ca::StreamKind::Output, 256));
    ASSERT_TRUE(s);
    auto [tx, rx] = ring::make_samples(20480);
    auto shared = std::make_shared<dev::DevShared>();
    dev::RenderLoop loop(std::move(*s), std::move(rx), shared);
    ASSERT_TRUE(loop.start());
    const std::uint64_t cycle = kSecond * 256 / 48000 + 1;  // never short of a due cycle

    // Empty engine ring: whole blocks of silence, not counted in the first second.
    vt.advance(cycle);
    ASSERT_TRUE(loop.step(0));
    EXPECT_EQ(shared->gap_frames.load(), 0u);
    EXPECT_EQ(shared->frames.load(), 0u);
    // A full block of audio (resuming: faded in).
    std::vector<float> full(256, 1.0f);
    tx.write(full);
    vt.advance(cycle);
    ASSERT_TRUE(loop.step(0));

    // 100 frames of audio and then nothing: faded out to 1/101.
    std::vector<float> audio(100, 1.0f);
    tx.write(audio);
    vt.advance(cycle);
    {
        kx_test::NoAllocScope guard;
        ASSERT_TRUE(loop.step(0));
        EXPECT_EQ(guard.count(), 0u);
    }
    EXPECT_EQ(shared->frames.load(), 356u);
    // The next block with audio fades in over up to 240 frames.
    std::vector<float> more(1000, 1.0f);
    tx.write(more);
    vt.advance(cycle);
    ASSERT_TRUE(loop.step(0));

    vt.advance(kSecond);  // past the first second: short blocks count
    for (int i = 0; i < 3; ++i) {
        vt.advance(cycle);
        ASSERT_TRUE(loop.step(0));
    }
    EXPECT_GT(shared->gap_frames.load(), 0u);
    EXPECT_EQ(shared->burst.load(), 256u);

    auto out = sim::recorded(d);
    auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, out.end());
    EXPECT_FLOAT_EQ(*first, 1.0f / 241);
    const auto at = static_cast<std::size_t>(first - out.begin()) + 256;
    EXPECT_FLOAT_EQ(out[at - 1], 1.0f);
    EXPECT_FLOAT_EQ(out[at], 100.0f / 101);
    EXPECT_FLOAT_EQ(out[at + 99], 1.0f / 101);
    auto resume = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(at + 100), out.end(),
                               [](float v) { return v != 0.0f; });
    ASSERT_NE(resume, out.end());
    EXPECT_FLOAT_EQ(*resume, 1.0f / 241);
    EXPECT_FLOAT_EQ(*(resume + 239), 240.0f / 241);
    loop.finish();
    EXPECT_EQ(shared->current_state(), dev::State::Stopped);
}

}  // namespace
