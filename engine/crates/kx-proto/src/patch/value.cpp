/*
 * Turns one JSON value from a patch request into a typed PatchValue for a given Param, choosing
 * the reader and the allowed range from the parameter's kind and failing with an RpcError located
 * at the request path. parse_value is the single entry point; it dispatches to small readers for
 * booleans, numbers, strings, group numbers and lists, and to per-field switches for the denoise,
 * gate, compressor, EQ band and ducking parameters. PatchValue::to_value goes the other way and
 * emits the stored form, so the JSON echoed back reflects narrowing to f32 and sorting. delta_op
 * joins the two into a JSON Patch replace operation on the parameter's path.
 */
#include "kx_proto/patch/value.hpp"

#include <algorithm>
#include <span>

#include "kx_proto/json/numbers.hpp"
#include "kx_proto/state/bus.hpp"
#include "kx_proto/state/dynamics.hpp"

namespace kx_proto::patch {

namespace {

using rpc::ErrorCode;
using rpc::RpcError;
using state::Range;
using Parsed = Result<PatchValue, RpcError>;

constexpr std::string_view kExpectedNumber = "expected a finite number";
// Highest group number, and also the longest list that groups() accepts, since a list of distinct
// numbers 1..4 can hold at most four.
constexpr std::uint8_t kMaxGroup = 4;
constexpr std::size_t kMinTableGroups = 1;

// Every type or range failure in this file reports invalid_value at the request path, with a
// message naming what was expected.
Err<RpcError> invalid(std::string_view path, std::string_view message) {
    return Err(RpcError::invalid_value(path, std::string(message)));
}

// Builds the path of one array element, e.g. path "/sources" with index 2 gives "/sources/2".
std::string element_path(std::string_view path, std::size_t index) {
    return std::string(path) + "/" + std::to_string(index);
}

// Only a JSON boolean is accepted; 0, 1 or the string "true" are rejected rather than coerced.
Parsed boolean(std::string_view path, const json::Value& v) {
    if (!v.is_boolean()) return invalid(path, "expected a boolean");
    return PatchValue::Bool{v.get<bool>()};
}

// Any JSON number, narrowed to f32 and then range-checked, so 1e300 reads as
// an infinity and fails as "inf out of range".
Parsed number(std::string_view path, const json::Value& v, Range range) {
    if (!v.is_number()) return invalid(path, kExpectedNumber);
    const float f = json::narrow_f32(v.get<double>());
    if (auto c = range.check(path, f); !c) return Err(std::move(c).error());
    return PatchValue::Number{f};
}

// The checker gets the string first and the path second and returns its own error; only its
// success lets the string through unchanged.
Parsed text(std::string_view path, const json::Value& v, state::Check (*check)(std::string_view, std::string_view)) {
    if (!v.is_string()) return invalid(path, "expected a string");
    const auto& s = v.get_ref<const std::string&>();
    if (auto c = check(s, path); !c) return Err(std::move(c).error());
    return PatchValue::Text{s};
}

// An integer (not a fraction, even a whole one) from `lo` to 4.
std::optional<std::uint8_t> group_number(const json::Value& v, std::uint8_t lo) {
    // Only integer JSON numbers pass, so 2.0 is rejected while 2 is accepted.
    if (!v.is_number_integer()) return std::nullopt;  // unsigned counts as integer too
    auto r = json::read_u8(v);
    // read_u8 must succeed before the bounds apply; e.g. 5 fails against the maximum and, with lo
    // 1, 0 fails too.
    if (!r || *r < lo || *r > kMaxGroup) return std::nullopt;
    return *r;
}

Parsed group(std::string_view path, const json::Value& v) {
    // A single group may be 0, while list entries in groups() start at 1.
    auto g = group_number(v, 0);
    if (!g) return invalid(path, "expected a group number 0..4");
    return PatchValue::Group{*g};
}

Parsed groups(std::string_view path, const json::Value& v) {
    constexpr std::string_view message = "expected distinct group numbers 1..4";
    // The length is checked before any element is read, so five entries fail at once even if they
    // are valid numbers.
    if (!v.is_array() || v.size() > kMaxGroup) return invalid(path, message);
    std::vector<std::uint8_t> out;
    for (const auto& e : v) {
        auto g = group_number(e, 1);
        // A repeated number fails the whole list with the same message as a bad one; e.g. [2, 2]
        // is rejected.
        if (!g || std::find(out.begin(), out.end(), *g) != out.end()) return invalid(path, message);
        out.push_back(*g);
    }
    // Stored sorted, so [3, 1] becomes [1, 3] and the echoed value is in ascending order; an empty
    // list is accepted and stays empty.
    std::sort(out.begin(), out.end());
    return PatchValue::Groups{std::move(out)};
}

Parsed duck_group_table(std::string_view path, const json::Value& v) {
    if (!v.is_array()) return invalid(path, "expected a list of groups");
    // Both an empty list and one longer than state::kMaxDuckGroups are rejected before any element
    // is parsed.
    if (v.size() < kMinTableGroups || v.size() > state::kMaxDuckGroups) return invalid(path, "expected 1..4 groups");
    std::vector<state::DuckGroup> out;
    for (const auto& e : v) {
        auto g = state::DuckGroup::from_value(e);
        if (!g) return invalid(path, "expected groups {\"id\": 1..4, \"name\": string}");
        out.push_back(std::move(*g));
    }
    // A stable sort by id keeps request order among entries with equal ids, so
    // validate_duck_groups sees a deterministic order.
    std::stable_sort(out.begin(), out.end(),
                     [](const state::DuckGroup& a, const state::DuckGroup& b) { return a.id < b.id; });
    // The validator's error is re-rooted at this path with at(path) before it is returned.
    if (auto c = state::validate_duck_groups(out, path); !c) return Err(std::move(c).error().at(path));
    return PatchValue::DuckGroups{std::move(out)};
}

// Request order is kept here; the check against the state sorts the list.
Parsed recorder_sources(std::string_view path, const json::Value& v) {
    if (!v.is_array()) return invalid(path, "expected a list of {\"strip\": id} / {\"bus\": id}");
    // The source count is checked before parsing, and this failure is LimitExceeded rather than
    // invalid_value.
    if (v.size() > recorder::kMaxSources)
        return Err(RpcError::make(ErrorCode::LimitExceeded,
                                  "at most " + std::to_string(recorder::kMaxSources) + " lines per take")
                       .at(path));
    std::vector<state::Target> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto t = state::Target::from_value(v[i]);
        if (!t) return invalid(element_path(path, i), "expected {\"strip\": id} or {\"bus\": id}");
        // A duplicate is reported at the index of its second occurrence, e.g. the same strip at 0
        // and 2 fails at "/…/2".
        if (std::find(out.begin(), out.end(), *t) != out.end()) return invalid(element_path(path, i), "line listed twice");
        out.push_back(*t);
    }
    return PatchValue::Sources{std::move(out)};
}

// A unit enumeration read with its record's own reader; any failure is the
// kind's one message.
template <class Wrapped, class Reader>
Parsed named(std::string_view path, const json::Value& v, Reader read, std::string_view message) {
    // The reader's own failure detail is dropped; the caller's message is the only one reported.
    auto r = read(v);
    if (!r) return invalid(path, message);
    return Wrapped{*r};
}

Parsed denoise(std::string_view path, const json::Value& v, DenoiseField f) {
    if (f == DenoiseField::Enabled) return boolean(path, v);
    // Every denoise field other than Enabled is read as the strength number.
    return number(path, v, state::kDenoiseStrengthRange);
}

Parsed gate(std::string_view path, const json::Value& v, GateField f) {
    switch (f) {
        case GateField::Enabled: return boolean(path, v);
        case GateField::ThresholdDb: return number(path, v, state::kGateThresholdRange);
        case GateField::RangeDb: return number(path, v, state::kGateRangeRange);
        case GateField::AttackMs: return number(path, v, state::kGateAttackRange);
        case GateField::HoldMs: return number(path, v, state::kGateHoldRange);
        case GateField::ReleaseMs: return number(path, v, state::kGateReleaseRange);
    }
    // Reached only if the field holds a value outside the listed enumerators.
    return invalid(path, kExpectedNumber);
}

Parsed comp(std::string_view path, const json::Value& v, CompField f) {
    switch (f) {
        case CompField::Enabled: return boolean(path, v);
        case CompField::ThresholdDb: return number(path, v, state::kCompThresholdRange);
        case CompField::Ratio: return number(path, v, state::kCompRatioRange);
        case CompField::AttackMs: return number(path, v, state::kCompAttackRange);
        case CompField::ReleaseMs: return number(path, v, state::kCompReleaseRange);
        case CompField::KneeDb: return number(path, v, state::kCompKneeRange);
        case CompField::MakeupDb: return number(path, v, state::kCompMakeupRange);
    }
    return invalid(path, kExpectedNumber);
}

Parsed band(std::string_view path, const json::Value& v, BandField f) {
    switch (f) {
        case BandField::Enabled: return boolean(path, v);
        case BandField::Type:
            return named<PatchValue::EqType>(path, v, state::read_eq_type, "unknown EQ band type");
        case BandField::FreqHz: return number(path, v, state::kEqFreqRange);
        case BandField::GainDb: return number(path, v, state::kEqGainRange);
        case BandField::Q: return number(path, v, state::kEqQRange);
    }
    return invalid(path, kExpectedNumber);
}

Parsed ducking(std::string_view path, const json::Value& v, DuckingField f) {
    switch (f) {
        case DuckingField::Enabled: return boolean(path, v);
        case DuckingField::AttackMs: return number(path, v, state::kDuckAttackRange);
        case DuckingField::HoldMs: return number(path, v, state::kDuckHoldRange);
        case DuckingField::ReleaseMs: return number(path, v, state::kDuckReleaseRange);
    }
    return invalid(path, kExpectedNumber);
}

Parsed limit(std::string_view path, const json::Value& v) {
    // JSON null means no limit and is stored as an empty OptionalNumber; it skips validate_limit.
    if (v.is_null()) return PatchValue::OptionalNumber{std::nullopt};
    if (!v.is_number()) return invalid(path, "expected a finite number or null");
    // Narrowed to f32 before validate_limit, so the check sees the stored value and not the
    // request's double.
    const float f = json::narrow_f32(v.get<double>());
    if (auto c = state::validate_limit(f, path); !c) return Err(std::move(c).error());
    return PatchValue::OptionalNumber{f};
}

}  // namespace

