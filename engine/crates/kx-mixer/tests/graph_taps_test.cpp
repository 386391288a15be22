#include <gtest/gtest.h>

#include "harness.hpp"

using namespace kx_mixer_test;
using kx_mixer::graph::Graph;
using kx_mixer::graph::GraphSpec;
using kx_mixer::record::kLineBus;
using kx_mixer::record::kLineStrip;

namespace {
constexpr std::size_t kN = 480;

// A mono strip (id 1, fader -20 dB, panned hard left) and a stereo strip
// (id 2) into a stereo bus (id 10).
GraphSpec two_strips() {
    GraphSpec spec;
    auto a = strip(1, 0, {0});
    a.fader_db = -20.0f;
    a.pan = -1.0f;
    spec.strips.push_back(a);
    spec.strips.push_back(strip(2, 0, {1, 2}));
    spec.buses.push_back(bus(10, 2, {{0, 0}}));
    spec.output_port_channels = {2};
    connect_all(spec);
    return spec;
}
}  // namespace

TEST(GraphTaps, PreFaderTapIgnoresFaderAndPostFaderTapFollowsIt) {
    for (bool pre : {true, false}) {
        Graph g(two_strips());
        auto in = ports({3});
        fill_port(in[0], {0.5f, 0.2f, 0.4f});
        auto out = ports({2});
        Take t = start_take({{kLineStrip, 1, 1, true}, {kLineBus, 10, 2, true}}, false, pre);
        run_block(g, kN, in, out, nullptr, t.rt.get());
        const std::vector<float> s = t.drain_samples();
        ASSERT_EQ(s.size(), 3 * kN);
        // The mono strip: unpanned, before or after its fader.
        EXPECT_NEAR(s[10], pre ? 0.5f : 0.05f, 1e-6f) << pre;
        // The bus: the hard-left mono strip and the stereo strip.
        EXPECT_NEAR(s[kN + 10], 0.05f + 0.2f, 1e-6f) << pre;
        EXPECT_NEAR(s[2 * kN + 10], 0.4f, 1e-6f) << pre;
    }
}

TEST(GraphTaps, PostFaderMixTakesTheMonoStripsPannedPair) {
    Graph g(two_strips());
    auto in = ports({3});
    fill_port(in[0], {0.5f, 0.2f, 0.4f});
    auto out = ports({2});
    Take t = start_take({{kLineStrip, 1, 1, false}}, true, false);
    run_block(g, kN, in, out, nullptr, t.rt.get());
    const std::vector<float> s = t.drain_samples();
    ASSERT_EQ(s.size(), 2 * kN);
    EXPECT_NEAR(s[10], 0.05f, 1e-6f);
    EXPECT_NEAR(s[kN + 10], 0.0f, 1e-6f);
}

TEST(GraphTaps, PreFaderRecordingIgnoresSoloButFollowsMuteWithinFiveMs) {
    GraphSpec spec = two_strips();
    spec.strips[1].solo = true;  // strip 1 is silenced by the solo
    Graph g(std::move(spec));
    auto in = ports({3});
    fill_port(in[0], {0.5f, 0.2f, 0.4f});
    auto out = ports({2});
    Take t = start_take({{kLineStrip, 1, 1, true}}, false, true);

    run_block(g, kN, in, out, nullptr, t.rt.get());
    std::vector<float> s = t.drain_samples();
    EXPECT_EQ(s[10], 0.5f);
    EXPECT_NEAR(out[0].channel(0)[10], 0.2f, 1e-6f);  // only the soloed strip sounds

    // Muting moves the mute ramp over the short ramp length.
    g.strips[0].mute_ramp.set(0.0f, g.short_ramp);
    run_block(g, kN, in, out, nullptr, t.rt.get());
    s = t.drain_samples();
    EXPECT_NEAR(s[119], 0.5f * 0.5f, 1e-3f);
    EXPECT_EQ(s[g.short_ramp - 1], 0.0f);
    EXPECT_EQ(s[kN - 1], 0.0f);
}

TEST(GraphTaps, ALineWhoseStripIsGoneRecordsSilence) {
    Graph g(two_strips());
    auto in = ports({3});
    fill_port(in[0], {0.5f, 0.2f, 0.4f});
    auto out = ports({2});
    Take t = start_take({{kLineStrip, 99, 2, true}}, false, false);
    run_block(g, kN, in, out, nullptr, t.rt.get());
    const std::vector<float> s = t.drain_samples();
    ASSERT_EQ(s.size(), 2 * kN);
    for (float x : s) ASSERT_EQ(x, 0.0f);
}
