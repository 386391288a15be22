/*
 * Describes the virtual endpoints: two rows, render and capture, each of exactly virtual_slots
 * slots. Each slot holds an enabled flag, a channel count and a label. Render slots map to driver
 * slots counted from 0, and capture slots continue after them from virtual_slots; defaults and
 * label comparison both use this numbering to pick the driver slot. validate checks each slot,
 * then checks that no two labels in one row mean the same thing to the driver. kSlot and kRows
 * drive every conversion to and from values and pretty text.
 */
#include "kx_proto/state/vendpoint.hpp"

#include <array>
#include <cassert>

#include "kx_driver_api/config.hpp"
#include "kx_proto/unicode.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {

namespace {

constexpr auto kSlot = json::table<VEndpoint>("VEndpoint", json::field("enabled", &VEndpoint::enabled),
                                             json::field("channels", &VEndpoint::channels),
                                             json::field("label", &VEndpoint::label));
constexpr auto kRows = json::table<VirtualEndpoints>("VirtualEndpoints",
                                                     json::field("render", &VirtualEndpoints::render),
                                                     json::field("capture", &VirtualEndpoints::capture));

// The endpoint's device name is the label followed by " (Lumentaris)", so a
// label that already ends in it would show the product name twice.
constexpr std::string_view kSuffix = "(lumentaris)";

// For example, join("/virtual_endpoints", "render") gives "/virtual_endpoints/render".
std::string join(std::string_view path, std::string_view field) {
    std::string p(path);
    p.push_back('/');
    p.append(field);
    return p;
}

std::vector<VEndpoint> default_row(std::uint8_t slot_base) {
    std::vector<VEndpoint> row;
    row.reserve(virtual_slots);
    for (std::size_t i = 0; i < virtual_slots; ++i) {
        assert(i < 16 && "slot < 16");
        // Only the first two slots start enabled, and every slot starts with 2 channels and the
        // driver's default label for slot_base + i. The capture row passes virtual_slots, so if
        // that were 4, its labels would come from driver slots 4..7.
        row.push_back({i < 2, 2, kx_driver_api::config::default_label(static_cast<std::uint8_t>(slot_base + i))});
    }
    return row;
}

// The label as the driver tells two slots apart: generic labels of earlier
// versions stand for the slot's default label, and letter case is ignored.
std::string effective_key(std::uint8_t driver_slot, std::string_view label) {
    return unicode::to_lower_full(
        kx_driver_api::config::effective_label(driver_slot, unicode::trim_white_space(label)));
}

Check validate_row(std::span<const VEndpoint> row, std::string_view path, std::string_view direction,
                   std::uint8_t slot_base) {
    const std::string row_path = join(path, direction);
    // A row of any other length fails before any slot is read, because keys below holds exactly
    // virtual_slots entries.
    if (row.size() != virtual_slots)
        return Err(rpc::RpcError::invalid_value(row_path,
                                                "exactly " + std::to_string(virtual_slots) + " slots required"));
    for (std::size_t i = 0; i < row.size(); ++i)
        if (auto c = row[i].validate(join(row_path, std::to_string(i))); !c) return c;
    std::array<std::string, virtual_slots> keys;
    // Each label is compared with every earlier one after mapping through effective_key, so " Mic
    // " and "mic" collide. The error points at the later slot, for example .../render/3/label.
    for (std::size_t j = 0; j < row.size(); ++j) {
        keys[j] = effective_key(static_cast<std::uint8_t>(slot_base + j), row[j].label);
        for (std::size_t i = 0; i < j; ++i)
            if (keys[i] == keys[j])
                return Err(rpc::RpcError::invalid_value(join(join(row_path, std::to_string(j)), "label"),
                                                        "labels must be unique per direction"));
    }
    return {};
}

}  // namespace

Check VEndpoint::validate(std::string_view path) const {
    // Any other count, including 0, 3 and 5, is rejected.
    if (channels != 1 && channels != 2 && channels != 4 && channels != 6 && channels != 8)
        return Err(rpc::RpcError::invalid_value(join(path, "channels"), "channels must be 1, 2, 4, 6 or 8"));
    const std::string label_path = join(path, "label");
    // The label is trimmed before both checks, so surrounding white space neither counts against
    // validate_label nor hides the suffix.
    const std::string_view trimmed = unicode::trim_white_space(label);
    if (auto c = validate_label(trimmed, label_path); !c) return c;
    // Lower-casing first makes the test ignore case, which is why kSuffix is stored in lower case.
    if (unicode::to_lower_full(trimmed).ends_with(kSuffix))
        return Err(rpc::RpcError::invalid_value(label_path,
                                                "the label must not end in \"(Lumentaris)\": Windows adds it"));
    return {};
}

json::Value VEndpoint::to_value() const { return json::write_table<json::Value>(*this, kSlot); }
json::OrderedValue VEndpoint::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kSlot); }
void VEndpoint::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string VEndpoint::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<VEndpoint> VEndpoint::from_value(const json::Value& v) { return json::read_table(v, kSlot); }

std::vector<VEndpoint> default_render_row() { return default_row(0); }
std::vector<VEndpoint> default_capture_row() { return default_row(static_cast<std::uint8_t>(virtual_slots)); }

Check VirtualEndpoints::validate(std::string_view path) const {
    if (auto c = validate_row(render, path, "render", 0); !c) return c;
    return validate_row(capture, path, "capture", static_cast<std::uint8_t>(virtual_slots));
}

// Copies both rows with each label trimmed and with enabled and channels unchanged.
VirtualEndpoints VirtualEndpoints::trimmed(std::span<const VEndpoint> render, std::span<const VEndpoint> capture) {
    auto trim_row = [](std::span<const VEndpoint> row) {
        std::vector<VEndpoint> out;
        out.reserve(row.size());
        for (const auto& e : row)
            out.push_back({e.enabled, e.channels, std::string(unicode::trim_white_space(e.label))});
        return out;
    };
    return {trim_row(render), trim_row(capture)};
}

json::Value to_value(std::span<const VEndpoint> row) { return json::write_as<json::Value>(row); }

json::De<std::vector<VEndpoint>> read_vendpoints(const json::Value& v) { return json::read_as<std::vector<VEndpoint>>(v); }

void write_pretty(std::string& out, std::span<const VEndpoint> row, int depth) {
    // Uses the ordered tree so that each slot prints enabled, channels and label in kSlot's order.
    json::write_pretty(out, json::write_as<json::OrderedValue>(row), depth);
}

json::Value VirtualEndpoints::to_value() const { return json::write_table<json::Value>(*this, kRows); }
json::OrderedValue VirtualEndpoints::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kRows); }
void VirtualEndpoints::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string VirtualEndpoints::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<VirtualEndpoints> VirtualEndpoints::from_value(const json::Value& v) {
    // Reads into a record that starts out with two empty rows.
    return json::read_table(v, kRows, VirtualEndpoints{{}, {}});
}

}  // namespace kx_proto::state
