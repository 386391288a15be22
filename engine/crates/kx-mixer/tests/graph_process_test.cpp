#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "harness.hpp"
#include "kx_mixer/params.hpp"

using namespace kx_mixer_test;
using kx_mixer::graph::Graph;
using kx_mixer::graph::GraphSpec;

namespace {
constexpr std::size_t kN = 256;
constexpr std::size_t kAt = 100;  // a sample inside the block

std::vector<float> port_values(const kx_mixer::buffers::Planar& p, std::size_t at = kAt) {
    std::vector<float> v;
    for (std::size_t c = 0; c < p.channels; ++c) v.push_back(p.channel(c)[at]);
    return v;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t c = 0; c < got.size(); ++c) EXPECT_NEAR(got[c], want[c], 1e-5f) << what << " channel " << c;
}
}  // namespace

TEST(GraphProcess, SendsFoldEveryStripWidthIntoEveryBusWidth) {
    struct Case {
        const char* name;
        std::vector<float> input;  // one value per strip channel
        std::size_t bus_channels;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"centred mono into mono at unity", {0.5f}, 1, {0.5f}},
        {"centred mono into stereo", {0.5f}, 2, {0.35355339f, 0.35355339f}},
        {"stereo into mono averages", {0.2f, 0.6f}, 1, {0.4f}},
        {"six channels into mono average", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 1, {0.35f}},
        {"six channels into stereo by parity", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 2, {0.9f, 1.2f}},
        {"stereo into four channels", {0.2f, 0.6f}, 4, {0.2f, 0.6f, 0.0f, 0.0f}},
        {"four channels into six", {0.1f, 0.2f, 0.3f, 0.4f}, 6, {0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.0f}},
        {"eight channels into three", {1, 2, 3, 4, 5, 6, 7, 8}, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        GraphSpec spec;
        std::vector<std::uint16_t> map(c.input.size());
        std::iota(map.begin(), map.end(), std::uint16_t{0});
        spec.strips.push_back(strip(1, 0, map));
        spec.buses.push_back(bus(10, c.bus_channels, {{0, 0}}));
        spec.output_port_channels = {c.bus_channels};
        connect_all(spec);
        auto in = ports({c.input.size()});
        fill_port(in[0], c.input);
        auto out = ports({c.bus_channels});
        Graph g(std::move(spec));
        g.process_rec(kN, in, out, nullptr, nullptr);
        expect_near(port_values(out[0]), c.expected, c.name);
    }
}

TEST(GraphProcess, BusMonoAndOutputPlacement) {
    struct Case {
        std::size_t first_channel;
        std::size_t port;
        std::vector<float> expected;  // the four port channels
    };
    const Case cases[] = {
        {0, 0, {0.4f, 0.4f, 0, 0}},
        {2, 0, {0, 0, 0.4f, 0.4f}},
        {3, 0, {0, 0, 0, 0.4f}},
        {4, 0, {0, 0, 0, 0}},
        {0, 5, {0, 0, 0, 0}},  // no such port
    };
    for (const Case& c : cases) {
        GraphSpec spec;
        spec.strips.push_back(strip(1, 0, {0, 1}));
        auto b = bus(10, 2, {{c.port, c.first_channel}});
        b.mono = true;
        spec.buses.push_back(b);
        connect_all(spec);
        auto in = ports({2});
        fill_port(in[0], {0.2f, 0.6f});
        auto out = ports({4});
        fill_port(out[0], {9, 9, 9, 9});  // stale samples of the previous block
        Graph g(std::move(spec));
        g.process_rec(kN, in, out, nullptr, nullptr);
        expect_near(port_values(out[0]), c.expected, "placement");
    }
}

TEST(GraphProcess, SoloAndMuteDecideWhichStripsReachTheBus) {
    struct Case {
        unsigned mute;  // bit i: strip i
        unsigned solo;
        float expected;
    };
    // Strips carry 0.1, 0.2 and 0.4.
    const Case cases[] = {
        {0b000, 0b000, 0.7f}, {0b001, 0b000, 0.6f}, {0b000, 0b010, 0.2f},
        {0b100, 0b110, 0.2f}, {0b010, 0b010, 0.0f}, {0b000, 0b101, 0.5f},
    };
    for (const Case& c : cases) {
        GraphSpec spec;
        for (std::uint16_t i = 0; i < 3; ++i) {
            auto s = strip(i + 1u, 0, {i});
            s.mute = c.mute >> i & 1u;
            s.solo = c.solo >> i & 1u;
            spec.strips.push_back(s);
        }
        spec.buses.push_back(bus(10, 1, {{0, 0}}));
        connect_all(spec);
        auto in = ports({3});
        fill_port(in[0], {0.1f, 0.2f, 0.4f});
        auto out = ports({1});
        Graph g(std::move(spec));
        g.process_rec(kN, in, out, nullptr, nullptr);
        EXPECT_NEAR(out[0].channel(0)[kAt], c.expected, 1e-6f) << c.mute << " " << c.solo;
    }
}

