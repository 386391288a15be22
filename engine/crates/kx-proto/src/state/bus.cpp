/*
 * Describes buses, their output routes and matrix crosspoints as JSON, and checks a bus before it
 * is accepted. Each type's methods all read and write through one field table from the anonymous
 * namespace, so JSON key names are defined once per type. Bus::validate runs the shared checks in
 * a fixed order and returns the first failure, with an error path built under the caller's base
 * path. The Buses and Matrix maps have no table of their own and go through the generic
 * json::write_as and json::read_as.
 */
#include "kx_proto/state/bus.hpp"

#include <array>

#include "kx_proto/state/device.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

// A route to one device. "first_channel" is range-checked only in validate_outputs, not when it is
// read.
constexpr auto kOutput = json::table<BusOutput>("BusOutput", json::field("device", &BusOutput::device),
                                                json::field("first_channel", &BusOutput::first_channel));
constexpr auto kCrosspoint = json::table<Crosspoint>("Crosspoint", json::field("enabled", &Crosspoint::enabled),
                                                     json::field("gain_db", &Crosspoint::gain_db));
// Every key but "limit_db" required (missing or null: no limiter); unknown
// keys ignored.
constexpr auto kBus = json::table<Bus>("Bus",
                                       json::field("name", &Bus::name),
                                       json::field("channels", &Bus::channels),
                                       json::field("fader_db", &Bus::fader_db),
                                       json::field("mute", &Bus::mute),
                                       json::field("mono", &Bus::mono),
                                       json::field("balance", &Bus::balance),
                                       json::field("outputs", &Bus::outputs),
                                       json::field("limit_db", &Bus::limit_db).optional_by_name(),
                                       json::field("eq", &Bus::eq),
                                       json::field("comp", &Bus::comp))
                          .ignore_unknown();

}  // namespace

// Only these five widths are valid bus widths, so 0, 3, 5 and 7 are all refused.
bool is_bus_width(std::uint16_t channels) {
    return channels == 1 || channels == 2 || channels == 4 || channels == 6 || channels == 8;
}

// Returns an empty Check when the width is valid. Otherwise the error is reported at the given
// path, unchanged.
Check validate_bus_channels(std::uint16_t channels, std::string_view path) {
    if (is_bus_width(channels)) return {};
    return Err(rpc::RpcError::invalid_value(path, "channels must be 1, 2, 4, 6 or 8"));
}

// ---- BusOutput ----

json::Value BusOutput::to_value() const { return json::write_table<json::Value>(*this, kOutput); }
// Appends JSON text straight from the table, without building a json::Value first.
void BusOutput::write_compact(std::string& out) const { json::write_table_text(out, *this, kOutput); }
json::OrderedValue BusOutput::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kOutput); }
// Builds an OrderedValue first and pretty-prints it at the given indent depth.
void BusOutput::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
// Reads only the two table keys. Device key grammar and channel limits are checked later, in
// validate_outputs.
json::De<BusOutput> BusOutput::from_value(const json::Value& v) { return json::read_table(v, kOutput); }

// The count limit is checked first, so the per-entry scan below never runs on more than
// kMaxBusOutputs entries. Entry errors name the index. For example, a bad key in the third entry
// is reported at base + "/2/device".
Check validate_outputs(std::span<const BusOutput> outputs, std::string_view path) {
    const std::string base(path);
    if (outputs.size() > kMaxBusOutputs)
        return Err(rpc::RpcError{rpc::ErrorCode::LimitExceeded,
                                 "at most " + std::to_string(kMaxBusOutputs) + " outputs per bus", base});
    // Each entry must have a parseable device key, a device not named by an earlier entry, and a
    // first_channel no higher than kMaxFirstChannel.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& o = outputs[i];
        const std::string entry = base + "/" + std::to_string(i);
        if (!DeviceKeyKind::parse(o.device))
            return Err(rpc::RpcError::invalid_value(entry + "/device", "invalid device key"));
        // Each entry is compared only with earlier ones, so a duplicate is reported at its second
        // occurrence. The comparison is an exact string match.
        for (std::size_t j = 0; j < i; ++j)
            if (outputs[j].device == o.device)
                return Err(rpc::RpcError::invalid_value(entry + "/device", "device listed twice"));
        if (o.first_channel > kMaxFirstChannel)
            return Err(rpc::RpcError::invalid_value(entry + "/first_channel", "first_channel out of range"));
    }
    return {};
}

