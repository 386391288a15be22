/*
 * Tests that building a Graph from a GraphSpec sets up its state before any audio runs. The state
 * checked covers clamped channel counts and maps, crosspoint gains, the starting values of fader,
 * mute and solo ramps, ducker depth, the fold coefficients, pan gains, the meter layout and Planar
 * channel slicing. Each test fills a spec with the harness helpers `strip` and `bus`, moves it
 * into a Graph, and reads the resulting fields without processing a block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.hpp"

using namespace kx_mixer_test;
using kx_mixer::graph::Graph;
using kx_mixer::graph::GraphSpec;

// An empty map still yields one channel mapped to input 0, and a ten-entry map keeps only its
// first eight entries (9 down to 2). Bus widths of 0 and 12 become 1 and 8.
TEST(GraphBuild, ChannelCountsAreClampedAndMapsCut) {
    GraphSpec spec;
    spec.strips.push_back(strip(1, 0, {}));
    spec.strips.push_back(strip(2, 0, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    spec.buses.push_back(bus(10, 0));
    spec.buses.push_back(bus(11, 12));
    Graph g(std::move(spec));

    EXPECT_EQ(g.strips[0].channels, 1u);
    EXPECT_EQ(g.strips[0].channel_map[0], 0u);
    ASSERT_EQ(g.strips[1].channels, 8u);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(g.strips[1].channel_map[k], 9 - k);
    EXPECT_EQ(g.buses[0].channels, 1u);
    EXPECT_EQ(g.buses[1].channels, 8u);
    EXPECT_EQ(g.strips[0].out.channels, 2u);  // a mono strip still has a panned pair
    EXPECT_EQ(g.strips[1].work.frames, kx_mixer::buffers::kMaxFrames);
}

TEST(GraphBuild, CrosspointsKeepTheirGainAndMissingOnesAreDisabled) {
    GraphSpec spec;
    spec.strips = {strip(1, 0, {0}), strip(2, 0, {0})};
    spec.buses = {bus(10, 2), bus(11, 2)};
    // There is only one row for two strips, so every crosspoint of strip 2 must come out disabled
    // with 0 dB.
    spec.crosspoints = {{{6.0f, true}, {6.0f, false}}};  // the second row is missing
    Graph g(std::move(spec));

    // 6 dB gives 10^(6/20) = 1.9952623 linear. A disabled send keeps its dB value but its ramp
    // rests at 0.
    EXPECT_FLOAT_EQ(g.crosspoints[0][0].ramp.value, 1.9952623f);
    EXPECT_EQ(g.crosspoints[0][1].ramp.value, 0.0f);
    EXPECT_EQ(g.crosspoints[0][1].gain_db, 6.0f);
    for (const auto& x : g.crosspoints[1]) {
        EXPECT_FALSE(x.enabled);
        EXPECT_EQ(x.ramp.value, 0.0f);
        EXPECT_EQ(x.gain_db, 0.0f);
    }
}

TEST(GraphBuild, SilentFadersMuteAndSolo) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    GraphSpec spec;
    // A very low level, -200 dB, NaN and +infinity are each expected to leave the fader ramp at 0.
    for (float db : {-120.0f, -200.0f, nan, std::numeric_limits<float>::infinity()}) {
        auto s = strip(static_cast<std::uint32_t>(spec.strips.size() + 1), 0, {0});
        s.fader_db = db;
        spec.strips.push_back(s);
    }
    auto muted = strip(20, 0, {0});
    muted.mute = true;
    auto soloed = strip(21, 0, {0});
    soloed.solo = true;
    spec.strips.push_back(muted);
    spec.strips.push_back(soloed);
    auto mb = bus(10, 2);
    mb.mute = true;
    mb.fader_db = 6.0f;
    spec.buses.push_back(mb);
    Graph g(std::move(spec));

    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(g.strips[i].fader.value, 0.0f) << i;
    EXPECT_EQ(g.strips[4].audible.value, 0.0f);
    EXPECT_EQ(g.strips[4].mute_ramp.value, 0.0f);
    EXPECT_EQ(g.strips[5].audible.value, 1.0f);
    // Solo silences an unsoloed strip through `audible`, not through `mute_ramp`, which stays at
    // 1.
    EXPECT_EQ(g.strips[0].audible.value, 0.0f);  // another strip is soloed
    EXPECT_EQ(g.strips[0].mute_ramp.value, 1.0f);
    EXPECT_TRUE(g.any_solo);
    // A muted bus starts with both its fader and mute ramps at 0, even with its fader at +6 dB.
    EXPECT_EQ(g.buses[0].fader.value, 0.0f);
    EXPECT_EQ(g.buses[0].mute_ramp.value, 0.0f);
}

TEST(GraphBuild, DuckerDepthNeverComesFromTheStripsOwnGroup) {
    struct Case {
        std::uint8_t priority;
        std::uint8_t duck_groups;
        float expected_depth;
    };
    // Bit i of duck_groups stands for group i+1. For example, 0b0110 with priority 2 drops its own
    // group 2 and keeps group 3, so the depth is -12.
    const Case cases[] = {
        {2, 0b0110, -12.0f},  // groups 2 and 3: ducked by 3
        {2, 0b0010, 0.0f},    // only its own group
        {0, 0b0001, -12.0f},
        {0, 0b1'0000, 0.0f},  // bits beyond group 4 mean nothing
    };
    for (const Case& c : cases) {
        GraphSpec spec;
        auto s = strip(1, 0, {0});
        s.priority_group = c.priority;
        s.duck_groups = c.duck_groups;
        s.duck_depth_db = -12.0f;
        spec.strips.push_back(s);
        Graph g(std::move(spec));
        EXPECT_EQ(g.strips[0].ducker.depth_db.value, c.expected_depth) << int(c.priority) << " " << int(c.duck_groups);
    }
}

TEST(GraphBuild, FoldMatrixFollowsChannelSelectAndMono) {
    struct Case {
        std::uint8_t select;
        bool mono;
        float r[4];
    };
    const float h = 0.70710677f;
    // With select 0, mono decides between the identity {1,0,0,1} and -3 dB everywhere. Select 1
    // copies one side to both outputs. Select 2, and the out-of-range 7, copy the other side
    // whether or not mono is set.
    const Case cases[] = {
        {0, false, {1, 0, 0, 1}}, {0, true, {h, h, h, h}}, {1, true, {1, 0, 1, 0}},
        {2, true, {0, 1, 0, 1}},  {2, false, {0, 1, 0, 1}}, {7, false, {0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        GraphSpec spec;
        auto s = strip(1, 0, {0, 1});
        s.channel_select = c.select;
        s.mono = c.mono;
        spec.strips.push_back(s);
        Graph g(std::move(spec));
        const auto& st = g.strips[0];
        EXPECT_EQ(st.r0.value, c.r[0]);
        EXPECT_EQ(st.r1.value, c.r[1]);
        EXPECT_EQ(st.r2.value, c.r[2]);
        EXPECT_EQ(st.r3.value, c.r[3]);
        // A new graph starts every fold ramp at its target, so nothing glides on the first block.
        EXPECT_FALSE(st.r0.running() || st.r1.running() || st.r2.running() || st.r3.running());
    }
}

TEST(GraphBuild, SetFoldGlidesOnlyTheRampsThatMove) {
    GraphSpec spec;
    spec.strips.push_back(strip(1, 0, {0, 1}));
    Graph g(std::move(spec));
    auto& s = g.strips[0];
    s.channel_select = 1;
    // Going from identity to select 1 changes only r2 (0 to 1, step 1/960) and r3 (to 0).
    s.set_fold(960);
    EXPECT_FALSE(s.r0.running());  // already 1
    EXPECT_FALSE(s.r1.running());  // already 0
    EXPECT_TRUE(s.r2.running());
    EXPECT_EQ(s.r2.remaining, 960u);
    EXPECT_FLOAT_EQ(s.r2.step, 1.0f / 960.0f);
    EXPECT_EQ(s.r3.target, 0.0f);
}

// Pan 1.0 is hard right. Width 1 pans fully, width 2 only attenuates the left side, and width 4
// ignores pan.
TEST(GraphBuild, PanGainsByWidth) {
    GraphSpec spec;
    for (std::uint32_t m : {1u, 2u, 4u}) {
        std::vector<std::uint16_t> map(m, 0);
        auto s = strip(m, 0, map);
        s.pan = 1.0f;
        spec.strips.push_back(s);
    }
    Graph g(std::move(spec));
    auto mono = g.strips[0].pan_gains();
    EXPECT_NEAR(mono.left, 0.0f, 1e-6f);
    EXPECT_NEAR(mono.right, 1.0f, 1e-6f);
    auto stereo = g.strips[1].pan_gains();  // balance only attenuates the far side
    EXPECT_NEAR(stereo.left, 0.0f, 1e-6f);
    EXPECT_EQ(stereo.right, 1.0f);
    auto wide = g.strips[2].pan_gains();
    EXPECT_EQ(wide.left, 1.0f);
    EXPECT_EQ(wide.right, 1.0f);
    // The pan ramp starts at the value pan_gains computes.
    EXPECT_EQ(g.strips[0].pan_left.value, mono.left);
}

TEST(GraphBuild, MeterLayoutListsStripsThenBuses) {
    GraphSpec spec;
    spec.strips = {strip(7, 0, {0}), strip(3, 0, {0, 1})};
    spec.buses = {bus(1, 2)};
    spec.output_port_channels = {2, 6};
    Graph g(std::move(spec));
    using kx_mixer::meters::MeterRow;
    // Rows are listed strips first and then buses. A bus's first meter channel is the sum of the
    // strip widths, 1 + 2 = 3, and the total is 5.
    EXPECT_EQ(g.meter_layout(), (std::vector<MeterRow>{{1, 7, false}, {2, 3, false}, {2, 1, true}}));
    EXPECT_EQ(g.strip_meter_first, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(g.bus_meter_first, (std::vector<std::size_t>{3}));
    EXPECT_EQ(g.meter_channels(), 5u);
    ASSERT_EQ(g.port_bufs.size(), 2u);
    EXPECT_EQ(g.port_bufs[1].channels, 6u);
    EXPECT_EQ(g.long_ramp, 960u);
    EXPECT_EQ(g.short_ramp, 240u);
}

// A slice length is the smaller of the requested frames and the buffer's frames: 4 stays 4 and 100
// becomes 8.
TEST(Buffers, ChannelSlicesAreCutToTheFrameCount) {
    kx_mixer::buffers::Planar p(3, 8);
    p.channel(2)[0] = 5.0f;
    auto view = p.channels_ref(4);
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view[2].size(), 4u);
    EXPECT_EQ(view[2][0], 5.0f);
    EXPECT_EQ(p.channels_mut(100)[0].size(), 8u);
    kx_mixer::buffers::Planar empty(2, 0);
    std::size_t seen = 0;
    // A zero-frame buffer still yields one empty span per channel, so seen counts 2 channels and 0
    // samples.
    for (auto ch : empty.channels_ref(10)) seen += 1 + ch.size();
    EXPECT_EQ(seen, 2u);
}
