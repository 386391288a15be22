#include "kx_proto/state/strip.hpp"

#include <algorithm>
#include <array>

#include "kx_proto/state/ducking.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

constexpr std::array<std::string_view, 3> kChannelSelectNames{"both", "left", "right"};

using json::Presence;
// Declared order: also the array form's element order. The first 16 are
// required in an array, the last six may be left off.
constexpr std::array<json::FieldDesc, 22> kFields{{
    {"name"},
    {"source"},
    {"channels"},
    {"input_gain_db"},
    {"channel_select", Presence::OptionalByName},
    {"mono", Presence::OptionalByName},
    {"pan"},
    {"fader_db"},
    {"mute"},
    {"solo"},
    {"limit_db", Presence::OptionalByName},
    {"color"},
    {"denoise", Presence::OptionalByName},
    {"gate"},
    {"eq"},
    {"comp"},
    {"priority", Presence::Optional},
    {"priority_group", Presence::Optional},
    {"priority_threshold_db", Presence::Optional},
    {"duck", Presence::Optional},
    {"duck_groups", Presence::Optional},
    {"duck_db", Presence::Optional},
}};

}  // namespace

std::string_view wire_name(ChannelSelect c) { return kChannelSelectNames[static_cast<std::size_t>(c)]; }

json::De<ChannelSelect> read_channel_select(const json::Value& v) {
    auto r = json::read_unit_variant(v, kChannelSelectNames);
    if (!r) return Err(std::move(r.error()));
    return static_cast<ChannelSelect>(*r);
}

Strip Strip::make(std::string name, Source source, std::string color) {
    Strip s;
    s.name = std::move(name);
    s.source = std::move(source);
    s.channels = static_cast<std::uint16_t>(s.source.channels.size());
    s.color = std::move(color);
    return s;
}

Check Strip::validate(std::string_view path) const {
    const std::string base(path);
    if (auto c = validate_name(name, base + "/name"); !c) return c;
    if (auto c = source.validate(base + "/source"); !c) return c;
    if (channels != source.channels.size())
        return Err(rpc::RpcError::invalid_value(base + "/channels", "channels must equal the number of source channels"));
    if (auto c = kInputGainRange.check(base + "/input_gain_db", input_gain_db); !c) return c;
    if (auto c = kPanRange.check(base + "/pan", pan); !c) return c;
    if (auto c = kStripFaderRange.check(base + "/fader_db", fader_db); !c) return c;
    if (auto c = validate_limit(limit_db, base + "/limit_db"); !c) return c;
    if (auto c = validate_color(color, base + "/color"); !c) return c;
    if (auto c = kDenoiseStrengthRange.check(base + "/denoise/strength", denoise.strength); !c) return c;
    if (auto c = gate.validate(base + "/gate"); !c) return c;
    if (auto c = eq.validate(base + "/eq"); !c) return c;
    if (auto c = comp.validate(base + "/comp"); !c) return c;
    if (auto c = kPriorityThresholdRange.check(base + "/priority_threshold_db", priority_threshold_db); !c) return c;
    if (auto c = kDuckDbRange.check(base + "/duck_db", duck_db); !c) return c;
    if (priority_group > kMaxPriorityGroup)
        return Err(rpc::RpcError::invalid_value(base + "/priority_group", "priority group must be 0..4"));
    return validate_group_set(duck_groups, base + "/duck_groups");
}

void Strip::sync_ducking_mirrors() {
    priority = priority_group == 1;
    duck = std::find(duck_groups.begin(), duck_groups.end(), std::uint8_t{1}) != duck_groups.end();
}

template <class Tree>
Tree strip_tree(const Strip& s) {
    Tree o = Tree::object();
    o["name"] = s.name;
    o["source"] = json::tree_of<Tree>(s.source);
    o["channels"] = s.channels;
    o["input_gain_db"] = json::from_f32<Tree>(s.input_gain_db);
    o["channel_select"] = std::string(wire_name(s.channel_select));
    o["mono"] = s.mono;
    o["pan"] = json::from_f32<Tree>(s.pan);
    o["fader_db"] = json::from_f32<Tree>(s.fader_db);
    o["mute"] = s.mute;
    o["solo"] = s.solo;
    o["limit_db"] = s.limit_db ? json::from_f32<Tree>(*s.limit_db) : Tree(nullptr);
    o["color"] = s.color;
    o["denoise"] = json::tree_of<Tree>(s.denoise);
    o["gate"] = json::tree_of<Tree>(s.gate);
    o["eq"] = json::tree_of<Tree>(s.eq);
    o["comp"] = json::tree_of<Tree>(s.comp);
    o["priority"] = s.priority;
    o["priority_group"] = s.priority_group;
    o["priority_threshold_db"] = json::from_f32<Tree>(s.priority_threshold_db);
    o["duck"] = s.duck;
    Tree groups = Tree::array();
    for (auto g : s.duck_groups) groups.push_back(g);
    o["duck_groups"] = std::move(groups);
    o["duck_db"] = json::from_f32<Tree>(s.duck_db);
    return o;
}

json::Value Strip::to_value() const { return strip_tree<json::Value>(*this); }
json::OrderedValue Strip::to_ordered_value() const { return strip_tree<json::OrderedValue>(*this); }
void Strip::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Strip::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<Strip> Strip::from_value(const json::Value& v) {
    Strip s;
    auto field = [&s](std::size_t i, const json::Value& f) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(s.name, json::read_string(f));
            case 1: return json::assign(s.source, Source::from_value(f));
            case 2: return json::assign(s.channels, json::read_u16(f));
            case 3: return json::assign(s.input_gain_db, json::read_f32(f));
            case 4: return json::assign(s.channel_select, read_channel_select(f));
            case 5: return json::assign(s.mono, json::read_bool(f));
            case 6: return json::assign(s.pan, json::read_f32(f));
            case 7: return json::assign(s.fader_db, json::read_f32(f));
            case 8: return json::assign(s.mute, json::read_bool(f));
            case 9: return json::assign(s.solo, json::read_bool(f));
            case 10: return json::assign(s.limit_db, json::read_option(f, json::read_f32));
            case 11: return json::assign(s.color, json::read_string(f));
            case 12: return json::assign(s.denoise, Denoise::from_value(f));
            case 13: return json::assign(s.gate, Gate::from_value(f));
            case 14: return json::assign(s.eq, Eq::from_value(f));
            case 15: return json::assign(s.comp, Comp::from_value(f));
            case 16: return json::assign(s.priority, json::read_bool(f));
            case 17: return json::assign(s.priority_group, json::read_u8(f));
            case 18: return json::assign(s.priority_threshold_db, json::read_f32(f));
            case 19: return json::assign(s.duck, json::read_bool(f));
            case 20: return json::assign(s.duck_groups, json::read_seq(f, json::read_u8));
            default: return json::assign(s.duck_db, json::read_f32(f));
        }
    };
    auto st = json::read_struct(v, {"Strip", kFields, json::UnknownKeys::Ignore}, field);
    if (!st) return Err(std::move(st.error()));
    return s;
}

json::Value to_value(const Strips& strips) {
    return id_map_to_value(strips, [](const Strip& s) { return s.to_value(); });
}

void write_pretty(std::string& out, const Strips& strips, int depth) {
    json::write_pretty(out, id_map_to_value<json::OrderedValue>(strips, json::tree_of<json::OrderedValue, Strip>),
                       depth);
}

json::De<Strips> read_strips(const json::Value& v) { return read_id_map(v, Strip::from_value); }

}  // namespace kx_proto::state
