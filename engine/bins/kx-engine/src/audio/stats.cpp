/*
 * Maps a latency in microseconds to a histogram bucket: 10 us steps below 1 ms, 100 us steps up to
 * 10 ms, and one last bucket beyond; e.g. 2500 us gives (1500 / 100) + 100 = 115.
 */
#include "kx_engine/audio/stats.hpp"

namespace kx_engine::audio {

std::size_t histogram_bucket(std::uint64_t us) {
    if (us < 1000) return static_cast<std::size_t>(us / 10);
    if (us < 10000) return static_cast<std::size_t>((us - 1000) / 100 + 100);
    return kHistogramBuckets - 1;
}

Stats::Stats(std::size_t inputs, std::size_t outputs) : input_ports(inputs), output_ports(outputs) {}

}  // namespace kx_engine::audio
