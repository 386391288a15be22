/*
 * Maps JSON Pointer paths onto typed Param values and back. parse_param bounds the path and
 * requires a leading slash, splits and unescapes the segments, picks a Param from the segment
 * count and names in match_shape, and only then checks that the addressed strip, bus or crosspoint
 * exists. Param::path rebuilds the canonical path from a Param. The field name arrays serve both
 * lookup and field_name, with an array index standing for the enum value, so each array's order
 * must match its enum.
 */
#include "kx_proto/patch/param.hpp"

#include <array>

#include "kx_proto/state/engine_state.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::patch {

namespace {

// Longer paths are rejected before they are split.
constexpr std::size_t kMaxPathBytes = 256;
// Error messages echo at most this many leading scalars of the path.
constexpr std::size_t kErrorPathChars = 128;
// Six bands, indices 0 to 5, are addressable.
constexpr std::uint8_t kMaxBandIndex = 5;

// Position i names the field whose underlying value is i, both in lookup's cast and in name_of's
// indexing.
constexpr std::array<std::string_view, 2> kDenoiseNames{"enabled", "strength"};
constexpr std::array<std::string_view, 6> kGateNames{"enabled",  "threshold_db", "range_db",
                                                     "attack_ms", "hold_ms",      "release_ms"};
constexpr std::array<std::string_view, 7> kCompNames{"enabled",    "threshold_db", "ratio",    "attack_ms",
                                                     "release_ms", "knee_db",      "makeup_db"};
constexpr std::array<std::string_view, 5> kBandNames{"enabled", "type", "freq_hz", "gain_db", "q"};
constexpr std::array<std::string_view, 4> kDuckingNames{"enabled", "attack_ms", "hold_ms", "release_ms"};

// Any field type not named in the branches falls through to the ducking names.
template <class Field>
constexpr const auto& names_of() {
    if constexpr (std::is_same_v<Field, DenoiseField>) return kDenoiseNames;
    else if constexpr (std::is_same_v<Field, GateField>) return kGateNames;
    else if constexpr (std::is_same_v<Field, CompField>) return kCompNames;
    else if constexpr (std::is_same_v<Field, BandField>) return kBandNames;
    else return kDuckingNames;
}

// An out-of-range enum value yields an empty name rather than reading past the array.
template <class Field>
std::string_view name_of(Field f) {
    const auto& names = names_of<Field>();
    const auto i = static_cast<std::size_t>(f);
    return i < names.size() ? names[i] : std::string_view{};
}

// Every shape failure shares this single InvalidPath error, so a caller cannot tell which segment
// was wrong.
rpc::RpcError not_patchable(std::string_view path) {
    return rpc::RpcError::make(rpc::ErrorCode::InvalidPath, "path is not patchable").at(truncate_path(path));
}

// One line as it appears in the first two segments.
std::optional<Target> line(const std::string& record, const std::string& id_text) {
    // Both a bad id and a record other than "strips" or "buses" yield no line.
    auto id = parse_id(id_text);
    if (!id) return std::nullopt;
    if (record == "strips") return Target::strip(*id);
    if (record == "buses") return Target::bus(*id);
    return std::nullopt;
}

// The three-segment leaves of a strip or bus.
std::optional<Param> leaf(Target t, const std::string& name) {
    const std::uint32_t id = t.id;
    // These four leaves are shared by both line kinds and keep the Target. "mono" resolves to
    // BusMono or StripMono depending on the line.
    if (name == "name") return Param::Name{t};
    if (name == "fader_db") return Param::Fader{t};
    if (name == "mute") return Param::Mute{t};
    if (name == "limit_db") return Param::Limit{t};
    // A strip-only name on a bus returns nullopt and therefore ends as "not patchable".
    if (t.is_bus()) {
        if (name == "mono") return Param::BusMono{id};
        if (name == "balance") return Param::Balance{id};
        return std::nullopt;
    }
    if (name == "input_gain_db") return Param::InputGain{id};
    if (name == "pan") return Param::Pan{id};
    if (name == "mono") return Param::StripMono{id};
    if (name == "channel_select") return Param::ChannelSelect{id};
    if (name == "solo") return Param::Solo{id};
    if (name == "color") return Param::Color{id};
    if (name == "priority") return Param::Priority{id};
    if (name == "priority_group") return Param::PriorityGroup{id};
    if (name == "priority_threshold_db") return Param::PriorityThreshold{id};
    if (name == "duck") return Param::Duck{id};
    if (name == "duck_groups") return Param::DuckGroups{id};
    if (name == "duck_db") return Param::DuckDb{id};
    return std::nullopt;
}

// The parameter that the segments name, by shape only.
std::optional<Param> match_shape(const std::vector<std::string>& s) {
    // The segment count alone picks the family; counts of 1, 5 or more than 6 are never patchable.
    switch (s.size()) {
        case 2:
            if (s[0] != "ducking") return std::nullopt;
            // "groups" is tested before the field lookup because it is not a DuckingField.
            if (s[1] == "groups") return Param::DuckingGroups{};
            if (auto f = lookup<DuckingField>(s[1])) return Param::Ducking{*f};
            return std::nullopt;
        case 3: {
            if (s[0] == "recorder" && s[1] == "selection") {
                if (s[2] == "sources") return Param::RecorderSources{};
                if (s[2] == "mode") return Param::RecorderMode{};
                if (s[2] == "tap") return Param::RecorderTap{};
                return std::nullopt;
            }
            auto t = line(s[0], s[1]);
            if (!t) return std::nullopt;
            return leaf(*t, s[2]);
        }
        case 4: {
            // For example, "/matrix/3/7/gain_db" becomes CrosspointGain{3, 7}.
            if (s[0] == "matrix") {
                auto strip = parse_id(s[1]);
                auto bus = parse_id(s[2]);
                if (!strip || !bus) return std::nullopt;
                if (s[3] == "enabled") return Param::CrosspointEnabled{*strip, *bus};
                if (s[3] == "gain_db") return Param::CrosspointGain{*strip, *bus};
                return std::nullopt;
            }
            auto t = line(s[0], s[1]);
            if (!t) return std::nullopt;
            // eq and comp exist on both strips and buses; gate and denoise, below, exist only on
            // strips.
            if (s[2] == "eq") {
                if (s[3] == "enabled") return Param::EqEnabled{*t};
                return std::nullopt;
            }
            if (s[2] == "comp") {
                if (auto f = lookup<CompField>(s[3])) return Param::Comp{*t, *f};
                return std::nullopt;
            }
            if (!t->is_strip()) return std::nullopt;
            if (s[2] == "gate") {
                if (auto f = lookup<GateField>(s[3])) return Param::Gate{t->id, *f};
                return std::nullopt;
            }
            if (s[2] == "denoise") {
                if (auto f = lookup<DenoiseField>(s[3])) return Param::Denoise{t->id, *f};
                return std::nullopt;
            }
            return std::nullopt;
        }
        case 6: {
            auto t = line(s[0], s[1]);
            // For example, "/strips/2/eq/bands/5/q" becomes EqBand{strip 2, band 5, Q}, while band
            // 6 is not patchable.
            if (!t || s[2] != "eq" || s[3] != "bands") return std::nullopt;
            auto band = parse_id(s[4]);
            if (!band || *band > kMaxBandIndex) return std::nullopt;
            auto f = lookup<BandField>(s[5]);
            if (!f) return std::nullopt;
            // The bound checked above keeps the index within uint8_t.
            return Param::EqBand{*t, static_cast<std::uint8_t>(*band), *f};
        }
        default:
            return std::nullopt;
    }
}

// The strip or bus a parameter addresses, if it addresses one.
std::optional<Target> addressed_line(const Param& p) {
    // Crosspoints are tested before the `strip` member, since they carry both ids and would
    // otherwise be taken as strip-only. Globals such as ducking and recorder address no line.
    return std::visit(
        [](const auto& a) -> std::optional<Target> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (requires { a.target; }) return a.target;
            else if constexpr (std::is_same_v<A, Param::CrosspointEnabled> ||
                               std::is_same_v<A, Param::CrosspointGain>)
                return std::nullopt;
            else if constexpr (requires { a.strip; }) return Target::strip(a.strip);
            else if constexpr (requires { a.bus; }) return Target::bus(a.bus);
            else return std::nullopt;
        },
        p.v);
}

