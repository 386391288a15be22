#include "kx_config/files/mix.hpp"

#include <array>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_config::files {
namespace {

namespace json = kx_proto::json;
namespace state = kx_proto::state;
using json::De;
using json::DeStatus;
using json::FieldDesc;
using json::Presence;
using json::Value;

constexpr std::array<FieldDesc, 12> kMixFields{{
    {"schema_version", Presence::Required},
    {"kind", Presence::Required},
    {"app_version", Presence::Required},
    {"saved_at", Presence::Required},
    {"name", Presence::OptionalByName},
    {"strips", Presence::Required},
    {"buses", Presence::Required},
    {"matrix", Presence::Required},
    {"hotkeys", Presence::Required},
    {"ducking", Presence::OptionalByName},
    {"virtual_endpoints", Presence::Required},
    {"device_names", Presence::Optional},
}};

De<std::map<std::string, std::string>> read_device_names(const Value& v) {
    if (!v.is_object()) return kx_proto::Err(json::invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [key, name] : v.items()) {
        auto n = json::read_string(name);
        if (!n) return kx_proto::Err(std::move(n.error()));
        out.emplace(key, std::move(*n));
    }
    return out;
}

// The first top-level key that the text gives twice. The value tree keeps
// only one of them, so the keys of the outer object are collected from the
// text, which the reader has already accepted as JSON.
std::optional<std::string> duplicate_top_key(std::string_view text) {
    std::set<std::string> seen;
    int depth = 0;
    bool want_key = false;  // at depth 1, after "{" or ","
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t open = i;
            bool escaped = false;
            for (++i; i < text.size(); ++i) {
                if (text[i] == '\\') {
                    escaped = true;
                    ++i;
                } else if (text[i] == '"') {
                    break;
                }
            }
            if (depth != 1 || !want_key) continue;
            want_key = false;
            const std::string_view quoted = text.substr(open, i + 1 - open);
            std::string key(quoted.substr(1, quoted.size() - 2));
            if (escaped) {
                auto decoded = json::parse(quoted);
                if (!decoded || !decoded->is_string()) continue;
                key = decoded->get<std::string>();
            }
            if (!seen.insert(key).second) return key;
        } else if (c == '{' || c == '[') {
            ++depth;
            want_key = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            want_key = true;
        }
    }
    return std::nullopt;
}

bool device_names_fit(const std::map<std::string, std::string>& names) {
    if (names.size() > kMaxDeviceNames) return false;
    for (const auto& [key, name] : names)
        if (kx_proto::unicode::scalar_count(name) > kMaxDeviceNameChars) return false;
    return true;
}

}  // namespace

Mix Mix::from_state(const state::EngineState& st) {
    Mix m;
    m.strips = st.strips;
    m.buses = st.buses;
    m.matrix = st.matrix;
    m.hotkeys = st.hotkeys;
    m.ducking = st.ducking;
    m.virtual_endpoints = st.virtual_endpoints;
    for (const auto& key : m.used_devices())
        if (auto it = st.devices.find(key); it != st.devices.end()) m.device_names.emplace(key, it->second.name);
    return m;
}

std::set<std::string> Mix::used_devices() const {
    std::set<std::string> keys;
    for (const auto& [id, strip] : strips) keys.insert(strip.source.device);
    for (const auto& [id, bus] : buses)
        for (const auto& out : bus.outputs) keys.insert(out.device);
    return keys;
}

kx_proto::Result<std::vector<std::string>, std::string> Mix::apply_to_repaired(state::EngineState& target) const {
    if (kind != "kx-mix") {
        std::string text = "kind ";
        json::append_quoted(text, kind);
        return kx_proto::Err(text + " is not kx-mix");
    }
    state::EngineState work = target;
    work.strips = strips;
    work.buses = buses;
    work.matrix = matrix;
    work.hotkeys = hotkeys;
    work.ducking = ducking;
    work.virtual_endpoints = virtual_endpoints;
    std::vector<std::string> notes = work.normalize_ducking();
    if (auto ok = work.validate_mix(); !ok) return kx_proto::Err(ok.error().display());
    work.prune_recorder_selection();
    if (!device_names_fit(device_names)) return kx_proto::Err(std::string("device_names too large"));
    target = std::move(work);
    return notes;
}

