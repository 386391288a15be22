/*
 * Provides the readers and error builders used when decoding JSON values into protocol types.
 * describe renders a value for messages, and the DeError builders compose texts such as 'invalid
 * type: string "x", expected a boolean'. read_struct walks an object by key or an array by
 * position and hands each matched member to a caller-supplied callback by field index.
 * read_unit_variant resolves an enum given by name, and parse_u32_key reads map keys that stand
 * for unsigned 32-bit numbers.
 */
#include "kx_proto/json/de.hpp"

#include "kx_proto/json/numbers.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::json {

// Discarded values are described like null. Strings are quoted through append_quoted and finite
// floats are written with append_f64, while NaN and infinities are spelled out here instead.
std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            return "null";
        case Value::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Value::value_t::number_float: {
            std::string s = "floating point `";
            double d = v.get<double>();
            if (std::isnan(d))
                s += "NaN";
            else if (std::isinf(d))
                s += d < 0 ? "-inf" : "inf";
            else
                append_f64(s, d);
            return s + "`";
        }
        case Value::value_t::string: {
            std::string s = "string ";
            append_quoted(s, v.get_ref<const std::string&>());
            return s;
        }
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
            return "byte array";
    }
    return "null";
}

// One name gives '`a`', two give '`a` or `b`', and three or more give 'one of `a`, `b`, `c`'. The
// callers below handle an empty list themselves.
std::string one_of(std::span<const std::string_view> names) {
    std::string s;
    if (names.size() == 1) {
        s = "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        s = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        s = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) s += ", ";
            s += "`" + std::string(names[i]) + "`";
        }
    }
    return s;
}

DeError invalid_type(const Value& v, std::string_view expected) {
    return {"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}
DeError invalid_value(const Value& v, std::string_view expected) {
    return {"invalid value: " + describe(v) + ", expected " + std::string(expected)};
}
DeError invalid_length(std::size_t n, std::string_view expected) {
    return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}
DeError missing_field(std::string_view field) { return {"missing field `" + std::string(field) + "`"}; }
DeError duplicate_field(std::string_view field) { return {"duplicate field `" + std::string(field) + "`"}; }
DeError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    std::string s = "unknown field `" + std::string(key) + "`, ";
    s += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
    return {std::move(s)};
}
DeError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string s = "unknown variant `" + std::string(name) + "`, ";
    s += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
    return {std::move(s)};
}

De<bool> read_bool(const Value& v) {
    if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

De<std::string> read_string(const Value& v) {
    if (!v.is_string()) return Err(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Floats are narrowed with narrow_f32, so magnitudes just past the largest f32 still read as that
// finite value. Integers of either sign are cast directly and may lose precision.
De<float> read_f32(const Value& v) {
    if (v.is_number_float()) return narrow_f32(v.get<double>());
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    return Err(invalid_type(v, "f32"));
}

De<double> read_f64(const Value& v) {
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return Err(invalid_type(v, "f64"));
}

namespace {
std::string array_name(const StructDesc& d) {
    std::string s = "struct " + std::string(d.name) + " with " + std::to_string(d.fields.size());
    s += d.fields.size() == 1 ? " element" : " elements";
    return s;
}
}  // namespace

// For an object, each key is matched to a field by linear search and passed to field along with
// that field's index. Unknown keys fail with the full list of field names, unless the descriptor
// ignores them. After all keys, any Required field not seen is reported missing; fields of other
// presence may stay unset. The first error from field stops the walk and is returned as is.
DeStatus read_struct(const Value& v, const StructDesc& d, const FieldFn& field) {
    if (v.is_object()) {
        std::vector<bool> seen(d.fields.size(), false);
        std::vector<std::string_view> names;
        for (const auto& [key, value] : v.get_ref<const Object&>()) {
            std::size_t i = 0;
            while (i < d.fields.size() && d.fields[i].name != key) ++i;
            if (i == d.fields.size()) {
                if (d.unknown == UnknownKeys::Ignore) continue;
                for (const auto& f : d.fields) names.push_back(f.name);
                return Err(unknown_field(key, names));
            }
            seen[i] = true;
            if (auto r = field(i, value); !r) return r;
        }
        for (std::size_t i = 0; i < d.fields.size(); ++i)
            if (!seen[i] && d.fields[i].presence == Presence::Required)
                return Err(missing_field(d.fields[i].name));
        return {};
    }
    // For an array, element i feeds field i. A short array is accepted only when every field past
    // its end is Optional: a 3-field struct X given 2 elements, with a Required third field, fails
    // with 'invalid length 2, expected struct X with 3 elements'. Extra elements are reported only
    // after all fields have been read.
    if (v.is_array()) {
        const auto& a = v.get_ref<const Array&>();
        for (std::size_t i = 0; i < d.fields.size(); ++i) {
            if (i < a.size()) {
                if (auto r = field(i, a[i]); !r) return r;
            } else if (d.fields[i].presence != Presence::Optional) {
                return Err(invalid_length(a.size(), array_name(d)));
            }
        }
        if (a.size() > d.fields.size()) return Err(invalid_length(a.size(), "fewer elements in array"));
        return {};
    }
    return Err(invalid_type(v, "struct " + std::string(d.name)));
}

// Accepts either the bare name "v" or a single-key map {"v": null}, and returns the variant's
// index in variants. A map with any other number of keys, or whose value is not null, is rejected;
// the name is checked before the value.
De<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> variants) {
    auto find = [&](std::string_view name) -> De<std::size_t> {
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (variants[i] == name) return i;
        return Err(unknown_variant(name, variants));
    };
    if (v.is_string()) return find(v.get_ref<const std::string&>());
    if (v.is_object()) {
        const auto& o = v.get_ref<const Object&>();
        if (o.size() != 1) return Err(DeError{"invalid value: map, expected map with a single key"});
        auto r = find(o.begin()->first);
        if (!r) return r;
        if (!o.begin()->second.is_null()) return Err(invalid_type(o.begin()->second, "unit variant"));
        return r;
    }
    return Err(invalid_type(v, "string or map"));
}

// Accepts only canonical decimal text: no sign, no leading zero except '0' itself, and at most 10
// digits. Ten digits always fit the 64-bit accumulator, so '4294967295' is accepted, '4294967296'
// fails the final range check and '007' fails the leading-zero check.
std::optional<std::uint32_t> parse_u32_key(std::string_view key) {
    if (key.empty() || key.size() > 10) return std::nullopt;
    if (key.size() > 1 && key[0] == '0') return std::nullopt;
    std::uint64_t n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

}  // namespace kx_proto::json
