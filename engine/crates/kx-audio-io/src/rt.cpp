/*
 * Gives the real-time thread its timing: ticks per second from the mach timebase, a
 * time-constraint policy for the calling thread, and loop pacing through InternalClock.
 * InternalClock derives each deadline from a fixed start tick instead of adding periods, so
 * rounding does not build up; wait_next sleeps to the next deadline and restarts the schedule when
 * it falls too far behind.
 */
#include "kx_audio_io/rt.hpp"

#include <algorithm>

#include "kx_platform/mach/fpu.hpp"
#include "kx_platform/mach/thread_policy.hpp"
#include "kx_platform/mach/time.hpp"

namespace kx_audio_io::rt {

std::uint64_t ticks_per_second(std::uint32_t numer, std::uint32_t denom) {
    // Ticks convert to nanoseconds by numer/denom, so a second is 1e9 × denom / numer ticks; a
    // zero field falls back to nanosecond ticks.
    if (numer == 0 || denom == 0) return 1'000'000'000u;
    return std::uint64_t(denom) * 1'000'000'000u / numer;
}

namespace {
std::uint32_t ms_ticks(double tps, double ms) {
    double v = tps * ms / 1000.0;
    // Saturate rather than wrap: a clock above 429 GHz cannot be expressed.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}
}  // namespace

TimeConstraint pro_audio_policy(std::uint64_t tps) {
    double t = static_cast<double>(tps);
    std::uint32_t period = ms_ticks(t, 10.0);
    // Period and constraint are 10 ms and computation 3 ms; at 1e9 ticks per second that is
    // 10,000,000 and 3,000,000 ticks.
    return {period, ms_ticks(t, 3.0), period, true};
}

bool Mmcss::join_pro_audio() {
    kx_platform::fpu::enable_flush_to_zero();
    mach_timebase_info_data_t tb{0, 0};
    mach_timebase_info(&tb);
    TimeConstraint p = pro_audio_policy(ticks_per_second(tb.numer, tb.denom));
    thread_time_constraint_policy_data_t policy{p.period, p.computation, p.constraint, p.preemptible ? 1 : 0};
    thread_act_t self = mach_thread_self();
    kern_return_t kr = thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&policy),
                                         THREAD_TIME_CONSTRAINT_POLICY_COUNT);
    // The port right from mach_thread_self is released once the policy call is made.
    mach_port_deallocate(mach_task_self(), self);
    return kr == KERN_SUCCESS;
}

std::uint64_t qpc() { return mach_absolute_time(); }

std::uint64_t qpc_freq() {
    mach_timebase_info_data_t tb{0, 0};
    if (mach_timebase_info(&tb) != KERN_SUCCESS) return 1'000'000'000u;
    return ticks_per_second(tb.numer, tb.denom);
}

InternalClock::InternalClock(std::uint32_t frames, std::uint32_t rate)
    : tps_(qpc_freq()), start_(qpc()), frames_(std::max<std::uint32_t>(frames, 1)), rate_(std::max<std::uint32_t>(rate, 1)) {}

void InternalClock::resync() {
    start_ = qpc();
    count_ = 0;
}

std::uint64_t InternalClock::due(std::uint64_t k) const {
    // Deadline k is start + frames × k × tps / rate; 512 frames at 48000 Hz and 1e9 ticks per
    // second puts deadline 3 at start + 32,000,000.
    unsigned __int128 n = static_cast<unsigned __int128>(frames_ * k) * tps_;
    return start_ + static_cast<std::uint64_t>(n / rate_);
}

std::uint64_t InternalClock::period() const {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames_) * tps_ / rate_);
}

void InternalClock::wait_next() {
    ++count_;
    std::uint64_t next = due(count_);
    std::uint64_t now = qpc();
    std::int64_t late = static_cast<std::int64_t>(now - next);
    // More than two periods late resets the schedule to now rather than running missed periods
    // back to back; late within that it returns at once, and early it sleeps until the deadline.
    if (late > 0 && static_cast<std::uint64_t>(late) > 2 * period()) {
        start_ = now;
        count_ = 0;
        return;
    }
    if (late < 0) mach_wait_until(next);
}

}  // namespace kx_audio_io::rt
