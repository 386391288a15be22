#pragma once
// The "meter-sampler" thread: 60 samples a second while at least one client
// listens to meters, one idle look every 50 ms otherwise. A late sample
// restarts the schedule from now; missed samples are not made up.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kx_proto/pipe/server.hpp"

namespace kx_proto::pipe::server {

inline constexpr std::chrono::nanoseconds SAMPLE_PERIOD{16'666'666};
inline constexpr std::chrono::milliseconds IDLE_POLL{50};

// What the sampler's schedule reads and sleeps on; tests drive their own.
class SamplerClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~SamplerClock() = default;
    virtual time_point now() = 0;
    virtual void sleep_until(time_point t) = 0;
};

class MeterSampler {
public:
    // Starts the thread; `clock` null means the real monotonic clock.
    static MeterSampler start(std::unique_ptr<MeterSource> source, MeterTx tx,
                              std::shared_ptr<SamplerClock> clock = nullptr);
    MeterSampler(MeterSampler&&) noexcept = default;
    MeterSampler& operator=(MeterSampler&&) noexcept;
    // Stops and joins the thread.
    ~MeterSampler();
    void stop();

private:
    MeterSampler() = default;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

}  // namespace kx_proto::pipe::server
