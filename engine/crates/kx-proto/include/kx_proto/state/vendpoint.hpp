#pragma once
// The virtual endpoint slots: 16 render and 16 capture slots, each enabled or
// not, with a channel count and a label. The driver numbers the slots with
// one byte: render slot i is i, capture slot i is i + 16.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"

namespace kx_proto::state {

// Slots per direction.
inline constexpr std::size_t virtual_slots = 16;

struct VEndpoint {
    bool enabled = false;
    std::uint16_t channels = 2;  // 1, 2, 4, 6 or 8
    std::string label;           // shown as "{label} (Lumentaris)"

    // Channels, then the trimmed label (driver label rules, and no
    // "(lumentaris)" suffix in any letter case). `enabled` is not checked.
    Check validate(std::string_view path) const;

    // {"channels", "enabled", "label"}; read from that object (all keys
    // required, unknown keys refused) or from [enabled, channels, label].
    json::Value to_value() const;
    json::OrderedValue to_ordered_value() const;  // field order
    static json::De<VEndpoint> from_value(const json::Value& v);
    // Field-order text of the mix files ("enabled", "channels", "label"),
    // nested at `depth`.
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;

    friend bool operator==(const VEndpoint&, const VEndpoint&) = default;
};

// The default row of one direction: labels from the driver's default label
// of each slot, 2 channels, slots 0 and 1 enabled.
std::vector<VEndpoint> default_render_row();
std::vector<VEndpoint> default_capture_row();

struct VirtualEndpoints {
    // A value-initialised record holds the default rows.
    std::vector<VEndpoint> render = default_render_row();
    std::vector<VEndpoint> capture = default_capture_row();

    // Render row completely (count, slots, unique labels), then capture row.
    // Paths are `path` + "/render/4/label" and so on; `path` may be empty.
    Check validate(std::string_view path) const;

    // The rows with every label trimmed of white space; nothing else changes.
    static VirtualEndpoints trimmed(std::span<const VEndpoint> render, std::span<const VEndpoint> capture);

    // {"capture", "render"}; read from that object (both keys required,
    // unknown keys refused) or from [render, capture]. Rows of any length
    // are read; validation requires 16 slots each.
    json::Value to_value() const;
    json::OrderedValue to_ordered_value() const;  // field order
    static json::De<VirtualEndpoints> from_value(const json::Value& v);
    // Field-order text ("render", then "capture"), nested at `depth`.
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;

    friend bool operator==(const VirtualEndpoints&, const VirtualEndpoints&) = default;
};

// A row of slots as a JSON array, and its reader.
json::Value to_value(std::span<const VEndpoint> row);
json::De<std::vector<VEndpoint>> read_vendpoints(const json::Value& v);
// The row as an array of field-order objects, at `depth`.
void write_pretty(std::string& out, std::span<const VEndpoint> row, int depth = 0);

}  // namespace kx_proto::state
