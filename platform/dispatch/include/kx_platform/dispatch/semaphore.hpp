#pragma once
// libdispatch counting semaphores. Signalling is lock-free and makes a system
// call only when a thread is actually waiting; waiting with a time-out uses
// the real monotonic clock (dispatch_time ignores any injected Mach clock).
#include <cstdint>

using dispatch_time_t = std::uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~dispatch_time_t{0};

struct dispatch_semaphore_s;
using dispatch_semaphore_t = dispatch_semaphore_s*;

// A deadline `delta_ns` after `when` (DISPATCH_TIME_NOW: the current time).
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta_ns);
// A semaphore holding `value`; null when value is negative.
dispatch_semaphore_t dispatch_semaphore_create(long value);
// Adds one; returns non-zero when a waiting thread was woken.
long dispatch_semaphore_signal(dispatch_semaphore_t sem);
// Takes one, waiting until `timeout` at most; 0 on success, non-zero on time-out.
long dispatch_semaphore_wait(dispatch_semaphore_t sem, dispatch_time_t timeout);
// Frees a semaphore that no thread uses any more.
void dispatch_release(dispatch_semaphore_t sem);