Result<PatchValue, rpc::RpcError> parse_value(const Param& param, std::string_view path, const json::Value& value) {
    using K = ParamKind;
    const auto& v = value;
    // Each kind chooses its reader; the kinds that carry a field (Denoise, Gate, EqBand, Comp,
    // Ducking) read it through get_if and dereference it, which relies on the Param's kind
    // matching the alternative it holds.
    switch (param.kind()) {
        case K::Name: return text(path, v, state::validate_name);
        case K::Color: return text(path, v, state::validate_color);
        case K::InputGain: return number(path, v, state::kInputGainRange);
        case K::Pan: return number(path, v, state::kPanRange);
        case K::Balance: return number(path, v, state::kBusBalanceRange);
        case K::Fader: return number(path, v, state::kStripFaderRange);
        case K::CrosspointGain: return number(path, v, state::kCrosspointGainRange);
        case K::Limit: return limit(path, v);
        case K::Mute:
        case K::StripMono:
        case K::BusMono:
        case K::Solo:
        case K::EqEnabled:
        case K::CrosspointEnabled:
        case K::Priority:
        case K::Duck: return boolean(path, v);
        case K::ChannelSelect:
            return named<PatchValue::ChannelSelect>(path, v, state::read_channel_select,
                                                    "expected \"both\", \"left\" or \"right\"");
        case K::Denoise: return denoise(path, v, param.get_if<Param::Denoise>()->field);
        case K::Gate: return gate(path, v, param.get_if<Param::Gate>()->field);
        case K::EqBand: return band(path, v, param.get_if<Param::EqBand>()->field);
        case K::Comp: return comp(path, v, param.get_if<Param::Comp>()->field);
        case K::PriorityGroup: return group(path, v);
        case K::PriorityThreshold: return number(path, v, state::kPriorityThresholdRange);
        case K::DuckGroups: return groups(path, v);
        case K::DuckDb: return number(path, v, state::kDuckDbRange);
        case K::Ducking: return ducking(path, v, param.get_if<Param::Ducking>()->field);
        case K::DuckingGroups: return duck_group_table(path, v);
        case K::RecorderSources: return recorder_sources(path, v);
        case K::RecorderMode:
            return named<PatchValue::RecorderMode>(path, v, recorder::read_recorder_mode,
                                                   "expected \"separate\", \"combined\" or \"both\"");
        case K::RecorderTap:
            return named<PatchValue::RecorderTap>(path, v, recorder::read_recorder_tap, "expected \"post\" or \"pre\"");
    }
    // Reached only for a kind value outside the enumeration.
    return invalid(path, kExpectedNumber);
}

