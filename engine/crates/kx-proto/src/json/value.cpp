/*
 * Converts insertion-ordered values to Value, marks ready-made JSON text as tagged binary values
 * that the writer can splice in, and compares values with a stricter equality than Value's own
 * operator.
 */
#include "kx_proto/json/value.hpp"

namespace kx_proto::json {

// Rebuilds the tree recursively; objects are filled through Value's operator[], so key order in
// the result is whatever Value's object type keeps rather than the source order. Each number keeps
// its storage kind.
Value sorted(const OrderedValue& v) {
    switch (v.type()) {
        case OrderedValue::value_t::object: {
            Value out = Value::object();
            for (const auto& [k, e] : v.items()) out[k] = sorted(e);
            return out;
        }
        case OrderedValue::value_t::array: {
            Value out = Value::array();
            for (const auto& e : v) out.push_back(sorted(e));
            return out;
        }
        case OrderedValue::value_t::number_unsigned: return Value(v.get<std::uint64_t>());
        case OrderedValue::value_t::number_integer: return Value(v.get<std::int64_t>());
        case OrderedValue::value_t::number_float: return Value(v.get<double>());
        case OrderedValue::value_t::boolean: return Value(v.get<bool>());
        case OrderedValue::value_t::string: return Value(v.get<std::string>());
        default: return Value(nullptr);
    }
}

namespace {

// Tags the binary values that hold JSON text ("kxjs").
constexpr std::uint64_t kPrewrittenSubtype = 0x6b786a73;

}  // namespace

// Stores a byte copy of the text; nothing checks that it is valid JSON, and the writer later emits
// it verbatim.
Value prewritten(std::string_view text) {
    return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kPrewrittenSubtype);
}

// Returns null unless v is binary with exactly this subtype, so other binary values are never
// taken for text. The pointer refers into v and is valid only while v is alive and unchanged.
const std::vector<std::uint8_t>* prewritten_text(const Value& v) {
    if (!v.is_binary()) return nullptr;
    const auto& b = v.get_binary();
    if (!b.has_subtype() || b.subtype() != kPrewrittenSubtype) return nullptr;
    return &static_cast<const std::vector<std::uint8_t>&>(b);
}

// Integers compare by value across signed and unsigned storage, so int64 5 equals uint64 5 while
// int64 -1 never equals any uint64. Integers never equal floats (1 differs from 1.0); floats use
// plain ==, so NaN is unequal to itself and 0.0 equals -0.0; containers recurse element by
// element.
bool strict_equal(const Value& a, const Value& b) {
    // Integers are one kind whatever their storage: nlohmann keeps a
    // non-negative int built from a signed type as number_integer.
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() == b.is_number_unsigned())
            return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                          : a.get<std::int64_t>() == b.get<std::int64_t>();
        const Value& s = a.is_number_unsigned() ? b : a;
        const Value& u = a.is_number_unsigned() ? a : b;
        return s.get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            return true;
        case Value::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case Value::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Value::value_t::number_unsigned:
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case Value::value_t::number_integer:
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        case Value::value_t::number_float:
            return a.get<double>() == b.get<double>();
        case Value::value_t::binary:
            return a == b;
        case Value::value_t::array: {
            const auto& x = a.get_ref<const Array&>();
            const auto& y = b.get_ref<const Array&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!strict_equal(x[i], y[i])) return false;
            return true;
        }
        case Value::value_t::object: {
            const auto& x = a.get_ref<const Object&>();
            const auto& y = b.get_ref<const Object&>();
            if (x.size() != y.size()) return false;
            auto i = x.begin();
            auto j = y.begin();
            // The sizes already match, so both objects are walked side by side and keys must agree
            // in iteration order as well as in value.
            for (; i != x.end(); ++i, ++j)
                if (i->first != j->first || !strict_equal(i->second, j->second)) return false;
            return true;
        }
    }
    return false;
}

}  // namespace kx_proto::json
