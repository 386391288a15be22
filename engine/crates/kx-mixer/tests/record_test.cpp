/*
 * Tests the record taps: ring sizing, the gain ramp, and a real-time take that copies strip and
 * bus lines and a stereo mix into a sample ring and queues one record per block. A block runs
 * begin_block, then any tap and mix calls, then finish, which queues the block and advances
 * position. The Take harness drains the rings as a writer would. Later tests fill those rings to
 * show dropped blocks, gaps and the end marker when no room is left.
 */
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace kx_mixer_test;
using kx_mixer::buffers::Planar;
using kx_mixer::record::GainRamp;
using kx_mixer::record::RecBlock;
using kx_mixer::record::RecLineSpec;
using kx_mixer::record::ring_sizes;

namespace {
using namespace kx_mixer::record;

// One channel per value, each filled with that value for kMaxFrames frames.
Planar source(std::vector<float> values) {
    Planar p(values.size(), kx_mixer::buffers::kMaxFrames);
    for (std::size_t c = 0; c < values.size(); ++c) std::fill_n(p.channel(c), p.frames, values[c]);
    return p;
}
}  // namespace

// At 48000 Hz and 2 channels: 48000×2×2 = 192000 samples and 48000/8 = 6000 blocks. 44100/8
// truncates to 5512, and zero inputs still get 2 and 8.
TEST(RecordTaps, RingSizesHoldTwoSecondsAndAnEighthSecondOfBlocks) {
    EXPECT_EQ(ring_sizes(48000, 2), (std::pair<std::size_t, std::size_t>{192000, 6000}));
    EXPECT_EQ(ring_sizes(0, 0), (std::pair<std::size_t, std::size_t>{2, 8}));
    EXPECT_EQ(ring_sizes(44100, 5), (std::pair<std::size_t, std::size_t>{441000, 5512}));
}

// apply is const and after(n) gives the gain n frames in, so a ramp can be reused without
// changing.
TEST(RecordTaps, GainRampFadesWithoutAdvancing) {
    Planar p = source({1.0f, 1.0f});
    const GainRamp in(480, 0.0f, 1.0f);
    in.apply(p.samples, p.frames, 480);
    for (std::size_t k : {0u, 1u, 240u, 479u}) EXPECT_FLOAT_EQ(p.channel(1)[k], static_cast<float>(k) / 480.0f) << k;
    EXPECT_EQ(p.channel(0)[480], 1.0f);  // beyond the frames: untouched
    EXPECT_EQ(in.after(480), 1.0f);
    EXPECT_FLOAT_EQ(in.after(120), 0.25f);

    // The slope is 1/480 per frame even when starting from 0.5. So frame 120 reads 0.5 + 120/480 =
    // 0.75, and the target is reached by frame 240.
    Planar q = source({1.0f});
    const GainRamp half(480, 0.5f, 1.0f);
    half.apply(q.samples, q.frames, 480);
    EXPECT_FLOAT_EQ(q.channel(0)[120], 0.75f);
    EXPECT_EQ(q.channel(0)[240], 1.0f);
    EXPECT_EQ(q.channel(0)[479], 1.0f);
    EXPECT_EQ(half.after(240), 1.0f);

    const GainRamp out(480, 1.0f, 0.0f);
    EXPECT_EQ(out.after(480), 0.0f);
    EXPECT_EQ(out.after(10000), 0.0f);
    // A ramp held at 0 zeroes every frame it is given, even far past its length.
    const GainRamp still(480, 0.0f, 0.0f);
    Planar z = source({0.7f});
    still.apply(z.samples, z.frames, 4096);
    EXPECT_EQ(z.channel(0)[4095], 0.0f);
    // 1 − 400/480 would be about 0.17, but the gain stops at 0.5.
    const GainRamp to_half(480, 1.0f, 0.5f);  // never beyond its target
    EXPECT_EQ(to_half.after(400), 0.5f);
}