json::Value PatchValue::to_value() const {
    // Every alternative maps to one JSON shape: booleans and strings as-is, numbers through
    // from_f32, enumerations by their wire name, and group lists as arrays.
    return std::visit(
        [](const auto& a) -> json::Value {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Bool>) {
                return a.value;
            } else if constexpr (std::is_same_v<A, Number>) {
                return json::from_f32(a.value);
            } else if constexpr (std::is_same_v<A, Text>) {
                return a.value;
            } else if constexpr (std::is_same_v<A, EqType> || std::is_same_v<A, ChannelSelect>) {
                return std::string(state::wire_name(a.value));
            } else if constexpr (std::is_same_v<A, RecorderMode> || std::is_same_v<A, RecorderTap>) {
                return std::string(recorder::wire_name(a.value));
            } else if constexpr (std::is_same_v<A, OptionalNumber>) {
                // An empty OptionalNumber is written as JSON null, mirroring what limit() accepts.
                return a.value ? json::from_f32(*a.value) : json::Value(nullptr);
            } else if constexpr (std::is_same_v<A, Group>) {
                // The group number is widened to a 64-bit unsigned before conversion so that JSON
                // gets a numeric value for it.
                return static_cast<std::uint64_t>(a.value);
            } else if constexpr (std::is_same_v<A, Groups>) {
                json::Value list = json::Value::array();
                for (auto g : a.value) list.push_back(static_cast<std::uint64_t>(g));
                return list;
            } else if constexpr (std::is_same_v<A, DuckGroups>) {
                json::Value list = json::Value::array();
                for (const auto& g : a.value) list.push_back(g.to_value());
                return list;
            } else {
                // The final branch asserts that only Sources remains, so adding an alternative
                // without a branch here fails to compile.
                static_assert(std::is_same_v<A, Sources>);
                return state::to_value(std::span<const state::Target>(a.value));
            }
        },
        v);
}

JsonPatchOp delta_op(const Param& param, const PatchValue& value) {
    // The replace carries the stored value, so a client sees the f32-narrowed number or sorted
    // list and not what it sent.
    return JsonPatchOp::replace(param.path(), value.to_value());
}

}  // namespace kx_proto::patch
