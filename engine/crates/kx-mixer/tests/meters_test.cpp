/*
 * Tests the meter store that sits between graph processing and meter reads. set_layout names rows
 * of channel count, id and bus flag for one generation. write_block merges each block's values
 * into the store, and read_full copies them into a snapshot and reports whether a block of the
 * current generation arrived since the previous read. The tests cover the per-field merge rules,
 * what happens when no block comes for several reads, stale generations, rows that exceed the
 * store's entry and channel capacity, the gain-reduction rows, and a writer thread racing a
 * reader.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "kx_mixer/meters.hpp"

using kx_mixer::meters::MeterBlock;
using kx_mixer::meters::MeterRow;
using kx_mixer::meters::MeterStore;
using kx_proto::meter::MeterSnapshot;

namespace {

// Per-entry and per-channel values of one block, as a graph keeps them.
struct Values {
    // Per-entry vectors get `entries` elements and per-channel vectors get `channels`, all
    // zero-initialised, so a test sets only the fields it checks.
    explicit Values(std::size_t entries, std::size_t channels)
        : lim(entries), duck(entries), keying(entries), key(entries), comp(entries), gate(entries),
          gate_open(entries), ns(entries), ns_on(entries), in_peak(channels), peak(channels), rms(channels) {}
    MeterBlock block() const {
        // The vectors are handed over in the order MeterBlock takes them.
        return {lim, duck, keying, key, comp, gate, gate_open, ns, ns_on, in_peak, peak, rms};
    }
    std::vector<float> lim, duck;
    std::vector<std::uint8_t> keying;
    std::vector<float> key, comp, gate;
    std::vector<std::uint8_t> gate_open;
    std::vector<float> ns;
    std::vector<std::uint8_t> ns_on;
    std::vector<float> in_peak, peak, rms;
};

// Each call starts from an empty snapshot. The optional flag receives read_full's result, which
// the tests treat as "a block of the current generation arrived since the last read".
MeterSnapshot read(MeterStore& store, bool* fresh = nullptr) {
    MeterSnapshot s;
    const bool f = store.read_full(s);
    if (fresh) *fresh = f;
    return s;
}

}  // namespace

TEST(MeterStore, BlocksMergeByTheirRulesUntilRead) {
    MeterStore store(4, 8);
    // A row reads as {channel count, id, is bus}: this one is a one-channel strip with id 10.
    store.set_layout(1, {{1, 10, false}});
    Values a(1, 1), b(1, 1);
    // The expectations below trace each field's rule. The limiter keeps the deeper reduction (-3
    // over -1). Output peak and key level keep the larger value. A gate seen open in either block
    // reads open. A NaN is skipped, so in_peak and comp take the other block's value.
    a.lim[0] = -3.0f, b.lim[0] = -1.0f;
    a.peak[0] = 0.2f, b.peak[0] = 0.5f;
    a.rms[0] = 0.1f, b.rms[0] = 0.2f;
    a.in_peak[0] = NAN, b.in_peak[0] = 0.3f;
    a.gate_open[0] = 1, b.gate_open[0] = 0;
    a.key[0] = 0.7f, b.key[0] = 0.4f;
    a.comp[0] = NAN, b.comp[0] = -4.0f;
    // No read happens between the two writes, so both blocks fold into the single snapshot read
    // below.
    store.write_block(1, a.block());
    store.write_block(1, b.block());

    bool fresh = false;
    MeterSnapshot s = read(store, &fresh);
    EXPECT_TRUE(fresh);
    ASSERT_EQ(s.entries.size(), 1u);
    const auto& e = s.entries[0];
    EXPECT_EQ(e.kind, kx_proto::meter::kKindStrip);
    EXPECT_EQ(e.id, 10u);
    EXPECT_EQ(e.limiter_gr_db, -3.0f);
    EXPECT_EQ(e.gate_open, 1);
    EXPECT_EQ(e.key_level, 0.7f);
    EXPECT_EQ(e.comp_gr_db, -4.0f);  // NaN is ignored
    ASSERT_EQ(s.values.size(), 1u);
    EXPECT_EQ(s.values[0].output_peak, 0.5f);
    EXPECT_EQ(s.values[0].input_peak, 0.3f);
    EXPECT_EQ(s.values[0].rms, 0.2f);
}

TEST(MeterStore, WithoutBlocksTheLastValuesRepeatSixTimesThenZeros) {
    MeterStore store(4, 8);
    // Two rows of two channels each give entries 0 (strip 10) and 1 (bus 20) and snapshot channels
    // 0 to 3.
    store.set_layout(1, {{2, 10, false}, {2, 20, true}});
    Values v(2, 4);
    v.lim[1] = -2.0f;
    v.peak[3] = 0.9f;
    v.ns_on[0] = 1;
    store.write_block(1, v.block());
    const MeterSnapshot first = read(store);
    EXPECT_EQ(first.entries[1].kind, kx_proto::meter::kKindBus);
    EXPECT_EQ(first.values[3].output_peak, 0.9f);

    // Each of six reads with no block in between returns exactly the first snapshot and is not
    // fresh. The seventh read keeps the entry and channel counts but zeroes every value.
    for (int i = 1; i <= 6; ++i) {
        bool fresh = true;
        EXPECT_EQ(read(store, &fresh), first) << i;
        EXPECT_FALSE(fresh);
    }
    const MeterSnapshot zero = read(store);
    ASSERT_EQ(zero.entries.size(), 2u);
    EXPECT_EQ(zero.entries[1].limiter_gr_db, 0.0f);
    EXPECT_EQ(zero.entries[0].ns_on, 0);
    EXPECT_EQ(zero.values[3].output_peak, 0.0f);
    EXPECT_EQ(zero.values.size(), 4u);

    // A single new block restores fresh values, so the count of repeated reads starts again after
    // each write.
    store.write_block(1, v.block());
    bool fresh = false;
    EXPECT_EQ(read(store, &fresh), first);
    EXPECT_TRUE(fresh);
}

TEST(MeterStore, BlocksOfTheOldGenerationAreNotFresh) {
    MeterStore store(4, 8);
    store.set_layout(1, {{1, 10, false}});
    Values v(1, 1);
    v.peak[0] = 0.5f;
    store.write_block(1, v.block());
    read(store);

    // After a layout of generation 2, a block written with generation 1 is stale. The read shows
    // the new ids with zeroed values, is not fresh, and does not fall back on the previous
    // layout's values.
    store.set_layout(2, {{1, 11, false}});
    store.write_block(1, v.block());  // the old graph still runs
    bool fresh = true;
    MeterSnapshot s = read(store, &fresh);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(s.entries[0].id, 11u);
    EXPECT_EQ(s.values[0].output_peak, 0.0f);  // the old layout's values are not repeated

    // Only a block tagged with the layout's own generation is fresh.
    store.write_block(2, v.block());
    s = read(store, &fresh);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(s.values[0].output_peak, 0.5f);
}

TEST(MeterStore, WideRowsReportEightChannelsAndRowsThatDoNotFitAreLeftOut) {
    MeterStore store(3, 13);
    // 10 + 2 channels fit; the third row needs channels 12..13 and does not.
    store.set_layout(1, {{10, 1, false}, {2, 2, false}, {2, 3, true}});
    Values v(3, 13);
    // The peak of block channel k is 0.01·(k+1), so 0.11 identifies channel 10 and 0.12 channel
    // 11. The second row therefore still reads block channels 10 and 11, but it is placed at
    // snapshot slot 8 because the first row reports only 8.
    for (std::size_t k = 0; k < 13; ++k) v.peak[k] = 0.01f * static_cast<float>(k + 1);
    store.write_block(1, v.block());
    MeterSnapshot s = read(store);
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[0].count, 8u);
    EXPECT_EQ(s.entries[1].first, 8u);
    EXPECT_EQ(s.values[8].output_peak, 0.11f);  // the second row starts after all ten channels
    EXPECT_EQ(s.values[9].output_peak, 0.12f);
}

TEST(MeterStore, ShortAndLongBlocksMergeOverTheCommonLength) {
    MeterStore store(2, 2);
    store.set_layout(1, {{2, 1, false}, {1, 2, true}});  // the bus does not fit
    // One block wider than the layout and one narrower. Channel 0 gets both peaks (0.5 and 0.7,
    // giving 0.7), while channel 1 keeps only the big block's 0.5, so neither mismatch drops a
    // block.
    Values big(5, 9);
    for (auto& p : big.peak) p = 0.5f;
    for (auto& l : big.lim) l = -1.0f;
    store.write_block(1, big.block());
    Values small(1, 1);
    small.peak[0] = 0.7f;
    store.write_block(1, small.block());
    MeterSnapshot s = read(store);
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.values[0].output_peak, 0.7f);
    EXPECT_EQ(s.values[1].output_peak, 0.5f);
}

TEST(MeterStore, GainReductionRoundsTheLatestLimiterValue) {
    MeterStore store(4, 8);
    store.set_layout(1, {{1, 5, false}, {2, 9, true}});
    Values a(2, 3), b(2, 3);
    a.lim = {-6.0f, -1.0f};
    b.lim = {-2.345f, 0.0f};
    store.write_block(1, a.block());
    store.write_block(1, b.block());  // the latest block counts, not the deepest
    std::vector<kx_proto::rpc::DiagGain> rows;
    // One DiagGain per layout row, named "strip" or "bus" from the row's flag. The value comes
    // from the last block, so -2.345 is reported as -2.3 even though -6 came first.
    store.gain_reduction(rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (kx_proto::rpc::DiagGain{"strip", 5, -2.3f}));
    EXPECT_EQ(rows[1], (kx_proto::rpc::DiagGain{"bus", 9, 0.0f}));
}

// The audio thread writes blocks whose every value carries the block number;
// a reader that ever saw a bank while a block was entering it would find
// channels of one entry from different blocks.
TEST(MeterStore, ConcurrentWriterAndReaderNeverSeeAHalfWrittenBank) {
    constexpr std::size_t kEntries = 8, kChannels = 32;
    MeterStore store(kEntries, kChannels);
    std::vector<MeterRow> rows;
    // Eight rows of four channels fill all 32 channels; rows 6 and 7 are buses.
    for (std::uint32_t j = 0; j < kEntries; ++j) rows.push_back({4, j, j >= 6});
    store.set_layout(1, rows);

    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> written{0};
    std::thread writer([&] {
        Values v(kEntries, kChannels);
        for (std::uint32_t block = 1; !stop.load(std::memory_order_relaxed); ++block) {
            // Taking the block number modulo 100000 keeps x far below 2^24, so every value is an
            // exact float and the equality checks below compare exactly.
            const float x = static_cast<float>(block % 100000);
            std::fill(v.peak.begin(), v.peak.end(), x);
            std::fill(v.in_peak.begin(), v.in_peak.end(), x);
            std::fill(v.key.begin(), v.key.end(), x);
            std::fill(v.lim.begin(), v.lim.end(), -x);
            store.write_block(1, v.block());
            written.store(block, std::memory_order_relaxed);
        }
    });
    // The reader must overlap the writer: on a busy machine the writer may
    // not run before thousands of reads are over, so wait for it, and keep
    // reading (within a generous bound) until some reads were fresh.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (written.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    int fresh_reads = 0;
    MeterSnapshot s;
    // The loop makes at least 3000 reads, then keeps going until some read is fresh or the
    // deadline passes.
    for (int r = 0; r < 3000 || (fresh_reads == 0 && std::chrono::steady_clock::now() < deadline); ++r) {
        s.clear();
        if (store.read_full(s)) ++fresh_reads;
        ASSERT_EQ(s.entries.size(), kEntries);
        // Every value in one block equals x and merged blocks keep the larger peak and key and the
        // deeper limiter (-x). A consistent read therefore shows a single x everywhere, and any
        // mismatch means a block was seen half written.
        const float x = s.values[0].output_peak;
        for (const auto& t : s.values) {
            ASSERT_EQ(t.output_peak, x);
            ASSERT_EQ(t.input_peak, x);
        }
        for (const auto& e : s.entries) {
            ASSERT_EQ(e.key_level, x);
            ASSERT_EQ(e.limiter_gr_db, -x);
        }
        // Every hundredth read also runs gain_reduction and re-sets the same layout and generation
        // while the writer runs. The size check on the next read requires that this keeps all
        // eight entries.
        if (r % 100 == 0) {
            std::vector<kx_proto::rpc::DiagGain> g;
            store.gain_reduction(g);
            store.set_layout(1, rows);
        }
    }
    // This plain assignment is a sequentially consistent store, which the writer's relaxed load
    // sees eventually; join then waits for its last block.
    stop = true;
    writer.join();
    EXPECT_GT(fresh_reads, 0);
}
