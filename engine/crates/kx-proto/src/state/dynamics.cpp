/*
 * Serializes and range-checks the Gate, Comp and Denoise records, each driven by one array of
 * float fields. Each FloatField entry gives a key, a member and a Range. table_of turns the array
 * into a json::table with "enabled" first and the floats after, in array order. That table serves
 * the value, compact, ordered and reading paths, and the pretty forms print the ordered value.
 * validate_fields walks the same array, so its check order and error paths follow the array.
 */
#include "kx_proto/state/dynamics.hpp"

#include <array>
#include <utility>

#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

// Each record is `enabled` followed by float fields; one table per record
// drives its check order and, through its field table, both writers and the
// reader.
template <class T>
struct FloatField {
    std::string_view name;
    // Pointer to the float member this key reads and writes.
    float T::*member;
    // Allowed values for the member; only validate_fields consults it, the JSON table carries no
    // range.
    Range range;
};

constexpr std::array<FloatField<Gate>, 5> kGate{{
    {"threshold_db", &Gate::threshold_db, kGateThresholdRange},
    {"range_db", &Gate::range_db, kGateRangeRange},
    {"attack_ms", &Gate::attack_ms, kGateAttackRange},
    {"hold_ms", &Gate::hold_ms, kGateHoldRange},
    {"release_ms", &Gate::release_ms, kGateReleaseRange},
}};

constexpr std::array<FloatField<Comp>, 6> kComp{{
    {"threshold_db", &Comp::threshold_db, kCompThresholdRange},
    {"ratio", &Comp::ratio, kCompRatioRange},
    {"attack_ms", &Comp::attack_ms, kCompAttackRange},
    {"release_ms", &Comp::release_ms, kCompReleaseRange},
    {"knee_db", &Comp::knee_db, kCompKneeRange},
    {"makeup_db", &Comp::makeup_db, kCompMakeupRange},
}};

constexpr std::array<FloatField<Denoise>, 1> kDenoise{{
    {"strength", &Denoise::strength, kDenoiseStrengthRange},
}};

// The record's field table: "enabled", then the float fields in order.
template <class T, std::size_t N, std::size_t... I>
constexpr auto table_of(std::string_view name, const std::array<FloatField<T>, N>& fields, std::index_sequence<I...>) {
    return json::table<T>(name, json::field("enabled", &T::enabled), json::field(fields[I].name, fields[I].member)...);
}
// Supplies the index sequence 0..N-1 for the overload above.
template <class T, std::size_t N>
constexpr auto table_of(std::string_view name, const std::array<FloatField<T>, N>& fields) {
    return table_of(name, fields, std::make_index_sequence<N>{});
}

constexpr auto kGateTable = table_of("Gate", kGate);
constexpr auto kCompTable = table_of("Comp", kComp);
constexpr auto kDenoiseTable = table_of("Denoise", kDenoise);

// Checks fields in array order and returns the first failure. Its path is the record path, a slash
// and the key, such as "<path>/attack_ms". With every field in range it returns an empty success.
template <class T, std::size_t N>
Check validate_fields(const T& rec, std::string_view path, const std::array<FloatField<T>, N>& fields) {
    const std::string base(path);
    for (const auto& f : fields)
        if (auto c = f.range.check(base + "/" + std::string(f.name), rec.*f.member); !c) return c;
    return {};
}

}  // namespace

// Gate fields are checked as threshold_db, range_db, attack_ms, hold_ms, release_ms.
Check Gate::validate(std::string_view path) const { return validate_fields(*this, path, kGate); }
json::Value Gate::to_value() const { return json::write_table<json::Value>(*this, kGateTable); }
void Gate::write_compact(std::string& out) const { json::write_table_text(out, *this, kGateTable); }
json::OrderedValue Gate::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kGateTable); }
void Gate::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Gate::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Gate> Gate::from_value(const json::Value& v) { return json::read_table(v, kGateTable); }

// Comp fields are checked as threshold_db, ratio, attack_ms, release_ms, knee_db, makeup_db.
Check Comp::validate(std::string_view path) const { return validate_fields(*this, path, kComp); }
json::Value Comp::to_value() const { return json::write_table<json::Value>(*this, kCompTable); }
void Comp::write_compact(std::string& out) const { json::write_table_text(out, *this, kCompTable); }
json::OrderedValue Comp::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kCompTable); }
void Comp::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Comp::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Comp> Comp::from_value(const json::Value& v) { return json::read_table(v, kCompTable); }

json::Value Denoise::to_value() const { return json::write_table<json::Value>(*this, kDenoiseTable); }
void Denoise::write_compact(std::string& out) const { json::write_table_text(out, *this, kDenoiseTable); }
json::OrderedValue Denoise::to_ordered_value() const {
    return json::write_table<json::OrderedValue>(*this, kDenoiseTable);
}
void Denoise::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Denoise::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Denoise> Denoise::from_value(const json::Value& v) { return json::read_table(v, kDenoiseTable); }

}  // namespace kx_proto::state
