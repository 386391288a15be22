/*
 * Tests MeterSnapshot, a list of entry headers plus one shared list of channel triples that each
 * header addresses by first and count. push_entry appends a header with up to eight channels and
 * sets its range. encode replaces a buffer with a little-endian frame: 16 header bytes, 24 per
 * entry and 12 per channel. level_word packs a level in hundredths of a dB with a flag in the top
 * bit. accumulate merges a newer snapshot, or copies it when the layout differs, without
 * allocating once the buffers are sized.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kx_proto/meter.hpp"
#include "kx_test/alloc_hook.hpp"

namespace {

using kx_proto::meter::ChannelTriple;
using kx_proto::meter::EntryHeader;
using kx_proto::meter::level_word;
using kx_proto::meter::MeterSnapshot;
using Bytes = std::vector<std::uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Only kind and id are set; the other fields keep EntryHeader's defaults.
EntryHeader header(std::uint8_t kind, std::uint32_t id) {
    EntryHeader h;
    h.kind = kind;
    h.id = id;
    return h;
}

// A strip with one channel and every header field set, and a bus without
// channels; the frame bytes below are worked out by hand.
MeterSnapshot two_entry_fixture() {
    MeterSnapshot s;
    EntryHeader strip = header(1, 7);
    strip.limiter_gr_db = -1.5f;       // BF C0 00 00
    strip.duck_gr_db = -6.0f;          // 600 with the keying flag: 0x8258
    strip.keying = 1;
    strip.key_level = 0.5f;            // 3F 00 00 00
    strip.comp_gr_db = -3.0f;          // C0 40 00 00
    strip.gate_gr_db = -400.0f;        // capped: 0x7FFF
    strip.noise_reduction_db = kNaN;   // 0 with the flag: 0x8000
    strip.ns_on = 1;
    const ChannelTriple ch{1.0f, 0.25f, 0.125f};
    s.push_entry(strip, {&ch, 1});
    // Only the last byte of this id is nonzero, so the frame shows the id's byte order.
    EntryHeader bus = header(2, 0x01000000);
    bus.duck_gr_db = -0.0f;
    bus.keying = 1;
    s.push_entry(bus, {});
    return s;
}

// The seq and stamp appear byte-reversed in the frame header, with the stamp's low word first.
TEST(MeterFrame, SmallSnapshotEncodesToTheExpectedBytes) {
    const MeterSnapshot s = two_entry_fixture();
    Bytes out;
    s.encode(0x01020304u, 0x0000000100000002ull, out);
    const Bytes expected = {
        // frame header: format, reserved, 2 entries, seq, stamp
        0x04, 0x00, 0x02, 0x00, 0x04, 0x03, 0x02, 0x01,
        0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        // strip 7: kind, count, duck word, id, limiter, key level, comp, gate word, nr word
        0x01, 0x01, 0x58, 0x82, 0x07, 0x00, 0x00, 0x00,
        0x00, 0x00, 0xC0, 0xBF, 0x00, 0x00, 0x00, 0x3F,
        0x00, 0x00, 0x40, 0xC0, 0xFF, 0x7F, 0x00, 0x80,
        // its channel: 1.0, 0.25, 0.125
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x3E,
        // bus 0x01000000 without channels; -0 dB with the keying flag is 0x8000
        0x02, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(out, expected);
    // encoded_size must agree with encode: 16 + 24 + 12 + 24 = 76 bytes.
    EXPECT_EQ(s.encoded_size(), expected.size());
}

// Encoding the fixture first leaves a longer buffer. The empty encode leaves exactly 16 bytes, so
// encode replaces the contents rather than appending.
TEST(MeterFrame, EmptySnapshotIsSixteenBytesAndEncodeReplacesTheBuffer) {
    Bytes out;
    two_entry_fixture().encode(1, 2, out);
    MeterSnapshot{}.encode(0xFFFFFFFFu, 0x8877665544332211ull, out);
    const Bytes expected = {0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(out, expected);
}

// The magnitude is -dB × 100, rounded half away from zero and capped at 0x7FFF, with bit 15 for
// the flag: -6 gives 600. Positive, -0, NaN and infinite levels give 0, but -3e38, whose product
// overflows to infinity, still caps.
TEST(MeterFrame, LevelWordsRoundHalfAwayFromZeroCapAndCarryTheFlag) {
    struct Case {
        float db;
        std::uint8_t flag;
        std::uint16_t word;
    };
    const Case cases[] = {
        {-6.0f, 1, 0x8000 | 600},
        {-6.0f, 0, 600},
        {-0.125f, 0, 13},       // 12.5 rounds away from zero
        {-0.001f, 0, 0},        // 0.1 hundredths
        {-327.67f, 0, 32767},
        {-400.0f, 0, 0x7FFF},
        {-400.0f, 1, 0xFFFF},
        {-3.0e38f, 0, 0x7FFF},  // the product overflows f32
        {0.5f, 0, 0},
        {-0.0f, 0, 0},
        {kNaN, 0, 0},
        {-kInf, 0, 0},
        {kInf, 1, 0x8000},
        {-kInf, 1, 0x8000},
    };
    for (const Case& c : cases) EXPECT_EQ(level_word(c.db, c.flag), c.word) << "level " << c.db;
}

// Only the first eight of ten triples are kept. Each first is the values size at push time, so the
// empty entry and the next both start at 8. The size is 16 + 72 + 120 = 208.
TEST(MeterFrame, PushEntryKeepsAtMostEightChannelsAndChainsTheRanges) {
    MeterSnapshot s;
    std::vector<ChannelTriple> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({float(i), float(i), float(i)});
    EntryHeader h = header(1, 3);
    h.first = 99;  // overwritten
    h.count = 99;
    s.push_entry(h, ten);
    s.push_entry(header(2, 4), {});
    s.push_entry(header(3, 0), {ten.data(), 2});
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[0].first, 0u);
    EXPECT_EQ(s.entries[0].count, 8u);
    EXPECT_EQ(s.entries[1].first, 8u);
    EXPECT_EQ(s.entries[1].count, 0u);
    EXPECT_EQ(s.entries[2].first, 8u);
    EXPECT_EQ(s.entries[2].count, 2u);
    ASSERT_EQ(s.values.size(), 10u);
    EXPECT_EQ(s.values[7].rms, 7.0f);
    EXPECT_EQ(s.values[8].rms, 0.0f);
    EXPECT_EQ(s.encoded_size(), 16u + 3 * 24 + 10 * 12);
}

// encode clamps the count to the triples that exist, so one channel record follows and the count
// byte at offset 17 says 1.
TEST(MeterFrame, HeaderPointingPastTheValuesSendsOnlyExistingChannels) {
    MeterSnapshot s;
    const ChannelTriple ch{1, 1, 1};
    s.push_entry(header(1, 1), {&ch, 1});
    s.entries[0].count = 5;  // hand-edited beyond the one stored triple
    Bytes out;
    s.encode(0, 0, out);
    ASSERT_EQ(out.size(), 16u + 24 + 12);
    EXPECT_EQ(out[17], 1);  // the count byte matches the records that follow
}

// The comp field reuses the limiter argument, and the noise reduction field reuses gate, so each
// argument exercises two fields.
MeterSnapshot one_strip(float limiter, float duck, float key, float gate, std::uint8_t gate_open,
                        ChannelTriple ch) {
    MeterSnapshot s;
    EntryHeader h = header(1, 5);
    h.limiter_gr_db = limiter;
    h.duck_gr_db = duck;
    h.key_level = key;
    h.comp_gr_db = limiter;
    h.gate_gr_db = gate;
    h.noise_reduction_db = gate;
    h.gate_open = gate_open;
    s.push_entry(h, {&ch, 1});
    return s;
}

// With the same layout, gain reductions keep the most negative value and key level the largest,
// NaN on one side yields the other, and gate_open is ORed. In the triples, the first two values
// keep the maximum and the third takes the newest.
TEST(MeterAccumulate, SameStructureKeepsExtremesOrsFlagsAndTakesTheNewestRms) {
    MeterSnapshot pending = one_strip(-3.0f, kNaN, 0.2f, -10.0f, 1, {0.2f, 0.9f, 0.1f});
    pending.accumulate(one_strip(-1.0f, -4.0f, 0.7f, kNaN, 0, {0.5f, 0.3f, 0.2f}), false);
    pending.accumulate(one_strip(-2.0f, -2.0f, kNaN, -12.0f, 0, {0.4f, 0.1f, 0.05f}), false);
    const EntryHeader& e = pending.entries[0];
    EXPECT_EQ(e.limiter_gr_db, -3.0f);
    EXPECT_EQ(e.comp_gr_db, -3.0f);
    EXPECT_EQ(e.duck_gr_db, -4.0f);  // NaN yields the other value
    EXPECT_EQ(e.key_level, 0.7f);
    EXPECT_EQ(e.gate_gr_db, -12.0f);
    EXPECT_EQ(e.noise_reduction_db, -12.0f);
    EXPECT_EQ(e.gate_open, 1);
    EXPECT_EQ(e.first, 0u);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(pending.values[0], (ChannelTriple{0.5f, 0.9f, 0.05f}));

    // NaN on both sides stays NaN.
    MeterSnapshot nan = one_strip(kNaN, kNaN, kNaN, kNaN, 0, {kNaN, 0, 0});
    nan.accumulate(one_strip(kNaN, kNaN, kNaN, kNaN, 0, {kNaN, 0, 0}), false);
    EXPECT_TRUE(std::isnan(nan.entries[0].limiter_gr_db));
    EXPECT_TRUE(std::isnan(nan.values[0].input_peak));
}

// The replace flag, a different entry count, or a changed kind, id or channel count makes
// accumulate copy the newer snapshot whole.
TEST(MeterAccumulate, ReplaceFlagOrAChangedStructureCopiesTheNewerSnapshot) {
    const MeterSnapshot base = one_strip(-3.0f, -3.0f, 0.9f, -3.0f, 1, {0.9f, 0.9f, 0.9f});
    const MeterSnapshot newer = one_strip(-1.0f, -1.0f, 0.1f, -1.0f, 0, {0.1f, 0.1f, 0.1f});

    MeterSnapshot replaced = base;
    replaced.accumulate(newer, true);
    EXPECT_EQ(replaced, newer);

    MeterSnapshot more = newer;
    more.push_entry(header(2, 1), {});
    MeterSnapshot grown = base;
    grown.accumulate(more, false);
    EXPECT_EQ(grown, more);

    struct Change {
        const char* what;
        void (*apply)(MeterSnapshot&);
    };
    const Change changes[] = {
        {"kind", [](MeterSnapshot& s) { s.entries[0].kind = 2; }},
        {"id", [](MeterSnapshot& s) { s.entries[0].id = 6; }},
        {"count", [](MeterSnapshot& s) { s.entries[0].count = 0; }},
    };
    for (const Change& c : changes) {
        MeterSnapshot other = newer;
        c.apply(other);
        MeterSnapshot pending = base;
        pending.accumulate(other, false);
        EXPECT_EQ(pending, other) << c.what;
    }
}

// Every buffer is sized before the scope opens: the output by a first encode, and the snapshots by
// the fixture. So merging, copying, encoding and clear-then-refill must reuse capacity, and clear
// must keep its capacity.
TEST(MeterAccumulate, MergeEncodeAndRefillDoNotAllocateOnceSized) {
    MeterSnapshot pending = two_entry_fixture();
    const MeterSnapshot newer = two_entry_fixture();
    MeterSnapshot scratch = two_entry_fixture();
    Bytes out;
    pending.encode(0, 0, out);
    const ChannelTriple ch{};
    kx_test::NoAllocScope scope;
    pending.accumulate(newer, false);
    pending.accumulate(newer, true);  // copy into lists that have room
    pending.encode(1, 1, out);
    scratch.clear();
    scratch.push_entry(header(1, 1), {&ch, 1});
    scratch.push_entry(header(2, 2), {});
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
