#pragma once
// The JSON value tree. Objects keep their keys in ascending byte order (a
// std::map of std::string), and numbers keep three kinds apart: unsigned
// 64-bit, negative 64-bit and double. A 32-bit float enters the tree widened
// to the double it is exactly equal to.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx_proto::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// A tree whose objects keep their keys in insertion order: the one
// field-order form of every record (the mix and settings files and their
// write-back are printed from it); `sorted` turns it into the ordinary tree.
using OrderedValue = nlohmann::ordered_json;
Value sorted(const OrderedValue& v);

// A float as either tree holds it: widened exactly; non-finite becomes null.
template <class Tree = Value>
Tree from_f32(float f) {
    if (!std::isfinite(f)) return Tree(nullptr);
    return Tree(static_cast<double>(f));
}
template <class Tree = Value>
Tree from_f64(double d) {
    if (!std::isfinite(d)) return Tree(nullptr);
    return Tree(d);
}

// A record's tree of the asked kind: its `to_value()` (sorted keys) or its
// `to_ordered_value()` (field order). Records with one key or none need only
// `to_value()`.
template <class Tree, class Record>
Tree tree_of(const Record& r) {
    if constexpr (std::is_same_v<Tree, Value>)
        return r.to_value();
    else if constexpr (requires { r.to_ordered_value(); })
        return r.to_ordered_value();
    else
        return Tree(r.to_value());
}

// Compact JSON text already written, carried in a value tree where a value
// stands: the compact writers copy it as is, so a large answer is written
// once instead of being built as a tree and written again. It is held as a
// binary value of its own subtype; the pretty writers copy it too (it stays
// compact there), and binary values of any other subtype still write as null.
// The text must be one complete JSON value.
Value prewritten(std::string_view text);
// The text of a `prewritten` value; none for any other value.
const std::vector<std::uint8_t>* prewritten_text(const Value& v);

// Strict equality: values of different kinds are never equal, so the integer
// 1 differs from the float 1.0; integers compare by value however they are
// stored; floats compare as doubles, so 0.0 == -0.0.
bool strict_equal(const Value& a, const Value& b);

}  // namespace kx_proto::json
