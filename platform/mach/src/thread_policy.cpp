/*
 * Stands in for Mach thread ports with the Linux thread id and for the task port with the process
 * id. Per-thread state records the ports handed out and the last time-constraint request.
 * thread_policy_set validates its arguments, records the request, checks the values, and then
 * tries to switch the calling thread to SCHED_FIFO.
 */
#include "kx_platform/mach/thread_policy.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace {
// thread_local, so each thread sees only its own request and its own port count.
thread_local std::optional<thread_time_constraint_policy_data_t> t_last_request;
thread_local int t_ports = 0;

thread_act_t own_port() { return static_cast<thread_act_t>(::syscall(SYS_gettid)); }
}  // namespace

thread_act_t mach_thread_self() {
    ++t_ports;
    return own_port();
}

mach_port_t mach_task_self() { return static_cast<mach_port_t>(::getpid()); }

kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name) {
    if (task != mach_task_self() || name == 0) return KERN_INVALID_ARGUMENT;
    // Only the caller's own port lowers the count, and never below zero. Other non-zero names
    // succeed without effect.
    if (name == own_port() && t_ports > 0) --t_ports;
    return KERN_SUCCESS;
}

kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t policy,
                                mach_msg_type_number_t count) {
    if (flavor != THREAD_TIME_CONSTRAINT_POLICY || count < THREAD_TIME_CONSTRAINT_POLICY_COUNT || !policy ||
        thread != own_port()) {
        return KERN_INVALID_ARGUMENT;
    }
    auto* p = reinterpret_cast<thread_time_constraint_policy_data_t*>(policy);
    // The request is recorded before its values are checked, so a refused request is still visible
    // afterwards.
    t_last_request = *p;
    // A zero period or computation, or a computation larger than its constraint, is refused.
    if (p->period == 0 || p->computation == 0 || p->computation > p->constraint) return KERN_INVALID_ARGUMENT;
    // A fixed real-time priority in the middle of the range: above every
    // ordinary thread, below the kernel's own real-time work.
    sched_param sp{};
    sp.sched_priority = std::clamp(50, ::sched_get_priority_min(SCHED_FIFO), ::sched_get_priority_max(SCHED_FIFO));
    // Fails with KERN_FAILURE when the process may not use SCHED_FIFO.
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0 ? KERN_SUCCESS : KERN_FAILURE;
}

namespace kx_platform::mach {
std::optional<thread_time_constraint_policy_data_t> last_time_constraint_request() { return t_last_request; }
int outstanding_thread_ports() { return t_ports; }
}  // namespace kx_platform::mach
