#pragma once
// The meter store: carries every strip's and bus's meter values from the
// audio thread to the meter sampler without the audio thread ever waiting.
// The audio thread merges each block into the active one of two banks; a
// reader flips the banks, waits only for a block being merged at that very
// moment, and reads the bank it now owns, so a read covers every block since
// the previous one (peaks and flags held, reductions at their deepest).
//
// Thread contract: `write_block` is the audio thread's (never locks, waits
// or allocates); `read_full` is the meter sampler's; `set_layout` and
// `gain_reduction` are the main thread's. Readers serialise through the
// layout lock; `read_full` also takes the previous-values lock after it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kx_proto/meter.hpp"
#include "kx_proto/rpc/results.hpp"

namespace kx_mixer::meters {

// One meter entry of a graph's layout: strips first, then buses.
struct MeterRow {
    std::size_t channels = 0;
    std::uint32_t id = 0;
    bool is_bus = false;
    friend bool operator==(const MeterRow&, const MeterRow&) = default;
};

// Reads after which a store without new blocks stops repeating the last values.
inline constexpr std::uint32_t kRepeatReads = 6;

// One processed block's values: nine per entry, three per meter channel.
// Flags are 0 or 1.
struct MeterBlock {
    std::span<const float> limiter_gr_db;
    std::span<const float> duck_gr_db;
    std::span<const std::uint8_t> keying;
    std::span<const float> key_level;
    std::span<const float> comp_gr_db;
    std::span<const float> gate_gr_db;
    std::span<const std::uint8_t> gate_open;
    std::span<const float> noise_reduction_db;
    std::span<const std::uint8_t> ns_on;
    std::span<const float> input_peak;
    std::span<const float> peak;
    std::span<const float> rms;
};

// One entry's nine values as a bank or the previous values keep them.
struct EntryValues {
    float limiter_gr_db = 0.0f;
    float duck_gr_db = 0.0f;
    std::uint32_t keying = 0;
    float key_level = 0.0f;
    float comp_gr_db = 0.0f;
    float gate_gr_db = 0.0f;
    std::uint32_t gate_open = 0;
    float noise_reduction_db = 0.0f;
    std::uint32_t ns_on = 0;
};

struct Bank {
    // entries and channels: capacities; every value zero.
    Bank(std::size_t entries, std::size_t channels);

    std::vector<EntryValues> entries;
    std::vector<float> channels;  // input peak, output peak, RMS per channel
    std::uint64_t generation = 0;  // of the graph that wrote the last block
    std::atomic<std::uint32_t> blocks{0};  // merged since the reader last emptied the bank

    void clear();
};

class MeterStore {
public:
    // Room for `entries` meter entries and `channels` meter channels; the
    // engine makes one with 96 and 768. Allocates; never again afterwards.
    MeterStore(std::size_t entries, std::size_t channels);
    MeterStore(const MeterStore&) = delete;
    MeterStore& operator=(const MeterStore&) = delete;

    // Main thread: the layout of the graph just built, with its generation.
    void set_layout(std::uint64_t generation, std::vector<MeterRow> rows);

    // Audio thread: merges one block of the live graph. Never blocks.
    void write_block(std::uint64_t generation, const MeterBlock& block);

    // Meter sampler: appends one entry per layout row to `snapshot` and
    // returns whether a new block of the current layout had arrived since the
    // previous read. Without one, the last values are repeated up to six
    // reads in a row, then zeros are reported.
    bool read_full(kx_proto::meter::MeterSnapshot& snapshot);

    // Main thread: one row per entry with the latest limiter reduction,
    // rounded to one decimal.
    void gain_reduction(std::vector<kx_proto::rpc::DiagGain>& out) const;

    std::size_t entry_capacity() const { return entry_cap_; }
    std::size_t channel_capacity() const { return channel_cap_; }

private:
    std::size_t entry_cap_;
    std::size_t channel_cap_;
    Bank banks_[2];
    // Written by the audio thread and read by the main thread at any moment,
    // hence atomic (relaxed: each value stands alone).
    std::unique_ptr<std::atomic<float>[]> latest_limiter_;

    mutable std::mutex layout_lock_;
    std::uint64_t layout_generation_ = 0;
    std::vector<MeterRow> layout_;

    std::mutex previous_lock_;
    bool previous_valid_ = false;
    std::uint64_t previous_generation_ = 0;
    std::vector<EntryValues> previous_entries_;
    std::vector<kx_proto::meter::ChannelTriple> previous_channels_;
    std::uint32_t misses_ = 0;

    // The flip-then-wait handshake needs a single total order over the
    // writer's count increment and index load and the reader's flip and count
    // load (otherwise both sides may miss each other), hence sequentially
    // consistent operations on both.
    std::atomic<std::uint32_t> writer_count_{0};  // odd while a block is being merged
    std::atomic<std::uint32_t> bank_index_{0};    // bit 0: the bank the writer fills
};

}  // namespace kx_mixer::meters
