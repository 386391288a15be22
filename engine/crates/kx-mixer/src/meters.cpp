/*
 * Collects each audio block's meter values into one of two banks and merges them until a reader
 * flips the bank index and turns the bank it took into a snapshot. The writer bumps a counter to
 * odd on entry and back to even on exit, and the reader waits for an even count before reading.
 * Snapshot rows follow the layout set under a lock with a generation. A bank that holds no blocks,
 * or was written under another generation, yields the last fresh values for a few reads and then
 * zeros. The newest limiter readings are also kept in atomics for the diagnostic gain list.
 */
#include "kx_mixer/meters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace kx_mixer::meters {

namespace {

// Minimum and maximum that ignore NaN: a NaN on one side yields the other.
inline float min_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
inline float max_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// A spin-wait hint for the reader's wait loop; on other architectures it does nothing.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("isb" ::: "memory");
#endif
}

}  // namespace

// Each channel takes three floats: input peak, peak and RMS, in that order.
Bank::Bank(std::size_t entry_cap, std::size_t channel_cap) : entries(entry_cap), channels(channel_cap * 3, 0.0f) {}

void Bank::clear() {
    std::fill(entries.begin(), entries.end(), EntryValues{});
    std::fill(channels.begin(), channels.end(), 0.0f);
}

// At least one atomic is allocated, even when there are zero entries.
MeterStore::MeterStore(std::size_t entries, std::size_t channels)
    : entry_cap_(entries),
      channel_cap_(channels),
      banks_{Bank(entries, channels), Bank(entries, channels)},
      latest_limiter_(new std::atomic<float>[entries == 0 ? 1 : entries]),
      previous_entries_(entries),
      previous_channels_(channels) {
    for (std::size_t j = 0; j < entries; ++j) latest_limiter_[j].store(0.0f, std::memory_order_relaxed);
}

// The replaced layout is moved into `old` and freed after the lock is released, which keeps
// deallocation out of the locked section.
void MeterStore::set_layout(std::uint64_t generation, std::vector<MeterRow> rows) {
    std::vector<MeterRow> old;
    {
        std::lock_guard lock(layout_lock_);
        layout_generation_ = generation;
        old = std::exchange(layout_, std::move(rows));
    }
}

void MeterStore::write_block(std::uint64_t generation, const MeterBlock& b) {
    writer_count_.fetch_add(1, std::memory_order_seq_cst);  // odd: a block is entering
    Bank& bank = banks_[bank_index_.load(std::memory_order_seq_cst) & 1u];
    bank.generation = generation;
    bank.blocks.fetch_add(1, std::memory_order_relaxed);

    const std::size_t cap = bank.entries.size();
    // Entries merge across blocks: min for the gain readings, max for the key level, and a flag
    // stays 1 once any block sets it. Only the first min(capacity, source size) entries are
    // touched.
    auto merge_min = [&](std::span<const float> src, float EntryValues::*field) {
        const std::size_t n = std::min(cap, src.size());
        for (std::size_t j = 0; j < n; ++j) bank.entries[j].*field = min_nan(bank.entries[j].*field, src[j]);
    };
    auto merge_max = [&](std::span<const float> src, float EntryValues::*field) {
        const std::size_t n = std::min(cap, src.size());
        for (std::size_t j = 0; j < n; ++j) bank.entries[j].*field = max_nan(bank.entries[j].*field, src[j]);
    };
    auto merge_flag = [&](std::span<const std::uint8_t> src, std::uint32_t EntryValues::*field) {
        const std::size_t n = std::min(cap, src.size());
        for (std::size_t j = 0; j < n; ++j)
            if (src[j] != 0) bank.entries[j].*field = 1;
    };
    merge_min(b.limiter_gr_db, &EntryValues::limiter_gr_db);
    merge_min(b.duck_gr_db, &EntryValues::duck_gr_db);
    merge_flag(b.keying, &EntryValues::keying);
    merge_max(b.key_level, &EntryValues::key_level);
    merge_min(b.comp_gr_db, &EntryValues::comp_gr_db);
    merge_min(b.gate_gr_db, &EntryValues::gate_gr_db);
    merge_flag(b.gate_open, &EntryValues::gate_open);
    merge_min(b.noise_reduction_db, &EntryValues::noise_reduction_db);
    merge_flag(b.ns_on, &EntryValues::ns_on);

    // The limiter values are also stored unmerged, so diagnostics see the most recent block rather
    // than the lowest reading since the last read.
    const std::size_t latest = std::min({cap, entry_cap_, b.limiter_gr_db.size()});
    for (std::size_t j = 0; j < latest; ++j) latest_limiter_[j].store(b.limiter_gr_db[j], std::memory_order_relaxed);

    const std::size_t channels =
        std::min({b.input_peak.size(), b.peak.size(), b.rms.size(), bank.channels.size() / 3});
    float* ch = bank.channels.data();
    // Peaks keep the highest value of all blocks since the last read, while RMS is overwritten, so
    // the last block wins.
    for (std::size_t k = 0; k < channels; ++k) {
        ch[3 * k] = max_nan(ch[3 * k], b.input_peak[k]);
        ch[3 * k + 1] = max_nan(ch[3 * k + 1], b.peak[k]);
        ch[3 * k + 2] = b.rms[k];
    }
    writer_count_.fetch_add(1, std::memory_order_seq_cst);  // even again
}

