#include "kx_proto/state/engine_state.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx_proto/json/table.hpp"

namespace kx_proto::state {

namespace {

using json::field;

constexpr auto kState = json::table<EngineState>("EngineState",
                                                 field("rev", &EngineState::rev),
                                                 field("engine", &EngineState::engine),
                                                 field("driver", &EngineState::driver),
                                                 field("devices", &EngineState::devices),
                                                 field("virtual_endpoints", &EngineState::virtual_endpoints),
                                                 field("strips", &EngineState::strips),
                                                 field("buses", &EngineState::buses),
                                                 field("matrix", &EngineState::matrix),
                                                 field("hotkeys", &EngineState::hotkeys),
                                                 field("ducking", &EngineState::ducking),
                                                 field("profiles", &EngineState::profiles),
                                                 field("virtual_usb", &EngineState::virtual_usb),
                                                 field("settings", &EngineState::settings),
                                                 field("recorder", &EngineState::recorder));

template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

template <class T>
void diff_member(const T& before, const T& after, const std::string& path, patch::OpList& ops);

// A map's entries by the text of their keys, in byte order: the order of the
// object in its tree.
template <class Map>
std::vector<std::pair<std::string, const typename Map::mapped_type*>> by_key_text(const Map& m) {
    std::vector<std::pair<std::string, const typename Map::mapped_type*>> out;
    out.reserve(m.size());
    for (const auto& [k, e] : m) {
        if constexpr (std::is_same_v<typename Map::key_type, std::string>)
            out.emplace_back(k, &e);
        else
            out.emplace_back(std::to_string(k), &e);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// As `patch::diff` goes through two objects: the old keys in byte order
// (changed entries, then removals), then the new keys in byte order.
template <class Map>
void diff_map(const Map& before, const Map& after, const std::string& path, patch::OpList& ops) {
    const auto old_keys = by_key_text(before);
    const auto new_keys = by_key_text(after);
    std::size_t j = 0;
    for (const auto& [key, entry] : old_keys) {
        while (j < new_keys.size() && new_keys[j].first < key) ++j;
        std::string child = path;
        patch::append_token(child, key);
        if (j < new_keys.size() && new_keys[j].first == key)
            diff_member(*entry, *new_keys[j].second, child, ops);
        else
            ops.push_back(patch::JsonPatchOp::remove(std::move(child)));
    }
    std::size_t i = 0;
    for (const auto& [key, entry] : new_keys) {
        while (i < old_keys.size() && old_keys[i].first < key) ++i;
        if (i < old_keys.size() && old_keys[i].first == key) continue;
        std::string child = path;
        patch::append_token(child, key);
        ops.push_back(patch::JsonPatchOp::add(std::move(child), json::write_as<json::Value>(*entry)));
    }
}

// The operations `patch::diff` finds between the trees of two values of a
// member. Every record's `==` compares all that its tree holds, and values
// equal by `==` have equal trees (0.0 and -0.0 included, which the diff also
// takes as equal), so an equal member is passed over without its trees;
// unequal maps are gone through entry by entry, anything else is diffed as
// trees.
template <class T>
void diff_member(const T& before, const T& after, const std::string& path, patch::OpList& ops) {
    if (before == after) return;
    if constexpr (is_map<T>::value)
        diff_map(before, after, path, ops);
    else
        patch::diff(json::write_as<json::Value>(before), json::write_as<json::Value>(after), path, ops);
}

}  // namespace

json::Value to_value(const Devices& devices) { return json::write_as<json::Value>(devices); }

json::Value EngineState::to_json() const { return json::write_table<json::Value>(*this, kState); }

void EngineState::write_json(std::string& out) const { json::write_table_text(out, *this, kState); }

json::Value EngineState::to_answer() const {
    json::Value v = json::Value::object();
    // One buffer for every field, so that only the texts kept are allocated
    // to size: large short-lived blocks cost page faults on every answer.
    std::string text;
    json::for_each_field_by_key(kState, [&](const auto& field) {
        const auto& m = this->*field.member;
        if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(m)>>) {
            v[std::string(field.key)] = json::write_as<json::Value>(m);
        } else {
            text.clear();
            json::write_text_as(text, m);
            v[std::string(field.key)] = json::prewritten(text);
        }
    });
    return v;
}

patch::OpList EngineState::changes_since(const EngineState& before) const {
    patch::OpList ops;
    json::for_each_field_by_key(kState, [&](const auto& field) {
        // The revision reaches clients only as the delta's own "rev".
        if (field.key == "rev") return;
        std::string path;
        patch::append_token(path, field.key);
        diff_member(before.*field.member, this->*field.member, path, ops);
    });
    return ops;
}

std::optional<rpc::StateDelta> EngineState::commit(patch::OpList ops) {
    if (ops.empty()) return std::nullopt;
    ++rev;
    return rpc::StateDelta{rev, std::move(ops)};
}

}  // namespace kx_proto::state
