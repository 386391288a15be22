/*
 * Gives a mixer strip its wire form: the ChannelSelect names, the kStrip table that every
 * conversion reads, range checks for each member, and the booleans priority and duck, which are
 * derived from group membership. make builds a strip whose channel count already matches its
 * source, so the channel rule in validate holds. validate checks members in a fixed order, hands
 * nested records to their own validate, and returns the first failure. The free functions convert
 * a whole Strips collection.
 */
#include "kx_proto/state/strip.hpp"

#include <algorithm>
#include <array>

#include "kx_proto/state/ducking.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

// Indexed by the enum's numeric value, so the order here must match ChannelSelect's enumerators;
// value 0 is written as "both".
constexpr std::array<std::string_view, 3> kChannelSelectNames{"both", "left", "right"};

}  // namespace

std::string_view wire_name(ChannelSelect c) { return kChannelSelectNames[static_cast<std::size_t>(c)]; }

json::De<ChannelSelect> read_channel_select(const json::Value& v) {
    // read_unit_variant returns the position of the matching name, and that position becomes the
    // enum value in the same order; for example "right" gives 2.
    auto r = json::read_unit_variant(v, kChannelSelectNames);
    if (!r) return Err(std::move(r.error()));
    return static_cast<ChannelSelect>(*r);
}

namespace {

// Declared order: also the array form's element order. The first 16 are
// required in an array, the last six may be left off. Unknown keys ignored.
constexpr auto kStrip = json::table<Strip>("Strip",
                                           json::field("name", &Strip::name),
                                           json::field("source", &Strip::source),
                                           json::field("channels", &Strip::channels),
                                           json::field("input_gain_db", &Strip::input_gain_db),
                                           json::field("channel_select", &Strip::channel_select, read_channel_select)
                                               .optional_by_name(),
                                           json::field("mono", &Strip::mono).optional_by_name(),
                                           json::field("pan", &Strip::pan),
                                           json::field("fader_db", &Strip::fader_db),
                                           json::field("mute", &Strip::mute),
                                           json::field("solo", &Strip::solo),
                                           json::field("limit_db", &Strip::limit_db).optional_by_name(),
                                           json::field("color", &Strip::color),
                                           json::field("denoise", &Strip::denoise).optional_by_name(),
                                           json::field("gate", &Strip::gate),
                                           json::field("eq", &Strip::eq),
                                           json::field("comp", &Strip::comp),
                                           json::field("priority", &Strip::priority).optional(),
                                           json::field("priority_group", &Strip::priority_group).optional(),
                                           json::field("priority_threshold_db", &Strip::priority_threshold_db).optional(),
                                           json::field("duck", &Strip::duck).optional(),
                                           json::field("duck_groups", &Strip::duck_groups).optional(),
                                           json::field("duck_db", &Strip::duck_db).optional())
                            .ignore_unknown();

}  // namespace

Strip Strip::make(std::string name, Source source, std::string color) {
    Strip s;
    s.name = std::move(name);
    s.source = std::move(source);
    // Set from the source so that validate's rule, channels equal to source.channels.size(),
    // holds; a source with channels {0, 1} gives 2.
    s.channels = static_cast<std::uint16_t>(s.source.channels.size());
    s.color = std::move(color);
    return s;
}

Check Strip::validate(std::string_view path) const {
    const std::string base(path);
    // Checks run in member order and stop at the first failure, so a strip with both a bad name
    // and a bad pan reports only /name.
    if (auto c = validate_name(name, base + "/name"); !c) return c;
    if (auto c = source.validate(base + "/source"); !c) return c;
    if (channels != source.channels.size())
        return Err(rpc::RpcError::invalid_value(base + "/channels", "channels must equal the number of source channels"));
    if (auto c = kInputGainRange.check(base + "/input_gain_db", input_gain_db); !c) return c;
    if (auto c = kPanRange.check(base + "/pan", pan); !c) return c;
    if (auto c = kStripFaderRange.check(base + "/fader_db", fader_db); !c) return c;
    if (auto c = validate_limit(limit_db, base + "/limit_db"); !c) return c;
    if (auto c = validate_color(color, base + "/color"); !c) return c;
    // Only the strength of denoise is range-checked, and its path points into the nested record.
    if (auto c = kDenoiseStrengthRange.check(base + "/denoise/strength", denoise.strength); !c) return c;
    if (auto c = gate.validate(base + "/gate"); !c) return c;
    if (auto c = eq.validate(base + "/eq"); !c) return c;
    if (auto c = comp.validate(base + "/comp"); !c) return c;
    if (auto c = kPriorityThresholdRange.check(base + "/priority_threshold_db", priority_threshold_db); !c) return c;
    if (auto c = kDuckDbRange.check(base + "/duck_db", duck_db); !c) return c;
    // A priority_group of 0 passes here. Whether a nonzero group actually exists is checked later,
    // against the ducking groups, in EngineState::validate_mix.
    if (priority_group > kMaxPriorityGroup)
        return Err(rpc::RpcError::invalid_value(base + "/priority_group", "priority group must be 0..4"));
    return validate_group_set(duck_groups, base + "/duck_groups");
}

void Strip::sync_ducking_mirrors() {
    // Recomputes both booleans from membership of group 1. For example, priority_group 1 with
    // duck_groups {2, 1} gives priority true and duck true, and any other group gives false. Call
    // this after changing priority_group or duck_groups so the booleans stay in step with them.
    priority = priority_group == 1;
    duck = std::find(duck_groups.begin(), duck_groups.end(), std::uint8_t{1}) != duck_groups.end();
}

json::Value Strip::to_value() const { return json::write_table<json::Value>(*this, kStrip); }
void Strip::write_compact(std::string& out) const { json::write_table_text(out, *this, kStrip); }
json::OrderedValue Strip::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kStrip); }
void Strip::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Strip::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Strip> Strip::from_value(const json::Value& v) { return json::read_table(v, kStrip); }

json::Value to_value(const Strips& strips) { return json::write_as<json::Value>(strips); }

void write_pretty(std::string& out, const Strips& strips, int depth) {
    // Built as an ordered tree so that each strip's members keep kStrip's order in the pretty
    // text.
    json::write_pretty(out, json::write_as<json::OrderedValue>(strips), depth);
}

json::De<Strips> read_strips(const json::Value& v) { return json::read_as<Strips>(v); }

}  // namespace kx_proto::state
