#pragma once
// The fields that a "patch" request may edit, parsed from their JSON
// pointers. A `Param` names one field of one record; its alternative index is
// the parameter kind, a number the controller shares when it turns applied
// parameters into messages for the audio thread, so the order never changes.
//
// Pure functions over a read-only state; called on the controller's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/state/target.hpp"

namespace kx_proto::state {
class EngineState;
}  // namespace kx_proto::state

namespace kx_proto::patch {

using state::Target;

// Field selectors of the sub-records, in declaration order; each name is the
// record's JSON key.
enum class DenoiseField : std::uint8_t { Enabled, Strength };
enum class GateField : std::uint8_t { Enabled, ThresholdDb, RangeDb, AttackMs, HoldMs, ReleaseMs };
enum class CompField : std::uint8_t { Enabled, ThresholdDb, Ratio, AttackMs, ReleaseMs, KneeDb, MakeupDb };
enum class BandField : std::uint8_t { Enabled, Type, FreqHz, GainDb, Q };
enum class DuckingField : std::uint8_t { Enabled, AttackMs, HoldMs, ReleaseMs };

// "enabled", "threshold_db", ...: the JSON key of the field.
std::string_view field_name(DenoiseField f);
std::string_view field_name(GateField f);
std::string_view field_name(CompField f);
std::string_view field_name(BandField f);
std::string_view field_name(DuckingField f);

// The selector whose name equals `segment` byte for byte, or none.
template <class Field>
std::optional<Field> lookup(std::string_view segment);

// Parameter kinds; the value is the index of the alternative in `Param`.
enum class ParamKind : std::uint8_t {
    Name = 0,
    InputGain = 1,
    Pan = 2,
    Fader = 3,
    Mute = 4,
    StripMono = 5,
    ChannelSelect = 6,
    Limit = 7,
    BusMono = 8,
    Balance = 9,
    Solo = 10,
    Color = 11,
    Denoise = 12,
    Gate = 13,
    EqEnabled = 14,
    EqBand = 15,
    Comp = 16,
    CrosspointEnabled = 17,
    CrosspointGain = 18,
    Priority = 19,
    PriorityGroup = 20,
    PriorityThreshold = 21,
    Duck = 22,
    DuckGroups = 23,
    DuckDb = 24,
    Ducking = 25,
    DuckingGroups = 26,
    RecorderSources = 27,
    RecorderMode = 28,
    RecorderTap = 29,
};

inline constexpr std::size_t kParamKinds = 30;

struct Param {
    // On strips and buses alike: the line is a Target.
    struct Name { Target target; friend bool operator==(const Name&, const Name&) = default; };
    struct InputGain { std::uint32_t strip = 0; friend bool operator==(const InputGain&, const InputGain&) = default; };
    struct Pan { std::uint32_t strip = 0; friend bool operator==(const Pan&, const Pan&) = default; };
    struct Fader { Target target; friend bool operator==(const Fader&, const Fader&) = default; };
    struct Mute { Target target; friend bool operator==(const Mute&, const Mute&) = default; };
    struct StripMono { std::uint32_t strip = 0; friend bool operator==(const StripMono&, const StripMono&) = default; };
    struct ChannelSelect {
        std::uint32_t strip = 0;
        friend bool operator==(const ChannelSelect&, const ChannelSelect&) = default;
    };
    struct Limit { Target target; friend bool operator==(const Limit&, const Limit&) = default; };
    struct BusMono { std::uint32_t bus = 0; friend bool operator==(const BusMono&, const BusMono&) = default; };
    struct Balance { std::uint32_t bus = 0; friend bool operator==(const Balance&, const Balance&) = default; };
    struct Solo { std::uint32_t strip = 0; friend bool operator==(const Solo&, const Solo&) = default; };
    struct Color { std::uint32_t strip = 0; friend bool operator==(const Color&, const Color&) = default; };
    struct Denoise {
        std::uint32_t strip = 0;
        DenoiseField field = DenoiseField::Enabled;
        friend bool operator==(const Denoise&, const Denoise&) = default;
    };
    struct Gate {
        std::uint32_t strip = 0;
        GateField field = GateField::Enabled;
        friend bool operator==(const Gate&, const Gate&) = default;
    };
    struct EqEnabled { Target target; friend bool operator==(const EqEnabled&, const EqEnabled&) = default; };
    struct EqBand {
        Target target;
        std::uint8_t band = 0;  // 0..5
        BandField field = BandField::Enabled;
        friend bool operator==(const EqBand&, const EqBand&) = default;
    };
    struct Comp {
        Target target;
        CompField field = CompField::Enabled;
        friend bool operator==(const Comp&, const Comp&) = default;
    };
    struct CrosspointEnabled {
        std::uint32_t strip = 0;
        std::uint32_t bus = 0;
        friend bool operator==(const CrosspointEnabled&, const CrosspointEnabled&) = default;
    };
    struct CrosspointGain {
        std::uint32_t strip = 0;
        std::uint32_t bus = 0;
        friend bool operator==(const CrosspointGain&, const CrosspointGain&) = default;
    };
    struct Priority { std::uint32_t strip = 0; friend bool operator==(const Priority&, const Priority&) = default; };
    struct PriorityGroup {
        std::uint32_t strip = 0;
        friend bool operator==(const PriorityGroup&, const PriorityGroup&) = default;
    };
    struct PriorityThreshold {
        std::uint32_t strip = 0;
        friend bool operator==(const PriorityThreshold&, const PriorityThreshold&) = default;
    };
    struct Duck { std::uint32_t strip = 0; friend bool operator==(const Duck&, const Duck&) = default; };
    struct DuckGroups {
        std::uint32_t strip = 0;
        friend bool operator==(const DuckGroups&, const DuckGroups&) = default;
    };
    struct DuckDb { std::uint32_t strip = 0; friend bool operator==(const DuckDb&, const DuckDb&) = default; };
    struct Ducking {
        DuckingField field = DuckingField::Enabled;
        friend bool operator==(const Ducking&, const Ducking&) = default;
    };
    struct DuckingGroups { friend bool operator==(const DuckingGroups&, const DuckingGroups&) = default; };
    struct RecorderSources { friend bool operator==(const RecorderSources&, const RecorderSources&) = default; };
    struct RecorderMode { friend bool operator==(const RecorderMode&, const RecorderMode&) = default; };
    struct RecorderTap { friend bool operator==(const RecorderTap&, const RecorderTap&) = default; };

