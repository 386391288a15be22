// Cost of one block through the demonstration mix (8 strips, 6 buses, two
// ducking groups) with every processor on, meters published to the store, at
// 48 kHz.
#include <benchmark/benchmark.h>

#include "../engine/crates/kx-mixer/tests/demo_graph.hpp"
#include "kx_dsp/denoise.hpp"
#include "kx_mixer/meters.hpp"

namespace {

// Times Graph::process_rec on one block of state.range(0) frames; refilling the input is excluded
// from timing.
void BM_ProcessRec(benchmark::State& state) {
    constexpr std::uint32_t kRate = 48000;
    const std::size_t frames = static_cast<std::size_t>(state.range(0));
    // Called on the benchmark thread, because that is the thread that runs the graph.
    kx_dsp::denoise::prepare_thread();
    kx_mixer::meters::MeterStore store(96, 768);
    kx_mixer_demo::DemoMix mix = kx_mixer_demo::demo_mix(kRate);
    kx_mixer::buffers::PortBufs in(mix.plan.input_channels, kx_mixer::buffers::kMaxFrames);
    kx_mixer::buffers::PortBufs out(mix.plan.output_channels, kx_mixer::buffers::kMaxFrames);
    const kx_mixer_demo::DemoSource source(mix.plan.input_channels, kRate);
    kx_mixer::graph::Graph graph(std::move(mix.spec));
    store.set_layout(1, graph.meter_layout());

    std::uint64_t position = 0;
    // Past the suppressor's priming and the first gate and ducking moves.
    for (int i = 0; i < 200; ++i) {
        source.fill(in, position);
        graph.process_rec(frames, in, out, &store, nullptr);
        position += frames;
    }
    for (auto _ : state) {
        state.PauseTiming();
        source.fill(in, position);
        state.ResumeTiming();
        graph.process_rec(frames, in, out, &store, nullptr);
        benchmark::DoNotOptimize(out[0].samples.data());
        position += frames;
    }
    // kIsRate divides by elapsed time and kInvert flips the result, which gives time per frame.
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations() * frames),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Processing time over audio duration: 1.0 means a block takes as long as it lasts.
    state.counters["realtime_load"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(frames) / kRate,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ProcessRec)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);
