#pragma once
// Maps keyed by strip or bus ids (strips, buses, the crosspoint matrix). In
// JSON they are objects whose keys are the ids in decimal; in a value tree
// the keys then stand in text order ("10" before "2"), which readers accept.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/value.hpp"

namespace kx_proto::state {

template <class T>
using IdMap = std::map<std::uint32_t, T>;

// Object form only. A key that is not a plain decimal u32 ("01", "-1",
// "4294967296", " 1", "1.0") fails the whole map, as does any entry that
// `read_entry` refuses.
template <class F>
auto read_id_map(const json::Value& v, F&& read_entry) -> json::De<IdMap<typename decltype(read_entry(v))::value_type>> {
    return json::read_map<IdMap<typename decltype(read_entry(v))::value_type>>(v, read_entry);
}

// The tree form: `entry_to_value(entry)` under each decimal id. A
// field-order tree keeps the ids in ascending numeric order.
template <class Tree = json::Value, class T, class F>
Tree id_map_to_value(const IdMap<T>& m, F&& entry_to_value) {
    Tree o = Tree::object();
    for (const auto& [id, entry] : m) o[std::to_string(id)] = entry_to_value(entry);
    return o;
}

}  // namespace kx_proto::state
