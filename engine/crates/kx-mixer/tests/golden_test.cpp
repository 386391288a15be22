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

// The golden files are looked up under the crate directory, built from the KX_SOURCE_DIR compile
// definition.
const std::string kCrate = std::string(KX_SOURCE_DIR) + "/engine/crates/kx-mixer";

using Setup = kx_mixer_demo::GraphSetup;

// Fixed at 48000 Hz to match the rate of DemoSource and the frame count in run.
Setup maximal(std::size_t strips, std::size_t buses, bool suppress) {
    return kx_mixer_demo::maximal_graph(strips, buses, suppress, 48000);
}

// The demonstration mix with every processor on and the mono and
// six-channel lines it lacks.
Setup demo_wide() {
    // Port channel counts come from the plan, which add_wide_lines extended with the six-channel
    // input and output.
    kx_mixer_demo::DemoMix mix = kx_mixer_demo::demo_mix(48000);
    kx_mixer_demo::add_wide_lines(mix);
    return {std::move(mix.spec), mix.plan.input_channels, mix.plan.output_channels};
}

// A parameter message and value, applied just before the block with this index is processed.
struct Change {
    std::size_t block;
    ParamMsg msg;
    float value;
};

// Live changes spread over the run; indices beyond a small graph are ignored.
std::vector<Change> changes() {
    namespace k = param_kind;
    // Entries are keyed by block index, and each goes through set_param as-is. Several entries
    // address the same equaliser band or processor again later, to switch it back on.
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

// Builds the graph and processes blocks of varying length from the looping source, applying
// changes on their blocks. Each block's output channels, then the float meter vectors, then the
// flag vectors are appended to the trace.
Trace run(Setup setup, double seconds) {
    // Called on the thread that then builds and runs the graph.
    kx_dsp::denoise::prepare_thread();
    kx_mixer::meters::MeterStore store(96, 768);
    auto g = kx_mixer_test::build_graph(std::move(setup.spec), &store);
    auto in = kx_mixer_test::ports(setup.inputs);
    auto out = kx_mixer_test::ports(setup.outputs);
    const kx_mixer_demo::DemoSource source(setup.inputs, 48000);
    const std::vector<Change> moves = changes();
    // Example: 2.0 seconds gives 96000 frames.
    const std::size_t total = static_cast<std::size_t>(seconds * 48000.0);
    Trace trace;
    std::size_t pos = 0;
    // The loop ends on frames processed, not on a block count, so the last block may be short.
    for (std::size_t block = 0; pos < total; ++block) {
        for (const Change& c : moves)
            if (c.block == block) g->set_param(c.msg, c.value);
        // Block lengths come from the shared golden schedule, and the final block is cut to what
        // remains of total.
        const std::size_t n = std::min(kx_golden::block_length(block), total - pos);
        source.fill(in, pos);
        g->process_rec(n, in, out, &store, nullptr);
        for (const auto& port : out.ports)
            for (std::size_t c = 0; c < port.channels; ++c) trace.add(port.channel(c), n, block % 8 == 0);
        // The meter vectors are appended whole in this fixed order, so reordering them or changing
        // their sizes changes the trace.
        for (const std::vector<float>* v : {&g->limiter_gr_db, &g->duck_level_db, &g->key_level, &g->comp_gr_db,
                                            &g->gate_gr_db, &g->ns_level_db, &g->input_peak, &g->peak, &g->rms})
            trace.add(v->data(), v->size(), false);
        for (const std::vector<std::uint8_t>* v : {&g->keyed_flag, &g->gate_flag, &g->ns_flag})
            trace.add_bytes(v->data(), v->size());
        pos += n;
    }
    return trace;
}

// 16 strips into 8 buses for two seconds, without suppression.
TEST(GraphGolden, MaximalMixOutputAndMetersAreUnchanged) {
    kx_golden::check(run(maximal(16, 8, false), 2.0), kCrate, "max16x8");
}

// Same graph with suppression on, over a shorter 1.5 seconds.
TEST(GraphGolden, MaximalMixWithSuppressionOutputAndMetersAreUnchanged) {
    kx_golden::check(run(maximal(16, 8, true), 1.5), kCrate, "max16x8_denoise");
}

TEST(GraphGolden, DemoMixWithEveryWidthOutputAndMetersAreUnchanged) {
    kx_golden::check(run(demo_wide(), 2.0), kCrate, "demo_wide");
}

}  // namespace
