#pragma once
// The stereo test block shared by the processor benchmarks: a noise source
// kept aside and a work copy restored before each run, and the
// "ns_per_frame_ch" counter that reports time per frame and channel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace bench_dsp {

constexpr std::size_t kFrames = 128;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kStride = 4096;

struct Block {
    std::vector<float> source = std::vector<float>(kChannels * kStride);
    std::vector<float> work = std::vector<float>(kChannels * kStride);
    explicit Block(float amplitude) {
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> d(-amplitude, amplitude);
        for (float& x : source) x = d(gen);
    }
    void restore() {
        for (std::size_t c = 0; c < kChannels; ++c)
            std::copy_n(source.begin() + c * kStride, kFrames, work.begin() + c * kStride);
    }
};

inline void report(benchmark::State& state) {
    state.counters["ns_per_frame_ch"] = benchmark::Counter(
        static_cast<double>(kFrames * kChannels),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace bench_dsp
