#include "kx_proto/state/bus.hpp"

#include <array>

#include "kx_proto/state/device.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

constexpr std::array<json::FieldDesc, 2> kOutputFields{{{"device"}, {"first_channel"}}};
constexpr std::array<json::FieldDesc, 2> kCrosspointFields{{{"enabled"}, {"gain_db"}}};
constexpr std::array<json::FieldDesc, 10> kBusFields{{
    {"name"},
    {"channels"},
    {"fader_db"},
    {"mute"},
    {"mono"},
    {"balance"},
    {"outputs"},
    {"limit_db", json::Presence::OptionalByName},
    {"eq"},
    {"comp"},
}};

}  // namespace

bool is_bus_width(std::uint16_t channels) {
    return channels == 1 || channels == 2 || channels == 4 || channels == 6 || channels == 8;
}

Check validate_bus_channels(std::uint16_t channels, std::string_view path) {
    if (is_bus_width(channels)) return {};
    return Err(rpc::RpcError::invalid_value(path, "channels must be 1, 2, 4, 6 or 8"));
}

// ---- BusOutput ----

template <class Tree>
Tree output_tree(const BusOutput& b) {
    Tree o = Tree::object();
    o["device"] = b.device;
    o["first_channel"] = b.first_channel;
    return o;
}

json::Value BusOutput::to_value() const { return output_tree<json::Value>(*this); }
json::OrderedValue BusOutput::to_ordered_value() const { return output_tree<json::OrderedValue>(*this); }
void BusOutput::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }

json::De<BusOutput> BusOutput::from_value(const json::Value& v) {
    BusOutput out;
    auto st = json::read_struct(v, {"BusOutput", kOutputFields}, [&](std::size_t i, const json::Value& f) {
        if (i == 0) return json::assign(out.device, json::read_string(f));
        return json::assign(out.first_channel, json::read_u16(f));
    });
    if (!st) return Err(std::move(st.error()));
    return out;
}

Check validate_outputs(std::span<const BusOutput> outputs, std::string_view path) {
    const std::string base(path);
    if (outputs.size() > kMaxBusOutputs)
        return Err(rpc::RpcError{rpc::ErrorCode::LimitExceeded,
                                 "at most " + std::to_string(kMaxBusOutputs) + " outputs per bus", base});
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& o = outputs[i];
        const std::string entry = base + "/" + std::to_string(i);
        if (!DeviceKeyKind::parse(o.device))
            return Err(rpc::RpcError::invalid_value(entry + "/device", "invalid device key"));
        for (std::size_t j = 0; j < i; ++j)
            if (outputs[j].device == o.device)
                return Err(rpc::RpcError::invalid_value(entry + "/device", "device listed twice"));
        if (o.first_channel > kMaxFirstChannel)
            return Err(rpc::RpcError::invalid_value(entry + "/first_channel", "first_channel out of range"));
    }
    return {};
}

json::De<std::vector<BusOutput>> read_bus_outputs(const json::Value& v) {
    return json::read_seq(v, BusOutput::from_value);
}

// ---- Crosspoint ----

template <class Tree>
Tree crosspoint_tree(const Crosspoint& x) {
    Tree o = Tree::object();
    o["enabled"] = x.enabled;
    o["gain_db"] = json::from_f32<Tree>(x.gain_db);
    return o;
}

json::Value Crosspoint::to_value() const { return crosspoint_tree<json::Value>(*this); }
json::OrderedValue Crosspoint::to_ordered_value() const { return crosspoint_tree<json::OrderedValue>(*this); }
void Crosspoint::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }

json::De<Crosspoint> Crosspoint::from_value(const json::Value& v) {
    Crosspoint x;
    auto st = json::read_struct(v, {"Crosspoint", kCrosspointFields}, [&](std::size_t i, const json::Value& f) {
        if (i == 0) return json::assign(x.enabled, json::read_bool(f));
        return json::assign(x.gain_db, json::read_f32(f));
    });
    if (!st) return Err(std::move(st.error()));
    return x;
}

// ---- Bus ----

Bus Bus::make(std::string name, std::uint16_t channels) {
    Bus b;
    b.name = std::move(name);
    b.channels = channels;
    return b;
}

