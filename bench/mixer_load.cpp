// The mixer's real-time load: the time one audio-thread block takes through
// `Mixer::process` (graph, meters into the store) against the block's own
// duration, at 48 kHz with blocks of 64, 128 and 512 frames, for
//   - the demonstration model's graph as the controller builds it (8 strips,
//     6 buses, its own settings);
//   - a maximal graph: 64 stereo strips and 32 stereo buses, every strip sent
//     to every bus, every processor on (six equaliser bands, gate,
//     compressor, limiter, ducking in two groups) except noise suppression;
//   - the same maximal graph with noise suppression on every strip.
// Counters: ns_per_block (mean) and rt_load (processing time / block
// duration; 1.0 uses the whole period). Only `Mixer::process` is timed; the
// input is refilled outside the timed region.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "../engine/crates/kx-mixer/tests/demo_graph.hpp"
#include "kx_dsp/denoise.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_mixer/mixer.hpp"
#include "kx_proto/model.hpp"

namespace {

using namespace kx_mixer::graph;

constexpr std::uint32_t kRate = 48000;

// The audio thread runs with denormals flushed; so does the benchmark.
void flush_denormals() {
#if defined(__x86_64__)
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

struct Setup {
    GraphSpec spec;
    std::vector<std::size_t> inputs;   // input port channel counts
    std::vector<std::size_t> outputs;  // output port channel counts
};

Setup demo_model() {
    const kx_proto::state::EngineState s = kx_proto::model::demo_state();
    kx_mixer_demo::Plan plan = kx_mixer_demo::plan_of(s);
    GraphSpec spec = kx_mixer_demo::spec_from_state(s, plan, 1);
    spec.sample_rate = kRate;
    return {std::move(spec), plan.input_channels, plan.output_channels};
}

// 64 stereo strips on eight 16-channel input ports; 32 stereo buses on eight
// 8-channel output ports, four buses a port.
Setup maximal(bool suppress) {
    constexpr std::size_t kStrips = 64;
    constexpr std::size_t kBuses = 32;
    Setup s;
    s.inputs.assign(8, 16);
    s.outputs.assign(8, 8);
    GraphSpec& spec = s.spec;
    spec.sample_rate = kRate;
    spec.generation = 1;
    EqBands bands{};
    const float freq[] = {80.0f, 200.0f, 1000.0f, 3000.0f, 8000.0f, 14000.0f};
    const std::uint8_t type[] = {1, 2, 3, 3, 4, 5};
    for (std::size_t k = 0; k < bands.size(); ++k) bands[k] = {freq[k], k % 2 ? 3.0f : -2.0f, 0.9f, type[k], true};

    for (std::size_t i = 0; i < kStrips; ++i) {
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
        // A few voices key the two groups; most sources are ducked by them.
        if (i % 16 == 0) x.priority_group = 1;
        else if (i % 16 == 1) x.priority_group = 2;
        else x.duck_groups = 0b0011;
        spec.strips.push_back(std::move(x));
    }
    for (std::size_t j = 0; j < kBuses; ++j) {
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
    spec.crosspoints.assign(kStrips, std::vector<XpSpec>(kBuses, XpSpec{-12.0f, true}));
    spec.output_port_channels = s.outputs;
    return s;
}

void run(benchmark::State& state, Setup setup) {
    const std::size_t frames = static_cast<std::size_t>(state.range(0));
    flush_denormals();
    kx_dsp::denoise::prepare_thread();
    kx_mixer::meters::MeterStore store(96, 768);
    auto graph = std::make_unique<Graph>(std::move(setup.spec));
    store.set_layout(graph->generation, graph->meter_layout());
    kx_mixer::mixer::Mixer mixer(std::move(graph));
    kx_mixer::buffers::PortBufs in(setup.inputs, kx_mixer::buffers::kMaxFrames);
    kx_mixer::buffers::PortBufs out(setup.outputs, kx_mixer::buffers::kMaxFrames);
    const kx_mixer_demo::DemoSource source(setup.inputs, kRate);

    std::uint64_t position = 0;
    // One second: past the suppressor's priming and the first gate and ducking moves.
    while (position < kRate) {
        source.fill(in, position);
        mixer.process(frames, in, out, &store);
        position += frames;
    }
    double seconds = 0.0;
    for (auto _ : state) {
        source.fill(in, position);
        const auto start = std::chrono::steady_clock::now();
        mixer.process(frames, in, out, &store);
        const auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out[0].samples.data());
        benchmark::ClobberMemory();
        const double s = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(s);
        seconds += s;
        position += frames;
    }
    const double blocks = static_cast<double>(state.iterations());
    state.counters["ns_per_block"] = seconds * 1e9 / blocks;
    state.counters["rt_load"] = seconds / (blocks * static_cast<double>(frames) / kRate);
}

void BM_DemoModel(benchmark::State& state) { run(state, demo_model()); }
void BM_Max64x32(benchmark::State& state) { run(state, maximal(false)); }
void BM_Max64x32Denoise(benchmark::State& state) { run(state, maximal(true)); }

}  // namespace

BENCHMARK(BM_DemoModel)->Arg(64)->Arg(128)->Arg(512)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Max64x32)->Arg(64)->Arg(128)->Arg(512)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Max64x32Denoise)->Arg(64)->Arg(128)->Arg(512)->UseManualTime()->Unit(benchmark::kMicrosecond);
