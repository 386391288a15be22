// Graph building from the state and the device plan: positions, ports,
// outputs, equaliser bands, crosspoints, generations and the meter layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_engine/control/graph.hpp"

namespace st = kx_proto::state;
using kx_engine::control::build_graph;
using kx_engine::control::graph_spec;
using kx_engine::control::GraphIndex;
using kx_engine::control::mx_eq;
using kx_engine::control::PlanPorts;
using kx_engine::control::referenced;

namespace {

// The four device keys used throughout. In `Plan` the first two are inputs and the last two
// outputs, so kMic is input port 0, kLine input port 1, kSpk output port 0 and kPhones output port
// 1.
const std::string kMic = "wasapi:capture:mic";
const std::string kLine = "wasapi:capture:line";
const std::string kSpk = "wasapi:render:spk";
const std::string kPhones = "wasapi:render:phones";

// Every strip is named "s" with the same colour and reads channel 0 of `device` unless other
// channels are given, so a test changes only the field it checks.
st::Strip strip(const std::string& device, std::vector<std::uint16_t> channels = {0}) {
    return st::Strip::make("s", st::Source{device, std::move(channels)}, "#112233");
}

// Each strip reads kMic channel 0 and each bus has two channels. Ids may be passed out of order,
// so a test can check that the build sorts them.
st::EngineState state_with(std::vector<std::uint32_t> strip_ids, std::vector<std::uint32_t> bus_ids) {
    st::EngineState s;
    s.engine.sample_rate = 48000;
    s.engine.block_frames = 480;
    for (std::uint32_t id : strip_ids) s.strips[id] = strip(kMic);
    for (std::uint32_t id : bus_ids) s.buses[id] = st::Bus::make("b", 2);
    return s;
}

// The device plan the graph resolves against. `channels` holds two entries of 2, which come back
// as the spec's `output_port_channels`.
struct Plan {
    std::vector<std::string> inputs{kMic, kLine};
    std::vector<std::string> outputs{kSpk, kPhones};
    std::vector<std::size_t> channels{2, 2};
    PlanPorts ports() const { return {inputs, outputs, channels}; }
};

}  // namespace

// Strip ids {7, 2, 5} take positions 0, 1 and 2 in ascending order (2, 5, 7), and buses {9, 4}
// take positions 4→0 and 9→1. The stale entry for 99 must be gone afterwards, so `graph_spec`
// rebuilds the index rather than adding to it. The crosspoint grid is one row per strip (3) with
// one column per bus (2).
TEST(GraphBuild, StripsAndBusesTakePositionsInAscendingIdAndTheMapsSaySo) {
    const st::EngineState s = state_with({7, 2, 5}, {9, 4});
    const Plan plan;
    GraphIndex index;
    index.strips[99] = 0;  // a stale entry of an earlier build
    auto spec = graph_spec(s, plan.ports(), 1, index);
    ASSERT_EQ(spec.strips.size(), 3u);
    EXPECT_EQ(spec.strips[0].strip_id, 2u);
    EXPECT_EQ(spec.strips[1].strip_id, 5u);
    EXPECT_EQ(spec.strips[2].strip_id, 7u);
    EXPECT_EQ(index.strips, (std::map<std::uint32_t, std::size_t>{{2, 0}, {5, 1}, {7, 2}}));
    EXPECT_EQ(index.buses, (std::map<std::uint32_t, std::size_t>{{4, 0}, {9, 1}}));
    EXPECT_EQ(spec.buses[0].bus_id, 4u);
    ASSERT_EQ(spec.crosspoints.size(), 3u);
    for (const auto& row : spec.crosspoints) EXPECT_EQ(row.size(), 2u);
}

// Strip 1 reads kLine, so it gets input port 1 and keeps its swapped channel map {1, 0}. Strip 2
// names a device missing from the plan, so it gets no port but stays in the spec. Strip 3 stays on
// kMic at port 0.
TEST(GraphBuild, ASourceOutsideThePlanGivesNoPortAndTheStripStays) {
    st::EngineState s = state_with({1, 2, 3}, {});
    s.strips[1].source = {kLine, {1, 0}};
    s.strips[2].source = {"wasapi:capture:gone", {0}};
    const Plan plan;
    GraphIndex index;
    auto spec = graph_spec(s, plan.ports(), 1, index);
    ASSERT_EQ(spec.strips.size(), 3u);
    EXPECT_EQ(spec.strips[0].input_port, std::optional<std::size_t>(1));
    EXPECT_EQ(spec.strips[0].channel_map, (std::vector<std::uint16_t>{1, 0}));
    EXPECT_EQ(spec.strips[1].input_port, std::nullopt);
    EXPECT_EQ(spec.strips[2].input_port, std::optional<std::size_t>(0));
}

