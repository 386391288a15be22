/*
 * Turns a hotkey action into its effect on the engine: either a request to load a named profile,
 * or a list of JSON patch replace operations computed from the current EngineState. Each operation
 * sets a parameter to the opposite of, or the requested value for, what the state holds. An action
 * whose strip, bus or crosspoint is absent from the state, or that would change nothing,
 * contributes no operation.
 */
#include <algorithm>
#include <cmath>
#include <optional>

#include "kx_proto/hotkeys.hpp"
#include "kx_proto/patch/param.hpp"
#include "kx_proto/state/engine_state.hpp"
#include "kx_proto/state/hotkey.hpp"

namespace kx_proto::hotkeys {

namespace {

using patch::JsonPatchOp;
using patch::OpList;
using patch::Param;
using state::EngineState;
using state::HotkeyAction;
using state::Target;

// Fader steps are clamped into this decibel range.
constexpr double kFaderMinDb = -120.0;
constexpr double kFaderMaxDb = 12.0;

// The mute flag of the line, or none when it is gone.
std::optional<bool> line_mute(const EngineState& s, Target t) {
    // A target is either a strip or a bus, and is looked up by id in the matching map.
    if (t.is_strip()) {
        auto it = s.strips.find(t.id);
        if (it == s.strips.end()) return std::nullopt;
        return it->second.mute;
    }
    auto it = s.buses.find(t.id);
    if (it == s.buses.end()) return std::nullopt;
    return it->second.mute;
}

std::optional<float> line_fader(const EngineState& s, Target t) {
    if (t.is_strip()) {
        auto it = s.strips.find(t.id);
        if (it == s.strips.end()) return std::nullopt;
        return it->second.fader_db;
    }
    auto it = s.buses.find(t.id);
    if (it == s.buses.end()) return std::nullopt;
    return it->second.fader_db;
}

// Every change is a replace at the parameter's patch path.
JsonPatchOp set(const Param& p, json::Value v) { return JsonPatchOp::replace(p.path(), std::move(v)); }

// The fader after one step, on the 0.01 dB grid (half away from zero) and
// inside the fader range; none when it would not move.
std::optional<double> stepped(float current_db, float step_db) {
    // Example: a fader at -3.0 stepped by 0.5 becomes -2.5. At 12.0, a step of 1 is clamped back
    // to 12.0, equal to the current value, so no operation results. The sum is computed in double,
    // and a non-finite result also gives none.
    const double c = current_db;
    double n = std::round((c + static_cast<double>(step_db)) * 100.0) / 100.0;
    if (!std::isfinite(n)) return std::nullopt;
    n = std::clamp(n, kFaderMinDb, kFaderMaxDb);
    if (n == c) return std::nullopt;
    return n;
}

OpList mute_all(const EngineState& s) {
    bool target = false;  // with every bus muted (or none), a press unmutes
    // One unmuted bus is enough to make the press mute. Only buses not already at the target get
    // an operation, so with bus A muted and bus B unmuted the result mutes B alone. An empty bus
    // map gives no operations.
    for (const auto& [id, bus] : s.buses)
        if (!bus.mute) target = true;
    OpList ops;
    for (const auto& [id, bus] : s.buses)
        if (bus.mute != target) ops.push_back(set(Param::Mute{Target::bus(id)}, target));
    return ops;
}

}  // namespace

HotkeyEffect effect(const EngineState& s, const HotkeyAction& action) {
    using A = HotkeyAction;
    // Loading a profile needs no state and returns before any operation is built.
    if (auto a = action.get_if<A::LoadProfile>()) return HotkeyEffect{HotkeyEffect::LoadProfile{a->name}};

    OpList ops;
    if (auto a = action.get_if<A::ToggleMute>()) {
        if (auto m = line_mute(s, a->target)) ops.push_back(set(Param::Mute{a->target}, !*m));
    } else if (auto a = action.get_if<A::SetMute>()) {
        if (auto m = line_mute(s, a->target); m && *m != a->value) ops.push_back(set(Param::Mute{a->target}, a->value));
    } else if (auto a = action.get_if<A::ToggleSolo>()) {
        if (auto it = s.strips.find(a->strip); it != s.strips.end())
            ops.push_back(set(Param::Solo{a->strip}, !it->second.solo));
    } else if (auto a = action.get_if<A::FaderStep>()) {
        if (auto c = line_fader(s, a->target))
            if (auto n = stepped(*c, a->step_db)) ops.push_back(set(Param::Fader{a->target}, *n));
    } else if (auto a = action.get_if<A::ToggleCrosspoint>()) {
        if (auto row = s.matrix.find(a->strip); row != s.matrix.end())
            if (auto cell = row->second.find(a->bus); cell != row->second.end())
                ops.push_back(set(Param::CrosspointEnabled{a->strip, a->bus}, !cell->second.enabled));
    } else if (action.holds<A::MuteAll>()) {
        ops = mute_all(s);
    } else if (action.holds<A::ToggleDucking>()) {
        // Unlike the other toggles, this has no lookup that can fail, so it always emits an
        // operation.
        ops.push_back(set(Param::Ducking{patch::DuckingField::Enabled}, !s.ducking.enabled));
    } else if (auto a = action.get_if<A::SetDucking>()) {
        if (s.ducking.enabled != a->value) ops.push_back(set(Param::Ducking{patch::DuckingField::Enabled}, a->value));
    }
    // An action that matches none of the branches, or whose target is missing, yields an empty
    // operation list rather than an error.
    return HotkeyEffect{HotkeyEffect::Ops{std::move(ops)}};
}

}  // namespace kx_proto::hotkeys
