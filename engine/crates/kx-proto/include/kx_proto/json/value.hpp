#pragma once
// The JSON value tree. Objects keep their keys in ascending byte order (a
// std::map of std::string), and numbers keep three kinds apart: unsigned
// 64-bit, negative 64-bit and double. A 32-bit float enters the tree widened
// to the double it is exactly equal to.
#include <nlohmann/json.hpp>

namespace kx_proto::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// A tree whose objects keep their keys in insertion order: the field-order
// text form of a record (the write-back of a configuration file) is built as
// one of these; `sorted` turns it into the ordinary tree.
using OrderedValue = nlohmann::ordered_json;
Value sorted(const OrderedValue& v);

// A float as the tree holds it: widened exactly; non-finite becomes null.
inline Value from_f32(float f) {
    if (!std::isfinite(f)) return Value(nullptr);
    return Value(static_cast<double>(f));
}
inline Value from_f64(double d) {
    if (!std::isfinite(d)) return Value(nullptr);
    return Value(d);
}

// Strict equality: values of different kinds are never equal, so the integer
// 1 differs from the float 1.0; integers compare by value however they are
// stored; floats compare as doubles, so 0.0 == -0.0.
bool strict_equal(const Value& a, const Value& b);

}  // namespace kx_proto::json
