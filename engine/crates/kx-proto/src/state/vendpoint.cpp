#include "kx_proto/state/vendpoint.hpp"

#include <array>
#include <cassert>

#include "kx_driver_api/config.hpp"
#include "kx_proto/unicode.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {

namespace {

constexpr std::array<json::FieldDesc, 3> kSlotFields{{{"enabled"}, {"channels"}, {"label"}}};
constexpr std::array<json::FieldDesc, 2> kRowsFields{{{"render"}, {"capture"}}};

// The endpoint's device name is the label followed by " (Lumentaris)", so a
// label that already ends in it would show the product name twice.
constexpr std::string_view kSuffix = "(lumentaris)";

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
    if (row.size() != virtual_slots)
        return Err(rpc::RpcError::invalid_value(row_path,
                                                "exactly " + std::to_string(virtual_slots) + " slots required"));
    for (std::size_t i = 0; i < row.size(); ++i)
        if (auto c = row[i].validate(join(row_path, std::to_string(i))); !c) return c;
    std::array<std::string, virtual_slots> keys;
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
    if (channels != 1 && channels != 2 && channels != 4 && channels != 6 && channels != 8)
        return Err(rpc::RpcError::invalid_value(join(path, "channels"), "channels must be 1, 2, 4, 6 or 8"));
    const std::string label_path = join(path, "label");
    const std::string_view trimmed = unicode::trim_white_space(label);
    if (auto c = validate_label(trimmed, label_path); !c) return c;
    if (unicode::to_lower_full(trimmed).ends_with(kSuffix))
        return Err(rpc::RpcError::invalid_value(label_path,
                                                "the label must not end in \"(Lumentaris)\": Windows adds it"));
    return {};
}

template <class Tree>
Tree slot_tree(const VEndpoint& e) {
    Tree v = Tree::object();
    v["enabled"] = e.enabled;
    v["channels"] = e.channels;
    v["label"] = e.label;
    return v;
}

template <class Tree>
Tree row_tree(std::span<const VEndpoint> row) {
    Tree a = Tree::array();
    for (const auto& e : row) a.push_back(slot_tree<Tree>(e));
    return a;
}

json::Value VEndpoint::to_value() const { return slot_tree<json::Value>(*this); }
json::OrderedValue VEndpoint::to_ordered_value() const { return slot_tree<json::OrderedValue>(*this); }

json::De<VEndpoint> VEndpoint::from_value(const json::Value& v) {
    VEndpoint e;
    auto st = json::read_struct(v, {"VEndpoint", kSlotFields}, [&](std::size_t i, const json::Value& f) {
        switch (i) {
            case 0: return json::assign(e.enabled, json::read_bool(f));
            case 1: return json::assign(e.channels, json::read_u16(f));
            default: return json::assign(e.label, json::read_string(f));
        }
    });
    if (!st) return Err(std::move(st.error()));
    return e;
}

void VEndpoint::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string VEndpoint::to_pretty() const { return json::to_pretty(to_ordered_value()); }

std::vector<VEndpoint> default_render_row() { return default_row(0); }
std::vector<VEndpoint> default_capture_row() { return default_row(static_cast<std::uint8_t>(virtual_slots)); }

Check VirtualEndpoints::validate(std::string_view path) const {
    if (auto c = validate_row(render, path, "render", 0); !c) return c;
    return validate_row(capture, path, "capture", static_cast<std::uint8_t>(virtual_slots));
}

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

json::Value to_value(std::span<const VEndpoint> row) { return row_tree<json::Value>(row); }

json::De<std::vector<VEndpoint>> read_vendpoints(const json::Value& v) {
    return json::read_seq(v, VEndpoint::from_value);
}

void write_pretty(std::string& out, std::span<const VEndpoint> row, int depth) {
    json::write_pretty(out, row_tree<json::OrderedValue>(row), depth);
}

template <class Tree>
Tree endpoints_tree(const VirtualEndpoints& r) {
    Tree v = Tree::object();
    v["render"] = row_tree<Tree>(r.render);
    v["capture"] = row_tree<Tree>(r.capture);
    return v;
}

json::Value VirtualEndpoints::to_value() const { return endpoints_tree<json::Value>(*this); }
json::OrderedValue VirtualEndpoints::to_ordered_value() const { return endpoints_tree<json::OrderedValue>(*this); }

json::De<VirtualEndpoints> VirtualEndpoints::from_value(const json::Value& v) {
    VirtualEndpoints r{{}, {}};
    auto st = json::read_struct(v, {"VirtualEndpoints", kRowsFields}, [&](std::size_t i, const json::Value& f) {
        return i == 0 ? json::assign(r.render, read_vendpoints(f)) : json::assign(r.capture, read_vendpoints(f));
    });
    if (!st) return Err(std::move(st.error()));
    return r;
}

void VirtualEndpoints::write_pretty(std::string& out, int depth) const {
    json::write_pretty(out, to_ordered_value(), depth);
}
std::string VirtualEndpoints::to_pretty() const { return json::to_pretty(to_ordered_value()); }

}  // namespace kx_proto::state
