// Whole graphs for a few seconds of speech-like input with live parameters
// moving (faders, pans, sends, equaliser glides and restarts, dynamics,
// suppression strength): every output channel and every meter value of every
// block, compared bit for bit with the recorded golden files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../kx-dsp/tests/golden.hpp"
#include "demo_graph.hpp"
#include "harness.hpp"
#include "kx_dsp/denoise.hpp"
#include "kx_mixer/params.hpp"

namespace {

using namespace kx_mixer::graph;
using kx_golden::Trace;

const std::string kCrate = std::string(KX_SOURCE_DIR) + "/engine/crates/kx-mixer";

struct Setup {
    GraphSpec spec;
    std::vector<std::size_t> inputs;
    std::vector<std::size_t> outputs;
};

// The load benchmark's maximal graph, cut down: stereo strips on 16-channel
// ports, stereo buses four to an 8-channel port, every strip sent to every
// bus, every processor on, ducking in two groups.
Setup maximal(std::size_t strips, std::size_t buses, bool suppress) {
    Setup s;
    s.inputs.assign((strips + 7) / 8, 16);
    s.outputs.assign((buses + 3) / 4, 8);
    GraphSpec& spec = s.spec;
    spec.sample_rate = 48000;
    spec.generation = 1;
    EqBands bands{};
    const float freq[] = {80.0f, 200.0f, 1000.0f, 3000.0f, 8000.0f, 14000.0f};
    const std::uint8_t type[] = {1, 2, 3, 3, 4, 5};
    for (std::size_t k = 0; k < bands.size(); ++k) bands[k] = {freq[k], k % 2 ? 3.0f : -2.0f, 0.9f, type[k], true};
    for (std::size_t i = 0; i < strips; ++i) {
        StripSpec x;
        x.strip_id = static_cast<std::uint32_t>(i + 1);
        x.input_port = i / 8;
        x.channel_map = {static_cast<std::uint16_t>(2 * (i % 8)), static_cast<std::uint16_t>(2 * (i % 8) + 1)};
        x.limiter_enabled = true;
        x.limiter_ceiling_db = -1.0f;
        x.denoise_enabled = suppress;
        x.denoise_amount = 0.8f;
        x.gate = {-45.0f, 30.0f, 1.0f, 50.0f, 200.0f, true};
        x.comp = {-24.0f, 3.0f, 10.0f, 150.0f, 6.0f, 3.0f, true};
        x.eq_bands = bands;
        x.eq_enabled = true;
        x.input_gain_db = 2.0f;
        x.fader_db = -3.0f;
        x.pan = 0.1f;
        x.duck_threshold_db = -35.0f;
        x.duck_depth_db = -15.0f;
        if (i % 16 == 0) x.priority_group = 1;
        else if (i % 16 == 1) x.priority_group = 2;
        else x.duck_groups = 0b0011;
        spec.strips.push_back(std::move(x));
    }
    for (std::size_t j = 0; j < buses; ++j) {
        BusSpec b;
        b.bus_id = static_cast<std::uint32_t>(j + 1);
        b.channels = 2;
        b.outputs = {{j / 4, 2 * (j % 4)}};
        b.limiter_enabled = true;
        b.limiter_ceiling_db = -0.3f;
        b.comp = {-18.0f, 2.0f, 5.0f, 100.0f, 4.0f, 0.0f, true};
        b.eq_bands = bands;
        b.eq_enabled = true;
        b.fader_db = -6.0f;
        b.balance = 0.1f;
        spec.buses.push_back(std::move(b));
    }
    spec.crosspoints.assign(strips, std::vector<XpSpec>(buses, XpSpec{-12.0f, true}));
    spec.output_port_channels = s.outputs;
    return s;
}

// The demonstration mix with every processor on and the mono and
// six-channel lines it lacks.
Setup demo_wide() {
    kx_mixer_demo::DemoMix mix = kx_mixer_demo::demo_mix(48000);
    kx_mixer_demo::add_wide_lines(mix);
    return {std::move(mix.spec), mix.plan.input_channels, mix.plan.output_channels};
}

struct Change {
    std::size_t block;
    ParamMsg msg;
    float value;
};

// Live changes spread over the run; indices beyond a small graph are ignored.
std::vector<Change> changes() {
    namespace k = param_kind;
    return {
        {10, {k::strip_fader, 0, 0, 0, 0}, -12.0f},
        {12, {k::strip_pan, 0, 0, 1, 0}, -0.7f},
        {14, {k::xp_gain, 0, 0, 2, 1}, 0.0f},
        {16, {k::bus_fader, 0, 0, 1, 0}, 0.0f},
        {20, {k::strip_eq, 3, 2, 0, 0}, 1300.0f},  // small move: glide
        {22, {k::strip_eq, 4, 3, 1, 0}, 8.0f},
        {30, {k::strip_eq, 3, 1, 2, 0}, 900.0f},  // large move: restart
        {34, {k::bus_eq, 3, 4, 0, 0}, 6000.0f},
        {36, {k::bus_eq, 1, 0, 1, 0}, 0.0f},  // band off
        {40, {k::strip_gate, 1, 0, 3, 0}, -25.0f},
        {42, {k::strip_comp, 1, 0, 4, 0}, -35.0f},
        {44, {k::bus_comp, 2, 0, 0, 0}, 5.0f},
        {46, {k::strip_denoise, 1, 0, 0, 0}, 0.3f},
        {48, {k::strip_limiter, 0, 0, 5, 0}, -8.0f},
        {50, {k::bus_balance, 0, 0, 2, 0}, -0.6f},
        {52, {k::strip_mono, 0, 0, 6, 0}, 1.0f},
        {54, {k::bus_mono, 0, 0, 3, 0}, 1.0f},
        {56, {k::strip_duck_depth, 0, 0, 4, 0}, -30.0f},
        {60, {k::xp_enabled, 0, 0, 7, 5}, 0.0f},
        {62, {k::strip_channel_select, 0, 0, 8, 0}, 1.0f},
        {70, {k::strip_eq, 0, 0, 9, 0}, 0.0f},  // equaliser off
        {72, {k::strip_comp, 0, 0, 10, 0}, 0.0f},
        {74, {k::strip_gate, 0, 0, 11, 0}, 0.0f},
        {76, {k::strip_denoise, 0, 0, 12, 0}, 0.0f},
        {80, {k::strip_mute, 0, 0, 13, 0}, 1.0f},
        {82, {k::bus_mute, 0, 0, 4, 0}, 1.0f},
        {90, {k::strip_eq, 0, 0, 9, 0}, 1.0f},
        {92, {k::strip_denoise, 0, 0, 12, 0}, 1.0f},
        {94, {k::strip_input_gain, 0, 0, 14, 0}, 9.0f},
        {100, {k::strip_solo, 0, 0, 3, 0}, 1.0f},
        {130, {k::strip_solo, 0, 0, 3, 0}, 0.0f},
    };
}

Trace run(Setup setup, double seconds) {
    kx_dsp::denoise::prepare_thread();
    kx_mixer::meters::MeterStore store(96, 768);
    auto g = kx_mixer_test::build_graph(std::move(setup.spec), &store);
    auto in = kx_mixer_test::ports(setup.inputs);
    auto out = kx_mixer_test::ports(setup.outputs);
    const kx_mixer_demo::DemoSource source(setup.inputs, 48000);
    const std::vector<Change> moves = changes();
    const std::size_t total = static_cast<std::size_t>(seconds * 48000.0);
    Trace trace;
    std::size_t pos = 0;
    for (std::size_t block = 0; pos < total; ++block) {
        for (const Change& c : moves)
            if (c.block == block) g->set_param(c.msg, c.value);
        const std::size_t n = std::min(kx_golden::block_length(block), total - pos);
        source.fill(in, pos);
        g->process_rec(n, in, out, &store, nullptr);
        for (const auto& port : out.ports)
            for (std::size_t c = 0; c < port.channels; ++c) trace.add(port.channel(c), n, block % 8 == 0);
        for (const std::vector<float>* v : {&g->limiter_gr_db, &g->duck_level_db, &g->key_level, &g->comp_gr_db,
                                            &g->gate_gr_db, &g->ns_level_db, &g->input_peak, &g->peak, &g->rms})
            trace.add(v->data(), v->size(), false);
        for (const std::vector<std::uint8_t>* v : {&g->keyed_flag, &g->gate_flag, &g->ns_flag})
            trace.add_bytes(v->data(), v->size());
        pos += n;
    }
    return trace;
}

TEST(GraphGolden, MaximalMixOutputAndMetersAreUnchanged) {
    kx_golden::check(run(maximal(16, 8, false), 2.0), kCrate, "max16x8");
}

TEST(GraphGolden, MaximalMixWithSuppressionOutputAndMetersAreUnchanged) {
    kx_golden::check(run(maximal(16, 8, true), 1.5), kCrate, "max16x8_denoise");
}

TEST(GraphGolden, DemoMixWithEveryWidthOutputAndMetersAreUnchanged) {
    kx_golden::check(run(demo_wide(), 2.0), kCrate, "demo_wide");
}

}  // namespace
