/*
 * Tests the mixer that owns the running graph and takes messages between process calls. It checks
 * graph swaps by crossfade or fade-in, the single retired-graph slot that take_retired must empty
 * before another swap is accepted, strip capture, and recorder attach and stop. apply returns an
 * empty optional when it accepted a message and hands the message back whole when it cannot take
 * it yet, and callers keep that message and retry it later. Further tests check that apply and
 * process never allocate, and that graphs pass between threads only through rings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "harness.hpp"
#include "kx_audio_io/ring.hpp"
#include "kx_dsp/denoise.hpp"
#include "kx_dsp/units.hpp"
#include "kx_mixer/mixer.hpp"
#include "kx_test/alloc_hook.hpp"

using namespace kx_mixer_test;
using kx_mixer::graph::Graph;
using kx_mixer::graph::GraphSpec;
using kx_mixer::mixer::Capture;
using kx_mixer::mixer::Mixer;
using kx_mixer::mixer::MixMsg;
namespace pk = kx_mixer::graph::param_kind;

namespace {

constexpr std::uint32_t kRate = 48000;
const float kHalf = kx_dsp::units::linear_gain(-6.0206f);  // 0.5

// One centred mono strip from input channel 0 into a mono bus on output port
// 0 at unity, so the output is the input times the strip fader; further
// output ports (beyond the first channel count) only change the layout.
std::unique_ptr<Graph> dc_graph(float fader_db, std::vector<std::size_t> out_ports = {1}, std::uint64_t gen = 1) {
    GraphSpec spec;
    spec.sample_rate = kRate;
    spec.generation = gen;
    spec.strips.push_back(strip(1, 0, {0}));
    spec.strips[0].fader_db = fader_db;
    spec.buses.push_back(bus(10, 1, {{0, 0}}));
    spec.output_port_channels = std::move(out_ports);
    connect_all(spec);
    return std::make_unique<Graph>(std::move(spec));
}

struct Rig {
    // The input port has two channels of DC 0.2 and 0.4. The strip reads channel 0, so the output
    // is 0.2 times the strip fader gain.
    explicit Rig(std::unique_ptr<Graph> first, std::vector<std::size_t> out_ports = {1})
        : mixer(std::move(first)), out(ports(out_ports)) {
        fill_port(in[0], {0.2f, 0.4f});
    }
    // One block; returns output port 0, channel 0.
    const float* run(std::size_t n) {
        // `out` is reused for every block, so the returned pointer is only valid until the next
        // run.
        mixer.process(n, in, out, nullptr);
        return out[0].channel(0);
    }
    Mixer mixer;
    kx_mixer::buffers::PortBufs in = ports({2});
    kx_mixer::buffers::PortBufs out;
};

}  // namespace

TEST(Mixer, SwapWithTheSamePortsCrossfadesOverTenMilliseconds) {
    Rig r(dc_graph(0.0f));
    r.run(256);
    auto next = dc_graph(-6.0206f);
    const Graph* next_ptr = next.get();
    // The new graph is current at once. The ports are unchanged, so the transition is a crossfade
    // of 480 frames (10 ms at 48 kHz), and the old graph stays on as old_graph instead of being
    // retired.
    ASSERT_FALSE(r.mixer.apply(MixMsg::swap(std::move(next))));
    EXPECT_EQ(&r.mixer.graph(), next_ptr);
    EXPECT_EQ(r.mixer.transition_length(), 480u);
    EXPECT_EQ(r.mixer.transition_mode(), Mixer::Transition::crossfade);
    EXPECT_FALSE(r.mixer.has_retired()) << "the old graph still fades out";

    const float* y = r.run(256);
    EXPECT_NEAR(y[0], 0.2f, 1e-6f);
    // The fade starts at frame 0 of the next block with the new graph weighted t/480. At frame 0
    // the output is all old (0.2). At frame 240 it is half 0.2 and half 0.2·0.5, which is 0.15.
    EXPECT_NEAR(y[240], 0.5f * 0.2f + 0.5f * 0.2f * kHalf, 1e-6f) << "half old, half new";
    EXPECT_GT(y[100], y[200]);
    y = r.run(256);  // frames 256..511: the fade ends at 480
    // Frame 479 still has 1/480 of the old level above the new one; frame 480 is entirely new.
    // Ending the fade moves the old graph into the retired slot.
    EXPECT_NEAR(y[480 - 256 - 1], 0.2f * kHalf + (0.2f - 0.2f * kHalf) / 480.0f, 1e-6f);
    EXPECT_NEAR(y[480 - 256], 0.2f * kHalf, 1e-6f);
    EXPECT_FALSE(r.mixer.in_transition());
    EXPECT_EQ(r.mixer.old_graph(), nullptr);
    EXPECT_TRUE(r.mixer.has_retired());
}

TEST(Mixer, SwapWithOtherPortsFadesInOverFiveMilliseconds) {
    Rig r(dc_graph(0.0f), {1, 2});
    r.run(256);
    // The port layouts differ ({1, 2} against {1, 2, 2}). The old graph is retired at once, and
    // the new one fades in alone over 240 frames (5 ms).
    ASSERT_FALSE(r.mixer.apply(MixMsg::swap(dc_graph(0.0f, {1, 2, 2}))));
    EXPECT_EQ(r.mixer.transition_mode(), Mixer::Transition::fade_in);
    EXPECT_EQ(r.mixer.transition_length(), 240u);
    EXPECT_TRUE(r.mixer.has_retired()) << "the old graph stops at once";
    EXPECT_EQ(r.mixer.old_graph(), nullptr);

    const float* y = r.run(256);
    // The fade-in rises linearly from 0: frame 120 gives 0.1, and from frame 240 on the output is
    // the full 0.2.
    for (std::size_t k : {0, 1, 120, 239, 240, 255}) EXPECT_NEAR(y[k], 0.2f * std::min(k / 240.0f, 1.0f), 1e-6f) << k;
}

TEST(Mixer, ASecondSwapWaitsUntilTheRetiredGraphIsCollected) {
    Rig r(dc_graph(0.0f));
    // A swap with other ports fills the retired slot immediately.
    ASSERT_FALSE(r.mixer.apply(MixMsg::swap(dc_graph(0.0f, {2}))));
    ASSERT_TRUE(r.mixer.has_retired());

    auto third = dc_graph(-6.0f, {2});
    const Graph* third_ptr = third.get();
    // The slot is still full, so this swap is refused. The returned message still owns the third
    // graph, and the second graph stays current.
    auto back = r.mixer.apply(MixMsg::swap(std::move(third)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, MixMsg::Kind::graph);
    EXPECT_EQ(back->new_graph.get(), third_ptr) << "handed back whole";
    EXPECT_NE(&r.mixer.graph(), third_ptr);

    auto collected = r.mixer.take_retired();
    ASSERT_NE(collected, nullptr);
    // Once take_retired has emptied the slot, the same handed-back message is accepted.
    EXPECT_FALSE(r.mixer.apply(std::move(*back)));
    EXPECT_EQ(&r.mixer.graph(), third_ptr);
}

TEST(Mixer, ASwapDuringACrossfadeRetiresTheFadingGraphAndStartsAgain) {
    auto g0 = dc_graph(0.0f);
    auto g1 = dc_graph(-6.0206f);
    const Graph* p0 = g0.get();
    const Graph* p1 = g1.get();
    Rig r(std::move(g0));
    r.mixer.apply(MixMsg::swap(std::move(g1)));
    // 100 of the 480 crossfade frames from g0 to g1 have passed.
    r.run(100);
    ASSERT_TRUE(r.mixer.in_transition());

    // A swap mid-crossfade moves the graph that was fading in (p1) to the old side and the graph
    // that was fading out (p0) to the retired slot. The fade then restarts from position 0 with
    // the full 480 frames.
    r.mixer.apply(MixMsg::swap(dc_graph(-12.0412f)));
    EXPECT_EQ(r.mixer.old_graph(), p1);
    EXPECT_EQ(r.mixer.transition_position(), 0u);
    EXPECT_EQ(r.mixer.transition_length(), 480u);
    auto retired = r.mixer.take_retired();
    EXPECT_EQ(retired.get(), p0);

    const float* y = r.run(256);
    // p1 gives 0.2·0.5 = 0.1 and the newest graph 0.2·0.25 = 0.05, so frame 240 of the new fade is
    // 0.075.
    EXPECT_NEAR(y[0], 0.1f, 1e-6f) << "starts from the graph that was fading in";
    EXPECT_NEAR(y[240], 0.5f * 0.1f + 0.5f * 0.05f, 1e-6f);
}

TEST(Mixer, RetiringWaitsForAFreeSlotOneFrameShortOfTheEnd) {
    Rig r(dc_graph(0.0f));
    // Different ports put the first graph straight into the retired slot;
    // the crossfade that follows finds that slot taken when it ends.
    r.mixer.apply(MixMsg::swap(dc_graph(0.0f, {2})));
    // The slot is emptied so that the next fade-in can retire its predecessor.
    auto held = r.mixer.take_retired();
    r.mixer.apply(MixMsg::swap(dc_graph(0.0f, {2, 1})));  // fade-in: previous graph retired
    r.run(512);
    ASSERT_TRUE(r.mixer.has_retired());
    auto keep = r.mixer.take_retired();
    r.mixer.apply(MixMsg::swap(dc_graph(0.0f, {2, 1})));  // same ports: crossfade
    r.mixer.apply(MixMsg::swap(dc_graph(0.0f, {2, 1}))); // crossfade restarted; the fading one is retired
    ASSERT_TRUE(r.mixer.has_retired());
    // The slot filled by the restarted crossfade is still occupied. The fade therefore holds at
    // 479 of 480 frames with its old graph kept, because ending it would need a free slot.
    r.run(512);
    EXPECT_EQ(r.mixer.transition_position(), 479u);
    EXPECT_NE(r.mixer.old_graph(), nullptr);
    auto first = r.mixer.take_retired();
    // With the slot freed, the next block finishes the transition and retires the old graph.
    r.run(64);
    EXPECT_FALSE(r.mixer.in_transition());
    EXPECT_EQ(r.mixer.old_graph(), nullptr);
    EXPECT_TRUE(r.mixer.has_retired());
}

TEST(Mixer, IdenticalGraphSwapUnderASineMakesNoStepLargerThanTheSignalsOwn) {
    // Gate, equaliser and compressor on: the swap carries the dynamics over,
    // and the crossfade covers the equaliser's fresh start. With noise
    // suppression the new graph takes the running suppressor over.
    for (const bool suppress : {false, true}) {
        auto make = [suppress](std::uint64_t gen) {
            GraphSpec spec;
            spec.sample_rate = kRate;
            spec.generation = gen;
            auto s = strip(1, 0, {0});
            s.gate = {-50.0f, 30.0f, 1.0f, 50.0f, 200.0f, true};
            s.comp = {-20.0f, 4.0f, 5.0f, 100.0f, 6.0f, 3.0f, true};
            s.eq_enabled = true;
            s.eq_bands[0] = {150.0f, 0.0f, 0.7f, 0, true};
            s.eq_bands[1] = {2000.0f, 4.0f, 1.0f, 3, true};
            s.denoise_enabled = suppress;
            spec.strips.push_back(s);
            auto b = bus(10, 2, {{0, 0}});
            b.comp = {-18.0f, 2.0f, 10.0f, 150.0f, 6.0f, 0.0f, true};
            spec.buses.push_back(b);
            spec.output_port_channels = {2};
            connect_all(spec);
            return std::make_unique<Graph>(std::move(spec));
        };
        Mixer mixer(make(1));
        auto in = ports({1});
        auto out = ports({2});
        constexpr std::size_t kBlock = 128;
        double phase = 0.0;
        float last = 0.0f;
        auto block = [&]() {
            float* x = in[0].channel(0);
            // The phase advances by 2π·440/48000 each frame, giving a continuous 440 Hz sine of
            // amplitude 0.5 across blocks.
            for (std::size_t t = 0; t < kBlock; ++t, phase += 2.0 * M_PI * 440.0 / kRate)
                x[t] = static_cast<float>(0.5 * std::sin(phase));
            mixer.process(kBlock, in, out, nullptr);
            float largest = 0.0f;
            const float* y = out[0].channel(0);
            for (std::size_t t = 0; t < kBlock; ++t) {
                // This measures the largest step between consecutive output samples; `last`
                // carries the previous sample across block boundaries.
                largest = std::max(largest, std::fabs(y[t] - last));
                last = y[t];
            }
            return largest;
        };
        for (int b = 0; b < 100; ++b) block();  // settle, past the suppressor's priming
        float steady = 0.0f;
        // `steady` is the sine's own largest step once settled. The assertion keeps the comparison
        // meaningful by requiring output that is not silent.
        for (int b = 0; b < 40; ++b) steady = std::max(steady, block());
        ASSERT_GT(steady, 0.003f) << suppress;

        // The ports are identical, so the swap crossfades. Any discontinuity from restarted
        // processors would show as a step more than 5% above the steady one.
        ASSERT_FALSE(mixer.apply(MixMsg::swap(make(2))));
        float during = 0.0f;
        for (int b = 0; b < 40; ++b) during = std::max(during, block());
        EXPECT_LE(during, steady * 1.05f) << "suppression " << suppress;
        // 40 blocks of 128 frames (5120 frames) go far past the 480-frame crossfade.
        EXPECT_FALSE(mixer.in_transition());
    }
}

// Steady noise on a strip with noise suppression, and a structural edit (a
// strip added) swapped in once the suppressor has settled. The output is
// compared with the same mixer run without a swap, in 5 ms windows of rms
// around the swap: a swap with suppression off changes nothing, and one with
// suppression on may change no more, whatever the strength; nor may a
// second swap in the middle of the crossfade.
TEST(Mixer, SwapWithNoiseSuppressionKeepsTheSuppressedLevel) {
    constexpr std::size_t kBlock = 128;
    constexpr std::size_t kWindow = 240;                      // 5 ms
    // 72000/128 is 562 in integer division, so the swap lands on frame 71936, at a block start.
    constexpr std::size_t kSwapAt = 72000 / kBlock * kBlock;  // 1.5 s: the suppressor has settled
    constexpr std::size_t kSecondSwapAt = kSwapAt + 128;     // mid-crossfade
    constexpr std::size_t kFrames = kSwapAt + 24 * kWindow;
    auto make = [](bool suppress, float amount, std::size_t strips, std::uint64_t gen) {
        GraphSpec spec;
        spec.sample_rate = kRate;
        spec.generation = gen;
        for (std::size_t i = 0; i < strips; ++i) {
            // Strip 1 reads input channel 0 (the noise); any added strip reads channel 1.
            auto s = strip(static_cast<std::uint32_t>(i + 1), 0, {static_cast<std::uint16_t>(i == 0 ? 0 : 1)});
            s.denoise_enabled = suppress;
            s.denoise_amount = amount;
            spec.strips.push_back(s);
        }
        spec.buses.push_back(bus(10, 1, {{0, 0}}));
        spec.output_port_channels = {1};
        connect_all(spec);
        return std::make_unique<Graph>(std::move(spec));
    };
    // 0.05 rms white noise on channel 0; channel 1 (the added strip's) silent.
    std::vector<float> noise(kFrames);
    std::uint32_t seed = 12345;
    for (float& x : noise) {
        // Each step keeps the top 24 bits of the seed scaled by 2^-24, giving uniform values in
        // [-0.5, 0.5) with rms 1/√12 ≈ 0.2887. Multiplying by 0.17320508 brings that to about
        // 0.05.
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<float>(seed >> 8) * 5.9604645e-08f - 0.5f) * 0.17320508f;
    }
    // The whole output of one run; swaps at the given frames.
    auto play = [&](bool suppress, float amount, std::vector<std::size_t> swaps) {
        Mixer mixer(make(suppress, amount, 1, 1));
        auto in = ports({2});
        auto out = ports({1});
        std::vector<float> y(kFrames);
        std::uint64_t gen = 1;
        for (std::size_t at = 0; at < kFrames; at += kBlock) {
            if (std::find(swaps.begin(), swaps.end(), at) != swaps.end()) {
                // Emptying the slot first means no swap is refused. This includes the second swap,
                // which retires the graph that is fading out.
                if (mixer.has_retired()) mixer.take_retired();
                ++gen;
                EXPECT_FALSE(mixer.apply(MixMsg::swap(make(suppress, amount, 2, gen))));
            }
            std::copy_n(noise.begin() + static_cast<std::ptrdiff_t>(at), kBlock, in[0].channel(0));
            mixer.process(kBlock, in, out, nullptr);
            std::copy_n(out[0].channel(0), kBlock, y.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return y;
    };
    auto rms = [](const std::vector<float>& y, std::size_t from) {
        double sum = 0.0;
        // The sum is taken in double over one 240-frame window.
        for (std::size_t t = from; t < from + kWindow; ++t) sum += static_cast<double>(y[t]) * y[t];
        return std::sqrt(sum / kWindow);
    };
    struct Case {
        const char* name;
        bool suppress;
        float amount;
        std::vector<std::size_t> swaps;
    };
    const std::vector<Case> cases = {
        {"off", false, 1.0f, {kSwapAt}},
        {"strength 1", true, 1.0f, {kSwapAt}},
        {"strength 0", true, 0.0f, {kSwapAt}},
        {"strength 0.5", true, 0.5f, {kSwapAt}},
        {"strength 1, swapped again mid-crossfade", true, 1.0f, {kSwapAt, kSecondSwapAt}},
    };
    double off_change_db = 0.0;
    for (const Case& c : cases) {
        const auto plain = play(c.suppress, c.amount, {});
        const auto swapped = play(c.suppress, c.amount, c.swaps);
        // From two windows before the swap to a crossfade and more after.
        double change_db = 0.0;
        double steady = 0.0;
        for (std::size_t w = 0; w < 8; ++w) {
            // There are eight windows, from two before the swap to six after (1920 frames), which
            // covers the 480-frame crossfade of either swap.
            const std::size_t from = kSwapAt - 2 * kWindow + w * kWindow;
            const double a = rms(swapped, from);
            const double b = rms(plain, from);
            // For each window, the level of the swapped run relative to the unswapped run is taken
            // in dB, and the largest absolute value is kept.
            change_db = std::max(change_db, std::fabs(20.0 * std::log10(a / b)));
            steady = std::max(steady, b);
        }
        // A sample-by-sample difference over the same span catches a misaligned block whose rms
        // still matched.
        float largest = 0.0f;
        for (std::size_t t = kSwapAt; t < kSwapAt + 8 * kWindow; ++t)
            largest = std::max(largest, std::fabs(swapped[t] - plain[t]));
        // "off" comes first in the cases, so it sets the baseline that every suppression case must
        // stay within, with 0.05 dB of slack. Reordering the cases would compare against 0.
        if (!c.suppress) off_change_db = change_db;
        EXPECT_LE(change_db, off_change_db + 0.05) << c.name << ", 5 ms rms without a swap up to " << steady;
        // Nor a block of another time: the fading side plays this moment's samples.
        EXPECT_LE(largest, 0.01f * static_cast<float>(steady)) << c.name;
    }
}

TEST(Mixer, CaptureFillsAcrossBlocksAndIsHandedBackWhenFull) {
    GraphSpec spec;
    spec.sample_rate = kRate;
    // Strip 7 reads input channels 0 and 1 (0.2 and 0.4) and feeds no bus.
    spec.strips.push_back(strip(7, 0, {0, 1}));
    Rig r(std::make_unique<Graph>(std::move(spec)));
    auto cap = std::make_unique<Capture>();
    // The samples are prefilled with -1 so that any frame the capture never wrote stays visible.
    cap->samples.assign(96000, -1.0f);
    cap->strip = 7;
    ASSERT_FALSE(r.mixer.apply(MixMsg::attach_capture(std::move(cap))));

    auto second = std::make_unique<Capture>();
    second->samples.assign(10000, -1.0f);
    second->strip = 7;
    auto back = r.mixer.apply(MixMsg::attach_capture(std::move(second)));
    ASSERT_TRUE(back.has_value()) << "one capture at a time";

    // 374 blocks of 256 frames make 95744 frames, short of 96000. The 375th block brings the total
    // to exactly 96000.
    for (int b = 0; b < 374; ++b) r.run(256);
    EXPECT_FALSE(r.mixer.has_finished_capture());
    r.run(256);
    ASSERT_TRUE(r.mixer.has_finished_capture());
    EXPECT_EQ(r.mixer.capture(), nullptr);
    EXPECT_EQ(r.mixer.graph().capture_kind, kx_mixer::graph::kCaptureStrip) << "set for the last block";
    r.run(64);
    EXPECT_EQ(r.mixer.graph().capture_kind, kx_mixer::graph::kCaptureNone);

    // back->capture is the capture refused earlier. It is refused again while the finished capture
    // has not been taken.
    ASSERT_TRUE(r.mixer.apply(MixMsg::attach_capture(std::move(back->capture))).has_value())
        << "refused while the finished one waits";
    auto done = r.mixer.take_finished_capture();
    EXPECT_EQ(done->filled, 96000u);
    EXPECT_NEAR(done->samples.front(), 0.3f, 1e-6f);  // mean of both channels
    EXPECT_NEAR(done->samples.back(), 0.3f, 1e-6f);

    // A stopped capture is handed back with what it has; a long block counts 4096 frames.
    auto third = std::make_unique<Capture>();
    third->samples.assign(10000, -1.0f);
    third->strip = 7;
    ASSERT_FALSE(r.mixer.apply(MixMsg::attach_capture(std::move(third))));
    // One 5000-frame block fills only 4096 samples, as the check below shows.
    r.run(5000);
    ASSERT_FALSE(r.mixer.apply(MixMsg::end_capture()));
    auto stopped = r.mixer.take_finished_capture();
    ASSERT_NE(stopped, nullptr);
    // Samples after the filled count keep their prefilled -1.
    EXPECT_EQ(stopped->filled, 4096u);
    EXPECT_EQ(stopped->samples[4096], -1.0f);
}

TEST(Mixer, RecorderStopWaitsForRoomForTheEndMarker) {
    Rig r(dc_graph(0.0f));
    Take take = start_take({{kx_mixer::record::kLineBus, 10, 1, true}}, false, false, kRate, 48000, 3);
    ASSERT_FALSE(r.mixer.apply(MixMsg::attach_recorder(std::move(take.rt))));
    for (int b = 0; b < 3; ++b) r.run(128);  // the stalled writer's block ring is now full

    // The stop is accepted, but the recorder stays attached in the stopping state because the end
    // marker needs a free place in the full ring.
    ASSERT_FALSE(r.mixer.apply(MixMsg::end_recorder()));
    EXPECT_TRUE(r.mixer.stopping());
    EXPECT_NE(r.mixer.recorder(), nullptr);
    r.run(128);
    EXPECT_TRUE(r.mixer.stopping()) << "still no room";
    EXPECT_FALSE(r.mixer.has_released_recorder());

    auto first = take.blocks.pop();  // the writer frees one place
    ASSERT_TRUE(first.has_value());
    // With one place freed, this block sends the end marker and releases the recorder.
    r.run(128);
    EXPECT_FALSE(r.mixer.stopping());
    EXPECT_EQ(r.mixer.recorder(), nullptr);
    ASSERT_TRUE(r.mixer.has_released_recorder());
    auto blocks = take.drain_blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks.back().kind, kx_mixer::record::kBlockEnd);
    EXPECT_EQ(blocks.back().position, 4u * 128u) << "the block dropped while stopping still counts; none after";

    // While the released take waits to be collected, a new attach is refused. After
    // release_recorder collects it, the handed-back attach is accepted, and release_recorder then
    // returns the attached take directly.
    Take next = start_take({{kx_mixer::record::kLineBus, 10, 1, true}}, false, false);
    auto back = r.mixer.apply(MixMsg::attach_recorder(std::move(next.rt)));
    ASSERT_TRUE(back.has_value()) << "refused while the released take waits";
    auto released = r.mixer.release_recorder();
    EXPECT_NE(released, nullptr);
    EXPECT_FALSE(r.mixer.apply(std::move(*back)));
    EXPECT_NE(r.mixer.release_recorder(), nullptr) << "an attached take is released directly";
    EXPECT_EQ(r.mixer.recorder(), nullptr);
}

TEST(Mixer, ApplyAndProcessNeverAllocate) {
    // This is called before the no-allocation scope opens, so any per-thread setup it does is not
    // counted.
    kx_dsp::denoise::prepare_thread();
    auto make = [](std::vector<std::size_t> out_ports, std::uint64_t gen) {
        GraphSpec spec;
        spec.sample_rate = kRate;
        spec.generation = gen;
        for (std::uint32_t i = 0; i < 3; ++i) {
            auto s = strip(i + 1, 0, {static_cast<std::uint16_t>(i % 2), 1});
            s.denoise_enabled = true;
            s.gate.enabled = s.comp.enabled = s.eq_enabled = s.limiter_enabled = true;
            s.eq_bands[2].enabled = true;
            s.priority_group = i == 0 ? 1 : 0;
            s.duck_groups = i == 0 ? 0 : 1;
            spec.strips.push_back(s);
        }
        spec.buses.push_back(bus(10, 2, {{0, 0}}));
        spec.buses[0].comp.enabled = spec.buses[0].limiter_enabled = true;
        spec.output_port_channels = std::move(out_ports);
        connect_all(spec);
        return std::make_unique<Graph>(std::move(spec));
    };
    kx_mixer::meters::MeterStore store(96, 768);
    Mixer mixer(make({2}, 1));
    store.set_layout(1, mixer.graph().meter_layout());
    auto in = ports({2});
    auto out = ports({2, 2});
    fill_port(in[0], {0.3f, -0.2f});

    // Every graph, capture and take is built before the scope opens, since constructing them
    // allocates. Inside the scope they are only moved into apply.
    std::vector<MixMsg> msgs;
    msgs.push_back(MixMsg::swap(make({2}, 2)));      // crossfade
    msgs.push_back(MixMsg::swap(make({2, 2}, 3)));   // fade-in
    msgs.push_back(MixMsg::swap(make({2, 2}, 4)));   // refused until collected
    auto cap = std::make_unique<Capture>();
    cap->samples.assign(2000, 0.0f);
    cap->strip = 2;
    msgs.push_back(MixMsg::attach_capture(std::move(cap)));
    Take take = start_take({{kx_mixer::record::kLineStrip, 1, 2, true}}, true, true, kRate, 0, 4);
    msgs.push_back(MixMsg::attach_recorder(std::move(take.rt)));
    std::vector<std::unique_ptr<Graph>> collected;
    collected.reserve(8);
    std::optional<MixMsg> parked;
    std::unique_ptr<Capture> finished;
    std::unique_ptr<kx_mixer::record::RecRt> released;

    kx_test::NoAllocScope scope;
    std::size_t next = 0;
    for (int b = 0; b < 60; ++b) {
        // Every parameter kind from 0 to 28 is sent each block with an index of 0 to 6. Many of
        // those indices are beyond the three strips and one bus, so ignored messages are exercised
        // too.
        for (std::uint8_t kind = 0; kind <= 28; ++kind)
            mixer.apply(MixMsg::set({kind, static_cast<std::uint8_t>(b % 7), 1, 0, 0}, b % 2 ? -3.0f : 0.6f));
        // A handed-back message is retried each block until it is accepted. A new message is sent
        // only on every fourth block, and only when nothing is parked.
        if (parked) {
            parked = mixer.apply(std::move(*parked));
        } else if (next < msgs.size() && b % 4 == 0) {
            parked = mixer.apply(std::move(msgs[next++]));
        }
        if (b == 45) mixer.apply(MixMsg::end_recorder());
        if (b == 50) mixer.apply(MixMsg::end_capture());
        // Every third block is 5000 frames, longer than the 4096 frames a capture takes from one
        // block.
        mixer.process(b % 3 ? 256 : 5000, in, out, &store);
        // Retired graphs are collected only every fifth block, so some swaps are refused and
        // parked first. `collected` was reserved beforehand, so these push_backs do not allocate.
        if (b % 5 == 0 && mixer.has_retired()) collected.push_back(mixer.take_retired());
        if (mixer.has_finished_capture()) finished = mixer.take_finished_capture();
        if (mixer.has_released_recorder()) released = mixer.take_released_recorder();
        while (take.blocks.pop()) {  // the writer keeps up with the descriptors only
        }
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(next, msgs.size());
    EXPECT_FALSE(parked.has_value());
    // Generation 4 is current, so the last swap was accepted. The three collected graphs are
    // generations 1, 2 and 3.
    EXPECT_EQ(mixer.graph().generation, 4u);
    EXPECT_EQ(collected.size(), 3u);
    EXPECT_NE(finished, nullptr);
    EXPECT_NE(released, nullptr);
}

// The audio thread's side of the hand-over: graphs arrive through a message
// ring, replaced ones go back through a return ring and are freed by the
// sender. Run under ThreadSanitizer as well.
TEST(Mixer, GraphsCrossThreadsOnlyThroughTheRings) {
    constexpr std::uint64_t kGraphs = 24;
    // The message ring holds 8 and the return ring 2, so a slow collector quickly leaves retired
    // graphs waiting in the mixer.
    auto [tx, rx] = kx_audio_io::ring::make<MixMsg>(8);
    auto [gtx, grx] = kx_audio_io::ring::make<std::unique_ptr<Graph>>(2);
    std::atomic<bool> done{false};
    Mixer mixer(dc_graph(0.0f, {1}, 0));

    // The audio thread takes the receiving end of the message ring and the sending end of the
    // return ring. It runs under its own no-allocation scope, so every graph is built and freed on
    // this thread.
    std::thread audio([&, rx = std::move(rx), gtx = std::move(gtx)]() mutable {
        auto in = ports({2});
        auto out = ports({1, 2});  // wide enough for either layout
        std::optional<MixMsg> parked;
        kx_test::NoAllocScope scope;
        while (!done.load(std::memory_order_acquire)) {
            while (true) {
                // A parked message is retried before anything new is popped, which keeps messages
                // in order.
                std::optional<MixMsg> m = parked ? std::move(parked) : rx.pop();
                parked.reset();
                if (!m) break;
                parked = mixer.apply(std::move(*m));
                if (parked) break;
            }
            mixer.process(64, in, out, nullptr);
            // A retired graph is pushed only when the return ring has room. Otherwise it stays in
            // the slot, and later swaps are handed back and parked.
            if (mixer.has_retired() && !gtx.is_full()) gtx.push(mixer.take_retired());
            std::this_thread::yield();
        }
        EXPECT_EQ(scope.count(), 0u);
    });

    std::uint64_t sent = 0, freed = 0;
    std::optional<MixMsg> pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (freed < kGraphs && std::chrono::steady_clock::now() < deadline) {
        if (!pending && sent < kGraphs) {
            ++sent;
            // Every third graph uses two output ports and so fades in; the others crossfade.
            pending = MixMsg::swap(dc_graph(-1.0f * static_cast<float>(sent), sent % 3 ? std::vector<std::size_t>{1}
                                                                                       : std::vector<std::size_t>{1, 2},
                                            sent));
        }
        if (pending && tx.push(std::move(*pending))) pending.reset();
        // A fader message goes out on every pass. Its push result is ignored, so it is dropped
        // whenever the ring is full.
        tx.push(MixMsg::set({pk::strip_fader, 0, 0, 0, 0}, -2.0f));
        while (auto g = grx.pop()) {
            g->reset();  // freed here, on the sending thread
            ++freed;
        }
        std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(freed, kGraphs);
    // 24 freed graphs are the initial generation-0 graph and generations 1 to 23, and generation
    // 24 is the one still current.
    EXPECT_EQ(mixer.graph().generation, kGraphs);
}
