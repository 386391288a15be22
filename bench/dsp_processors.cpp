// Cost of the strip and bus processors at 48 kHz in blocks of 128 frames,
// stereo, reported as nanoseconds per frame per channel ("ns_per_frame_ch").
// Each iteration restores the input block (a 1 KiB copy) before processing so
// that every block sees the same signal.
#include <benchmark/benchmark.h>

#include "dsp_block.hpp"

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "kx_dsp/comp.hpp"
#include "kx_dsp/eq.hpp"
#include "kx_dsp/gate.hpp"
#include "kx_dsp/level.hpp"
#include "kx_dsp/ramp.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
using bench_dsp::Block;
using bench_dsp::kChannels;
using bench_dsp::kFrames;
using bench_dsp::kStride;
using bench_dsp::report;

std::array<kx_dsp::eq::BandSettings, kx_dsp::eq::kBands> all_bands(float shift = 1.0f) {
    using namespace kx_dsp::eq;
    return {BandSettings{80 * shift, 0, 0.7f, band_type::high_pass_24, true},
            BandSettings{200 * shift, 3, 0.8f, band_type::low_shelf, true},
            BandSettings{1000 * shift, -4, 1.5f, band_type::bell, true},
            BandSettings{3000 * shift, 5, 2.0f, band_type::bell, true},
            BandSettings{9000 * shift, 2, 0.7f, band_type::high_shelf, true},
            BandSettings{16000 * shift, 0, 0.7f, band_type::low_pass, true}};
}

void BM_EqSixBandsSteady(benchmark::State& state) {
    kx_dsp::eq::Eq eq(kChannels, kRate);
    eq.set(true, all_bands(), true);
    Block b(0.3f);
    for (auto _ : state) {
        b.restore();
        eq.process(b.work.data(), kStride, kFrames);
        benchmark::DoNotOptimize(b.work.data());
    }
    report(state);
}
BENCHMARK(BM_EqSixBandsSteady);

// 64 stereo equalisers, six bands steady, the graph's case: each on its own
// (arg 0) or all in one Batch (arg 1). Reports ns per frame per channel.
void BM_EqSixBands64Strips(benchmark::State& state) {
    constexpr std::size_t kStrips = 64;
    std::vector<kx_dsp::eq::Eq> eqs;
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < kStrips; ++i) {
        eqs.emplace_back(kChannels, kRate);
        eqs.back().set(true, all_bands(1.0f + 0.01f * static_cast<float>(i)), true);
        blocks.emplace_back(0.3f);
    }
    const bool batched = state.range(0) != 0;
    for (auto _ : state) {
        for (Block& b : blocks) b.restore();
        if (batched) {
            kx_dsp::eq::Batch batch(kFrames);
            for (std::size_t i = 0; i < kStrips; ++i) batch.add(eqs[i], blocks[i].work.data(), kStride);
            batch.finish();
        } else {
            for (std::size_t i = 0; i < kStrips; ++i) eqs[i].process(blocks[i].work.data(), kStride, kFrames);
        }
        benchmark::DoNotOptimize(blocks[0].work.data());
    }
    state.counters["ns_per_frame_ch"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kFrames * kChannels * kStrips),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EqSixBands64Strips)->Arg(0)->Arg(1);

// All six bands gliding: coefficients are designed anew every frame.
void BM_EqSixBandsGliding(benchmark::State& state) {
    kx_dsp::eq::Eq eq(kChannels, kRate);
    eq.set(true, all_bands(), true);
    Block b(0.3f);
    bool up = true;
    std::size_t frames_left = 0;
    for (auto _ : state) {
        if (frames_left < kFrames) {  // restart the glide before it ends
            state.PauseTiming();
            eq.set(true, all_bands(up ? 1.2f : 1.0f), false);
            up = !up;
            frames_left = 2400;
            state.ResumeTiming();
        }
        b.restore();
        eq.process(b.work.data(), kStride, kFrames);
        frames_left -= kFrames;
        benchmark::DoNotOptimize(b.work.data());
    }
    report(state);
}
BENCHMARK(BM_EqSixBandsGliding);

void BM_Comp(benchmark::State& state) {
    kx_dsp::comp::Comp comp(kRate);
    comp.set(true, kx_dsp::comp::CompSettings{.enabled = true}, true);
    Block b(0.5f);  // about 15 dB over the default threshold: always reducing
    for (auto _ : state) {
        b.restore();
        comp.process(b.work.data(), kStride, kChannels, kFrames);
        benchmark::DoNotOptimize(b.work.data());
    }
    report(state);
}
BENCHMARK(BM_Comp);

void BM_Gate(benchmark::State& state) {
    kx_dsp::gate::Gate gate(kRate);
    gate.set(true, kx_dsp::gate::GateSettings{.enabled = true}, true);
    Block b(0.001f);  // -60 dBFS: closed, attenuating every block
    for (auto _ : state) {
        b.restore();
        gate.process(b.work.data(), kStride, kChannels, kFrames);
        benchmark::DoNotOptimize(b.work.data());
    }
    report(state);
}
BENCHMARK(BM_Gate);

void BM_RampFillRunning(benchmark::State& state) {
    std::vector<float> out(kFrames);
    kx_dsp::ramp::Ramp r = kx_dsp::ramp::Ramp::at(0.0f);
    for (auto _ : state) {
        if (!r.running()) r.set(r.value == 0.0f ? 1.0f : 0.0f, 960);
        r.fill(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_frame_ch"] = benchmark::Counter(
        static_cast<double>(kFrames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RampFillRunning);

}  // namespace