namespace {
// Strips on channels 0..k of one port, each to a mono bus of its own.
struct DuckRig {
    GraphSpec spec;
    void add(std::uint32_t id, std::uint8_t priority, std::uint8_t duck_groups, float fader_db = 0.0f) {
        auto s = strip(id, 0, {static_cast<std::uint16_t>(spec.strips.size())});
        s.priority_group = priority;
        s.duck_groups = duck_groups;
        s.duck_depth_db = -20.0f;
        s.duck_threshold_db = -40.0f;
        s.fader_db = fader_db;
        spec.strips.push_back(s);
        const std::size_t j = spec.buses.size();
        spec.buses.push_back(bus(100 + id, 1, {{j, 0}}));
    }
    // Runs 300 ms with `loud` strips at 0.5 and the others at 0.001; returns
    // each bus's output relative to its strip's input.
    std::vector<float> run(std::vector<bool> loud) {
        const std::size_t k = spec.strips.size();
        spec.crosspoints.assign(k, std::vector<kx_mixer::graph::XpSpec>(k));
        for (std::size_t i = 0; i < k; ++i) spec.crosspoints[i][i] = {0.0f, true};
        spec.output_port_channels.assign(k, 1);
        std::vector<float> level(k);
        for (std::size_t i = 0; i < k; ++i) level[i] = loud[i] ? 0.5f : 0.001f;
        auto in = ports({k});
        fill_port(in[0], level);
        auto out = ports(spec.output_port_channels);
        graph = std::make_unique<Graph>(spec);
        for (int b = 0; b < 60; ++b) graph->process_rec(240, in, out, nullptr, nullptr);
        std::vector<float> gain(k);
        for (std::size_t i = 0; i < k; ++i) gain[i] = out[i].channel(0)[200] / level[i];
        return gain;
    }
    std::unique_ptr<Graph> graph;
};
constexpr float kDucked = 0.1f;  // -20 dB
}  // namespace

TEST(GraphProcess, AKeyDucksTheStripsOfItsGroup) {
    DuckRig rig;
    rig.add(1, 1, 0);       // key of group 1
    rig.add(2, 0, 0b0001);  // ducked by group 1
    rig.add(3, 0, 0b0010);  // ducked by group 2 only
    auto gain = rig.run({true, false, false});
    EXPECT_NEAR(gain[0], 1.0f, 1e-4f);
    EXPECT_NEAR(gain[1], kDucked, 1e-4f);
    EXPECT_NEAR(gain[2], 1.0f, 1e-4f);
    EXPECT_EQ(rig.graph->keyed_flag[0], 1);
    EXPECT_EQ(rig.graph->keyed_flag[1], 0);
    EXPECT_NEAR(rig.graph->duck_level_db[1], -20.0f, 1e-3f);
    EXPECT_GT(rig.graph->key_level[0], 0.4f);
}

TEST(GraphProcess, AStripIsNeverDuckedByItsOwnKeyButByAnotherGroup) {
    DuckRig own;
    own.add(1, 1, 0b0011);  // keys group 1, ducked by groups 1 and 2
    auto alone = own.run({true});
    EXPECT_NEAR(alone[0], 1.0f, 1e-4f);

    DuckRig other;
    other.add(1, 1, 0b0011);
    other.add(2, 2, 0);  // keys group 2
    auto both = other.run({true, true});
    EXPECT_NEAR(both[0], kDucked, 1e-4f);
    EXPECT_NEAR(both[1], 1.0f, 1e-4f);
}

TEST(GraphProcess, KeysNeedASoundingLiveEnabledStrip) {
    struct Case {
        const char* name;
        float key_fader_db;
        bool key_muted;
        bool ducking_enabled;
    };
    const Case cases[] = {
        {"fader at -120 dB", -120.0f, false, true},
        {"muted key", 0.0f, true, true},
        {"ducking switched off", 0.0f, false, false},
    };
    for (const Case& c : cases) {
        DuckRig rig;
        rig.add(1, 1, 0, c.key_fader_db);
        rig.spec.strips[0].mute = c.key_muted;
        rig.spec.ducking_enabled = c.ducking_enabled;
        rig.add(2, 0, 0b0001);
        auto gain = rig.run({true, false});
        EXPECT_NEAR(gain[1], 1.0f, 1e-4f) << c.name;
        EXPECT_EQ(rig.graph->keyed_flag[0], 0) << c.name;
    }
}

