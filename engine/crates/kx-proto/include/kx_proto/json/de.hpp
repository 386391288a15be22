#pragma once
// Typed reading of records from the value tree, with the reader's fixed
// error texts:
//   "invalid type: string \"x\", expected u32"
//   "invalid value: integer `-1`, expected u32"
//   "invalid length 2, expected struct Strip with 22 elements"
//   "missing field `name`"
//   "unknown field `x`, expected one of `a`, `b`, `c`"
//   "unknown variant `x`, expected `shared` or `exclusive`"
// A record is read from an object (fields by name, keys visited in byte
// order) or from a positional array (fields in declaration order). Records
// declare their fields once, in a field table (json/table.hpp), which drives
// `read_struct` and both writers.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"

namespace kx_proto::json {

struct DeError {
    std::string message;
    friend bool operator==(const DeError&, const DeError&) = default;
};

template <class T>
using De = Result<T, DeError>;
using DeStatus = Result<void, DeError>;

// How the reader names an unexpected value: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

DeError invalid_type(const Value& v, std::string_view expected);
DeError invalid_value(const Value& v, std::string_view expected);
DeError invalid_length(std::size_t n, std::string_view expected);
DeError missing_field(std::string_view field);
DeError duplicate_field(std::string_view field);
DeError unknown_field(std::string_view key, std::span<const std::string_view> expected);
DeError unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// Primitives. Integers accept JSON integers only (a number with a fraction or
// exponent is refused even when whole) and check their range; floats accept
// any number (a double beyond the f32 range becomes an infinity).
De<bool> read_bool(const Value& v);
De<std::string> read_string(const Value& v);
De<float> read_f32(const Value& v);
De<double> read_f64(const Value& v);

template <class Int>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else return "i64";
}

template <class Int>
De<Int> read_int(const Value& v) {
    constexpr auto name = int_name<Int>();
    using L = std::numeric_limits<Int>;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(L::max())) return Err(invalid_value(v, name));
        return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (!L::is_signed) {
            return Err(invalid_value(v, name));
        } else {
            if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max()))
                return Err(invalid_value(v, name));
            return static_cast<Int>(i);
        }
    }
    return Err(invalid_type(v, name));
}

inline De<std::uint8_t> read_u8(const Value& v) { return read_int<std::uint8_t>(v); }
inline De<std::uint16_t> read_u16(const Value& v) { return read_int<std::uint16_t>(v); }
inline De<std::uint32_t> read_u32(const Value& v) { return read_int<std::uint32_t>(v); }
inline De<std::uint64_t> read_u64(const Value& v) { return read_int<std::uint64_t>(v); }
inline De<std::int32_t> read_i32(const Value& v) { return read_int<std::int32_t>(v); }
inline De<std::int64_t> read_i64(const Value& v) { return read_int<std::int64_t>(v); }

// null gives an absent value; anything else is read with `read`.
template <class F>
auto read_option(const Value& v, F&& read) -> De<std::optional<typename decltype(read(v))::value_type>> {
    using T = typename decltype(read(v))::value_type;
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r) return Err(std::move(r.error()));
    return std::optional<T>(std::move(*r));
}

// An array read element by element; the first failing element fails all.
template <class F>
auto read_seq(const Value& v, F&& read) -> De<std::vector<typename decltype(read(v))::value_type>> {
    using T = typename decltype(read(v))::value_type;
    if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = read(e);
        if (!r) return Err(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

// Stores a read result into a field: `return assign(rec.id, read_u32(v));`
template <class T, class R>
DeStatus assign(T& target, R&& r) {
    if (!r) return Err(std::move(r.error()));
    target = std::move(*r);
    return {};
}

// Whether a field may be left out.
enum class Presence : std::uint8_t {
    Required,        // must be present in both forms
    Optional,        // may be missing in both forms (its default stays)
    OptionalByName,  // may be missing from an object, but not from an array
};

struct FieldDesc {
    std::string_view name;
    Presence presence = Presence::Required;
};

enum class UnknownKeys : std::uint8_t { Refuse, Ignore };

struct StructDesc {
    std::string_view name;  // "Strip": appears as "struct Strip"
    std::span<const FieldDesc> fields;
    UnknownKeys unknown = UnknownKeys::Refuse;
};

// Called once per present field with its index in `fields`; the caller
// stores the decoded value (defaults are the caller's initial values).
using FieldFn = std::function<DeStatus(std::size_t index, const Value& v)>;

// Reads a record from its object or array form, in the reader's order:
// object keys in byte order (a bad value or refused key fails at once), then
// missing required fields in declaration order; array elements in order,
// "invalid length" for a missing required element and for extra elements.
DeStatus read_struct(const Value& v, const StructDesc& desc, const FieldFn& field);

// A unit enumeration from its name, or from an object whose one key is the
// name and whose value is null. Returns the index of the name in `variants`.
De<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> variants);

// A key of a map keyed by ids: "0" or a decimal without leading zeros that
// fits u32; anything else is not an id.
std::optional<std::uint32_t> parse_u32_key(std::string_view key);

}  // namespace kx_proto::json