bool has_crosspoint(const state::EngineState& state, std::uint32_t strip, std::uint32_t bus) {
    auto row = state.matrix.find(strip);
    return row != state.matrix.end() && row->second.contains(bus);
}

// For example, Target::bus(4) appends "/buses/4".
void append_line(std::string& out, Target t) {
    out += t.is_strip() ? "/strips/" : "/buses/";
    out += std::to_string(t.id);
}

}  // namespace

// Each overload returns the path segment for its enum value, as used by Param::path.
std::string_view field_name(DenoiseField f) { return name_of(f); }
std::string_view field_name(GateField f) { return name_of(f); }
std::string_view field_name(CompField f) { return name_of(f); }
std::string_view field_name(BandField f) { return name_of(f); }
std::string_view field_name(DuckingField f) { return name_of(f); }

template <class Field>
std::optional<Field> lookup(std::string_view segment) {
    const auto& names = names_of<Field>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == segment) return static_cast<Field>(i);
    return std::nullopt;
}

template std::optional<DenoiseField> lookup<DenoiseField>(std::string_view);
template std::optional<GateField> lookup<GateField>(std::string_view);
template std::optional<CompField> lookup<CompField>(std::string_view);
template std::optional<BandField> lookup<BandField>(std::string_view);
template std::optional<DuckingField> lookup<DuckingField>(std::string_view);

