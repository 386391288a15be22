#pragma once
// The running counters of the audio path and the history of the last 30
// seconds that the controller keeps for its diagnostics. Main thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx_engine::diag {

// The counters of one device port.
struct Counts {
    std::uint64_t underrun_frames = 0;
    std::uint64_t dropped_frames = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t device_xruns = 0;

    bool all_zero() const { return underrun_frames == 0 && dropped_frames == 0 && resyncs == 0 && device_xruns == 0; }
    friend bool operator==(const Counts&, const Counts&) = default;
};

// The running totals of the audio thread, across audio restarts.
struct Totals {
    std::vector<std::uint64_t> histogram;  // cycle-time buckets; the layout is the controller's
    std::uint64_t cycles = 0;
    std::uint64_t xruns = 0;
    std::uint64_t master_stalls = 0;
    double cpu_seconds = 0.0;               // the audio thread's CPU time
    std::map<std::string, Counts> ports;    // by port name

    // Adds `other` into these: buckets pairwise over the shorter list, ports
    // by name (created at zero). Totals without any bucket yet take the
    // other's layout, so the first sample added to empty totals keeps its
    // histogram.
    void add(const Totals& other);
    // The difference from `baseline`, every figure floored at 0 (a counter
    // that started again reads 0, not a wrapped value). An empty baseline
    // histogram counts as zeros.
    Totals since(const Totals& baseline) const;

    friend bool operator==(const Totals&, const Totals&) = default;
};

enum class PortState { Priming, Active, Idle, Gap, Lost };
std::string_view port_state_word(PortState s);  // "priming", "active", "idle", "gap", "lost"

// One device port within one second. The gauges count only with a state.
struct PortSecond {
    std::string key;
    double ppm = 0.0;
    double drift_ppm = 0.0;
    std::uint32_t fill_frames = 0;
    std::uint32_t target_frames = 0;
    std::optional<PortState> state;
    Counts counts;

    friend bool operator==(const PortSecond&, const PortSecond&) = default;
};

// One second of history.
struct Second {
    std::vector<PortSecond> ports;
    std::uint64_t uptime_s = 0;  // when it was taken
    std::uint64_t xruns = 0;
    std::uint64_t master_stalls = 0;
    bool internal_clock = false;

    friend bool operator==(const Second&, const Second&) = default;
};

// The last 30 seconds, oldest first.
class History {
public:
    static constexpr std::size_t CAPACITY = 30;

    void push(Second second);
    const std::deque<Second>& seconds() const { return seconds_; }
    std::size_t size() const { return seconds_.size(); }
    bool empty() const { return seconds_.empty(); }
    auto begin() const { return seconds_.begin(); }
    auto end() const { return seconds_.end(); }

private:
    std::deque<Second> seconds_;
};

}  // namespace kx_engine::diag
