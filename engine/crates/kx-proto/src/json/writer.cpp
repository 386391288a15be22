/*
 * Serializes Value and OrderedValue trees to JSON text, either compact or indented by two spaces
 * per level, and offers FieldWriter for building output call by call. All paths share
 * append_quoted for string escaping and the numbers helpers for doubles; non-finite doubles and
 * binary values not tagged as prewritten text come out as null. FieldWriter keeps one "first item"
 * flag per open container to decide where commas go.
 */
#include "kx_proto/json/writer.hpp"

#include <cmath>
#include <type_traits>

#include "kx_proto/json/numbers.hpp"

namespace kx_proto::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// With f32_digits set, a double that survives a round trip through float and lies within float
// range is printed through append_f32: 0.5 qualifies, while 0.1 held as a double does not survive
// the round trip and goes through append_f64.
template <class V>
void append_number(std::string& out, const V& v, bool f32_digits) {
    switch (v.type()) {
        case Value::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            return;
        case Value::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            return;
        default: {
            double d = v.template get<double>();
            if (!std::isfinite(d)) {
                out += "null";
            } else if (f32_digits && static_cast<double>(static_cast<float>(d)) == d &&
                       std::fabs(d) <= std::numeric_limits<float>::max()) {
                append_f32(out, static_cast<float>(d));
            } else {
                append_f64(out, d);
            }
        }
    }
}

// indent < 0 means compact output with no line breaks or spaces. Otherwise each element starts on
// its own line indented indent * (depth + 1) spaces and the closing bracket sits at depth, so
// {"a":[1]} pretty-prints over five lines as {, "a": [, 1, ], }; empty containers stay "[]" and
// "{}".
template <class V>
void write_value(std::string& out, const V& v, int indent, int depth, bool f32_digits) {
    auto newline = [&](int level) {
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out += "null";
            return;
        case Value::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case Value::value_t::string:
            append_quoted(out, v.template get_ref<const std::string&>());
            return;
        case Value::value_t::number_unsigned:
        case Value::value_t::number_integer:
        case Value::value_t::number_float:
            append_number(out, v, f32_digits);
            return;
        case Value::value_t::binary:
            // Only Value can carry prewritten text; for OrderedValue this branch is compiled out
            // and any binary becomes null.
            if constexpr (std::is_same_v<V, Value>) {
                if (const auto* text = prewritten_text(v)) {
                    out.append(reinterpret_cast<const char*>(text->data()), text->size());
                    return;
                }
            }
            out += "null";
            return;
        case Value::value_t::array: {
            const auto& a = v.template get_ref<const typename V::array_t&>();
            out.push_back('[');
            if (a.empty()) {
                out.push_back(']');
                return;
            }
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write_value(out, e, indent, depth + 1, f32_digits);
            }
            newline(depth);
            out.push_back(']');
            return;
        }
        case Value::value_t::object: {
            const auto& o = v.template get_ref<const typename V::object_t&>();
            out.push_back('{');
            if (o.empty()) {
                out.push_back('}');
                return;
            }
            bool first = true;
            for (const auto& [k, e] : o) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                append_quoted(out, k);
                out.push_back(':');
                if (indent >= 0) out.push_back(' ');
                write_value(out, e, indent, depth + 1, f32_digits);
            }
            newline(depth);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void write_compact(std::string& out, const Value& v) { write_value(out, v, -1, 0, false); }
void write_compact(std::string& out, const OrderedValue& v) { write_value(out, v, -1, 0, false); }

std::string to_compact(const Value& v) {
    std::string s;
    write_compact(s, v);
    return s;
}

std::string to_pretty(const Value& v) {
    std::string s;
    write_value(s, v, 2, 0, false);
    return s;
}

std::string to_pretty(const OrderedValue& v) {
    std::string s;
    write_pretty(s, v);
    return s;
}

// depth lets a caller nest the output inside text it is already indenting; only lines after the
// first are indented, so the caller places the first line itself.
void write_pretty(std::string& out, const OrderedValue& v, int depth) { write_value(out, v, 2, depth, true); }

// Runs before every key and value. A value right after key() only clears the flag, since the key
// already placed its separator; otherwise a comma is written unless this is the first item of the
// innermost open container. At top level first_ is empty and nothing is written.
void FieldWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

// Callers must pair each begin with the matching end; for example begin_object, key("a"),
// number(1), key("b"), null(), end_object writes {"a":1,"b":null}.
FieldWriter& FieldWriter::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}
FieldWriter& FieldWriter::end_object() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}
FieldWriter& FieldWriter::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}
FieldWriter& FieldWriter::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}
FieldWriter& FieldWriter::key(std::string_view k) {
    before_value();
    append_quoted(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}
FieldWriter& FieldWriter::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    return *this;
}
FieldWriter& FieldWriter::number(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}
FieldWriter& FieldWriter::number(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}
// Unlike the tree writer, doubles here always go through append_f64, never the float form.
FieldWriter& FieldWriter::number(double d) {
    before_value();
    if (std::isfinite(d))
        append_f64(out_, d);
    else
        out_ += "null";
    return *this;
}
FieldWriter& FieldWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}
FieldWriter& FieldWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}
FieldWriter& FieldWriter::value(const Value& v) {
    before_value();
    write_compact(out_, v);
    return *this;
}
// Appends json_text verbatim after the separator logic; it is not checked, so it must itself be
// one complete JSON value.
FieldWriter& FieldWriter::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
    return *this;
}

}  // namespace kx_proto::json
