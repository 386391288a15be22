#pragma once
// One sampled set of meters and the binary meter frame that carries it to
// clients. Producers (the graph's meter store, the recorder) append entries;
// each subscribed connection merges samples into a pending snapshot and
// encodes it when its turn comes. A snapshot belongs to one thread at a time;
// nothing here locks. Callers reuse snapshots and buffers, so once their
// capacity has grown, push_entry, accumulate and encode do not allocate.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kx_proto::meter {

// Format byte of the frame; bumped whenever the layout below changes.
inline constexpr std::uint8_t kFrameFormat = 4;
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kEntryBytes = 24;
inline constexpr std::size_t kChannelBytes = 12;
// Channels reported per entry; further channels are dropped by push_entry.
inline constexpr std::size_t kMaxEntryChannels = 8;

// Kinds of metered object.
inline constexpr std::uint8_t kKindStrip = 1;
inline constexpr std::uint8_t kKindBus = 2;
inline constexpr std::uint8_t kKindRecordedFile = 3;

// One channel's values. The recorder puts its one peak into both peaks.
struct ChannelTriple {
    float input_peak = 0.0f;   // linear; merged by maximum
    float output_peak = 0.0f;  // linear; merged by maximum
    float rms = 0.0f;          // linear; the newer value wins
    friend bool operator==(const ChannelTriple&, const ChannelTriple&) = default;
};

struct EntryHeader {
    std::size_t first = 0;  // index of the entry's first triple in `values` (set by push_entry)
    std::size_t count = 0;  // triples of the entry, 0..8 (set by push_entry)
    std::uint32_t id = 0;   // strip id, bus id or file index in the running take
    float limiter_gr_db = 0.0f;    // merged by minimum; sent as f32
    float duck_gr_db = 0.0f;       // 0 or below; merged by minimum; sent as a level word with `keying`
    float key_level = 0.0f;        // linear; merged by maximum; sent as f32
    float comp_gr_db = 0.0f;       // merged by minimum; sent as f32
    float gate_gr_db = 0.0f;       // 0 or below; merged by minimum; level word with `gate_open`
    float noise_reduction_db = 0.0f;  // 0 or below; merged by minimum; level word with `ns_on`
    std::uint8_t kind = 0;         // kKindStrip, kKindBus or kKindRecordedFile
    std::uint8_t keying = 0;       // 0 or 1; merged by OR
    std::uint8_t gate_open = 0;    // 0 or 1; merged by OR
    std::uint8_t ns_on = 0;        // 0 or 1; merged by OR
    friend bool operator==(const EntryHeader&, const EntryHeader&) = default;
};

struct MeterSnapshot {
    std::vector<EntryHeader> entries;  // in push order
    std::vector<ChannelTriple> values;  // all entries' triples, entry after entry

    // Appends one entry: `first` and `count` of the header are replaced, and
    // only the first 8 triples are kept.
    void push_entry(const EntryHeader& header, std::span<const ChannelTriple> triples);

    // Empties both lists, keeping their capacity.
    void clear();

    // Merges a newer sample into this pending one. With `replace` set, or
    // when the entries differ in number, kind, id or channel count, this
    // becomes a copy of `newer`; otherwise levels keep their extremes, flags
    // are ORed, peaks keep their maximum and RMS takes the newer value.
    void accumulate(const MeterSnapshot& newer, bool replace);

    // Writes the frame of this snapshot into `out`, replacing its contents;
    // `out` is reserved once to the frame's exact size.
    void encode(std::uint32_t seq, std::uint64_t stamp_us, std::vector<std::uint8_t>& out) const;

    // Bytes that encode writes for this snapshot.
    std::size_t encoded_size() const;

    friend bool operator==(const MeterSnapshot&, const MeterSnapshot&) = default;
};

// Level word of a frame: bit 15 the flag, bits 0..14 the attenuation in
// hundredths of a dB (0 for anything not finite and below zero).
std::uint16_t level_word(float level_db, std::uint8_t flag);

}  // namespace kx_proto::meter
