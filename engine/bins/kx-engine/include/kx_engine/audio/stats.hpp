#pragma once
// The audio thread's shared counters and gauges. The audio thread writes
// them, the controller's once-a-second step reads them; nobody locks.
// Counters grow with relaxed atomic additions; gauges are single relaxed
// stores and loads (each value stands alone).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx_engine::audio {

// One port's slot. Only secondary ports fill the gauges; a slot whose state
// is 255 has none.
struct PortStats {
    static constexpr std::uint32_t kNoFrames = 0xFFFFFFFFu;
    static constexpr std::uint8_t kNoState = 255;

    std::atomic<std::uint64_t> underrun_frames{0};
    std::atomic<std::uint64_t> dropped_frames{0};
    std::atomic<std::uint64_t> resyncs{0};
    std::atomic<double> ppm{0.0};
    std::atomic<double> drift_ppm{0.0};
    std::atomic<std::uint32_t> fill_frames{kNoFrames};
    std::atomic<std::uint32_t> target_frames{kNoFrames};
    std::atomic<std::uint8_t> state{kNoState};
};

// Cycle-time histogram: 10 µs buckets below 1 ms (0..99), 100 µs buckets
// below 10 ms (100..189), everything longer in 190.
inline constexpr std::size_t kHistogramBuckets = 191;
std::size_t histogram_bucket(std::uint64_t us);

struct Stats {
    // One slot per input and per output table entry. Allocates: main thread.
    Stats(std::size_t inputs, std::size_t outputs);
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    std::vector<PortStats> input_ports;
    std::vector<PortStats> output_ports;
    std::atomic<std::uint64_t> xruns{0};            // passes longer than their block
    std::atomic<std::uint64_t> cycles{0};           // passes run
    std::atomic<std::uint64_t> frames{0};           // frames processed
    std::atomic<std::uint64_t> underrun_frames{0};  // all secondary ports
    std::atomic<std::uint64_t> dropped_frames{0};   // all ports, the master's unprocessed frames included
    std::atomic<double> first_in_ppm{0.0};          // first secondary input, this pass
    std::atomic<double> first_in_fill{0.0};
    std::atomic<std::uint64_t> first_in_ring_frames{0};
    std::atomic<std::uint64_t> master_stalls{0};    // master waits that timed out
    std::array<std::atomic<std::uint64_t>, kHistogramBuckets> histogram{};
    std::atomic<std::uint32_t> cpu_load{0};         // thousandths
    std::atomic<std::uint32_t> last_frames{0};      // frames of the last pass
    std::atomic<std::uint32_t> cycle_us_max{0};     // the controller sets it back with an exchange
    std::atomic<std::uint8_t> internal_clock{0};    // 1 while no master clocks the passes
};

}  // namespace kx_engine::audio
