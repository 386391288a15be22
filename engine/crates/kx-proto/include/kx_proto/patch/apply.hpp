#pragma once
// A whole "patch" request against the engine state: every operation is
// checked before the first one is applied, so a request is all or nothing.
// `EngineState::apply_patch` runs the steps below; they are public for the
// controller and the tests.
//
// Main thread only, like the live state itself.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_proto/patch/json_patch.hpp"
#include "kx_proto/patch/param.hpp"
#include "kx_proto/patch/value.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/state/checks.hpp"
#include "kx_proto/state/target.hpp"

namespace kx_proto::state {
class EngineState;
}  // namespace kx_proto::state

namespace kx_proto::patch {

inline constexpr std::size_t kMaxPatchOps = 1024;

// The operations of a request, checked and typed, in request order.
using ParamValue = std::pair<Param, PatchValue>;
using ValidatedPatch = std::vector<ParamValue>;

// What an accepted request returns: the applied pairs, which the controller
// turns into audio messages, and the operations to publish (possibly none).
struct PatchResult {
    ValidatedPatch applied;
    OpList echo;
};

// Whether applying this kind changes more than the addressed field (the
// ducking mirrors and group memberships); a request holding one is published
// as the diff of the whole state instead of operation by operation.
bool needs_diff(ParamKind kind);

// Every operation in order, stopping at the first fault: the count limit,
// then per operation replace-only, the path, a running take for the recorder
// kinds, the value, the recorder lines, the ducking groups (a new group table
// counts for the operations after it only). Reads the state only.
Result<ValidatedPatch, rpc::RpcError> validate_ops(const state::EngineState& state, const OpList& ops);

// The recorder lines exist and carry at most 64 channels together; sorts the
// list as takes order their lines.
state::Check check_sources(const state::EngineState& state, std::vector<Target>& sources, std::string_view path);

// Stores one checked value, with the side effects of the ducking kinds.
// Never fails: a pair that `validate_ops` did not produce and that addresses
// nothing, or carries the wrong variant, is ignored.
void apply_param(state::EngineState& state, const Param& param, const PatchValue& value);

}  // namespace kx_proto::patch
