/*
 * Collects meter readings as a list of entry headers, each indexing a run in one flat list of
 * channel triples, merges snapshots taken between sends, and encodes a snapshot as a little-endian
 * binary frame. push_entry builds the two lists, accumulate folds a newer snapshot into the held
 * one, and encode writes exactly encoded_size() bytes: a frame header, then each entry followed by
 * its channel triples. encode and encoded_size apply the same entry and channel caps, so the byte
 * count matches what is written.
 */
#include "kx_proto/meter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kx_proto::meter {
namespace {

// The snapshot's fields are public, so a hand-built header may point past
// `values`; the frame then carries only the triples that exist rather than
// reading beyond the list.
std::size_t sent_channels(const EntryHeader& e, std::size_t value_count) {
    // Example: first 10, count 4 and 12 values leave 2 available, so 2 triples are sent; with
    // first 15 none are.
    const std::size_t available = e.first < value_count ? value_count - e.first : 0;
    return std::min({e.count, kMaxEntryChannels, available});
}

// The frame stores the entry count in 16 bits, so entries beyond 65535 are left out.
std::size_t sent_entries(const MeterSnapshot& s) {
    return std::min<std::size_t>(s.entries.size(), 0xFFFF);
}

// A NaN operand yields the other value, two NaNs yield NaN (as fmin/fmax).
float min_level(float a, float b) { return std::fmin(a, b); }
float max_level(float a, float b) { return std::fmax(a, b); }
// Normalizes to 0 or 1, so a flag set in either snapshot stays set.
std::uint8_t or_flag(std::uint8_t a, std::uint8_t b) { return (a | b) != 0 ? 1 : 0; }

// Only kind, id and channel count are compared; positions in values and the readings themselves
// may differ.
bool same_structure(const MeterSnapshot& a, const MeterSnapshot& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const EntryHeader& x = a.entries[i];
        const EntryHeader& y = b.entries[i];
        if (x.kind != y.kind || x.id != y.id || x.count != y.count) return false;
    }
    return true;
}

// Writes the low byte first whatever the host byte order, and floats as their raw bit patterns. It
// does no bounds checks, so the buffer must already hold every byte written.
class LittleEndianWriter {
public:
    explicit LittleEndianWriter(std::uint8_t* p) : p_(p) {}
    void u8(std::uint8_t v) { *p_++ = v; }
    void u16(std::uint16_t v) { bytes(v, 2); }
    void u32(std::uint32_t v) { bytes(v, 4); }
    void u64(std::uint64_t v) { bytes(v, 8); }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }

private:
    void bytes(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::uint8_t* p_;
};

}  // namespace

std::uint16_t level_word(float level_db, std::uint8_t flag) {
    std::uint16_t attenuation = 0;
    if (std::isfinite(level_db) && level_db < 0.0f) {
        // Multiplied in f32, as the frame's readers expect; a product beyond
        // the cap (or overflowing to infinity) is capped before converting.
        const float hundredths = level_db * -100.0f;
        attenuation = hundredths >= 32767.0f ? 0x7FFF : static_cast<std::uint16_t>(std::round(hundredths));
    }
    return static_cast<std::uint16_t>(attenuation | (flag != 0 ? 0x8000 : 0));
}

// The header's own first and count are replaced, so each entry points at the triples appended with
// it; triples past kMaxEntryChannels are dropped.
void MeterSnapshot::push_entry(const EntryHeader& header, std::span<const ChannelTriple> triples) {
    EntryHeader e = header;
    e.first = values.size();
    e.count = std::min(triples.size(), kMaxEntryChannels);
    entries.push_back(e);
    values.insert(values.end(), triples.begin(), triples.begin() + static_cast<std::ptrdiff_t>(e.count));
}

void MeterSnapshot::clear() {
    entries.clear();
    values.clear();
}

// A changed layout, or replace, takes the newer snapshot whole. Otherwise reductions keep the
// lower value, key level and peaks the higher, flags are ORed and rms takes the newer value, so a
// held output peak of -6 and a new one of -3 keep -3.
void MeterSnapshot::accumulate(const MeterSnapshot& newer, bool replace) {
    if (replace || !same_structure(*this, newer)) {
        // Copy assignment reuses the lists' storage when it is large enough.
        entries = newer.entries;
        values = newer.values;
        return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EntryHeader& e = entries[i];
        const EntryHeader& n = newer.entries[i];
        e.limiter_gr_db = min_level(e.limiter_gr_db, n.limiter_gr_db);
        e.duck_gr_db = min_level(e.duck_gr_db, n.duck_gr_db);
        e.key_level = max_level(e.key_level, n.key_level);
        e.comp_gr_db = min_level(e.comp_gr_db, n.comp_gr_db);
        e.gate_gr_db = min_level(e.gate_gr_db, n.gate_gr_db);
        e.noise_reduction_db = min_level(e.noise_reduction_db, n.noise_reduction_db);
        e.keying = or_flag(e.keying, n.keying);
        e.gate_open = or_flag(e.gate_open, n.gate_open);
        e.ns_on = or_flag(e.ns_on, n.ns_on);
    }
    // Headers can match while the triple counts differ, so only the common prefix is merged.
    const std::size_t triples = std::min(values.size(), newer.values.size());
    for (std::size_t i = 0; i < triples; ++i) {
        ChannelTriple& v = values[i];
        const ChannelTriple& n = newer.values[i];
        v.input_peak = max_level(v.input_peak, n.input_peak);
        v.output_peak = max_level(v.output_peak, n.output_peak);
        v.rms = n.rms;
    }
}

std::size_t MeterSnapshot::encoded_size() const {
    const std::size_t n = sent_entries(*this);
    std::size_t size = kFrameHeaderBytes + kEntryBytes * n;
    for (std::size_t i = 0; i < n; ++i) size += kChannelBytes * sent_channels(entries[i], values.size());
    return size;
}

void MeterSnapshot::encode(std::uint32_t seq, std::uint64_t stamp_us, std::vector<std::uint8_t>& out) const {
    const std::size_t n = sent_entries(*this);
    const std::size_t size = encoded_size();
    out.clear();
    out.reserve(size);
    // The writer fills the buffer through a raw pointer, so the size must be set before writing
    // starts.
    out.resize(size);
    LittleEndianWriter w(out.data());
    // Frame header: format byte, a zero byte, entry count, sequence number and timestamp.
    w.u8(kFrameFormat);
    w.u8(0);
    w.u16(static_cast<std::uint16_t>(n));
    w.u32(seq);
    w.u64(stamp_us);
    for (std::size_t i = 0; i < n; ++i) {
        const EntryHeader& e = entries[i];
        const std::size_t channels = sent_channels(e, values.size());
        w.u8(e.kind);
        w.u8(static_cast<std::uint8_t>(channels));
        // The duck word carries the keying flag, the gate word gate_open and the noise word ns_on,
        // each packed by level_word.
        w.u16(level_word(e.duck_gr_db, e.keying));
        w.u32(e.id);
        w.f32(e.limiter_gr_db);
        w.f32(e.key_level);
        w.f32(e.comp_gr_db);
        w.u16(level_word(e.gate_gr_db, e.gate_open));
        w.u16(level_word(e.noise_reduction_db, e.ns_on));
        for (std::size_t c = 0; c < channels; ++c) {
            const ChannelTriple& t = values[e.first + c];
            w.f32(t.input_peak);
            w.f32(t.output_peak);
            w.f32(t.rms);
        }
    }
}

}  // namespace kx_proto::meter
