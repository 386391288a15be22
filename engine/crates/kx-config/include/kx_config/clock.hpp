#pragma once
// The local wall-clock time with its offset from UTC, for naming recorder
// takes. Every field comes out within its calendar range whatever the C
// library reports, so texts built from it keep fixed widths. Safe on any
// thread: the conversion is re-entrant and keeps no state.
#include <chrono>
#include <ctime>

#include "kx_proto/recorder.hpp"

namespace kx_config::clock {

// Reads the system clock once.
kx_proto::recorder::LocalTime local_time();

// The same for a given instant: whole seconds (a time before 1970 reads as
// the epoch) converted in the process's time zone.
kx_proto::recorder::LocalTime local_time_at(std::chrono::system_clock::time_point now);

// The clamping of a broken-down local time: year beyond 16 bits gives 0,
// month 1..12, day 1..31, hour 0..23, minute and second 0..59, offset in
// whole minutes (toward zero) limited to -840..840.
kx_proto::recorder::LocalTime from_broken_down(const std::tm& tm);

}  // namespace kx_config::clock
