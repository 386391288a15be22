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

using Setup = kx_mixer_demo::GraphSetup;

Setup demo_model() {
    const kx_proto::state::EngineState s = kx_proto::model::demo_state();
    kx_mixer_demo::Plan plan = kx_mixer_demo::plan_of(s);
    GraphSpec spec = kx_mixer_demo::spec_from_state(s, plan, 1);
    spec.sample_rate = kRate;
    return {std::move(spec), plan.input_channels, plan.output_channels};
}

// 64 stereo strips on eight 16-channel input ports; 32 stereo buses on eight
// 8-channel output ports, four buses a port.
Setup maximal(bool suppress) { return kx_mixer_demo::maximal_graph(64, 32, suppress, kRate); }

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
