#pragma once
// Field tables: one declaration per record from which its strict reader
// (object and positional form), its value-tree writer and its field-order
// writer are derived, so a field cannot be added to one and forgotten in
// another.
//
//   constexpr auto kBand = json::table<EqBand>("EqBand",
//       json::field("enabled", &EqBand::enabled),
//       json::field("type", &EqBand::type, read_eq_type),
//       json::field("q", &EqBand::q));
//   De<EqBand> EqBand::from_value(const Value& v) { return json::read_table(v, kBand); }
//   Value EqBand::to_value() const { return json::write_table<Value>(*this, kBand); }
//
// Fields are listed in the record's field order, which is also the order of
// its positional form. A field is read by its member's type unless the table
// names a reader: bool, string, integers (range-checked), f32, f64, optional
// (null is absent), vector, id maps and string-keyed maps (object form), and
// records with `from_value`. It is written by its member's type: enums by
// their `wire_name`, records by `to_value()` / `to_ordered_value()`.
// Rules a table cannot state (cross-field checks, lenient sections) stay a
// hand-written step after `read_table`.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/numbers.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::json {

// How an empty optional member is written.
enum class Absent : std::uint8_t { Null, Omit };

// One field: its key, its member, and its reader when the member's type does
// not say how to read it (`Read` is std::nullptr_t otherwise).
template <class Rec, class M, class Read>
struct Field {
    using Record = Rec;
    using Member = M;
    using Reader = Read;

    std::string_view key;
    M Rec::*member;
    Read read;
    Presence presence = Presence::Required;
    Absent absent = Absent::Null;

    // May be missing in both forms; the record's initial value stays.
    constexpr Field optional() const { return with(Presence::Optional, absent); }
    // May be missing from an object, but not from a positional array.
    constexpr Field optional_by_name() const { return with(Presence::OptionalByName, absent); }
    // An empty optional is left out of both trees instead of written as null.
    constexpr Field omit_absent() const { return with(presence, Absent::Omit); }

private:
    constexpr Field with(Presence p, Absent a) const {
        Field f = *this;
        f.presence = p;
        f.absent = a;
        return f;
    }
};

template <class Rec, class M>
constexpr Field<Rec, M, std::nullptr_t> field(std::string_view key, M Rec::*member) {
    return {key, member, nullptr};
}
// `read`: De<M>(const Value&), a function or a captureless lambda.
template <class Rec, class M, class Read>
constexpr Field<Rec, M, Read> field(std::string_view key, M Rec::*member, Read read) {
    return {key, member, read};
}

template <class Rec, class... Fields>
struct Table {
    std::string_view name;  // "Strip": read errors say "struct Strip"
    std::tuple<Fields...> fields;
    std::array<FieldDesc, sizeof...(Fields)> descs;
    UnknownKeys unknown = UnknownKeys::Refuse;
    // Field indices in the byte order of their keys: the order in which a
    // value tree holds them.
    std::array<std::uint8_t, sizeof...(Fields)> by_key{};

    // Keys the table does not list are passed over instead of refused.
    constexpr Table ignore_unknown() const {
        Table t = *this;
        t.unknown = UnknownKeys::Ignore;
        return t;
    }
    constexpr StructDesc desc() const { return {name, descs, unknown}; }
};

template <class Rec, class... Fields>
constexpr Table<Rec, Fields...> table(std::string_view name, Fields... fields) {
    static_assert((std::is_same_v<typename Fields::Record, Rec> && ...), "every field must be a member of the record");
    static_assert(sizeof...(Fields) <= 255, "field indices are bytes");
    Table<Rec, Fields...> t{name, {fields...}, {FieldDesc{fields.key, fields.presence}...}};
    // Insertion sort: tables are small and this runs at compile time.
    for (std::size_t i = 0; i < t.by_key.size(); ++i) {
        std::size_t j = i;
        for (; j > 0 && t.descs[i].name < t.descs[t.by_key[j - 1]].name; --j) t.by_key[j] = t.by_key[j - 1];
        t.by_key[j] = static_cast<std::uint8_t>(i);
    }
    return t;
}

