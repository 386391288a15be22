#pragma once
// The typed value of one patch operation, read strictly for the parameter it
// goes with, and the replace operation that publishes an applied pair.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_proto/patch/json_patch.hpp"
#include "kx_proto/patch/param.hpp"
#include "kx_proto/recorder.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/state/ducking.hpp"
#include "kx_proto/state/eq.hpp"
#include "kx_proto/state/strip.hpp"
#include "kx_proto/state/target.hpp"

namespace kx_proto::patch {

struct PatchValue {
    struct Bool { bool value = false; friend bool operator==(const Bool&, const Bool&) = default; };
    struct Number { float value = 0.0f; friend bool operator==(const Number&, const Number&) = default; };
    struct Text { std::string value; friend bool operator==(const Text&, const Text&) = default; };
    struct EqType {
        state::EqType value = state::EqType::Bell;
        friend bool operator==(const EqType&, const EqType&) = default;
    };
    struct ChannelSelect {
        state::ChannelSelect value = state::ChannelSelect::Both;
        friend bool operator==(const ChannelSelect&, const ChannelSelect&) = default;
    };
    // The limiter ceiling; none switches the limiter off.
    struct OptionalNumber {
        std::optional<float> value;
        friend bool operator==(const OptionalNumber&, const OptionalNumber&) = default;
    };
    // A priority group 0..4; 0 = none.
    struct Group { std::uint8_t value = 0; friend bool operator==(const Group&, const Group&) = default; };
    // Distinct duck groups 1..4, ascending.
    struct Groups {
        std::vector<std::uint8_t> value;
        friend bool operator==(const Groups&, const Groups&) = default;
    };
    // The ducking group table, in id order.
    struct DuckGroups {
        std::vector<state::DuckGroup> value;
        friend bool operator==(const DuckGroups&, const DuckGroups&) = default;
    };
    // Recorder lines; sorted once `check_sources` has passed them.
    struct Sources {
        std::vector<state::Target> value;
        friend bool operator==(const Sources&, const Sources&) = default;
    };
    struct RecorderMode {
        recorder::RecorderMode value = recorder::RecorderMode::Separate;
        friend bool operator==(const RecorderMode&, const RecorderMode&) = default;
    };
    struct RecorderTap {
        recorder::RecorderTap value = recorder::RecorderTap::Post;
        friend bool operator==(const RecorderTap&, const RecorderTap&) = default;
    };

    using Variant = std::variant<Bool, Number, Text, EqType, ChannelSelect, OptionalNumber, Group, Groups, DuckGroups,
                                 Sources, RecorderMode, RecorderTap>;

    Variant v;

    template <class A>
        requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::remove_cvref_t<A>, PatchValue>)
    PatchValue(A&& a) : v(std::forward<A>(a)) {}

    template <class A>
    bool holds() const { return std::holds_alternative<A>(v); }
    template <class A>
    const A* get_if() const { return std::get_if<A>(&v); }
    template <class A>
    A* get_if() { return std::get_if<A>(&v); }

    // Written as the state's JSON form writes the field: floats widened,
    // enumerations by name, groups as unsigned integers, lists in order.
    json::Value to_value() const;

    friend bool operator==(const PatchValue&, const PatchValue&) = default;
};

// The value of `param` read from `value`. Numbers are narrowed to f32 (too
// large ones become infinite) and range-checked; wrong types get the kind's
// fixed message. Errors carry `path` (list elements: `path`/index). Nothing
// here looks at the state: groups and recorder lines are checked against it
// by the caller.
Result<PatchValue, rpc::RpcError> parse_value(const Param& param, std::string_view path, const json::Value& value);

// The replace operation at `param.path()` carrying `value`.
JsonPatchOp delta_op(const Param& param, const PatchValue& value);

}  // namespace kx_proto::patch
