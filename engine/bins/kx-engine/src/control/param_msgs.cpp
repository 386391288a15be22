/*
 * Translates one patched parameter and its new value into at most one audio-thread message that
 * sets a single graph parameter. The target element is found through the GraphIndex built with the
 * current graph, so an id missing from the graph, or a value of the wrong shape, yields no
 * message. Group and duck parameters ignore the patched value and resend the strip's current group
 * or mask from the state. That is why group_refresh_msgs can rebuild these messages for every
 * strip from the state alone.
 */
#include "kx_engine/control/param_msgs.hpp"

#include <type_traits>

#include "kx_mixer/params.hpp"
#include "kx_proto/state/ducking.hpp"

namespace kx_engine::control {

namespace st = kx_proto::state;
namespace pk = kx_mixer::graph::param_kind;
using kx_mixer::graph::ParamMsg;
using kx_proto::patch::Param;
using kx_proto::patch::PatchValue;

namespace {

// A flag as 1 or 0, a number as it is; any other value gives nothing.
std::optional<float> flag_or_number(const PatchValue& v) {
    if (const auto* b = v.get_if<PatchValue::Bool>()) return b->value ? 1.0f : 0.0f;
    if (const auto* n = v.get_if<PatchValue::Number>()) return n->value;
    return std::nullopt;
}

std::optional<std::size_t> lookup(const std::map<std::uint32_t, std::size_t>& m, std::uint32_t id) {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// The graph position of a strip or bus, with the target kind for its side.
std::optional<std::size_t> element(const GraphIndex& index, const st::Target& t) {
    // The target's side chooses the map: the strip map for a strip target, the bus map otherwise.
    return lookup(t.is_strip() ? index.strips : index.buses, t.id);
}

std::optional<audio::Msg> make(std::uint8_t kind, std::optional<std::size_t> element, std::optional<float> value,
                               std::uint8_t field = 0, std::uint8_t band = 0) {
    // A missing element or a missing value means no message. This is how unknown ids and wrongly
    // shaped values are dropped.
    if (!element || !value) return std::nullopt;
    ParamMsg target;
    target.kind = kind;
    target.field = field;
    target.band = band;
    target.index = *element;
    return audio::Msg::set_param(target, *value);
}

const st::Strip* strip_of(const st::EngineState& state, std::uint32_t id) {
    auto it = state.strips.find(id);
    return it == state.strips.end() ? nullptr : &it->second;
}

std::optional<audio::Msg> key_group(const st::EngineState& state, const GraphIndex& index, std::uint32_t id) {
    const st::Strip* s = strip_of(state, id);
    if (!s) return std::nullopt;
    // The strip's group number from the state travels as a float.
    return make(pk::strip_priority_group, lookup(index.strips, id), static_cast<float>(s->priority_group));
}

std::optional<audio::Msg> ducked_by(const st::EngineState& state, const GraphIndex& index, std::uint32_t id) {
    const st::Strip* s = strip_of(state, id);
    if (!s) return std::nullopt;
    // The mask is computed from the state's list, not from the patched value, and travels as a
    // float.
    return make(pk::strip_duck_groups, lookup(index.strips, id), static_cast<float>(st::group_mask(s->duck_groups)));
}

}  // namespace

std::optional<audio::Msg> param_msgs(const st::EngineState& state, const GraphIndex& index, const Param& param,
                                     const PatchValue& value) {
    return std::visit(
        [&](const auto& p) -> std::optional<audio::Msg> {
            using P = std::decay_t<decltype(p)>;
            // Computed once for every branch. Branches that need another value shape ignore it and
            // read the value themselves.
            const std::optional<float> v = flag_or_number(value);
            if constexpr (std::is_same_v<P, Param::InputGain>) {
                return make(pk::strip_input_gain, lookup(index.strips, p.strip), v);
            } else if constexpr (std::is_same_v<P, Param::Pan>) {
                return make(pk::strip_pan, lookup(index.strips, p.strip), v);
            } else if constexpr (std::is_same_v<P, Param::Fader>) {
                return make(p.target.is_strip() ? pk::strip_fader : pk::bus_fader, element(index, p.target), v);
            } else if constexpr (std::is_same_v<P, Param::Mute>) {
                return make(p.target.is_strip() ? pk::strip_mute : pk::bus_mute, element(index, p.target), v);
            } else if constexpr (std::is_same_v<P, Param::StripMono>) {
                return make(pk::strip_mono, lookup(index.strips, p.strip), v);
            } else if constexpr (std::is_same_v<P, Param::ChannelSelect>) {
                const auto* c = value.get_if<PatchValue::ChannelSelect>();
                if (!c) return std::nullopt;
                // Any other value shape gives no message.
                return make(pk::strip_channel_select, lookup(index.strips, p.strip), static_cast<float>(c->value));
            } else if constexpr (std::is_same_v<P, Param::Limit>) {
                // An absent ceiling goes as 1.0, above 0 dB: the graph reads it as off.
                const auto* o = value.get_if<PatchValue::OptionalNumber>();
                if (!o) return std::nullopt;
                return make(p.target.is_strip() ? pk::strip_limiter : pk::bus_limiter, element(index, p.target),
                            o->value.value_or(1.0f));
            } else if constexpr (std::is_same_v<P, Param::BusMono>) {
                return make(pk::bus_mono, lookup(index.buses, p.bus), v);
            } else if constexpr (std::is_same_v<P, Param::Balance>) {
                return make(pk::bus_balance, lookup(index.buses, p.bus), v);
            } else if constexpr (std::is_same_v<P, Param::Solo>) {
                return make(pk::strip_solo, lookup(index.strips, p.strip), v);
            } else if constexpr (std::is_same_v<P, Param::Denoise>) {
                // Denoise and gate carry the patched sub-field as the message field, cast to one
                // byte.
                return make(pk::strip_denoise, lookup(index.strips, p.strip), v, static_cast<std::uint8_t>(p.field));
            } else if constexpr (std::is_same_v<P, Param::Gate>) {
                return make(pk::strip_gate, lookup(index.strips, p.strip), v, static_cast<std::uint8_t>(p.field));
            } else if constexpr (std::is_same_v<P, Param::EqEnabled>) {
                // The equaliser's own switch is field 0 of band 0.
                return make(p.target.is_strip() ? pk::strip_eq : pk::bus_eq, element(index, p.target), v, 0);
            } else if constexpr (std::is_same_v<P, Param::EqBand>) {
                // Band fields follow the equaliser's switch (field 0): enabled 1 ... q 5.
                const auto field = static_cast<std::uint8_t>(static_cast<std::uint8_t>(p.field) + 1);
                // Every band field except the type uses the numeric value as it is.
                std::optional<float> x = v;
                // The type needs an EqType value, which is converted through eq_type_param; any
                // other shape gives no message.
                if (p.field == kx_proto::patch::BandField::Type) {
                    const auto* t = value.get_if<PatchValue::EqType>();
                    if (!t) return std::nullopt;
                    x = kx_mixer::graph::eq_type_param(static_cast<std::uint8_t>(t->value));
                }
                return make(p.target.is_strip() ? pk::strip_eq : pk::bus_eq, element(index, p.target), x, field,
                            p.band);
            } else if constexpr (std::is_same_v<P, Param::Comp>) {
                return make(p.target.is_strip() ? pk::strip_comp : pk::bus_comp, element(index, p.target), v,
                            static_cast<std::uint8_t>(p.field));
            } else if constexpr (std::is_same_v<P, Param::CrosspointEnabled> ||
                                 std::is_same_v<P, Param::CrosspointGain>) {
                // The bus is resolved first, so a crosspoint on an unknown bus gives nothing even
                // when the strip is known.
                const auto bus = lookup(index.buses, p.bus);
                if (!bus) return std::nullopt;
                auto m = make(std::is_same_v<P, Param::CrosspointEnabled> ? pk::xp_enabled : pk::xp_gain,
                              lookup(index.strips, p.strip), v);
                // make filled the strip position. The bus position goes into the message's second
                // parameter slot so the message names one crosspoint.
                if (m) m->mix.param.second = *bus;
                return m;
            } else if constexpr (std::is_same_v<P, Param::Priority> || std::is_same_v<P, Param::PriorityGroup>) {
                // Both parameters resend the strip's current priority group from the state.
                return key_group(state, index, p.strip);
            } else if constexpr (std::is_same_v<P, Param::PriorityThreshold>) {
                return make(pk::strip_duck_threshold, lookup(index.strips, p.strip), v);
            } else if constexpr (std::is_same_v<P, Param::Duck> || std::is_same_v<P, Param::DuckGroups>) {
                // Both parameters resend the strip's whole duck mask from the state.
                return ducked_by(state, index, p.strip);
            } else if constexpr (std::is_same_v<P, Param::DuckDb>) {
                return make(pk::strip_duck_depth, lookup(index.strips, p.strip), v);
            } else if constexpr (std::is_same_v<P, Param::Ducking>) {
                // The ducking setup is the graph's, not an element's.
                return make(static_cast<std::uint8_t>(pk::ducking_enabled + static_cast<std::uint8_t>(p.field)),
                            std::size_t{0}, v);
            } else {
                // Names, colours, the ducking group table and the recorder
                // selection do not reach the graph.
                return std::nullopt;
            }
        },
        param.v);
}

// Walks the strips in id order and adds up to two messages for each. Strips missing from the graph
// index add none.
std::vector<audio::Msg> group_refresh_msgs(const st::EngineState& state, const GraphIndex& index) {
    std::vector<audio::Msg> out;
    for (const auto& [id, strip] : state.strips) {
        (void)strip;
        if (auto m = key_group(state, index, id)) out.push_back(std::move(*m));
        if (auto m = ducked_by(state, index, id)) out.push_back(std::move(*m));
    }
    return out;
}

}  // namespace kx_engine::control