    // Alternatives in kind order.
    using Variant = std::variant<Name, InputGain, Pan, Fader, Mute, StripMono, ChannelSelect, Limit, BusMono, Balance,
                                 Solo, Color, Denoise, Gate, EqEnabled, EqBand, Comp, CrosspointEnabled,
                                 CrosspointGain, Priority, PriorityGroup, PriorityThreshold, Duck, DuckGroups,
                                 DuckDb, Ducking, DuckingGroups, RecorderSources, RecorderMode, RecorderTap>;

    Variant v;

    Param() = default;
    template <class P>
        requires std::is_constructible_v<Variant, P&&> && (!std::is_same_v<std::remove_cvref_t<P>, Param>)
    Param(P&& p) : v(std::forward<P>(p)) {}

    ParamKind kind() const { return static_cast<ParamKind>(v.index()); }
    template <class P>
    bool holds() const { return std::holds_alternative<P>(v); }
    template <class P>
    const P* get_if() const { return std::get_if<P>(&v); }

    // The printed path, such as "/strips/3/eq/bands/5/q"; ids in decimal,
    // nothing escaped. Parsing it gives this parameter back.
    std::string path() const;

    friend bool operator==(const Param&, const Param&) = default;
};

static_assert(std::variant_size_v<Param::Variant> == kParamKinds);

// The parameter that `path` (a JSON pointer, not yet unescaped) names, with
// the strip, bus or crosspoint it addresses present in `state`. Errors:
// InvalidPath "path is not patchable" at the first 128 characters of the path
// (checked first: a malformed path about a missing record is this error),
// then NotFound "no such strip", "no such bus" or "no such crosspoint" at the
// whole path.
Result<Param, rpc::RpcError> parse_param(const state::EngineState& state, std::string_view path);

// A decimal u32 of 1 to 10 digits without a leading zero ("0" itself is
// fine); no sign, no white space.
std::optional<std::uint32_t> parse_id(std::string_view segment);

// The text after the leading "/" split at every "/" (empty segments kept),
// each segment unescaped ("~0" -> "~", "~1" -> "/"); none when a "~" is
// followed by anything else or ends a segment.
std::optional<std::vector<std::string>> split_pointer(std::string_view rest);

// The first 128 characters (scalar values) of `text`: an error path never
// carries an overlong client text back whole.
std::string truncate_path(std::string_view text);

}  // namespace kx_proto::patch