TEST(RecordTaps, TapCopiesScalesAndZeroesMissingChannels) {
    // Only the strip line, flagged true, has ring channels.
    Take t = start_take({{kLineStrip, 1, 3, true}, {kLineBus, 2, 2, false}}, false, true);
    RecRt& rt = *t.rt;
    EXPECT_EQ(rt.ring_channels(), 3u);  // the bus line has no file of its own
    Planar src = source({0.5f, -0.25f});
    // Ten per-frame gains, so frame 5 becomes 0.5 × 0.5 = 0.25 while frame 20 keeps 0.5.
    std::vector<float> gains(10, 0.5f);
    rt.begin_block(64);
    rt.tap(0, src, 2, std::span<const float>(gains), 64);
    rt.tap(1, src, 2, std::nullopt, 64);
    rt.tap(7, src, 2, std::nullopt, 64);  // no such line
    const auto& line = rt.lines()[0];
    EXPECT_TRUE(line.tapped);
    EXPECT_TRUE(rt.lines()[1].tapped);
    EXPECT_EQ(line.buffer[5], 0.25f);                  // times its gain
    EXPECT_EQ(line.buffer[20], 0.5f);                  // beyond the gains: as it is
    // Channel 1 lies one stride further on: −0.25 × 0.5 = −0.125.
    EXPECT_EQ(line.buffer[line.stride + 5], -0.125f);
    EXPECT_EQ(line.buffer[2 * line.stride + 5], 0.0f);  // the source has no third channel
}

TEST(RecordTaps, MixAddsMonoAtMinus3DbAndWideSourcesByParity) {
    Take t = start_take({}, true, false);
    RecRt& rt = *t.rt;
    rt.begin_block(32);
    // A mono source lands in both planes of the mix buffer, which lie kMaxFrames apart.
    rt.mix(source({1.0f}), 1, std::nullopt, 32);
    auto m = rt.mix_buffer();
    EXPECT_FLOAT_EQ(m[0], 0.70710677f);
    EXPECT_FLOAT_EQ(m[kx_mixer::buffers::kMaxFrames], 0.70710677f);

    rt.begin_block(32);
    // begin_block cleared the mono result. Even channels sum to the left plane (0.1 + 0.3 = 0.4)
    // and odd channels to the right (0.2 + 0.4 = 0.6).
    rt.mix(source({0.1f, 0.2f, 0.3f, 0.4f}), 4, std::nullopt, 32);
    EXPECT_FLOAT_EQ(m[3], 0.4f);
    EXPECT_FLOAT_EQ(m[kx_mixer::buffers::kMaxFrames + 3], 0.6f);
}

TEST(RecordTaps, FinishQueuesLinesThenMixAndZeroesLinesNotTapped) {
    Take t = start_take({{kLineStrip, 1, 1, true}, {kLineStrip, 2, 2, true}}, true, false);
    RecRt& rt = *t.rt;
    rt.begin_block(4);
    rt.tap(0, source({0.5f}), 1, std::nullopt, 4);
    rt.mix(source({0.5f}), 1, std::nullopt, 4);
    rt.finish(4, GainRamp{});  // line 1's strip has left the graph
    rt.begin_block(4);
    rt.finish(4, GainRamp(4, 1.0f, 0.0f));

    EXPECT_EQ(t.drain_blocks(), (std::vector<RecBlock>{{0, 4, kBlockAudio}, {4, 4, kBlockAudio}}));
    const std::vector<float> s = t.drain_samples();
    // 2 blocks × 5 channels (1 + 2 line channels and 2 mix channels) × 4 frames = 40 samples. Each
    // block is laid out channel after channel, lines first, then the mix.
    ASSERT_EQ(s.size(), 2u * 5u * 4u);
    // Half-level mono mixed at −3 dB.
    const float h = 0.5f * 0.70710677f;
    const std::vector<float> first(s.begin(), s.begin() + 20);
    EXPECT_EQ(first, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, h, h, h, h, h, h, h, h}));
    for (std::size_t k = 20; k < 40; ++k) EXPECT_EQ(s[k], 0.0f) << k;  // nothing tapped, mix faded
}

