#pragma once
// The controller's running diagnostics of the audio path: totals that
// survive audio restarts, the baselines of the per-second step and of the
// health window, the last 30 seconds, and the per-device problem counts
// that become at most one log line a minute each. The controller fills it
// from the audio thread's `Stats` once a second (the timer step).
//
// Main thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kx_engine/control/platform.hpp"
#include "kx_engine/diag/counters.hpp"
#include "kx_proto/rpc/call.hpp"

namespace kx_engine::control {

// One key's problems (a device key, or "xrun") since its last problem line.
struct ProblemLog {
    std::optional<Instant> reported_at;  // absent before the first line
    std::uint64_t underrun_frames = 0;
    std::uint64_t dropped_frames = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t device_xruns = 0;
    std::uint64_t xruns = 0;  // key "xrun" only
    std::uint32_t seconds = 0;  // seconds with a problem
};

// What the last port-adapter line reported, and when.
struct PortLog {
    std::uint64_t underrun_frames = 0;
    std::uint64_t dropped_frames = 0;
    std::optional<Instant> at;
};

struct Diagnostics {
    // Everything that earlier audio threads counted.
    diag::Totals carried_totals;
    diag::Totals second_baseline;
    diag::Totals health_baseline;
    Instant health_since{};
    diag::History history;
    std::map<std::string, ProblemLog> problem_logs;
    // The timer step's once-a-second block and its port-adapter line.
    Instant second_at{};
    PortLog port_log;

    // Both windows open at `now` (the controller's creation).
    void start(Instant now) { health_since = second_at = now; }
};

// The cycle time in µs below which the share `q` of the histogram's cycles
// lies: the upper edge of the bucket that reaches it, capped at 10000; 0
// for an empty histogram.
std::uint32_t cycle_percentile(const std::vector<std::uint64_t>& histogram, double q);

// The audio load (thousandths of the period) as the fraction with two
// decimals that the state publishes.
float published_load(std::uint32_t thousandths);

}  // namespace kx_engine::control
