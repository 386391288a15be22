/*
 * Checks that the limiter, the ducking detector and ducker, and the denoise suppressor never
 * allocate once built, at three sample rates. The run covers changing block lengths, live setting
 * changes, re-priming and a handover between two denoisers. A second test has two threads reach
 * the shared denoise model at once and checks that they get the same object.
 */
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <thread>
#include <vector>

#include "denoise_facility.hpp"
#include "kx_dsp/denoise.hpp"
#include "kx_dsp/duck.hpp"
#include "kx_dsp/limiter.hpp"
#include "kx_test/alloc_hook.hpp"
#include "signals.hpp"

using namespace kx_dsp_test;

namespace {
constexpr std::size_t kStride = 4096;  // the graph's buffers hold 4096 frames
constexpr std::size_t kChannels = 2;
}  // namespace

TEST(DynamicsRealtime, LimiterDuckerAndSuppressorNeverAllocateAfterConstruction) {
    for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
        kx_dsp::limiter::Limiter lim(kChannels, rate);
        kx_dsp::duck::Detector det(rate, -40.0f);
        kx_dsp::duck::Ducker duck(rate, kx_dsp::duck::DuckTimes{}, -20.0f);
        kx_dsp::denoise::Denoise dn(kChannels, rate);
        kx_dsp::denoise::Denoise next_graph(kChannels, rate);
        lim.set(true, true, -3.0f);
        dn.set(true, true, 1.0f);
        next_graph.set(true, true, 0.8f);
        std::vector<float> buf(kChannels * kStride);
        std::vector<float> fading(kChannels * kStride);
        std::vector<std::uint8_t> flags(kStride);
        std::vector<float> gains(kStride);
        // One block of source is copied into each channel before every block, so each block starts
        // from the same input rather than from what processing left in buf.
        const auto source = noise(kStride, 0.8, rate);
        kx_dsp::denoise::prepare_thread();  // the model exists before the audio runs

        // The scope opens after construction and all buffer allocation, so only the processing
        // loop is counted.
        kx_test::NoAllocScope scope;
        for (int block = 0; block < 120; ++block) {
            for (std::size_t c = 0; c < kChannels; ++c)
                std::copy(source.begin(), source.end(), buf.begin() + static_cast<std::ptrdiff_t>(c * kStride));
            // Every third block is 4096 frames long. The others grow by 37 frames, with block 1 at
            // 101, and from block 109 (4097 frames) min caps them at kStride.
            const std::size_t frames = block % 3 == 0 ? 4096 : 64 + 37 * static_cast<std::size_t>(block);
            const std::size_t n = std::min(frames, kStride);
            if (block == 20) lim.set(true, false, -6.0f);
            if (block == 30) lim.set(false, false, 0.0f);
            if (block == 40) lim.set(true, false, -1.0f);  // primes again
            if (block == 50) dn.set(true, false, 0.3f);
            // The handover starts at block 60. next_graph then processes blocks 60 to 74, and
            // end_handover is called at block 70.
            if (block == 60) dn.continue_from(next_graph);
            if (block == 70) dn.set(false, false, 0.3f);
            if (block == 80) dn.set(true, false, 1.0f);  // primes again
            if (block == 90) duck.set_times(kx_dsp::duck::DuckTimes{5.0f, 100.0f, 300.0f});
            if (block == 95) duck.set_depth(-30.0f);
            // The detector's flags for this block key all four groups of the ducker, and mask
            // 0b0001 selects group 0.
            det.process(buf.data(), kStride, kChannels, std::span(flags).first(n));
            det.track(buf.data(), kStride, kChannels, n);
            const std::span<const std::uint8_t> key(flags.data(), n);
            duck.process(0b0001, {key, key, key, key}, std::span(gains).first(n));
            dn.process(buf.data(), kStride, kChannels, n);
            if (block >= 60 && block < 75) next_graph.process(fading.data(), kStride, kChannels, n);  // fading side
            if (block == 70) dn.end_handover();
            lim.process(buf.data(), kStride, n);
        }
        EXPECT_EQ(scope.count(), 0u) << rate;
    }
}

TEST(DynamicsRealtime, SharedModelIsCreatedOnceWhicheverThreadAsksFirst) {
    // The audio thread's preparation and a graph built on the control thread
    // may reach the model at the same moment.
    const kx_dsp::denoise::model::Facility* seen[2] = {};
    std::thread audio([&] {
        kx_dsp::denoise::prepare_thread();
        seen[0] = &kx_dsp::denoise::model::MODEL();
    });
    std::thread control([&] {
        kx_dsp::denoise::Denoise d(2, 48000);
        d.set(true, true, 1.0f);
        seen[1] = &kx_dsp::denoise::model::MODEL();
    });
    audio.join();
    control.join();
    // Both threads are joined before the comparison. Equal addresses mean only one model was
    // created.
    EXPECT_EQ(seen[0], seen[1]);
}
