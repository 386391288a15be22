// Sinc converter cost per frame and channel at a drift-sized ratio, and the
// concealer's worst case for one gap (period search plus resume planning).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kx_audio_io/conceal.hpp"
#include "kx_audio_io/resample.hpp"

using namespace kx_audio_io;

namespace {

void BM_InputResampler(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    auto r = resample::InputResampler::create(channels, 4096, 1.0);
    r->set_relative_ratio(1.0003);
    std::vector<float> buf(channels * 256);
    std::vector<float*> planes(channels);
    for (std::size_t c = 0; c < channels; ++c) planes[c] = &buf[c * 256];
    std::size_t n = 0;
    auto source = [&](std::span<float> chunk, std::size_t ch) {
        for (std::size_t i = 0; i < chunk.size() / ch; ++i, ++n)
            for (std::size_t c = 0; c < ch; ++c) chunk[i * ch + c] = static_cast<float>(std::sin(0.01 * n));
        return chunk.size() / ch;
    };
    for (auto _ : state) {
        auto res = r->process(256, planes.data(), channels, source);
        benchmark::DoNotOptimize(res);
        benchmark::DoNotOptimize(buf.data());
    }
    // items = frames x channels, so the time per item is ns per frame per channel.
    state.SetItemsProcessed(state.iterations() * 256 * static_cast<std::int64_t>(channels));
}
BENCHMARK(BM_InputResampler)->Arg(1)->Arg(2)->Arg(8);

void BM_OutputResampler(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    auto r = resample::OutputResampler::create(channels, 4096, 1.0);
    r->set_relative_ratio(1.0003);
    std::vector<float> buf(channels * 256);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(std::sin(0.01 * i));
    std::vector<const float*> planes(channels);
    for (std::size_t c = 0; c < channels; ++c) planes[c] = &buf[c * 256];
    float sum = 0;
    auto sink = [&](const float* const* p, std::size_t, std::size_t) { sum += p[0][0]; };
    for (auto _ : state) {
        auto res = r->process(256, planes.data(), channels, sink);
        benchmark::DoNotOptimize(res);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 256 * static_cast<std::int64_t>(channels));
}
BENCHMARK(BM_OutputResampler)->Arg(1)->Arg(2)->Arg(8);

// Worst case for one gap: 8 channels, a full history of a signal with no
// clear period (every lag from 480 to 960 is scored), then a resume plan over
// the widest candidate range.
void BM_ConcealGap(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    conceal::Conceal c(channels, 3840);
    std::vector<float> real(channels * 2048), gap(channels * 64), waiting(channels * 960);
    std::uint32_t seed = 1;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    };
    for (float& s : waiting) s = noise();
    for (auto _ : state) {
        state.PauseTiming();
        for (float& s : real) s = noise();
        c.process(real.data(), real.size(), 2048);
        state.ResumeTiming();
        c.process(gap.data(), gap.size(), 0);  // starts the gap: the period search
        benchmark::DoNotOptimize(c.plan_resume(waiting));
    }
}
BENCHMARK(BM_ConcealGap)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
