/*
 * Maps EQ filter types to their wire names, and reads and writes EQ bands and the whole EQ as JSON
 * through field tables. kEqTypes is indexed by the EqType value, so wire_name and read_eq_type
 * convert by position and its order must follow the enum. Validation checks the band count first,
 * then each band's frequency, gain and Q against their ranges.
 */
#include "kx_proto/state/eq.hpp"

#include <array>

#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

constexpr std::array<std::string_view, 7> kEqTypes{
    "high_pass_12", "high_pass_24", "low_shelf", "bell", "high_shelf", "low_pass", "notch",
};

}  // namespace

std::string_view wire_name(EqType t) { return kEqTypes[static_cast<std::size_t>(t)]; }

json::De<EqType> read_eq_type(const json::Value& v) {
    // read_unit_variant yields the position of the matching name, which is cast back to EqType.
    auto i = json::read_unit_variant(v, kEqTypes);
    if (!i) return Err(std::move(i.error()));
    return static_cast<EqType>(*i);
}

namespace {

constexpr auto kBand = json::table<EqBand>("EqBand",
                                           json::field("enabled", &EqBand::enabled),
                                           json::field("type", &EqBand::type, read_eq_type),
                                           json::field("freq_hz", &EqBand::freq_hz),
                                           json::field("gain_db", &EqBand::gain_db),
                                           json::field("q", &EqBand::q));

constexpr auto kEq = json::table<Eq>("Eq", json::field("enabled", &Eq::enabled), json::field("bands", &Eq::bands));

}  // namespace

// Stops at the first field out of range, checking freq_hz, then gain_db, then q.
Check EqBand::validate(std::string_view path) const {
    const std::string base(path);
    if (auto c = kEqFreqRange.check(base + "/freq_hz", freq_hz); !c) return c;
    if (auto c = kEqGainRange.check(base + "/gain_db", gain_db); !c) return c;
    return kEqQRange.check(base + "/q", q);
}

json::Value EqBand::to_value() const { return json::write_table<json::Value>(*this, kBand); }
void EqBand::write_compact(std::string& out) const { json::write_table_text(out, *this, kBand); }
json::OrderedValue EqBand::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kBand); }
void EqBand::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string EqBand::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<EqBand> EqBand::from_value(const json::Value& v) { return json::read_table(v, kBand); }

// Six disabled, flat bell bands with Q 0.7, one at each listed frequency from 80 Hz to 12 kHz.
std::vector<EqBand> default_eq_bands() {
    std::vector<EqBand> bands;
    bands.reserve(kEqBands);
    for (float f : {80.0f, 250.0f, 1000.0f, 3000.0f, 8000.0f, 12000.0f})
        bands.push_back(EqBand{false, EqType::Bell, f, 0.0f, 0.7f});
    return bands;
}

Check Eq::validate(std::string_view path) const {
    const std::string base = std::string(path) + "/bands";
    // The count is checked before any band, so a wrong count hides band faults. A band fault's
    // path reads like "<path>/bands/2/q".
    if (bands.size() != kEqBands) return Err(rpc::RpcError::invalid_value(base, "exactly 6 bands required"));
    for (std::size_t i = 0; i < bands.size(); ++i)
        if (auto c = bands[i].validate(base + "/" + std::to_string(i)); !c) return c;
    return {};
}

json::Value Eq::to_value() const { return json::write_table<json::Value>(*this, kEq); }
void Eq::write_compact(std::string& out) const { json::write_table_text(out, *this, kEq); }
json::OrderedValue Eq::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kEq); }
void Eq::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Eq::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Eq> Eq::from_value(const json::Value& v) { return json::read_table(v, kEq); }

}  // namespace kx_proto::state
