#pragma once
// JSON text writers.
//  - compact value-tree text: keys sorted (the tree keeps them so), floats in
//    the value-tree number form, non-finite numbers as null, prewritten
//    values (value.hpp) copied as they are;
//  - pretty file text of the value tree (the saved form of a file): two-space
//    indent, sorted keys, numbers exactly as in the compact text;
//  - pretty text of a field-order tree (the write-back form): the same
//    layout in the tree's own key order, floats with the shortest digits that
//    read back to the same f32 when the double is an exactly widened f32
//    (0.7), otherwise the shortest double digits;
//  - FieldWriter: compact text written field by field in the caller's order,
//    for records that keep their field order (envelopes, patch operations).
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/value.hpp"

namespace kx_proto::json {

// Appends `s` as a JSON string literal: quotes, backslash and control
// characters escaped (\b \f \n \r \t, others \u00XX); everything else as is.
void append_quoted(std::string& out, std::string_view s);

void write_compact(std::string& out, const Value& v);
// The same in the tree's own key order (a record's field order).
void write_compact(std::string& out, const OrderedValue& v);
std::string to_compact(const Value& v);

// No final line feed; callers that write files add it.
std::string to_pretty(const Value& v);
// The same layout with the keys in the tree's own (field) order.
std::string to_pretty(const OrderedValue& v);
// Appends the field-order text of `v` as if it stood nested `depth` levels
// deep: its inner lines indented for depth + 1, its closing bracket for
// depth. Every record's `write_pretty` comes down to this.
void write_pretty(std::string& out, const OrderedValue& v, int depth = 0);

class FieldWriter {
public:
    FieldWriter& begin_object();
    FieldWriter& end_object();
    FieldWriter& begin_array();
    FieldWriter& end_array();
    FieldWriter& key(std::string_view k);
    FieldWriter& string(std::string_view s);
    FieldWriter& number(std::uint64_t n);
    FieldWriter& number(std::int64_t n);
    FieldWriter& number(double d);  // value-tree form; non-finite as null
    FieldWriter& boolean(bool b);
    FieldWriter& null();
    FieldWriter& value(const Value& v);  // compact value-tree text
    // Already-formed JSON text (a nested record written elsewhere).
    FieldWriter& raw(std::string_view json_text);

    const std::string& str() const& { return out_; }
    std::string str() && { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    std::vector<bool> first_;  // per open container: no member written yet
    bool after_key_ = false;
};

}  // namespace kx_proto::json
