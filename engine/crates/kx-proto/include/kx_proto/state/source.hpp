#pragma once
// Where a strip's audio comes from: a device key and the device channels
// that feed the strip's channels, in order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"

namespace kx_proto::state {

struct Source {
    std::string device;                   // device key
    std::vector<std::uint16_t> channels;  // 0-based device channels; entry n feeds strip channel n

    // Device key, then 1..8 channels, then each channel in list order:
    // repeated before out of range (below 64). Paths `prefix`/device and
    // `prefix`/channels.
    Check validate(std::string_view prefix) const;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    // Field-order text of the mix files ("device" first), nested at `depth`.
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // {"device", "channels"} with no other key, or [device, channels].
    static json::De<Source> from_value(const json::Value& v);

    friend bool operator==(const Source&, const Source&) = default;
};

}  // namespace kx_proto::state