TEST(RecordTaps, AStalledWriterLosesBlocksAndThePositionMarksTheHole) {
    // Room for three blocks of 100 frames of one channel.
    Take t = start_take({{kLineStrip, 1, 1, true}}, false, false, 48000, 300, 64);
    RecRt& rt = *t.rt;
    Planar src = source({0.5f});
    // Five blocks meet room for three. The last two are dropped, but position still advances to
    // 500.
    for (int b = 0; b < 5; ++b) {
        rt.begin_block(100);
        rt.tap(0, src, 1, std::nullopt, 100);
        rt.finish(100, GainRamp{});
    }
    EXPECT_EQ(rt.dropped_blocks, 2u);
    EXPECT_EQ(rt.position, 500u);
    EXPECT_EQ(t.drain_blocks().size(), 3u);
    t.drain_samples();

    rt.begin_block(100);
    rt.tap(0, src, 1, std::nullopt, 100);
    rt.finish(100, GainRamp{});
    // The next kept block is stamped 500, which leaves the hole from 300 to 500 in the drained
    // records.
    EXPECT_EQ(t.drain_blocks(), (std::vector<RecBlock>{{500, 100, kBlockAudio}}));
}

TEST(RecordTaps, APendingGapIsReportedBeforeTheNextBlock) {
    Take t = start_take({{kLineStrip, 1, 1, true}}, false, false);
    RecRt& rt = *t.rt;
    rt.position = 1000;
    rt.pending_gap = 96000;
    rt.begin_block(64);
    rt.finish(64, GainRamp{});
    // The gap starts at 1000 and moves the audio to 1000 + 96000 = 97000.
    EXPECT_EQ(t.drain_blocks(),
              (std::vector<RecBlock>{{1000, 96000, kBlockGap}, {97000, 64, kBlockAudio}}));
    EXPECT_EQ(rt.pending_gap, 0u);
}

TEST(RecordTaps, AGapWaitsForRoomAndTheBlockBehindItIsDropped) {
    // A single block slot.
    Take t = start_take({{kLineStrip, 1, 1, true}}, false, false, 48000, 0, 1);
    RecRt& rt = *t.rt;
    rt.finish(10, GainRamp{});  // takes the only slot
    rt.pending_gap = 10;
    // There is no slot for the gap, so it stays pending, the block is dropped, and position moves
    // from 10 to 74.
    rt.finish(64, GainRamp{});
    EXPECT_EQ(rt.dropped_blocks, 1u);
    EXPECT_EQ(rt.pending_gap, 10u);
    EXPECT_EQ(rt.position, 74u);
    t.drain_blocks();
    // The gap takes the freed slot at 74 and counts into position, and the audio is dropped: 74 +
    // 10 + 64 = 148.
    rt.finish(64, GainRamp{});
    EXPECT_EQ(t.drain_blocks(), (std::vector<RecBlock>{{74, 10, kBlockGap}}));
    EXPECT_EQ(rt.dropped_blocks, 2u);  // no slot was left for the audio
    EXPECT_EQ(rt.position, 148u);
}

TEST(RecordTaps, EndMarkerIsPushedOnceAndWaitsForRoom) {
    Take t = start_take({{kLineStrip, 1, 1, true}}, false, false, 48000, 0, 1);
    RecRt& rt = *t.rt;
    rt.finish(10, GainRamp{});  // the one slot is taken by this block
    // While the ring is full, push_end fails without marking the end as pushed.
    EXPECT_FALSE(rt.push_end());
    EXPECT_FALSE(rt.end_pushed);
    EXPECT_EQ(t.drain_blocks().size(), 1u);
    EXPECT_TRUE(rt.push_end());
    // A second call succeeds but queues nothing more. The single end record sits at position 10.
    EXPECT_TRUE(rt.push_end());
    EXPECT_EQ(t.drain_blocks(), (std::vector<RecBlock>{{10, 0, kBlockEnd}}));

    Take gone = start_take({}, true, false);
    gone.blocks = {};  // the writer let go of its end
    // With the block ring released, push_end reports success and marks the end as pushed.
    EXPECT_TRUE(gone.rt->push_end());
    EXPECT_TRUE(gone.rt->end_pushed);
}
