/*
 * Accumulates and compares diagnostic counters. Totals::add sums another Totals into this one,
 * matching ports by name. Totals::since gives the growth over a baseline, with every count floored
 * at zero. History keeps a bounded run of per-second records and drops the oldest once it holds
 * CAPACITY. port_state_word turns a port state into the word used in log lines.
 */
#include "kx_engine/diag/counters.hpp"

#include <algorithm>

namespace kx_engine::diag {
namespace {

// Subtraction that stops at zero: floored(3, 5) is 0, so a counter that went backwards never wraps
// to a huge unsigned value.
std::uint64_t floored(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void add_counts(Counts& into, const Counts& c) {
    into.underrun_frames += c.underrun_frames;
    into.dropped_frames += c.dropped_frames;
    into.resyncs += c.resyncs;
    into.device_xruns += c.device_xruns;
}

}  // namespace

void Totals::add(const Totals& other) {
    // An empty histogram copies the other's buckets whole. Otherwise only the shared prefix is
    // summed, and buckets past the shorter length are not added.
    if (histogram.empty()) {
        histogram = other.histogram;
    } else {
        std::size_t n = std::min(histogram.size(), other.histogram.size());
        for (std::size_t i = 0; i < n; ++i) histogram[i] += other.histogram[i];
    }
    cycles += other.cycles;
    xruns += other.xruns;
    master_stalls += other.master_stalls;
    cpu_seconds += other.cpu_seconds;
    // operator[] creates an entry for a port not seen before, then the other's counts are added to
    // it.
    for (const auto& [name, c] : other.ports) add_counts(ports[name], c);
}

Totals Totals::since(const Totals& baseline) const {
    Totals d;
    // With no baseline buckets the delta is the whole current histogram; otherwise it is cut to
    // the shorter of the two lengths.
    if (baseline.histogram.empty()) {
        d.histogram = histogram;
    } else {
        std::size_t n = std::min(histogram.size(), baseline.histogram.size());
        d.histogram.resize(n);
        for (std::size_t i = 0; i < n; ++i) d.histogram[i] = floored(histogram[i], baseline.histogram[i]);
    }
    d.cycles = floored(cycles, baseline.cycles);
    d.xruns = floored(xruns, baseline.xruns);
    d.master_stalls = floored(master_stalls, baseline.master_stalls);
    d.cpu_seconds = std::max(cpu_seconds - baseline.cpu_seconds, 0.0);
    // Only ports present now appear in the delta; a port missing from the baseline is measured
    // against a default-constructed Counts.
    for (const auto& [name, c] : ports) {
        Counts b;
        if (auto it = baseline.ports.find(name); it != baseline.ports.end()) b = it->second;
        d.ports[name] = Counts{floored(c.underrun_frames, b.underrun_frames), floored(c.dropped_frames, b.dropped_frames),
                               floored(c.resyncs, b.resyncs), floored(c.device_xruns, b.device_xruns)};
    }
    return d;
}

std::string_view port_state_word(PortState s) {
    switch (s) {
        case PortState::Priming: return "priming";
        case PortState::Active: return "active";
        case PortState::Idle: return "idle";
        case PortState::Gap: return "gap";
        case PortState::Lost: return "lost";
    }
    // Reached only for a value outside the listed enumerators.
    return "priming";
}

void History::push(Second second) {
    // At capacity the oldest second is removed first, so the size never exceeds CAPACITY.
    if (seconds_.size() >= CAPACITY) seconds_.pop_front();
    seconds_.push_back(std::move(second));
}

}  // namespace kx_engine::diag
