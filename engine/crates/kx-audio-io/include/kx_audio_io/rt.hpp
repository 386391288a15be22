#pragma once
// Real-time helpers shared by every audio-carrying thread: joining the
// time-constraint scheduling class, the host clock, and the block clock that
// paces the audio thread when no device does.
#include <cstdint>

namespace kx_audio_io::rt {

// The time-constraint policy in host ticks.
struct TimeConstraint {
    std::uint32_t period;
    std::uint32_t computation;
    std::uint32_t constraint;
    bool preemptible;
};

// Host ticks per second from a time base of numer / denom nanoseconds per
// tick; 1e9 when either is 0.
std::uint64_t ticks_per_second(std::uint32_t numer, std::uint32_t denom);
// 10 ms period and constraint, 3 ms computation, preemptible.
TimeConstraint pro_audio_policy(std::uint64_t ticks_per_second);

class Mmcss {
public:
    // Calling thread only: turns on flush-to-zero, then asks for the
    // time-constraint policy; true when it was granted. The thread runs on
    // at normal priority otherwise.
    static bool join_pro_audio();
};

// Host time now in ticks. Any thread; never blocks or allocates.
std::uint64_t qpc();
// Host ticks per second. Any thread.
std::uint64_t qpc_freq();

// Block clock: block k after start falls due at
// start + floor(k × frames × ticks per second / rate), computed from start in
// 128-bit arithmetic so that long runs neither overflow nor drift.
// Owned and used by one thread (the audio thread).
class InternalClock {
public:
    // frames and rate below 1 are taken as 1; starts now.
    InternalClock(std::uint32_t frames, std::uint32_t rate);

    // Restarts the schedule now with count 0.
    void resync();
    // Sleeps until the next block falls due; more than two periods late, it
    // resynchronises and returns at once instead.
    void wait_next();
    // Due time of block k of the running schedule.
    std::uint64_t due(std::uint64_t k) const;
    // Ticks of one block, floor(frames × ticks per second / rate).
    std::uint64_t period() const;

    std::uint64_t ticks_per_second() const { return tps_; }
    std::uint64_t start() const { return start_; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t rate() const { return rate_; }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t tps_;
    std::uint64_t start_;
    std::uint64_t frames_;
    std::uint64_t rate_;
    std::uint64_t count_ = 0;
};

}  // namespace kx_audio_io::rt
