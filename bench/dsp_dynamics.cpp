// Cost of the limiter, the ducker (with its detector) and the noise-suppression
// wrapper on the built-in suppressor, stereo in blocks of 128 frames at 44.1,
// 48 and 96 kHz, reported as nanoseconds per frame per channel
// ("ns_per_frame_ch"). Each iteration restores the input block first.
#include <benchmark/benchmark.h>

#include "dsp_block.hpp"

#include <array>
#include <random>
#include <span>
#include <vector>

#include "kx_dsp/denoise.hpp"
#include "kx_dsp/duck.hpp"
#include "kx_dsp/limiter.hpp"

namespace {

using bench_dsp::Block;
using bench_dsp::kChannels;
using bench_dsp::kFrames;
using bench_dsp::kStride;
using bench_dsp::report;

std::uint32_t rate_of(const benchmark::State& state) { return static_cast<std::uint32_t>(state.range(0)); }

// Loud enough that the limiter works all the time.
void BM_Limiter(benchmark::State& state) {
    kx_dsp::limiter::Limiter lim(kChannels, rate_of(state));
    lim.set(true, true, -6.0f);
    Block b(1.5f);
    for (auto _ : state) {
        b.restore();
        lim.process(b.work.data(), kStride, kFrames);
        benchmark::DoNotOptimize(b.work.data());
    }
    report(state);
}

// One strip's detector keying a group, and a ducked strip following it.
void BM_DetectorAndDucker(benchmark::State& state) {
    const std::uint32_t rate = rate_of(state);
    kx_dsp::duck::Detector det(rate, -40.0f);
    kx_dsp::duck::Ducker duck(rate, kx_dsp::duck::DuckTimes{}, -20.0f);
    Block b(0.3f);
    std::array<std::uint8_t, kFrames> flags{};
    std::array<float, kFrames> gains{};
    const std::span<const std::uint8_t> key(flags);
    for (auto _ : state) {
        b.restore();
        det.process(b.work.data(), kStride, kChannels, flags);
        duck.process(0b0001, {key, key, key, key}, gains);
        benchmark::DoNotOptimize(gains.data());
    }
    report(state);
}

void BM_DenoiseSpeex(benchmark::State& state) {
    kx_dsp::denoise::prepare_thread();
    kx_dsp::denoise::Denoise dn(kChannels, rate_of(state));
    dn.set(true, true, 0.8f);
    Block b(0.1f);
    for (auto _ : state) {
        b.restore();
        dn.process(b.work.data(), kStride, kChannels, kFrames);
        benchmark::DoNotOptimize(b.work.data());
    }
    report(state);
}

}  // namespace

BENCHMARK(BM_Limiter)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_DetectorAndDucker)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_DenoiseSpeex)->Arg(44100)->Arg(48000)->Arg(96000);
