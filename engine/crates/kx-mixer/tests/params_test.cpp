/*
 * Tests live parameter messages applied to a built graph with set_param. They cover mute, solo,
 * faders and crosspoints whose changes wait while the path is off, the rounding and clamping of
 * integer fields, ducking depth, limiter and equaliser fields, the settings records for
 * processors, and indices outside the graph. Checks read ramp targets and remaining counts
 * directly, or DC levels after process_rec. The last part tests adopt_dynamics: strips present in
 * both graphs keep their gate and ducker state, and new strips start from rest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.hpp"
#include "kx_dsp/units.hpp"
#include "kx_mixer/params.hpp"

using namespace kx_mixer_test;
using kx_mixer::graph::Graph;
using kx_mixer::graph::GraphSpec;
using kx_mixer::graph::ParamMsg;
namespace pk = kx_mixer::graph::param_kind;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kShort = 240;  // 5 ms
constexpr std::uint32_t kLong = 960;   // 20 ms
const float kNaN = std::numeric_limits<float>::quiet_NaN();

ParamMsg msg(std::uint8_t kind, std::size_t index = 0, std::uint8_t field = 0, std::uint8_t band = 0,
             std::size_t second = 0) {
    // Note that the helper takes index before field and band, while ParamMsg lists kind, field,
    // band, index, second.
    return ParamMsg{kind, field, band, index, second};
}

// Three centred mono strips carrying DC 0.1, 0.2 and 0.4 into one mono bus at
// unity: the output is the sum of the strips that are heard.
struct ThreeStrips {
    ThreeStrips() {
        GraphSpec spec;
        spec.sample_rate = kRate;
        // Strip i reads input channel i, so the three inputs are 0.1, 0.2 and 0.4 and the bus sums
        // to 0.7.
        for (std::uint16_t i = 0; i < 3; ++i) spec.strips.push_back(strip(i + 1u, 0, {i}));
        spec.buses.push_back(bus(10, 1, {{0, 0}}));
        spec.output_port_channels = {1};
        connect_all(spec);
        g = std::make_unique<Graph>(std::move(spec));
        fill_port(in[0], {0.1f, 0.2f, 0.4f});
    }
    // Runs n frames; returns output sample `at` of this block.
    float run(std::size_t n, std::size_t at) {
        // Meters and recorder are both passed as null.
        g->process_rec(n, in, out, nullptr, nullptr);
        return out[0].channel(0)[at];
    }
    // Sample 63 of a 64-frame block, read once the ramps are expected to have ended.
    float settled() { return run(64, 63); }

    std::unique_ptr<Graph> g;
    kx_mixer::buffers::PortBufs in = ports({3});
    kx_mixer::buffers::PortBufs out = ports({1});
};

}  // namespace

TEST(LiveParams, MuteIsOnFromHalfAndSettlesAfterTheShortRamp) {
    struct Case {
        float value;
        bool muted;
    };
    // The mute takes effect from 0.5 upwards; NaN leaves the strip unmuted.
    for (const Case c : {Case{0.49f, false}, Case{0.5f, true}, Case{kNaN, false}}) {
        ThreeStrips t;
        t.g->set_param(msg(pk::strip_mute, 2), c.value);
        EXPECT_EQ(t.g->strips[2].mute, c.muted) << c.value;
        const float heard = c.muted ? 0.3f : 0.7f;
        EXPECT_NEAR(t.run(kShort, kShort / 2 - 1), c.muted ? 0.5f : 0.7f, 0.01f) << c.value;  // half way down
        // After kShort frames, both the audible ramp and the mute ramp have no frames left.
        EXPECT_EQ(t.g->strips[2].audible.remaining, 0u);
        EXPECT_EQ(t.g->strips[2].mute_ramp.remaining, 0u);
        EXPECT_FLOAT_EQ(t.g->strips[2].mute_ramp.value, c.muted ? 0.0f : 1.0f);
        EXPECT_NEAR(t.settled(), heard, 1e-6f) << c.value;
    }
}

TEST(LiveParams, SoloSilencesTheOthersAndAMutedStripStaysSilent) {
    ThreeStrips t;
    t.g->set_param(msg(pk::strip_mute, 2), 1.0f);
    t.run(kShort, 0);
    ASSERT_NEAR(t.settled(), 0.3f, 1e-6f);

    t.g->set_param(msg(pk::strip_solo, 0), 1.0f);
    EXPECT_TRUE(t.g->any_solo);
    EXPECT_NEAR(t.run(kShort, kShort / 2 - 1), 0.2f, 0.01f);  // strip 2 half way out
    EXPECT_NEAR(t.settled(), 0.1f, 1e-6f);

    // Soloing the muted strip as well does not make it heard.
    t.g->set_param(msg(pk::strip_solo, 2), 1.0f);
    t.run(kShort, 0);
    EXPECT_NEAR(t.settled(), 0.1f, 1e-6f);

    t.g->set_param(msg(pk::strip_solo, 0), 0.0f);
    t.g->set_param(msg(pk::strip_solo, 2), 0.0f);
    EXPECT_FALSE(t.g->any_solo);
    t.run(kShort, 0);
    EXPECT_NEAR(t.settled(), 0.3f, 1e-6f);
}

TEST(LiveParams, BusFaderChangedWhileMutedWaitsForTheUnmute) {
    ThreeStrips t;
    t.g->set_param(msg(pk::bus_mute, 0), 1.0f);
    t.run(kShort, 0);
    // While the bus is muted, the new dB value is stored but the fader ramp target stays 0, so
    // nothing is heard.
    t.g->set_param(msg(pk::bus_fader, 0), -6.0f);
    EXPECT_FLOAT_EQ(t.g->buses[0].fader_db, -6.0f);
    EXPECT_EQ(t.g->buses[0].fader.target, 0.0f);
    EXPECT_EQ(t.settled(), 0.0f);

    t.g->set_param(msg(pk::bus_mute, 0), 0.0f);
    // Unmuting starts a short ramp straight to -6 dB rather than to the old fader value.
    EXPECT_EQ(t.g->buses[0].fader.remaining, kShort);
    const float gain = kx_dsp::units::linear_gain(-6.0f);
    EXPECT_NEAR(t.run(kShort, kShort - 1), 0.7f * gain, 1e-5f);
    EXPECT_NEAR(t.settled(), 0.7f * gain, 1e-5f);
}

TEST(LiveParams, CrosspointGainChangedWhileDisabledWaitsForTheEnable) {
    ThreeStrips t;
    // Index 1 selects the strip (0.2) and `second` 0 the bus column. Disabling it leaves 0.1 +
    // 0.4.
    t.g->set_param(msg(pk::xp_enabled, 1, 0, 0, 0), 0.0f);
    t.run(kLong, 0);
    ASSERT_NEAR(t.settled(), 0.5f, 1e-6f);

    // The gain is stored while the crosspoint is disabled, but the output does not move.
    t.g->set_param(msg(pk::xp_gain, 1, 0, 0, 0), 6.0f);
    EXPECT_FLOAT_EQ(t.g->crosspoints[1][0].gain_db, 6.0f);
    EXPECT_NEAR(t.settled(), 0.5f, 1e-6f);

    t.g->set_param(msg(pk::xp_enabled, 1, 0, 0, 0), 1.0f);
    EXPECT_EQ(t.g->crosspoints[1][0].ramp.remaining, kLong);
    // Enabling ramps over kLong frames to the stored +6 dB, applied to strip 1's 0.2.
    const float want = 0.5f + 0.2f * kx_dsp::units::linear_gain(6.0f);
    EXPECT_NEAR(t.run(kLong, kLong - 1), want, 1e-5f);
    EXPECT_NEAR(t.settled(), want, 1e-5f);
}

TEST(LiveParams, NumbersAreRoundedAndClampedIntoTheirRanges) {
    struct Case {
        std::uint8_t kind;
        float value;
        int want;
    };
    // Halves round up (1.5 gives 2, 2.5 gives 3). Values are then clamped to 0 to 2, 0 to 4 and 0
    // to 255, and NaN becomes 0.
    const Case cases[] = {
        {pk::strip_channel_select, 1.49f, 1}, {pk::strip_channel_select, 1.5f, 2},
        {pk::strip_channel_select, 0.49f, 0}, {pk::strip_channel_select, 9.0f, 2},
        {pk::strip_channel_select, kNaN, 0},  {pk::strip_priority_group, 2.5f, 3},
        {pk::strip_priority_group, -1.0f, 0}, {pk::strip_priority_group, 7.0f, 4},
        {pk::strip_priority_group, kNaN, 0},  {pk::strip_duck_groups, 300.0f, 255},
        {pk::strip_duck_groups, 2.5f, 3},     {pk::strip_duck_groups, -4.0f, 0},
        {pk::strip_duck_groups, kNaN, 0},
    };
    for (const Case& c : cases) {
        GraphSpec spec;
        spec.sample_rate = kRate;
        spec.strips.push_back(strip(1, 0, {0, 1}));
        Graph g(std::move(spec));
        g.set_param(msg(c.kind), c.value);
        const kx_mixer::graph::Strip& s = g.strips[0];
        const int got = c.kind == pk::strip_channel_select ? s.channel_select
                        : c.kind == pk::strip_priority_group ? s.priority_group
                                                              : s.duck_groups;
        EXPECT_EQ(got, c.want) << int(c.kind) << " " << c.value;
        if (c.kind == pk::strip_channel_select) {
            // Each channel select has its own row of targets for r0 to r3. Select 0 matches the
            // ramps' resting state, so nothing is left to run.
            const float fold[3][4] = {{1, 0, 0, 1}, {1, 0, 1, 0}, {0, 1, 0, 1}};
            const kx_dsp::ramp::Ramp* r[4] = {&s.r0, &s.r1, &s.r2, &s.r3};
            std::uint32_t longest = 0;
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(r[k]->target, fold[c.want][k]) << c.value << " r" << k;
                longest = std::max(longest, r[k]->remaining);
            }
            EXPECT_EQ(longest, c.want == 0 ? 0u : kLong) << "the fold matrix moves over the long ramp";
        }
    }
}

TEST(LiveParams, DuckingDepthFollowsTheGroupsThatCanDuckTheStrip) {
    GraphSpec spec;
    spec.sample_rate = kRate;
    auto s = strip(1, 0, {0});
    s.priority_group = 2;
    s.duck_groups = 0b0010;  // only its own group
    s.duck_depth_db = -12.0f;
    spec.strips.push_back(s);
    Graph g(std::move(spec));
    // Bit g-1 stands for group g. 0b0010 lets only the strip's own group 2 duck it, so the depth
    // target stays 0.
    EXPECT_EQ(g.strips[0].ducker.depth_db.target, 0.0f);

    // Group 3 can now duck the strip, so the configured -12 dB becomes the target over
    // depth_ramp_frames.
    g.set_param(msg(pk::strip_duck_groups), 0b0110);  // groups 2 and 3
    EXPECT_FLOAT_EQ(g.strips[0].ducker.depth_db.target, -12.0f);
    EXPECT_EQ(g.strips[0].ducker.depth_db.remaining, g.strips[0].ducker.depth_ramp_frames);

    // A positive depth is clamped to 0.
    g.set_param(msg(pk::strip_duck_depth), 5.0f);  // never a boost
    EXPECT_EQ(g.strips[0].ducker.depth_db.target, 0.0f);
    g.set_param(msg(pk::strip_duck_depth), -20.0f);
    EXPECT_FLOAT_EQ(g.strips[0].ducker.depth_db.target, -20.0f);

    g.set_param(msg(pk::strip_priority_group), 3.0f);  // now keys group 3: group 2 still ducks it
    EXPECT_FLOAT_EQ(g.strips[0].ducker.depth_db.target, -20.0f);
    g.set_param(msg(pk::strip_duck_groups), 0b0100);  // only group 3, its own
    EXPECT_EQ(g.strips[0].ducker.depth_db.target, 0.0f);
}

TEST(LiveParams, LimiterMessagesCarryTheCeilingAndAboveZeroSwitchOff) {
    struct Case {
        float value;
        bool on;
    };
    for (const std::uint8_t kind : {pk::strip_limiter, pk::bus_limiter}) {
        // A value of 0 or below switches the limiter on with a ceiling of linear_gain(value). A
        // positive value or NaN switches it off.
        for (const Case c : {Case{1.0f, false}, Case{-0.1f, true}, Case{0.0f, true}, Case{kNaN, false}}) {
            GraphSpec spec;
            spec.sample_rate = kRate;
            spec.strips.push_back(strip(1, 0, {0}));
            spec.buses.push_back(bus(10, 2));
            // Each case starts from the opposite state, so every message is a real switch.
            spec.strips[0].limiter_enabled = spec.buses[0].limiter_enabled = !c.on;
            Graph g(std::move(spec));
            g.set_param(msg(kind), c.value);
            const kx_dsp::limiter::Limiter& l = kind == pk::strip_limiter ? g.strips[0].limiter : g.buses[0].limiter;
            EXPECT_EQ(l.enabled, c.on) << c.value;
            EXPECT_EQ(l.mix.target, c.on ? 1.0f : 0.0f) << c.value;
            // Switching is never instant: either the mix ramp or the limiter's priming has frames
            // to run.
            EXPECT_GT(l.mix.remaining + l.priming, 0u) << "switching fades, value " << c.value;
            if (c.on) {
                EXPECT_FLOAT_EQ(l.ceiling.target, kx_dsp::units::linear_gain(c.value));
            }
        }
    }
}

TEST(LiveParams, EqualiserBandAndTypeAreClamped) {
    GraphSpec spec;
    spec.sample_rate = kRate;
    spec.buses.push_back(bus(10, 2));
    spec.buses[0].eq_enabled = true;
    Graph g(std::move(spec));
    kx_mixer::graph::Bus& b = g.buses[0];

    // The band index is clamped to 5. The type is clamped to 0 to 6 and truncated rather than
    // rounded, so 7.3 gives 6, 4.9 gives 4, and -2 and NaN give 0.
    g.set_param(msg(pk::bus_eq, 0, 2, 9), 7.3f);  // band 9 is band 5
    EXPECT_EQ(b.eq_bands[5].type, 6);
    EXPECT_EQ(b.eq.band(5).settings.type, 6);
    g.set_param(msg(pk::bus_eq, 0, 2, 5), -2.0f);
    EXPECT_EQ(b.eq_bands[5].type, 0);
    g.set_param(msg(pk::bus_eq, 0, 2, 5), kNaN);
    EXPECT_EQ(b.eq_bands[5].type, 0);
    g.set_param(msg(pk::bus_eq, 0, 2, 5), 4.9f);
    EXPECT_EQ(b.eq_bands[5].type, 4);

    // Fields 1 to 5 of a band and 0 for the whole equaliser.
    g.set_param(msg(pk::bus_eq, 0, 1, 2), 1.0f);
    // Fields 3, 4 and 5 set frequency, gain and Q, after field 1 switched the band on.
    g.set_param(msg(pk::bus_eq, 0, 3, 2), 250.0f);
    g.set_param(msg(pk::bus_eq, 0, 4, 2), -4.0f);
    g.set_param(msg(pk::bus_eq, 0, 5, 2), 2.0f);
    EXPECT_TRUE(b.eq_bands[2].enabled);
    EXPECT_EQ(b.eq_bands[2].freq_hz, 250.0f);
    EXPECT_EQ(b.eq_bands[2].gain_db, -4.0f);
    EXPECT_EQ(b.eq_bands[2].q, 2.0f);
    EXPECT_TRUE(b.eq.band(2).on);
    // Field 0 switches the whole equaliser, which also turns off the processor's band that was on.
    g.set_param(msg(pk::bus_eq, 0, 0), 0.0f);
    EXPECT_FALSE(b.eq_enabled);
    EXPECT_FALSE(b.eq.band(2).on);

    // eq_type_param maps a stored type back to its float value, clamping anything above 6 to 6.
    for (auto [type, want] : {std::pair{3, 3.0f}, {0, 0.0f}, {5, 5.0f}, {6, 6.0f}, {200, 6.0f}})
        EXPECT_EQ(kx_mixer::graph::eq_type_param(static_cast<std::uint8_t>(type)), want) << type;
}

TEST(LiveParams, ProcessorFieldsFollowTheSettingsRecordsWithTheSwitchFirst) {
    kx_dsp::comp::Comp comp(kRate);
    kx_mixer::graph::CompSettings c;
    // Compressor field f sets record member f-1, and fields beyond 6 all land on makeup. Every
    // other member keeps its default.
    const float kept_defaults[] = {c.threshold_db, c.ratio, c.attack_ms, c.release_ms, c.knee_db, c.makeup_db};
    for (std::uint8_t f = 1; f <= 7; ++f) {
        kx_mixer::graph::CompSettings k;
        kx_mixer::graph::apply_comp(comp, k, f, 99.0f);
        const float got[] = {k.threshold_db, k.ratio, k.attack_ms, k.release_ms, k.knee_db, k.makeup_db};
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(got[i], i == std::min<std::size_t>(f - 1u, 5u) ? 99.0f : kept_defaults[i]) << int(f);
    }
    // Field 0 is the switch, and it sets both the record and the processor.
    kx_mixer::graph::apply_comp(comp, c, 0, 1.0f);
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(comp.enabled);

    kx_dsp::gate::Gate gate(kRate);
    kx_mixer::graph::GateSettings gs;
    const float gate_defaults[] = {gs.threshold_db, gs.range_db, gs.attack_ms, gs.hold_ms, gs.release_ms};
    // For the gate, fields beyond 5 all land on release.
    for (std::uint8_t f = 1; f <= 6; ++f) {
        kx_mixer::graph::GateSettings k;
        kx_mixer::graph::apply_gate(gate, k, f, 33.0f);
        const float got[] = {k.threshold_db, k.range_db, k.attack_ms, k.hold_ms, k.release_ms};
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(got[i], i == std::min<std::size_t>(f - 1u, 4u) ? 33.0f : gate_defaults[i]) << int(f);
    }
    kx_mixer::graph::apply_gate(gate, gs, 0, 0.7f);
    EXPECT_TRUE(gate.enabled);
}

TEST(LiveParams, PanOfAWideStripChangesNothingAudible) {
    GraphSpec spec;
    spec.sample_rate = kRate;
    spec.strips.push_back(strip(1, 0, {0, 1, 2, 3}));
    spec.buses.push_back(bus(10, 4, {{0, 0}}));
    spec.output_port_channels = {4};
    connect_all(spec);
    Graph g(std::move(spec));
    auto in = ports({4});
    fill_port(in[0], {0.1f, 0.2f, 0.3f, 0.4f});
    auto out = ports({4});
    g.process_rec(64, in, out, nullptr, nullptr);
    // The strip is four channels wide. Its outputs before and during the long ramp stay equal to
    // its inputs, so pan is ignored.
    g.set_param(msg(pk::strip_pan), -1.0f);
    g.process_rec(kLong, in, out, nullptr, nullptr);
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t t : {std::size_t{0}, std::size_t{kLong / 2}, std::size_t{kLong - 1}})
            EXPECT_FLOAT_EQ(out[0].channel(c)[t], 0.1f * static_cast<float>(c + 1)) << c << " " << t;
}

TEST(LiveParams, DuckingSwitchAndTimesReachEveryStrip) {
    GraphSpec spec;
    spec.sample_rate = kRate;
    for (std::uint32_t i = 0; i < 3; ++i) spec.strips.push_back(strip(i + 1, 0, {0}));
    Graph g(std::move(spec));
    // Hold counters start above the new hold time so that the shortening is visible.
    for (auto& s : g.strips) s.ducker.hold_counter = 1000;
    g.set_param(msg(pk::ducking_hold, 0), 10.0f);  // 480 frames: running holds are shortened
    for (auto& s : g.strips) EXPECT_EQ(s.ducker.hold_counter, 480u);
    // 100 ms is 4800 frames at 48 kHz, and the attack rises by 1/4800 each frame.
    g.set_param(msg(pk::ducking_attack, 0), 100.0f);
    for (auto& s : g.strips) EXPECT_FLOAT_EQ(s.ducker.attack_increment, 1.0f / 4800.0f);
    // Switching ducking off clears every strip's running hold.
    g.set_param(msg(pk::ducking_enabled, 0), 0.0f);
    EXPECT_FALSE(g.ducking_enabled);
    for (auto& s : g.strips) EXPECT_EQ(s.ducker.hold_counter, 0u);
}

TEST(LiveParams, NoiseSuppressorFieldOneIsTheAmountAndAnyOtherTheSwitch) {
    ThreeStrips t;
    // Field 1 sets only the amount and leaves the switch alone. Field 7, like any other field,
    // sets only the switch.
    t.g->set_param(msg(pk::strip_denoise, 1, 1), 0.3f);
    EXPECT_EQ(t.g->strips[1].denoise_amount, 0.3f);
    EXPECT_FALSE(t.g->strips[1].denoise_enabled);
    t.g->set_param(msg(pk::strip_denoise, 1, 7), 1.0f);
    EXPECT_TRUE(t.g->strips[1].denoise_enabled);
    EXPECT_EQ(t.g->strips[1].denoise_amount, 0.3f);
}

TEST(LiveParams, IndicesBeyondTheGraphAreIgnored) {
    ThreeStrips t;
    // Index 3 is past the three strips and the single bus.
    for (std::uint8_t kind = 0; kind < pk::ducking_enabled; ++kind) {
        t.g->set_param(msg(kind, 3), -200.0f);           // no strip or bus 3
        // Index 0 is in range for strip and bus messages, so those land with -200. For crosspoint
        // kinds, `second` 1 names a missing bus column.
        t.g->set_param(msg(kind, 0, 1, 1, 1), -200.0f);  // no bus 1: crosspoint column out of range
        if (kind == pk::xp_enabled || kind == pk::xp_gain) t.g->set_param(msg(kind, 3, 0, 0, 0), -200.0f);
    }
    EXPECT_TRUE(t.g->crosspoints[0][0].enabled);
    EXPECT_EQ(t.g->crosspoints[0][0].gain_db, 0.0f);
    // Kind 200 is not a known kind.
    t.g->set_param(msg(200, 0), 1.0f);  // an unknown kind changes nothing either
    // Only the in-range strip and bus messages of the second form landed;
    // none of them silences strips 1 and 2.
    t.run(kLong, 0);
    EXPECT_NEAR(t.settled(), 0.0f, 1e-6f) << "bus 0 was muted by the in-range bus message";
    EXPECT_FALSE(t.g->strips[1].mute);
    EXPECT_FALSE(t.g->strips[2].mute);
}

// --- running dynamics carried into a new graph ---

namespace {

GraphSpec gated_spec(std::vector<std::uint32_t> ids) {
    GraphSpec spec;
    spec.sample_rate = kRate;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto s = strip(ids[i], 0, {static_cast<std::uint16_t>(i)});
        s.gate = {-20.0f, 40.0f, 1.0f, 0.0f, 50.0f, true};  // opens at 0.1, closes below 0.0708
        spec.strips.push_back(s);
    }
    return spec;
}

}  // namespace

TEST(AdoptDynamics, AnOpenGateStaysOpenAndANewStripStartsFromRest) {
    auto in = ports({2});
    auto out = ports({});
    Graph old(gated_spec({1}));
    // 0.5 is above the opening threshold, so the gate opens.
    fill_port(in[0], {0.5f, 0.5f});
    old.process_rec(1024, in, out, nullptr, nullptr);
    fill_port(in[0], {0.08f, 0.08f});  // between the two thresholds: an open gate holds open
    for (int b = 0; b < 20; ++b) old.process_rec(1024, in, out, nullptr, nullptr);
    // A gain reduction of 0 means the gate is fully open.
    ASSERT_EQ(old.gate_gr_db[0], 0.0f);

    Graph next(gated_spec({1, 2}));  // strip 1 carries on, strip 2 is new
    // adopt_dynamics is called before the new graph has processed any frame.
    next.adopt_dynamics(old);
    for (int b = 0; b < 20; ++b) next.process_rec(1024, in, out, nullptr, nullptr);
    EXPECT_EQ(next.gate_gr_db[0], 0.0f) << "carried over: still open";
    // Strip 2 reads channel 1, also at 0.08, which is below the opening threshold. Starting
    // closed, it stays at least 30 dB down within the 40 dB range.
    EXPECT_LT(next.gate_gr_db[1], -30.0f) << "from rest: the level never opened it";
}

TEST(AdoptDynamics, ADuckedStripStaysDucked) {
    auto make = [](bool with_new_strip) {
        GraphSpec spec;
        spec.sample_rate = kRate;
        // A 50 ms attack is slow enough that a fresh ducker is far from full depth after one short
        // block.
        spec.duck_attack_ms = 50.0f;
        auto key = strip(1, 0, {0});
        key.priority_group = 1;
        auto ducked = strip(2, 0, {1});
        // Bit 0 is group 1, the key strip's priority group.
        ducked.duck_groups = 0b0001;
        ducked.duck_depth_db = -20.0f;
        spec.strips = {key, ducked};
        if (with_new_strip) {
            auto fresh = ducked;
            fresh.strip_id = 3;
            spec.strips.push_back(fresh);
        }
        return spec;
    };
    auto in = ports({2});
    auto out = ports({});
    fill_port(in[0], {0.5f, 0.5f});
    Graph old(make(false));
    // 20 blocks of 512 frames (10240 frames) let the ducked strip reach the full -20 dB.
    for (int b = 0; b < 20; ++b) old.process_rec(512, in, out, nullptr, nullptr);
    ASSERT_NEAR(old.duck_level_db[1], -20.0f, 0.01f);

    Graph next(make(true));
    next.adopt_dynamics(old);
    // A single 64-frame block separates adopted state from fresh state. The fresh strip has the
    // same settings as strip 2 but has only just begun its attack.
    next.process_rec(64, in, out, nullptr, nullptr);
    EXPECT_NEAR(next.duck_level_db[1], -20.0f, 0.01f) << "carried over: still fully ducked";
    EXPECT_GT(next.duck_level_db[2], -2.0f) << "from rest: only starting its attack";
}