namespace table_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct is_span : std::false_type {};
template <class T, std::size_t N>
struct is_span<std::span<T, N>> : std::true_type {};

template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;
template <class T>
inline constexpr bool is_vector_v = is_vector<T>::value;
template <class T>
inline constexpr bool is_map_v = is_map<T>::value;

}  // namespace table_detail

// A map from its object form, each entry read by `read_entry`. A map keyed
// by ids refuses a key that is not a plain decimal u32 ("01", "-1",
// "4294967296", " 1", "1.0").
template <class Map, class F>
De<Map> read_map(const Value& v, F&& read_entry) {
    using K = typename Map::key_type;
    if (!v.is_object()) return Err(invalid_type(v, "a map"));
    Map out;
    for (const auto& [key, value] : v.get_ref<const Object&>()) {
        K k{};
        if constexpr (std::is_same_v<K, std::string>) {
            k = key;
        } else {
            static_assert(std::is_same_v<K, std::uint32_t>, "maps are keyed by text or by u32 ids");
            auto id = parse_u32_key(key);
            if (!id) return Err(invalid_value(Value(key), "u32"));
            k = *id;
        }
        auto r = read_entry(value);
        if (!r) return Err(std::move(r.error()));
        out.emplace(std::move(k), std::move(*r));
    }
    return out;
}

// Reads a value by its type (see the top of this file).
template <class T>
De<T> read_as(const Value& v) {
    using namespace table_detail;
    if constexpr (std::is_same_v<T, bool>) {
        return read_bool(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(v);
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_f64(v);
    } else if constexpr (std::is_integral_v<T>) {
        return read_int<T>(v);
    } else if constexpr (is_optional_v<T>) {
        return read_option(v, read_as<typename T::value_type>);
    } else if constexpr (is_vector_v<T>) {
        return read_seq(v, read_as<typename T::value_type>);
    } else if constexpr (is_map_v<T>) {
        return read_map<T>(v, read_as<typename T::mapped_type>);
    } else {
        return T::from_value(v);
    }
}

// Writes a value by its type into a tree of the asked kind.
template <class Tree, class T>
Tree write_as(const T& m) {
    using namespace table_detail;
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_integral_v<T>) {
        return Tree(m);
    } else if constexpr (std::is_same_v<T, float>) {
        return from_f32<Tree>(m);
    } else if constexpr (std::is_same_v<T, double>) {
        return from_f64<Tree>(m);
    } else if constexpr (std::is_same_v<T, Value>) {
        return Tree(m);
    } else if constexpr (std::is_enum_v<T>) {
        return Tree(std::string(wire_name(m)));
    } else if constexpr (is_optional_v<T>) {
        return m ? write_as<Tree>(*m) : Tree(nullptr);
    } else if constexpr (is_vector_v<T> || is_span<T>::value) {
        Tree a = Tree::array();
        for (const auto& e : m) a.push_back(write_as<Tree>(e));
        return a;
    } else if constexpr (is_map_v<T>) {
        // Entries in the map's order: ids ascend numerically in a field-order
        // tree, while a value tree sorts their texts.
        Tree o = Tree::object();
        for (const auto& [k, e] : m) {
            if constexpr (std::is_same_v<typename T::key_type, std::string>)
                o[k] = write_as<Tree>(e);
            else
                o[std::to_string(k)] = write_as<Tree>(e);
        }
        return o;
    } else {
        return tree_of<Tree>(m);
    }
}

// Appends the compact text of a value written by its type: the bytes that
// `write_compact(out, write_as<Value>(m))` gives, without building the tree.
// Fields stand in key byte order and id maps in the text order of their
// keys, as the tree holds them. A record writes itself through its
// `write_compact(out)` when it has one, otherwise through its `to_value()`.
template <class T>
void write_text_as(std::string& out, const T& m);

