// The audio thread's CPU time, from the system's per-thread CPU clock.
#include <pthread.h>
#include <time.h>

#include "kx_engine/audio/thread.hpp"

namespace kx_engine::audio {

double AudioThread::cpu_seconds() const {
    if (!thread_.joinable()) return unthreaded_cpu_ ? unthreaded_cpu_->load(std::memory_order_relaxed) : 0.0;
    clockid_t clock;
    // A const std::thread gives no handle, but reading the clock id changes nothing.
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0) return 0.0;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

}  // namespace kx_engine::audio