// Accepts an unsigned decimal with no sign and no leading zeros except "0" itself. For example,
// "007", "12a" and "4294967296" are all rejected.
std::optional<std::uint32_t> parse_id(std::string_view segment) {
    if (segment.empty() || segment.size() > 10) return std::nullopt;
    if (segment.size() > 1 && segment.front() == '0') return std::nullopt;
    // Ten digits fit easily in 64 bits, so the range check can come after the loop.
    std::uint64_t value = 0;
    for (char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Takes the path without its leading slash and starts with one empty segment, so "" gives [""] and
// a trailing slash adds an empty segment. For example, "strips/1/name" gives ["strips", "1",
// "name"].
std::optional<std::vector<std::string>> split_pointer(std::string_view rest) {
    std::vector<std::string> segments(1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '/') {
            segments.emplace_back();
        } else if (c == '~') {
            // A "~" at the end, or followed by anything other than 0 or 1, makes the whole path
            // invalid.
            if (i + 1 >= rest.size()) return std::nullopt;
            const char next = rest[++i];
            if (next == '0')
                segments.back().push_back('~');
            else if (next == '1')
                segments.back().push_back('/');
            else
                return std::nullopt;
        } else {
            segments.back().push_back(c);
        }
    }
    return segments;
}

std::string truncate_path(std::string_view text) {
    return std::string(unicode::first_scalars(text, kErrorPathChars));
}

Result<Param, rpc::RpcError> parse_param(const state::EngineState& state, std::string_view path) {
    // An empty path, a path without a leading slash, or one over 256 bytes is rejected at once.
    if (path.size() > kMaxPathBytes || path.empty() || path.front() != '/') return Err(not_patchable(path));
    auto segments = split_pointer(path.substr(1));
    if (!segments) return Err(not_patchable(path));
    auto param = match_shape(*segments);
    if (!param) return Err(not_patchable(path));

    // Existence only after the shape: a malformed path is never "no such".
    if (auto xp = param->get_if<Param::CrosspointEnabled>()) {
        // The enabled and gain variants need the same check; the crosspoint must already exist in
        // the matrix.
        if (!has_crosspoint(state, xp->strip, xp->bus))
            return Err(rpc::RpcError::make(rpc::ErrorCode::NotFound, "no such crosspoint").at(path));
    } else if (auto xp = param->get_if<Param::CrosspointGain>()) {
        if (!has_crosspoint(state, xp->strip, xp->bus))
            return Err(rpc::RpcError::make(rpc::ErrorCode::NotFound, "no such crosspoint").at(path));
    } else if (auto t = addressed_line(*param)) {
        if (t->is_strip() && !state.strips.contains(t->id))
            return Err(rpc::RpcError::make(rpc::ErrorCode::NotFound, "no such strip").at(path));
        if (t->is_bus() && !state.buses.contains(t->id))
            return Err(rpc::RpcError::make(rpc::ErrorCode::NotFound, "no such bus").at(path));
    }
    return std::move(*param);
}

// The inverse of match_shape. Ids are printed in decimal without leading zeros and field names
// come from the same arrays, so parse_param reads the output back as an equal Param.
std::string Param::path() const {
    std::string out;
    std::visit(
        [&out](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Name>) {
                append_line(out, a.target);
                out += "/name";
            } else if constexpr (std::is_same_v<A, InputGain>) {
                append_line(out, Target::strip(a.strip));
                out += "/input_gain_db";
            } else if constexpr (std::is_same_v<A, Pan>) {
                append_line(out, Target::strip(a.strip));
                out += "/pan";
            } else if constexpr (std::is_same_v<A, Fader>) {
                append_line(out, a.target);
                out += "/fader_db";
            } else if constexpr (std::is_same_v<A, Mute>) {
                append_line(out, a.target);
                out += "/mute";
            } else if constexpr (std::is_same_v<A, StripMono>) {
                append_line(out, Target::strip(a.strip));
                out += "/mono";
            } else if constexpr (std::is_same_v<A, ChannelSelect>) {
                append_line(out, Target::strip(a.strip));
                out += "/channel_select";
            } else if constexpr (std::is_same_v<A, Limit>) {
                append_line(out, a.target);
                out += "/limit_db";
            } else if constexpr (std::is_same_v<A, BusMono>) {
                append_line(out, Target::bus(a.bus));
                out += "/mono";
            } else if constexpr (std::is_same_v<A, Balance>) {
                append_line(out, Target::bus(a.bus));
                out += "/balance";
            } else if constexpr (std::is_same_v<A, Solo>) {
                append_line(out, Target::strip(a.strip));
                out += "/solo";
            } else if constexpr (std::is_same_v<A, Color>) {
                append_line(out, Target::strip(a.strip));
                out += "/color";
            } else if constexpr (std::is_same_v<A, Denoise>) {
                append_line(out, Target::strip(a.strip));
                out += "/denoise/";
                out += field_name(a.field);
            } else if constexpr (std::is_same_v<A, Gate>) {
                append_line(out, Target::strip(a.strip));
                out += "/gate/";
                out += field_name(a.field);
            } else if constexpr (std::is_same_v<A, EqEnabled>) {
                append_line(out, a.target);
                out += "/eq/enabled";
            } else if constexpr (std::is_same_v<A, EqBand>) {
                append_line(out, a.target);
                out += "/eq/bands/";
                out += std::to_string(a.band);
                out += '/';
                out += field_name(a.field);
            } else if constexpr (std::is_same_v<A, Comp>) {
                append_line(out, a.target);
                out += "/comp/";
                out += field_name(a.field);
            } else if constexpr (std::is_same_v<A, CrosspointEnabled> || std::is_same_v<A, CrosspointGain>) {
                out += "/matrix/";
                out += std::to_string(a.strip);
                out += '/';
                out += std::to_string(a.bus);
                // The same branch serves both crosspoint kinds and differs only in the last
                // segment.
                out += std::is_same_v<A, CrosspointEnabled> ? "/enabled" : "/gain_db";
            } else if constexpr (std::is_same_v<A, Priority>) {
                append_line(out, Target::strip(a.strip));
                out += "/priority";
            } else if constexpr (std::is_same_v<A, PriorityGroup>) {
                append_line(out, Target::strip(a.strip));
                out += "/priority_group";
            } else if constexpr (std::is_same_v<A, PriorityThreshold>) {
                append_line(out, Target::strip(a.strip));
                out += "/priority_threshold_db";
            } else if constexpr (std::is_same_v<A, Duck>) {
                append_line(out, Target::strip(a.strip));
                out += "/duck";
            } else if constexpr (std::is_same_v<A, DuckGroups>) {
                append_line(out, Target::strip(a.strip));
                out += "/duck_groups";
            } else if constexpr (std::is_same_v<A, DuckDb>) {
                append_line(out, Target::strip(a.strip));
                out += "/duck_db";
            } else if constexpr (std::is_same_v<A, Ducking>) {
                out += "/ducking/";
                out += field_name(a.field);
            } else if constexpr (std::is_same_v<A, DuckingGroups>) {
                out += "/ducking/groups";
            } else if constexpr (std::is_same_v<A, RecorderSources>) {
                out += "/recorder/selection/sources";
            } else if constexpr (std::is_same_v<A, RecorderMode>) {
                out += "/recorder/selection/mode";
            } else {
                static_assert(std::is_same_v<A, RecorderTap>);
                out += "/recorder/selection/tap";
            }
        },
        v);
    return out;
}

}  // namespace kx_proto::patch