TEST(GraphProcess, LongBlocksAreCutAndEmptyBlocksWriteNothing) {
    GraphSpec spec;
    spec.strips.push_back(strip(1, 0, {0}));
    spec.buses.push_back(bus(10, 1, {{0, 0}}));
    connect_all(spec);
    kx_mixer::buffers::PortBufs in(std::vector<std::size_t>{1}, 8192);
    kx_mixer::buffers::PortBufs out(std::vector<std::size_t>{1}, 8192);
    fill_port(in[0], {0.5f});
    fill_port(out[0], {9.0f});
    Graph g(std::move(spec));
    kx_mixer::meters::MeterStore store(8, 16);
    store.set_layout(0, g.meter_layout());

    g.process_rec(5000, in, out, &store, nullptr);
    EXPECT_NEAR(out[0].channel(0)[4095], 0.5f, 1e-6f);
    EXPECT_EQ(out[0].channel(0)[4096], 9.0f);
    EXPECT_EQ(out[0].channel(0)[4999], 9.0f);
    const float rms_before = g.rms[0];
    EXPECT_GT(rms_before, 0.0f);

    g.capture_kind = kx_mixer::graph::kCaptureStrip;
    g.capture_strip = 1;
    g.process_rec(0, in, out, &store, nullptr);
    EXPECT_EQ(g.captured, 0u);
    EXPECT_EQ(g.peak[0], 0.0f);
    EXPECT_EQ(g.input_peak[1], 0.0f);
    EXPECT_EQ(g.rms[0], rms_before);  // read from the integrator, nothing added
}

TEST(GraphProcess, AStripWithoutItsPortIsSilentAndMetersZero) {
    GraphSpec spec;
    spec.strips.push_back(strip(1, 3, {0}));  // port 3 is not open
    auto unmapped = strip(2, 0, {0, 5});      // channel 5 does not exist
    spec.strips.push_back(unmapped);
    spec.buses.push_back(bus(10, 2, {{0, 0}}));
    connect_all(spec);
    auto in = ports({2});
    fill_port(in[0], {0.5f, 0.5f});
    auto out = ports({2});
    Graph g(std::move(spec));
    g.process_rec(kN, in, out, nullptr, nullptr);
    EXPECT_EQ(g.input_peak[0], 0.0f);
    EXPECT_EQ(g.peak[0], 0.0f);
    EXPECT_EQ(g.input_peak[1], 0.5f);
    EXPECT_EQ(g.input_peak[2], 0.0f);
    expect_near(port_values(out[0]), {0.5f, 0.0f}, "only the mapped channel sounds");
}

TEST(GraphProcess, VoiceCaptureTakesTheMeanAfterChannelSelect) {
    struct Case {
        std::uint8_t select;
        bool mono;
        float expected;
    };
    const Case cases[] = {{0, false, 0.4f}, {1, false, 0.2f}, {2, false, 0.6f}, {0, true, 0.5656854f}};
    for (const Case& c : cases) {
        GraphSpec spec;
        auto s = strip(5, 0, {0, 1});
        s.channel_select = c.select;
        s.mono = c.mono;
        s.denoise_enabled = true;  // the capture sees the signal before suppression
        spec.strips.push_back(s);
        auto in = ports({2});
        fill_port(in[0], {0.2f, 0.6f});
        auto out = ports({});
        Graph g(std::move(spec));
        g.capture_kind = kx_mixer::graph::kCaptureStrip;
        g.capture_strip = 5;
        g.process_rec(kN, in, out, nullptr, nullptr);
        EXPECT_EQ(g.captured, kN);
        EXPECT_NEAR(g.capture[kAt], c.expected, 1e-6f) << int(c.select) << c.mono;
    }
}