namespace table_detail {

template <class T>
void append_integer(std::string& out, T n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

template <class T>
void append_float(std::string& out, T f) {
    if (std::isfinite(f))
        append_f64(out, static_cast<double>(f));
    else
        out += "null";
}

template <class Map>
void write_map_text(std::string& out, const Map& m) {
    using K = typename Map::key_type;
    out.push_back('{');
    if constexpr (std::is_same_v<K, std::string> && std::is_same_v<typename Map::key_compare, std::less<std::string>>) {
        // The map's own order is the tree's byte order.
        bool first = true;
        for (const auto& [k, e] : m) {
            if (!first) out.push_back(',');
            first = false;
            append_quoted(out, k);
            out.push_back(':');
            write_text_as(out, e);
        }
    } else {
        std::vector<std::pair<std::string, const typename Map::mapped_type*>> keyed;
        keyed.reserve(m.size());
        for (const auto& [k, e] : m) {
            if constexpr (std::is_same_v<K, std::string>)
                keyed.emplace_back(k, &e);
            else
                keyed.emplace_back(std::to_string(k), &e);
        }
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            if (i) out.push_back(',');
            append_quoted(out, keyed[i].first);
            out.push_back(':');
            write_text_as(out, *keyed[i].second);
        }
    }
    out.push_back('}');
}

}  // namespace table_detail

template <class T>
void write_text_as(std::string& out, const T& m) {
    using namespace table_detail;
    if constexpr (std::is_same_v<T, bool>) {
        out += m ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_quoted(out, m);
    } else if constexpr (std::is_integral_v<T>) {
        append_integer(out, m);
    } else if constexpr (std::is_floating_point_v<T>) {
        append_float(out, m);
    } else if constexpr (std::is_same_v<T, Value>) {
        write_compact(out, m);
    } else if constexpr (std::is_enum_v<T>) {
        append_quoted(out, wire_name(m));
    } else if constexpr (is_optional_v<T>) {
        if (m)
            write_text_as(out, *m);
        else
            out += "null";
    } else if constexpr (is_vector_v<T> || is_span<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : m) {
            if (!first) out.push_back(',');
            first = false;
            write_text_as(out, e);
        }
        out.push_back(']');
    } else if constexpr (is_map_v<T>) {
        write_map_text(out, m);
    } else if constexpr (requires { m.write_compact(out); }) {
        m.write_compact(out);
    } else {
        write_compact(out, m.to_value());
    }
}

namespace table_detail {

template <class Rec, class F>
DeStatus read_field(const F& fd, const Value& v, Rec& rec) {
    if constexpr (std::is_same_v<typename F::Reader, std::nullptr_t>)
        return assign(rec.*fd.member, read_as<typename F::Member>(v));
    else
        return assign(rec.*fd.member, fd.read(v));
}

template <class Tree, class Rec, class F>
void write_field(Tree& o, const Rec& rec, const F& fd) {
    const auto& m = rec.*fd.member;
    if constexpr (is_optional_v<typename F::Member>)
        if (!m && fd.absent == Absent::Omit) return;
    o[std::string(fd.key)] = write_as<Tree>(m);
}

}  // namespace table_detail

// Reads the fields of `rec` from `v`: object keys in byte order, then the
// missing required fields; or the positional form. Fields not present keep
// the values `rec` holds.
template <class Rec, class... Fields>
DeStatus read_fields(const Value& v, const Table<Rec, Fields...>& t, Rec& rec) {
    return read_struct(v, t.desc(), [&](std::size_t i, const Value& f) {
        return std::apply(
            [&](const auto&... field) {
                DeStatus st;
                [[maybe_unused]] std::size_t k = 0;
                ((k++ == i ? (void)(st = table_detail::read_field(field, f, rec)) : void()), ...);
                return st;
            },
            t.fields);
    });
}