Check Bus::validate(std::string_view path) const {
    const std::string base(path);
    if (auto c = validate_name(name, base + "/name"); !c) return c;
    if (auto c = validate_bus_channels(channels, base + "/channels"); !c) return c;
    if (auto c = kBusFaderRange.check(base + "/fader_db", fader_db); !c) return c;
    if (limit_db)
        if (auto c = kBusLimitRange.check(base + "/limit_db", *limit_db); !c) return c;
    if (auto c = kBusBalanceRange.check(base + "/balance", balance); !c) return c;
    if (auto c = validate_outputs(outputs, base + "/outputs"); !c) return c;
    if (auto c = eq.validate(base + "/eq"); !c) return c;
    return comp.validate(base + "/comp");
}

template <class Tree>
Tree bus_tree(const Bus& b) {
    Tree o = Tree::object();
    o["name"] = b.name;
    o["channels"] = b.channels;
    o["fader_db"] = json::from_f32<Tree>(b.fader_db);
    o["mute"] = b.mute;
    o["mono"] = b.mono;
    o["balance"] = json::from_f32<Tree>(b.balance);
    Tree list = Tree::array();
    for (const auto& out : b.outputs) list.push_back(json::tree_of<Tree>(out));
    o["outputs"] = std::move(list);
    o["limit_db"] = b.limit_db ? json::from_f32<Tree>(*b.limit_db) : Tree(nullptr);
    o["eq"] = json::tree_of<Tree>(b.eq);
    o["comp"] = json::tree_of<Tree>(b.comp);
    return o;
}

json::Value Bus::to_value() const { return bus_tree<json::Value>(*this); }
json::OrderedValue Bus::to_ordered_value() const { return bus_tree<json::OrderedValue>(*this); }
void Bus::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Bus::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<Bus> Bus::from_value(const json::Value& v) {
    Bus b;
    auto st = json::read_struct(v, {"Bus", kBusFields, json::UnknownKeys::Ignore},
                                [&](std::size_t i, const json::Value& f) -> json::DeStatus {
                                    switch (i) {
                                        case 0: return json::assign(b.name, json::read_string(f));
                                        case 1: return json::assign(b.channels, json::read_u16(f));
                                        case 2: return json::assign(b.fader_db, json::read_f32(f));
                                        case 3: return json::assign(b.mute, json::read_bool(f));
                                        case 4: return json::assign(b.mono, json::read_bool(f));
                                        case 5: return json::assign(b.balance, json::read_f32(f));
                                        case 6: return json::assign(b.outputs, read_bus_outputs(f));
                                        case 7: return json::assign(b.limit_db, json::read_option(f, json::read_f32));
                                        case 8: return json::assign(b.eq, Eq::from_value(f));
                                        default: return json::assign(b.comp, Comp::from_value(f));
                                    }
                                });
    if (!st) return Err(std::move(st.error()));
    return b;
}

// ---- the maps ----

json::Value to_value(const Buses& buses) {
    return id_map_to_value(buses, [](const Bus& b) { return b.to_value(); });
}

json::Value to_value(const Matrix& matrix) {
    return id_map_to_value(matrix, [](const MatrixRow& row) {
        return id_map_to_value(row, [](const Crosspoint& x) { return x.to_value(); });
    });
}

void write_pretty(std::string& out, const Buses& buses, int depth) {
    json::write_pretty(out, id_map_to_value<json::OrderedValue>(buses, json::tree_of<json::OrderedValue, Bus>), depth);
}

void write_pretty(std::string& out, const Matrix& matrix, int depth) {
    auto row = [](const MatrixRow& r) {
        return id_map_to_value<json::OrderedValue>(r, json::tree_of<json::OrderedValue, Crosspoint>);
    };
    json::write_pretty(out, id_map_to_value<json::OrderedValue>(matrix, row), depth);
}

json::De<Buses> read_buses(const json::Value& v) { return read_id_map(v, Bus::from_value); }

json::De<Matrix> read_matrix(const json::Value& v) {
    return read_id_map(v, [](const json::Value& row) { return read_id_map(row, Crosspoint::from_value); });
}

}  // namespace kx_proto::state