bool MeterStore::read_full(kx_proto::meter::MeterSnapshot& snapshot) {
    using kx_proto::meter::ChannelTriple;
    using kx_proto::meter::EntryHeader;

    // Flipping the index sends later blocks to the other bank. A writer that picked this bank
    // before the flip may still be inside it, so the loop waits until the counter is even,
    // spinning 64 times before it starts yielding.
    const std::uint32_t old = bank_index_.fetch_xor(1u, std::memory_order_seq_cst);
    Bank& bank = banks_[old & 1u];
    for (unsigned tries = 0; writer_count_.load(std::memory_order_seq_cst) & 1u; ++tries) {
        if (tries < 64)
            cpu_relax();
        else
            std::this_thread::yield();
    }

    std::lock_guard layout_lock(layout_lock_);
    std::lock_guard previous_lock(previous_lock_);

    enum class Source { fresh, repeat, zeros };
    Source source;
    // The block count is reset as it is read, so a bank with no new blocks counts as a miss.
    const std::uint32_t blocks = bank.blocks.exchange(0, std::memory_order_relaxed);
    if (blocks != 0 && bank.generation == layout_generation_) {
        source = Source::fresh;
        misses_ = 0;
        previous_valid_ = true;
        previous_generation_ = layout_generation_;
    } else {
        // The miss count saturates instead of wrapping. Repeats last for at most kRepeatReads
        // misses, and only while the saved values belong to the current layout.
        if (misses_ != std::numeric_limits<std::uint32_t>::max()) ++misses_;
        source = misses_ <= kRepeatReads && previous_valid_ && previous_generation_ == layout_generation_
                     ? Source::repeat
                     : Source::zeros;
    }

    std::size_t first = 0;  // the row's first meter channel
    ChannelTriple triples[kx_proto::meter::kMaxEntryChannels];
    for (std::size_t j = 0; j < layout_.size(); ++j) {
        const MeterRow& row = layout_[j];
        const std::size_t c = std::min<std::size_t>(row.channels, kx_proto::meter::kMaxEntryChannels);
        // Rows stop at the first one that would not fit the bank. A row wider than
        // kMaxEntryChannels shows only its first channels, but `first` still advances by its full
        // count so later rows stay aligned.
        if ((first + c) * 3 > bank.channels.size() || j >= bank.entries.size()) break;

        EntryValues v{};
        switch (source) {
            case Source::fresh:
                v = bank.entries[j];
                for (std::size_t k = 0; k < c; ++k) {
                    const float* s = &bank.channels[3 * (first + k)];
                    triples[k] = ChannelTriple{s[0], s[1], s[2]};
                    previous_channels_[first + k] = triples[k];
                }
                previous_entries_[j] = v;
                break;
            case Source::repeat:
                v = previous_entries_[j];
                for (std::size_t k = 0; k < c; ++k) triples[k] = previous_channels_[first + k];
                break;
            case Source::zeros:
                for (std::size_t k = 0; k < c; ++k) triples[k] = ChannelTriple{};
                break;
        }

        EntryHeader h;
        h.kind = row.is_bus ? kx_proto::meter::kKindBus : kx_proto::meter::kKindStrip;
        h.id = row.id;
        h.limiter_gr_db = v.limiter_gr_db;
        h.duck_gr_db = v.duck_gr_db;
        h.keying = v.keying != 0;
        h.key_level = v.key_level;
        h.comp_gr_db = v.comp_gr_db;
        h.gate_gr_db = v.gate_gr_db;
        h.gate_open = v.gate_open != 0;
        h.noise_reduction_db = v.noise_reduction_db;
        h.ns_on = v.ns_on != 0;
        snapshot.push_entry(h, std::span<const ChannelTriple>(triples, c));
        first += row.channels;
    }

    // The bank is cleared so that the next writes to it merge from defaults; only a fresh read
    // returns true.
    bank.clear();
    return source == Source::fresh;
}

void MeterStore::gain_reduction(std::vector<kx_proto::rpc::DiagGain>& out) const {
    std::lock_guard lock(layout_lock_);
    const std::size_t n = std::min(layout_.size(), entry_cap_);
    for (std::size_t j = 0; j < n; ++j) {
        const float v = latest_limiter_[j].load(std::memory_order_relaxed);
        // The value is rounded to one decimal, so -3.14 becomes -3.1.
        out.push_back(kx_proto::rpc::DiagGain{layout_[j].is_bus ? "bus" : "strip", layout_[j].id,
                                              std::round(v * 10.0f) / 10.0f});
    }
}

}  // namespace kx_mixer::meters