// The record read from its object or positional form, starting from `rec`
// (a default-constructed record unless given).
template <class Rec, class... Fields>
De<Rec> read_table(const Value& v, const Table<Rec, Fields...>& t, Rec rec = Rec{}) {
    if (auto st = read_fields(v, t, rec); !st) return Err(std::move(st.error()));
    return rec;
}

// Adds the fields of `rec` to the object `o`, in the table's order.
template <class Tree, class Rec, class... Fields>
void write_fields(Tree& o, const Rec& rec, const Table<Rec, Fields...>& t) {
    std::apply([&](const auto&... field) { (table_detail::write_field(o, rec, field), ...); }, t.fields);
}

// Appends a field's value as log lines show it: true, 12, -3.0, "text", or
// the value's own `debug()`.
template <class T>
void append_debug(std::string& out, const T& m) {
    if constexpr (std::is_same_v<T, bool>)
        out += m ? "true" : "false";
    else if constexpr (std::is_floating_point_v<T>)
        out += debug_number(m);
    else if constexpr (std::is_integral_v<T>)
        out += std::to_string(m);
    else if constexpr (std::is_same_v<T, std::string>)
        append_quoted(out, m);
    else
        out += m.debug();
}

// The record for log lines, in field order: `Name { a: 1, b: "x" }`, or
// `Name` alone when it has no fields.
template <class Rec, class... Fields>
std::string debug_table(const Rec& rec, const Table<Rec, Fields...>& t) {
    std::string out(t.name);
    if constexpr (sizeof...(Fields) > 0) {
        const char* sep = " { ";
        std::apply(
            [&](const auto&... field) {
                ((out += sep, out += field.key, out += ": ", append_debug(out, rec.*field.member), sep = ", "), ...);
            },
            t.fields);
        out += " }";
    }
    return out;
}

namespace table_detail {

template <std::size_t I, class Rec, class... Fields>
void write_field_text(std::string& out, bool& first, const Rec& rec, const Table<Rec, Fields...>& t) {
    const auto& fd = std::get<I>(t.fields);
    const auto& m = rec.*fd.member;
    if constexpr (is_optional_v<std::remove_cvref_t<decltype(m)>>)
        if (!m && fd.absent == Absent::Omit) return;
    if (!first) out.push_back(',');
    first = false;
    append_quoted(out, fd.key);
    out.push_back(':');
    write_text_as(out, m);
}

template <class Rec, class... Fields, std::size_t... I>
void write_table_text(std::string& out, const Rec& rec, const Table<Rec, Fields...>& t, std::index_sequence<I...>) {
    using Write = void (*)(std::string&, bool&, const Rec&, const Table<Rec, Fields...>&);
    static constexpr Write kWrite[] = {&write_field_text<I, Rec, Fields...>...};
    bool first = true;
    for (std::uint8_t i : t.by_key) kWrite[i](out, first, rec, t);
}

}  // namespace table_detail

// Appends the record's compact value-tree text (keys in byte order): the
// bytes of `write_compact(out, write_table<Value>(rec, t))`.
template <class Rec, class... Fields>
void write_table_text(std::string& out, const Rec& rec, const Table<Rec, Fields...>& t) {
    out.push_back('{');
    if constexpr (sizeof...(Fields) > 0)
        table_detail::write_table_text(out, rec, t, std::index_sequence_for<Fields...>{});
    out.push_back('}');
}

// Calls `f(field)` for every field of the table in the byte order of the
// keys.
template <class Rec, class... Fields, class F>
void for_each_field_by_key(const Table<Rec, Fields...>& t, F&& f) {
    for (std::uint8_t i : t.by_key)
        std::apply(
            [&](const auto&... field) {
                std::size_t k = 0;
                ((k++ == i ? f(field) : void()), ...);
            },
            t.fields);
}

// The record as a value tree (`Value`) or a field-order tree (`OrderedValue`).
template <class Tree, class Rec, class... Fields>
Tree write_table(const Rec& rec, const Table<Rec, Fields...>& t) {
    Tree o = Tree::object();
    write_fields(o, rec, t);
    return o;
}

}  // namespace kx_proto::json
