#pragma once
// Mach thread ports and the time-constraint scheduling policy. On this
// platform a time-constraint request is honoured on a best-effort basis:
// the calling thread is moved to SCHED_FIFO when the process may do so,
// otherwise the request is refused with KERN_FAILURE.
#include <cstdint>
#include <optional>

#include "kx_platform/mach/time.hpp"

using mach_port_t = std::uint32_t;
using thread_act_t = mach_port_t;
using thread_policy_flavor_t = std::uint32_t;
using integer_t = int;
using thread_policy_t = integer_t*;
using mach_msg_type_number_t = std::uint32_t;
using boolean_t = int;

inline constexpr thread_policy_flavor_t THREAD_TIME_CONSTRAINT_POLICY = 2;
inline constexpr mach_msg_type_number_t THREAD_TIME_CONSTRAINT_POLICY_COUNT = 4;

struct thread_time_constraint_policy_data_t {
    std::uint32_t period;
    std::uint32_t computation;
    std::uint32_t constraint;
    boolean_t preemptible;
};

// A port naming the calling thread; release it with mach_port_deallocate.
thread_act_t mach_thread_self();
mach_port_t mach_task_self();
kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name);
// Only the calling thread's own port is accepted.
kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t policy,
                                mach_msg_type_number_t count);

namespace kx_platform::mach {

// The last time-constraint policy that the calling thread asked for.
std::optional<thread_time_constraint_policy_data_t> last_time_constraint_request();
// Thread ports handed out to the calling thread and not yet released.
int outstanding_thread_ports();

}  // namespace kx_platform::mach
