/*
 * Runs a demo mix graph with every processor and two record takes attached, at three sample rates,
 * under an allocation counter, and expects the audio path never to allocate. Block sizes vary from
 * block to block, and parameter changes arrive mid-run. The meter snapshot is sized before the
 * counting scope opens and read again after it closes. A second test checks that the same demo mix
 * really drives each processor's reduction or flag, so the first test's claim covers real work.
 */
#include <gtest/gtest.h>

#include "demo_graph.hpp"
#include "harness.hpp"
#include "kx_dsp/denoise.hpp"
#include "kx_test/alloc_hook.hpp"

using namespace kx_mixer_test;
using namespace kx_mixer_demo;

TEST(GraphRealtime, ProcessingWithEveryProcessorOnNeverAllocates) {
    // Each rate rebuilds the store, mix, graph and takes, so nothing carries over from one rate to
    // the next.
    for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
        kx_dsp::denoise::prepare_thread();
        kx_mixer::meters::MeterStore store(96, 768);
        DemoMix mix = demo_mix(rate);
        add_wide_lines(mix);
        auto in = ports(mix.plan.input_channels);
        auto out = ports(mix.plan.output_channels);
        const DemoSource source(mix.plan.input_channels, rate);
        auto g = build_graph(std::move(mix.spec), &store);
        Take pre = start_take({{kx_mixer::record::kLineStrip, 1, 1, true},
                               {kx_mixer::record::kLineBus, 1, 2, true},
                               {kx_mixer::record::kLineStrip, 100, 6, false}},
                              true, true, rate, rate);
        Take post = start_take({{kx_mixer::record::kLineStrip, 3, 2, true},
                                {kx_mixer::record::kLineBus, 5, 1, true},
                                {kx_mixer::record::kLineBus, 100, 6, true}},
                               true, false, rate, rate);
        kx_proto::meter::MeterSnapshot snapshot;
        store.read_full(snapshot);  // the reader's snapshot grows outside the audio thread
        g->capture_kind = kx_mixer::graph::kCaptureStrip;
        g->capture_strip = 2;

        std::uint64_t position = 0;
        std::size_t dropped = 0;
        {
            // Everything in this scope is counted and the count must stay zero: the blocks, the
            // mid-run ramp and fold changes, and the reads of the drop counters.
            kx_test::NoAllocScope scope;
            for (int b = 0; b < 120; ++b) {
                // Every seventh block is 4096 frames, other fifth blocks are 5000, and the rest
                // are 64 + 61·(b mod 33), from 64 to 2016. So b=3 gives 247, b=5 gives 5000, and
                // b=35 gives 4096 because the seven test comes first.
                const std::size_t n = b % 7 == 0 ? 4096 : b % 5 == 0 ? 5000 : 64 + 61 * static_cast<std::size_t>(b % 33);
                source.fill(in, position);
                // Odd blocks record into pre and even blocks into post.
                Take& take = b % 2 ? pre : post;
                // The ramp spans rate/100 frames, which is 480 at 48000. It starts from silence
                // only in the first three blocks.
                const kx_mixer::record::GainRamp ramp(static_cast<std::uint32_t>(rate / 100), b < 3 ? 0.0f : 1.0f, 1.0f);
                run_block(*g, n, in, out, &store, take.rt.get(), ramp);
                // The mute, fold and crosspoint changes land after blocks 40, 60 and 80, so ramps
                // that start mid-run are also processed under the counter.
                if (b == 40) g->strips[2].mute_ramp.set(0.0f, g->short_ramp);
                if (b == 60) g->strips[1].set_fold(g->long_ramp);
                if (b == 80) g->crosspoints[4][3].ramp.set(0.0f, g->long_ramp);
                // The source advances by at most 4096 frames, so a 5000-frame block moves it on by
                // only 4096.
                position += std::min<std::size_t>(n, 4096);
            }
            dropped = pre.rt->dropped_blocks + post.rt->dropped_blocks;
            EXPECT_EQ(scope.count(), 0u) << rate;
        }
        EXPECT_GT(pre.drain_blocks().size(), 0u);
        EXPECT_GT(dropped, 0u);  // nobody drained the rings: blocks were dropped, not waited for
        snapshot.clear();
        EXPECT_TRUE(store.read_full(snapshot));
        EXPECT_EQ(snapshot.entries.size(), 16u);  // 9 strips, 7 buses
    }
}

TEST(GraphRealtime, DemoMixMovesEveryProcessor) {
    // Guards the real-time test above: the processors it claims to run do run.
    kx_mixer::meters::MeterStore store(96, 768);
    DemoMix mix = demo_mix(48000);
    auto in = ports(mix.plan.input_channels);
    auto out = ports(mix.plan.output_channels);
    const DemoSource source(mix.plan.input_channels, 48000);
    auto g = build_graph(std::move(mix.spec), &store);
    bool keyed = false, ducked = false, gated = false, compressed = false, limited = false, suppressed = false;
    std::uint64_t position = 0;
    // Each indicator is ORed over 200 blocks of 512 frames, so a processor passes if it acted in
    // any one block.
    for (int b = 0; b < 200; ++b) {
        source.fill(in, position);
        // No take is passed, so only processing and metering run.
        g->process_rec(512, in, out, &store, nullptr);
        position += 512;
        for (std::size_t i = 0; i < g->strips.size(); ++i) {
            keyed |= g->keyed_flag[i] != 0;
            ducked |= g->duck_level_db[i] < -1.0f;
            gated |= g->gate_gr_db[i] < -1.0f;
            suppressed |= g->ns_flag[i] != 0;
        }
        for (float v : g->comp_gr_db) compressed |= v < -0.5f;
        for (float v : g->limiter_gr_db) limited |= v < -0.1f;
    }
    EXPECT_TRUE(keyed);
    EXPECT_TRUE(ducked);
    EXPECT_TRUE(gated);
    EXPECT_TRUE(compressed);
    EXPECT_TRUE(limited);
    EXPECT_TRUE(suppressed);
}