// kPhones maps to port 1 from channel 0, the unknown device is dropped, and kSpk maps to port 0
// from channel 2. The two outputs that remain keep their order.
TEST(GraphBuild, AnOutputToADeviceOutsideThePlanIsDroppedAndTheRestKeepOrder) {
    st::EngineState s = state_with({}, {1});
    s.buses[1].outputs = {{kPhones, 0}, {"wasapi:render:gone", 4}, {kSpk, 2}};
    const Plan plan;
    GraphIndex index;
    auto spec = graph_spec(s, plan.ports(), 1, index);
    ASSERT_EQ(spec.buses[0].outputs.size(), 2u);
    EXPECT_EQ(spec.buses[0].outputs[0].port, 1u);
    EXPECT_EQ(spec.buses[0].outputs[0].first_channel, 0u);
    EXPECT_EQ(spec.buses[0].outputs[1].port, 0u);
    EXPECT_EQ(spec.buses[0].outputs[1].first_channel, 2u);
    EXPECT_EQ(spec.output_port_channels, (std::vector<std::size_t>{2, 2}));
}

// `mx_eq` always yields six bands. The given bands are copied field by field, including a disabled
// one. Slots 3 to 5 are filled with disabled bell bands at 1000 Hz, 0 dB and Q 0.7.
TEST(GraphBuild, AnEqualiserWithThreeBandsGetsThreeDefaultBandsAfterThem) {
    st::Eq eq;
    eq.enabled = true;
    eq.bands = {{true, st::EqType::HighPass24, 80.0f, 0.0f, 0.9f},
                {false, st::EqType::LowShelf, 200.0f, -3.0f, 1.0f},
                {true, st::EqType::Notch, 60.0f, 0.0f, 12.0f}};
    const auto mx = mx_eq(eq);
    EXPECT_TRUE(mx.enabled);
    EXPECT_EQ(mx.bands[0].type, kx_dsp::eq::band_type::high_pass_24);
    EXPECT_EQ(mx.bands[0].freq_hz, 80.0f);
    EXPECT_EQ(mx.bands[0].q, 0.9f);
    EXPECT_TRUE(mx.bands[0].enabled);
    EXPECT_EQ(mx.bands[1].gain_db, -3.0f);
    EXPECT_FALSE(mx.bands[1].enabled);
    EXPECT_EQ(mx.bands[2].type, kx_dsp::eq::band_type::notch);
    for (std::size_t k = 3; k < 6; ++k) {
        EXPECT_EQ(mx.bands[k].freq_hz, 1000.0f);
        EXPECT_EQ(mx.bands[k].gain_db, 0.0f);
        EXPECT_EQ(mx.bands[k].q, 0.7f);
        EXPECT_EQ(mx.bands[k].type, kx_dsp::eq::band_type::bell);
        EXPECT_FALSE(mx.bands[k].enabled);
    }
    // Resizing to 8 copies band 0 into slots 3 to 7. Only the first six bands survive the
    // conversion.
    eq.bands.resize(8, eq.bands[0]);  // beyond the sixth: left out
    EXPECT_EQ(mx_eq(eq).bands.size(), 6u);
}

// Strip, bus and ducking settings are checked for how they map into the spec. A strip limit of
// -1.5 dB turns the limiter on with that ceiling, while the bus, given no limit, has its limiter
// off. ChannelSelect::Right becomes 2. Duck groups {1, 3} become the mask 0b101, group n on bit
// n-1. The priority threshold and duck depth reappear as `duck_threshold_db` and `duck_depth_db`.
// The generation argument (42) is passed through unchanged.
TEST(GraphBuild, StripAndBusSettingsReachTheirSpecs) {
    st::EngineState s = state_with({1}, {1});
    st::Strip& x = s.strips[1];
    x.limit_db = -1.5f;
    x.channel_select = st::ChannelSelect::Right;
    x.duck_groups = {1, 3};
    x.priority_group = 2;
    x.priority_threshold_db = -30.0f;
    x.duck_db = -20.0f;
    x.denoise = {true, 0.4f};
    x.gate.enabled = true;
    x.gate.threshold_db = -44.0f;
    x.comp.ratio = 4.0f;
    x.input_gain_db = 3.0f;
    x.pan = -0.5f;
    x.mute = x.solo = x.mono = true;
    st::Bus& b = s.buses[1];
    b.balance = 0.25f;
    b.fader_db = -6.0f;
    b.comp.makeup_db = 2.0f;
    b.comp.enabled = true;
    b.mono = true;
    s.ducking.attack_ms = 20.0f;
    s.ducking.hold_ms = 300.0f;
    s.ducking.release_ms = 900.0f;
    s.ducking.enabled = false;
    s.engine.sample_rate = 96000;
    const Plan plan;
    GraphIndex index;
    auto spec = graph_spec(s, plan.ports(), 42, index);
    const auto& ss = spec.strips[0];
    EXPECT_TRUE(ss.limiter_enabled);
    EXPECT_EQ(ss.limiter_ceiling_db, -1.5f);
    EXPECT_EQ(ss.channel_select, 2);
    EXPECT_EQ(ss.duck_groups, 0b101);
    EXPECT_EQ(ss.priority_group, 2);
    EXPECT_EQ(ss.duck_threshold_db, -30.0f);
    EXPECT_EQ(ss.duck_depth_db, -20.0f);
    EXPECT_TRUE(ss.denoise_enabled);
    EXPECT_EQ(ss.denoise_amount, 0.4f);
    EXPECT_TRUE(ss.gate.enabled);
    EXPECT_EQ(ss.gate.threshold_db, -44.0f);
    EXPECT_EQ(ss.comp.ratio, 4.0f);
    EXPECT_EQ(ss.input_gain_db, 3.0f);
    EXPECT_EQ(ss.pan, -0.5f);
    EXPECT_TRUE(ss.mute && ss.solo && ss.mono);
    const auto& bs = spec.buses[0];
    EXPECT_FALSE(bs.limiter_enabled);
    EXPECT_EQ(bs.balance, 0.25f);
    EXPECT_EQ(bs.fader_db, -6.0f);
    EXPECT_EQ(bs.comp.makeup_db, 2.0f);
    EXPECT_TRUE(bs.comp.enabled);
    EXPECT_TRUE(bs.mono);
    EXPECT_EQ(bs.channels, 2u);
    EXPECT_EQ(spec.duck_attack_ms, 20.0f);
    EXPECT_EQ(spec.duck_hold_ms, 300.0f);
    EXPECT_EQ(spec.duck_release_ms, 900.0f);
    EXPECT_FALSE(spec.ducking_enabled);
    EXPECT_EQ(spec.generation, 42u);
    EXPECT_EQ(spec.sample_rate, 96000u);
}