TEST(GraphProcess, MetersReachTheStoreWithTheGraphsLayout) {
    GraphSpec spec;
    spec.generation = 4;
    auto s = strip(7, 0, {0, 1});
    s.fader_db = -6.0f;
    spec.strips.push_back(s);
    spec.buses.push_back(bus(3, 2, {{0, 0}}));
    connect_all(spec);
    kx_mixer::meters::MeterStore store(96, 768);
    auto g = build_graph(std::move(spec), &store);
    auto in = ports({2});
    fill_port(in[0], {0.5f, 0.25f});
    auto out = ports({2});
    g->process_rec(kN, in, out, &store, nullptr);

    kx_proto::meter::MeterSnapshot snap;
    EXPECT_TRUE(store.read_full(snap));
    ASSERT_EQ(snap.entries.size(), 2u);
    EXPECT_EQ(snap.entries[0].kind, kx_proto::meter::kKindStrip);
    EXPECT_EQ(snap.entries[0].id, 7u);
    EXPECT_EQ(snap.entries[1].kind, kx_proto::meter::kKindBus);
    const float fader = std::pow(10.0f, -6.0f / 20.0f);
    EXPECT_EQ(snap.values[0].input_peak, 0.5f);
    EXPECT_NEAR(snap.values[0].output_peak, 0.5f * fader, 1e-6f);
    EXPECT_NEAR(snap.values[1].output_peak, 0.25f * fader, 1e-6f);
    EXPECT_NEAR(snap.values[2].input_peak, 0.5f * fader, 1e-6f);  // the bus receives the faded strip
    EXPECT_GT(snap.values[0].rms, 0.0f);
}

namespace {
// A stereo strip carrying DC 0.5 on the left and silence on the right, sent
// at unity into a stereo bus: the right output is the left's share that a
// mono stage moves across, so each frame shows where that stage's fade is.
struct Release {
    const char* name;
    bool bus_mono;    // the bus folds at the start
    bool strip_mono;  // the strip folds at the start
    kx_mixer::graph::ParamMsg release;
    // Both outputs for the part m of the released stage still in effect (1
    // at the switch, 0 once released).
    std::pair<float, float> (*expected)(float m);
};

constexpr float kFold = 0.70710677f;  // a mono strip keeps -3 dB of each side on each side

// Largest distance of either output from the continuous 20 ms fade (960
// frames at 48 kHz) over the release and the blocks after it, run in blocks
// of `frames`; `at` is the frame after the switch where it occurred.
struct Deviation {
    float largest = 0.0f;
    std::size_t at = 0;
};

Deviation release_deviation(const Release& c, std::size_t frames) {
    constexpr std::size_t kFade = 960;
    GraphSpec spec;
    spec.sample_rate = 48000;
    auto s = strip(1, 0, {0, 1});
    s.mono = c.strip_mono;
    spec.strips.push_back(s);
    auto b = bus(10, 2, {{0, 0}});
    b.mono = c.bus_mono;
    spec.buses.push_back(b);
    spec.output_port_channels = {2};
    connect_all(spec);
    auto in = ports({2});
    fill_port(in[0], {0.5f, 0.0f});
    auto out = ports({2});
    Graph g(std::move(spec));
    g.process_rec(frames, in, out, nullptr, nullptr);  // folded and at rest

    g.set_param(c.release, 0.0f);
    Deviation d;
    for (std::size_t done = 0; done < kFade + frames; done += frames) {
        g.process_rec(frames, in, out, nullptr, nullptr);
        for (std::size_t t = 0; t < frames; ++t) {
            const std::size_t k = done + t + 1;  // the first frame already carries one step
            const float m = k >= kFade ? 0.0f : 1.0f - static_cast<float>(k) / static_cast<float>(kFade);
            const auto [left, right] = c.expected(m);
            const float off = std::max(std::fabs(out[0].channel(0)[t] - left), std::fabs(out[0].channel(1)[t] - right));
            if (off > d.largest) d = {off, k};
        }
    }
    return d;
}
}  // namespace

// Switching mono or a send off fades over 20 ms however the audio is cut
// into blocks: a block whose fade ends inside it still carries the fade's
// earlier frames.
TEST(GraphProcess, ReleasesFollowTheContinuousFadeAtEveryBlockSize) {
    namespace k = kx_mixer::graph::param_kind;
    const Release cases[] = {
        {"bus mono off", true, false, {k::bus_mono, 0, 0, 0, 0},
         [](float m) { return std::pair{0.5f - 0.25f * m, 0.25f * m}; }},
        {"strip mono off", false, true, {k::strip_mono, 0, 0, 0, 0},
         [](float m) { return std::pair{0.5f * (1.0f - (1.0f - kFold) * m), 0.5f * kFold * m}; }},
        {"send off", false, false, {k::xp_enabled, 0, 0, 0, 0}, [](float m) { return std::pair{0.5f * m, 0.0f}; }},
    };
    for (const Release& c : cases)
        for (const std::size_t frames : {64u, 100u, 256u, 480u, 512u, 960u, 1024u, 4096u}) {
            const Deviation d = release_deviation(c, frames);
            // The ramps' single-precision steps drift by some millionths
            // over a fade; a fade cut short is off by hundredths.
            EXPECT_LT(d.largest, 1e-4f) << c.name << " in blocks of " << frames << ": off by " << d.largest
                                        << " at frame " << d.at << " of the fade";
        }
}