// Only parses the array. validate_outputs is not applied here.
json::De<std::vector<BusOutput>> read_bus_outputs(const json::Value& v) {
    return json::read_as<std::vector<BusOutput>>(v);
}

// ---- Crosspoint ----

json::Value Crosspoint::to_value() const { return json::write_table<json::Value>(*this, kCrosspoint); }
void Crosspoint::write_compact(std::string& out) const { json::write_table_text(out, *this, kCrosspoint); }
json::OrderedValue Crosspoint::to_ordered_value() const {
    return json::write_table<json::OrderedValue>(*this, kCrosspoint);
}
void Crosspoint::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
json::De<Crosspoint> Crosspoint::from_value(const json::Value& v) { return json::read_table(v, kCrosspoint); }

// ---- Bus ----

Bus Bus::make(std::string name, std::uint16_t channels) {
    // Only name and channels are set; every other field keeps the default from Bus's declaration.
    // Nothing is validated, so a width such as 3 passes through.
    Bus b;
    b.name = std::move(name);
    b.channels = channels;
    return b;
}

// Checks run in this order: name, width, fader, limiter, balance, outputs, eq, comp. The first
// failure is returned, so a later field's error shows only once the earlier fields are valid.
Check Bus::validate(std::string_view path) const {
    const std::string base(path);
    if (auto c = validate_name(name, base + "/name"); !c) return c;
    if (auto c = validate_bus_channels(channels, base + "/channels"); !c) return c;
    if (auto c = kBusFaderRange.check(base + "/fader_db", fader_db); !c) return c;
    // A bus with no limit_db has no limiter and skips the range check.
    if (limit_db)
        if (auto c = kBusLimitRange.check(base + "/limit_db", *limit_db); !c) return c;
    if (auto c = kBusBalanceRange.check(base + "/balance", balance); !c) return c;
    if (auto c = validate_outputs(outputs, base + "/outputs"); !c) return c;
    if (auto c = eq.validate(base + "/eq"); !c) return c;
    // The compressor is checked last, and its Check is returned as the result of the whole
    // validation.
    return comp.validate(base + "/comp");
}

json::Value Bus::to_value() const { return json::write_table<json::Value>(*this, kBus); }
void Bus::write_compact(std::string& out) const { json::write_table_text(out, *this, kBus); }
json::OrderedValue Bus::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kBus); }
void Bus::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
// Same output as write_pretty, but returned as a new string.
std::string Bus::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Bus> Bus::from_value(const json::Value& v) { return json::read_table(v, kBus); }

// ---- the maps ----

json::Value to_value(const Buses& buses) { return json::write_as<json::Value>(buses); }
// Maps are written through the generic writer, because neither Buses nor Matrix has a table.
json::Value to_value(const Matrix& matrix) { return json::write_as<json::Value>(matrix); }

// Converts to OrderedValue first so the pretty printer can indent it.
void write_pretty(std::string& out, const Buses& buses, int depth) {
    json::write_pretty(out, json::write_as<json::OrderedValue>(buses), depth);
}

void write_pretty(std::string& out, const Matrix& matrix, int depth) {
    json::write_pretty(out, json::write_as<json::OrderedValue>(matrix), depth);
}

// Plain parsing. Neither map's entries are validated here.
json::De<Buses> read_buses(const json::Value& v) { return json::read_as<Buses>(v); }
json::De<Matrix> read_matrix(const json::Value& v) { return json::read_as<Matrix>(v); }

}  // namespace kx_proto::state
