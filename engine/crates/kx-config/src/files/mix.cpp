/*
 * Maps a saved mix to and from JSON and to and from the engine state. The kMix table drives both
 * reading and writing. Duplicate top-level keys are caught from the raw text, because the value
 * tree keeps only one of them. A mix is applied to a copy of the target state, which is normalised
 * and validated before it replaces the target; validate runs the same path on a demo state.
 * parse_mix feeds the generic parse with that validation and tells a newer-version file apart from
 * a failed one.
 */
#include "kx_config/files/mix.hpp"

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_config::files {
namespace {

namespace json = kx_proto::json;
namespace state = kx_proto::state;
using json::De;
using json::Value;

// The name is left out when absent; in the positional form it must be
// there, maybe null. The device names may be missing in both forms.
constexpr auto kMix = json::table<Mix>("Mix",
                                       json::field("schema_version", &Mix::schema_version),
                                       json::field("kind", &Mix::kind),
                                       json::field("app_version", &Mix::app_version),
                                       json::field("saved_at", &Mix::saved_at),
                                       json::field("name", &Mix::name).optional_by_name().omit_absent(),
                                       json::field("strips", &Mix::strips),
                                       json::field("buses", &Mix::buses),
                                       json::field("matrix", &Mix::matrix),
                                       json::field("hotkeys", &Mix::hotkeys),
                                       json::field("ducking", &Mix::ducking).optional_by_name(),
                                       json::field("virtual_endpoints", &Mix::virtual_endpoints),
                                       json::field("device_names", &Mix::device_names).optional());

// The first top-level key that the text gives twice. The value tree keeps
// only one of them, so the keys of the outer object are collected from the
// text, which the reader has already accepted as JSON.
std::optional<std::string> duplicate_top_key(std::string_view text) {
    // Walks the raw text once, tracking the nesting depth and whether a key is expected. For
    // {"a":1,"b":{"a":2},"a":3} the nested "a" is at depth 2 and is ignored, and the third key
    // returns "a".
    std::set<std::string> seen;
    int depth = 0;
    bool want_key = false;  // at depth 1, after "{" or ","
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t open = i;
            bool escaped = false;
            for (++i; i < text.size(); ++i) {
                // A backslash skips the next character, so an escaped quote does not end the
                // string.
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
            // Escaped keys are decoded by parsing the quoted text, so two spellings of one key
            // still match.
            if (escaped) {
                auto decoded = json::parse(quoted);
                if (!decoded || !decoded->is_string()) continue;
                key = decoded->get<std::string>();
            }
            if (!seen.insert(key).second) return key;
        } else if (c == '{' || c == '[') {
            ++depth;
            // want_key is set only when the outer value is an object; read_file_record calls this
            // only for object trees.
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
    // Records the display name of each used device that the state knows, which is what rematch
    // later uses. Unknown keys get no entry.
    for (const auto& key : m.used_devices())
        if (auto it = st.devices.find(key); it != st.devices.end()) m.device_names.emplace(key, it->second.name);
    return m;
}

std::set<std::string> Mix::used_devices() const {
    std::set<std::string> keys;
    // Keys come from strip sources and bus outputs; the set drops duplicates and keeps keys in
    // order.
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
    // All changes go to a copy. The target is replaced only after every check passes, so a failure
    // leaves it untouched.
    state::EngineState work = target;
    work.strips = strips;
    work.buses = buses;
    work.matrix = matrix;
    work.hotkeys = hotkeys;
    work.ducking = ducking;
    work.virtual_endpoints = virtual_endpoints;
    // The ducking repairs are kept as notes and returned to the caller on success.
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

// Checks a mix without a live state by applying it to a fresh demo state, which is then discarded.
Valid Mix::validate() const {
    state::EngineState scratch = kx_proto::model::demo_state();
    return apply_to(scratch);
}

Value Mix::to_value() const { return json::write_table<Value>(*this, kMix); }
json::OrderedValue Mix::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kMix); }
De<Mix> Mix::from_value(const Value& v) { return json::read_table(v, kMix); }

std::string to_field_order_json(const Mix& m) { return json::to_pretty(m.to_ordered_value()); }

De<Mix> read_file_record(const Value& tree, std::string_view text, const Mix*) {
    // Duplicate keys are looked for only in object trees; any other tree goes straight to the
    // table reader.
    if (tree.is_object())
        if (auto dup = duplicate_top_key(text)) return kx_proto::Err(json::duplicate_field(*dup));
    return Mix::from_value(tree);
}

kx_proto::Result<ParsedMix, std::string> parse_mix(std::string_view bytes) {
    using Kind = ParseOutcome<Mix>::Kind;
    auto p = parse<Mix>(bytes, [](const Mix& m) { return m.validate(); });
    // Current and migrated mixes are returned alike. A newer file is accepted and flagged when
    // parse still produced a value, and is an error otherwise.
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