// `matrix[strip][bus]` lands at `crosspoints[strip position][bus position]`. The absent [1][1] is
// off with 0 dB and a ramp at 0. The enabled [1][2] at 6 dB ramps to the linear gain 10^(6/20) ≈
// 1.9952623. The disabled [2][1] still keeps its -12 dB.
TEST(GraphBuild, AnAbsentCrosspointIsOffAtZeroAndAPresentOneKeepsItsExactGain) {
    st::EngineState s = state_with({1, 2}, {1, 2});
    s.matrix[1][2] = {true, 6.0f};
    s.matrix[2][1] = {false, -12.0f};
    const Plan plan;
    std::uint64_t generation = 0;
    GraphIndex index;
    auto g = build_graph(s, plan.ports(), generation, index, nullptr);
    EXPECT_FALSE(g->crosspoints[0][0].enabled);
    EXPECT_EQ(g->crosspoints[0][0].gain_db, 0.0f);
    EXPECT_EQ(g->crosspoints[0][0].ramp.value, 0.0f);
    EXPECT_TRUE(g->crosspoints[0][1].enabled);
    EXPECT_EQ(g->crosspoints[0][1].ramp.value, 1.9952623f);  // 6 dB, correctly rounded
    EXPECT_FALSE(g->crosspoints[1][0].enabled);
    EXPECT_EQ(g->crosspoints[1][0].gain_db, -12.0f);
}

// Each `build_graph` call raises `generation` before using it, so starting from 6 the three builds
// get 7, 8 and 9, and the counter ends at 9. The meter layout is checked after a build given no
// store (nullptr) sat between two builds given the store. The layout lists strips by ascending id
// first (1, 3), then buses (2).
TEST(GraphBuild, EveryBuildTakesTheNextGenerationAndPublishesItsMeterLayout) {
    const st::EngineState s = state_with({3, 1}, {2});
    const Plan plan;
    auto meters = std::make_shared<kx_mixer::meters::MeterStore>(96, 768);
    std::uint64_t generation = 6;
    GraphIndex index;
    auto first = build_graph(s, plan.ports(), generation, index, meters.get());
    auto unused = build_graph(s, plan.ports(), generation, index, nullptr);
    auto third = build_graph(s, plan.ports(), generation, index, meters.get());
    EXPECT_EQ(first->generation, 7u);
    EXPECT_EQ(unused->generation, 8u);
    EXPECT_EQ(third->generation, 9u);
    EXPECT_EQ(generation, 9u);

    std::vector<kx_proto::rpc::DiagGain> rows;
    meters->gain_reduction(rows);
    ASSERT_EQ(rows.size(), 3u);  // strips first, then buses
    EXPECT_EQ(rows[0].kind, "strip");
    EXPECT_EQ(rows[0].id, 1u);
    EXPECT_EQ(rows[1].id, 3u);
    EXPECT_EQ(rows[2].kind, "bus");
    EXPECT_EQ(rows[2].id, 2u);
}

// `referenced` gathers strip sources and bus output devices into one set. kSpk, used by both
// buses, and kMic appear once each.
TEST(GraphBuild, TheMixReferencesEachSourceAndOutputDeviceOnce) {
    st::EngineState s = state_with({1, 2}, {1, 2});
    s.strips[2].source.device = kLine;
    s.buses[1].outputs = {{kSpk, 0}, {kPhones, 2}};
    s.buses[2].outputs = {{kSpk, 2}};
    EXPECT_EQ(referenced(s), (std::set<std::string>{kLine, kMic, kPhones, kSpk}));
}
