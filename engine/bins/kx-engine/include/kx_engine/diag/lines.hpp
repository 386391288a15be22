#pragma once
// The texts of the diagnostic log lines and the reply records built from
// the history. Main thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kx_engine/diag/counters.hpp"
#include "kx_proto/rpc/results.hpp"

namespace kx_engine::diag {

// The display name of a device key (the state's name, else the key).
using NameLookup = std::function<std::string(std::string_view key)>;

// "health: up 1h02m03s, window 60 s, 48000 Hz / 256, master ..." with one
// " | name [key]: ..." part per device and the limiting strips and buses.
std::string health_line(const kx_proto::rpc::DiagSnapshot& snapshot);

// "t-3s: xruns 0, master stalls 0" with one part per port; the age is
// `uptime_s` minus the second's uptime, floored at 0.
std::string history_line(const Second& second, std::uint64_t uptime_s, const NameLookup& name);

// The protocol's form of one history second.
kx_proto::rpc::DiagSecond diag_second(const Second& second, std::uint64_t uptime_s);

// The user's note of a problem mark: its first 200 characters, invisible
// and control characters made spaces, white space trimmed.
std::string clean_note(std::string_view note);

}  // namespace kx_engine::diag