Valid Mix::apply_to(state::EngineState& target) const {
    auto r = apply_to_repaired(target);
    if (!r) return kx_proto::Err(std::move(r.error()));
    return {};
}

Valid Mix::validate() const {
    state::EngineState scratch = kx_proto::model::demo_state();
    return apply_to(scratch);
}

template <class Tree>
Tree mix_tree(const Mix& m) {
    Tree v = Tree::object();
    v["schema_version"] = m.schema_version;
    v["kind"] = m.kind;
    v["app_version"] = m.app_version;
    v["saved_at"] = m.saved_at;
    if (m.name) v["name"] = *m.name;
    Tree strips = Tree::object();
    for (const auto& [id, s] : m.strips) strips[std::to_string(id)] = json::tree_of<Tree>(s);
    v["strips"] = std::move(strips);
    Tree buses = Tree::object();
    for (const auto& [id, b] : m.buses) buses[std::to_string(id)] = json::tree_of<Tree>(b);
    v["buses"] = std::move(buses);
    Tree matrix = Tree::object();
    for (const auto& [strip, row] : m.matrix) {
        Tree r = Tree::object();
        for (const auto& [bus, x] : row) r[std::to_string(bus)] = json::tree_of<Tree>(x);
        matrix[std::to_string(strip)] = std::move(r);
    }
    v["matrix"] = std::move(matrix);
    Tree hotkeys = Tree::array();
    for (const auto& h : m.hotkeys) hotkeys.push_back(json::tree_of<Tree>(h));
    v["hotkeys"] = std::move(hotkeys);
    v["ducking"] = json::tree_of<Tree>(m.ducking);
    v["virtual_endpoints"] = json::tree_of<Tree>(m.virtual_endpoints);
    Tree names = Tree::object();
    for (const auto& [key, n] : m.device_names) names[key] = n;
    v["device_names"] = std::move(names);
    return v;
}

Value Mix::to_value() const { return mix_tree<Value>(*this); }
json::OrderedValue Mix::to_ordered_value() const { return mix_tree<json::OrderedValue>(*this); }

De<Mix> Mix::from_value(const Value& v) {
    Mix m;
    auto st = json::read_struct(v, {"Mix", kMixFields}, [&](std::size_t i, const Value& f) -> DeStatus {
        switch (i) {
            case 0: return json::assign(m.schema_version, json::read_u32(f));
            case 1: return json::assign(m.kind, json::read_string(f));
            case 2: return json::assign(m.app_version, json::read_string(f));
            case 3: return json::assign(m.saved_at, json::read_string(f));
            case 4: return json::assign(m.name, json::read_option(f, json::read_string));
            case 5: return json::assign(m.strips, state::read_strips(f));
            case 6: return json::assign(m.buses, state::read_buses(f));
            case 7: return json::assign(m.matrix, state::read_matrix(f));
            case 8: return json::assign(m.hotkeys, state::read_hotkeys(f));
            case 9: return json::assign(m.ducking, state::Ducking::from_value(f));
            case 10: return json::assign(m.virtual_endpoints, state::VirtualEndpoints::from_value(f));
            default: return json::assign(m.device_names, read_device_names(f));
        }
    });
    if (!st) return kx_proto::Err(std::move(st.error()));
    return m;
}

std::string to_field_order_json(const Mix& m) { return json::to_pretty(m.to_ordered_value()); }

De<Mix> read_file_record(const Value& tree, std::string_view text, const Mix*) {
    if (tree.is_object())
        if (auto dup = duplicate_top_key(text)) return kx_proto::Err(json::duplicate_field(*dup));
    return Mix::from_value(tree);
}

kx_proto::Result<ParsedMix, std::string> parse_mix(std::string_view bytes) {
    using Kind = ParseOutcome<Mix>::Kind;
    auto p = parse<Mix>(bytes, [](const Mix& m) { return m.validate(); });
    switch (p.kind) {
        case Kind::Current:
        case Kind::Migrated:
            return ParsedMix{std::move(*p.value), false};
        case Kind::Newer:
            if (p.value) return ParsedMix{std::move(*p.value), true};
            return kx_proto::Err(std::string("written by a newer version of Lumentaris"));
        case Kind::Failed:
            break;
    }
    return kx_proto::Err(std::move(p.message));
}

}  // namespace kx_config::files
