/*
 * Validates a list of JSON Patch operations against the engine state and then writes them into it.
 * validate_ops parses each operation into a Param and a typed PatchValue. Along the way it rejects
 * anything but "replace", recorder changes while a take runs, unknown recording sources, too many
 * channels and unknown ducking groups, and it carries the ducking group mask forward from op to
 * op. apply_param dispatches on the Param alternative and stores the value in the matching strip,
 * bus, crosspoint, ducking or recorder field. A missing target or a value of another variant
 * leaves state as it was. EngineState::apply_patch validates the whole list before changing
 * anything, then applies it and builds the echo, either a whole-state diff or one delta per
 * operation.
 */
#include "kx_proto/patch/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "kx_proto/recorder.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_proto::patch {

namespace {

using rpc::ErrorCode;
using rpc::RpcError;
using state::EngineState;

// Both Recording and Stopping count as a running take, so the recorder selection stays locked
// until the status leaves both.
bool take_running(const EngineState& s) {
    return s.recorder.status == recorder::RecorderStatus::Recording ||
           s.recorder.status == recorder::RecorderStatus::Stopping;
}

// The three recorder selection kinds that validate_ops refuses while take_running holds.
bool is_recorder_kind(ParamKind k) {
    return k == ParamKind::RecorderSources || k == ParamKind::RecorderMode || k == ParamKind::RecorderTap;
}

// Gathers only the group ids of the table and leaves the encoding to state::group_mask; in_mask
// reads group g from bit g-1 of the result.
std::uint8_t table_mask(const std::vector<state::DuckGroup>& groups) {
    std::vector<std::uint8_t> ids;
    ids.reserve(groups.size());
    for (const auto& g : groups) ids.push_back(g.id);
    return state::group_mask(ids);
}

// Only groups 1 to 4 can be members. For example, group 3 with mask 0b0100 gives (4 >> 2) & 1 = 1,
// a member, while group 0 or 5 is never a member whatever the mask.
bool in_mask(std::uint8_t mask, std::uint8_t group) { return group >= 1 && group <= 4 && (mask >> (group - 1)) & 1u; }

// Finds the strip or bus and hands it to `f` (Strip& or Bus&).
template <class F>
void with_line(EngineState& s, Target t, F&& f) {
    // A Target is either a strip or a bus; an id not found in its map is skipped without error, so
    // `f` may not run at all.
    if (t.is_strip()) {
        if (auto it = s.strips.find(t.id); it != s.strips.end()) f(it->second);
    } else {
        if (auto it = s.buses.find(t.id); it != s.buses.end()) f(it->second);
    }
}

// Strip-only counterpart of with_line; a missing strip makes the call a no-op.
template <class F>
void with_strip(EngineState& s, std::uint32_t id, F&& f) {
    if (auto it = s.strips.find(id); it != s.strips.end()) f(it->second);
}

// The matrix is keyed strip first, then bus. The returned pointer points into the map and is null
// when either the row or the cell is absent.
state::Crosspoint* crosspoint(EngineState& s, std::uint32_t strip, std::uint32_t bus) {
    auto row = s.matrix.find(strip);
    if (row == s.matrix.end()) return nullptr;
    auto cell = row->second.find(bus);
    return cell == row->second.end() ? nullptr : &cell->second;
}

// Typed views of the value; a wrong variant reads as absent.
const bool* as_bool(const PatchValue& v) {
    auto p = v.get_if<PatchValue::Bool>();
    return p ? &p->value : nullptr;
}
const float* as_number(const PatchValue& v) {
    auto p = v.get_if<PatchValue::Number>();
    return p ? &p->value : nullptr;
}

// Writes only when the typed view found the expected variant, so a value of the wrong type leaves
// the field unchanged instead of resetting it.
template <class T>
void store(T& field, const T* value) {
    if (value) field = *value;
}

// Enabled takes a Bool; every other gate field takes a Number.
void set_gate(state::Gate& g, GateField f, const PatchValue& v) {
    switch (f) {
        case GateField::Enabled: return store(g.enabled, as_bool(v));
        case GateField::ThresholdDb: return store(g.threshold_db, as_number(v));
        case GateField::RangeDb: return store(g.range_db, as_number(v));
        case GateField::AttackMs: return store(g.attack_ms, as_number(v));
        case GateField::HoldMs: return store(g.hold_ms, as_number(v));
        case GateField::ReleaseMs: return store(g.release_ms, as_number(v));
    }
}

// Same mapping as set_gate: Enabled is a Bool and all other compressor fields are Numbers.
void set_comp(state::Comp& c, CompField f, const PatchValue& v) {
    switch (f) {
        case CompField::Enabled: return store(c.enabled, as_bool(v));
        case CompField::ThresholdDb: return store(c.threshold_db, as_number(v));
        case CompField::Ratio: return store(c.ratio, as_number(v));
        case CompField::AttackMs: return store(c.attack_ms, as_number(v));
        case CompField::ReleaseMs: return store(c.release_ms, as_number(v));
        case CompField::KneeDb: return store(c.knee_db, as_number(v));
        case CompField::MakeupDb: return store(c.makeup_db, as_number(v));
    }
}

void set_band(state::Eq& eq, std::uint8_t index, BandField f, const PatchValue& v) {
    // The path parser accepts band indices up to 5, so an index at or past the size of `bands` is
    // dropped here rather than written.
    if (index >= eq.bands.size()) return;
    auto& b = eq.bands[index];
    switch (f) {
        case BandField::Enabled: return store(b.enabled, as_bool(v));
        case BandField::Type:
            // The band type has its own EqType variant, so it bypasses the Bool and Number views.
            if (auto t = v.get_if<PatchValue::EqType>()) b.type = t->value;
            return;
        case BandField::FreqHz: return store(b.freq_hz, as_number(v));
        case BandField::GainDb: return store(b.gain_db, as_number(v));
        case BandField::Q: return store(b.q, as_number(v));
    }
}

void set_ducking(state::Ducking& d, DuckingField f, const PatchValue& v) {
    switch (f) {
        case DuckingField::Enabled: return store(d.enabled, as_bool(v));
        case DuckingField::AttackMs: return store(d.attack_ms, as_number(v));
        case DuckingField::HoldMs: return store(d.hold_ms, as_number(v));
        case DuckingField::ReleaseMs: return store(d.release_ms, as_number(v));
    }
}

// Priority set directly: true claims group 1; false leaves another group.
void set_priority(state::Strip& s, bool v) {
    // True always claims group 1. False clears the group only when it was 1, so a priority group
    // of 2 to 4 set through priority_group survives a false.
    if (v)
        s.priority_group = 1;
    else if (s.priority_group == 1)
        s.priority_group = 0;
    // The flag takes `v` itself, while duck is recomputed from group 1 membership; for example
    // duck_groups {1, 3} gives duck true and {3} gives false.
    s.priority = v;
    s.duck = std::find(s.duck_groups.begin(), s.duck_groups.end(), 1) != s.duck_groups.end();
}

// Duck set directly: membership of group 1 follows, the other groups stay.
void set_duck(state::Strip& s, bool v) {
    // Erase then insert at the front keeps group 1 present at most once and first. For example,
    // {3, 1} with true becomes {1, 3} and with false becomes {3}.
    std::erase(s.duck_groups, std::uint8_t{1});
    if (v) s.duck_groups.insert(s.duck_groups.begin(), 1);
    s.sync_ducking_mirrors();
}

// A new group table detaches every strip from the groups it no longer has.
void set_group_table(EngineState& s, const std::vector<state::DuckGroup>& groups) {
    // The mask comes from the new table before it is stored, and every strip is checked against
    // it.
    const std::uint8_t mask = table_mask(groups);
    s.ducking.groups = groups;
    for (auto& [id, strip] : s.strips) {
        // For example, a new table with groups 1 and 2 resets a priority_group of 3 to 0 and trims
        // duck_groups {1, 3, 4} down to {1}.
        if (strip.priority_group >= 1 && strip.priority_group <= 4 && !in_mask(mask, strip.priority_group))
            strip.priority_group = 0;
        std::erase_if(strip.duck_groups, [mask](std::uint8_t g) { return !in_mask(mask, g); });
        strip.sync_ducking_mirrors();
    }
}

}  // namespace

// These kinds change fields beyond the one addressed: priority sets duck, the group setters resync
// mirrors, and a new table rewrites every strip. apply_patch switches to a whole-state diff when
// any of them is present.
bool needs_diff(ParamKind kind) {
    return kind == ParamKind::Priority || kind == ParamKind::PriorityGroup || kind == ParamKind::Duck ||
           kind == ParamKind::DuckGroups || kind == ParamKind::DuckingGroups;
}

// Checks that every source exists and that the summed channel count fits one take. Only after both
// checks pass does it sort `sources` in place, which changes the value that validate_ops later
// stores.
state::Check check_sources(const EngineState& state, std::vector<Target>& sources, std::string_view path) {
    std::uint32_t channels = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Target t = sources[i];
        auto n = state.line_channels(t);
        // A missing line is reported at the element's path. For example, the third source fails at
        // "/recorder/selection/sources/2".
        if (!n)
            return Err(RpcError::make(ErrorCode::NotFound, t.is_strip() ? "no such strip" : "no such bus")
                           .at(std::string(path) + "/" + std::to_string(i)));
        channels += *n;  // at most 16 lines of u16 each: no overflow
    }
    // The message reports both the limit and the total that was ticked, so the caller sees by how
    // much the selection is over.
    if (channels > recorder::kMaxChannels)
        return Err(RpcError::make(ErrorCode::LimitExceeded, "at most " + std::to_string(recorder::kMaxChannels) +
                                                                " channels per take (" + std::to_string(channels) +
                                                                " ticked)")
                       .at(path));
    // Sorting happens only after every check has passed, so a rejected list is reported against
    // the request's own order of indices.
    recorder::sort_sources(sources);
    return {};
}

// All or nothing: the first failing operation returns its error, and because apply_patch applies
// only after success, no operation of a rejected request takes effect.
Result<ValidatedPatch, RpcError> validate_ops(const EngineState& state, const OpList& ops) {
    // The count is checked before any path is parsed, so an oversized request costs no parsing.
    if (ops.size() > kMaxPatchOps)
        return Err(RpcError::make(ErrorCode::LimitExceeded, "at most " + std::to_string(kMaxPatchOps) + " ops per patch"));
    // Starts from the current group table; op 203 may replace it partway through the list.
    std::uint8_t mask = table_mask(state.ducking.groups);
    ValidatedPatch out;
    out.reserve(ops.size());
    for (const auto& op : ops) {
        // The path has not been length-checked yet at this point, so the error echoes it through
        // truncate_path.
        if (op.kind != JsonPatchOp::Kind::Replace)
            return Err(RpcError::make(ErrorCode::InvalidPath, "only \"replace\" is allowed in patch requests")
                           .at(truncate_path(op.path)));
        auto param = parse_param(state, op.path);
        if (!param) return Err(std::move(param).error());
        // Whether a take is running is judged on the state before this patch, since nothing has
        // been applied yet.
        if (is_recorder_kind(param->kind()) && take_running(state))
            return Err(RpcError::make(ErrorCode::Busy, "the recording lines, mode and tap are fixed while a take runs")
                           .at(op.path));
        auto value = parse_value(*param, op.path, op.value);
        if (!value) return Err(std::move(value).error());
        if (auto sources = value->get_if<PatchValue::Sources>()) {
            if (auto c = check_sources(state, sources->value, op.path); !c) return Err(std::move(c).error());
        }
        // Group 0 means none; the table of an earlier operation of this
        // request already counts.
        if (auto g = value->get_if<PatchValue::Group>(); g && g->value != 0 && !in_mask(mask, g->value))
            return Err(RpcError::invalid_value(op.path, "no such ducking group"));
        // Unlike the single Group value, a list has no "none" entry: 0 fails in_mask and is
        // rejected.
        if (auto gs = value->get_if<PatchValue::Groups>()) {
            for (auto g : gs->value)
                if (!in_mask(mask, g)) return Err(RpcError::invalid_value(op.path, "no such ducking group"));
        }
        // Operations before this one were checked against the old table. For example, setting
        // priority_group 3 and then a table of groups {1, 2} both validate, and on apply
        // set_group_table resets that priority_group to 0.
        if (auto table = value->get_if<PatchValue::DuckGroups>()) mask = table_mask(table->value);
        // Pairs are kept in request order, which is the order apply_patch applies them in.
        out.emplace_back(std::move(*param), std::move(*value));
    }
    return out;
}

// The branch is chosen at compile time per Param alternative. The final else holds a
// static_assert, so adding an alternative without its own branch fails to compile.
void apply_param(EngineState& state, const Param& param, const PatchValue& value) {
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Param::Name>) {
                // Name applies to strips and buses alike; the generic lambda is instantiated for
                // both line types.
                if (auto t = value.get_if<PatchValue::Text>()) with_line(state, a.target, [&](auto& l) { l.name = t->value; });
            } else if constexpr (std::is_same_v<A, Param::InputGain>) {
                with_strip(state, a.strip, [&](state::Strip& s) { store(s.input_gain_db, as_number(value)); });
            } else if constexpr (std::is_same_v<A, Param::Pan>) {
                with_strip(state, a.strip, [&](state::Strip& s) { store(s.pan, as_number(value)); });
            } else if constexpr (std::is_same_v<A, Param::Fader>) {
                with_line(state, a.target, [&](auto& l) { store(l.fader_db, as_number(value)); });
            } else if constexpr (std::is_same_v<A, Param::Mute>) {
                with_line(state, a.target, [&](auto& l) { store(l.mute, as_bool(value)); });
            } else if constexpr (std::is_same_v<A, Param::StripMono>) {
                with_strip(state, a.strip, [&](state::Strip& s) { store(s.mono, as_bool(value)); });
            } else if constexpr (std::is_same_v<A, Param::ChannelSelect>) {
                if (auto c = value.get_if<PatchValue::ChannelSelect>())
                    with_strip(state, a.strip, [&](state::Strip& s) { s.channel_select = c->value; });
            } else if constexpr (std::is_same_v<A, Param::Limit>) {
                // OptionalNumber is assigned as a whole instead of through store, so the limit
                // field takes whatever the optional holds.
                if (auto l = value.get_if<PatchValue::OptionalNumber>())
                    with_line(state, a.target, [&](auto& line) { line.limit_db = l->value; });
            } else if constexpr (std::is_same_v<A, Param::BusMono> || std::is_same_v<A, Param::Balance>) {
                // Bus mono and balance share one lookup and split by type inside the found bus.
                if (auto it = state.buses.find(a.bus); it != state.buses.end()) {
                    if constexpr (std::is_same_v<A, Param::BusMono>)
                        store(it->second.mono, as_bool(value));
                    else
                        store(it->second.balance, as_number(value));
                }
            } else if constexpr (std::is_same_v<A, Param::Solo>) {
                with_strip(state, a.strip, [&](state::Strip& s) { store(s.solo, as_bool(value)); });
            } else if constexpr (std::is_same_v<A, Param::Color>) {
                if (auto t = value.get_if<PatchValue::Text>())
                    with_strip(state, a.strip, [&](state::Strip& s) { s.color = t->value; });
            } else if constexpr (std::is_same_v<A, Param::Denoise>) {
                with_strip(state, a.strip, [&](state::Strip& s) {
                    // Any field other than Enabled is taken as the strength.
                    if (a.field == DenoiseField::Enabled)
                        store(s.denoise.enabled, as_bool(value));
                    else
                        store(s.denoise.strength, as_number(value));
                });
            } else if constexpr (std::is_same_v<A, Param::Gate>) {
                with_strip(state, a.strip, [&](state::Strip& s) { set_gate(s.gate, a.field, value); });
            } else if constexpr (std::is_same_v<A, Param::EqEnabled>) {
                with_line(state, a.target, [&](auto& l) { store(l.eq.enabled, as_bool(value)); });
            } else if constexpr (std::is_same_v<A, Param::EqBand>) {
                with_line(state, a.target, [&](auto& l) { set_band(l.eq, a.band, a.field, value); });
            } else if constexpr (std::is_same_v<A, Param::Comp>) {
                with_line(state, a.target, [&](auto& l) { set_comp(l.comp, a.field, value); });
            } else if constexpr (std::is_same_v<A, Param::CrosspointEnabled>) {
                // parse_param already required the crosspoint to exist; the null check still keeps
                // a missing cell a no-op.
                if (auto x = crosspoint(state, a.strip, a.bus)) store(x->enabled, as_bool(value));
            } else if constexpr (std::is_same_v<A, Param::CrosspointGain>) {
                if (auto x = crosspoint(state, a.strip, a.bus)) store(x->gain_db, as_number(value));
            } else if constexpr (std::is_same_v<A, Param::Priority>) {
                if (auto b = as_bool(value)) with_strip(state, a.strip, [&](state::Strip& s) { set_priority(s, *b); });
            } else if constexpr (std::is_same_v<A, Param::PriorityGroup>) {
                if (auto g = value.get_if<PatchValue::Group>())
                    with_strip(state, a.strip, [&](state::Strip& s) {
                        // The group is stored as given, and sync_ducking_mirrors then refreshes
                        // the fields derived from it.
                        s.priority_group = g->value;
                        s.sync_ducking_mirrors();
                    });
            } else if constexpr (std::is_same_v<A, Param::PriorityThreshold>) {
                with_strip(state, a.strip, [&](state::Strip& s) { store(s.priority_threshold_db, as_number(value)); });
            } else if constexpr (std::is_same_v<A, Param::Duck>) {
                if (auto b = as_bool(value)) with_strip(state, a.strip, [&](state::Strip& s) { set_duck(s, *b); });
            } else if constexpr (std::is_same_v<A, Param::DuckGroups>) {
                if (auto gs = value.get_if<PatchValue::Groups>())
                    with_strip(state, a.strip, [&](state::Strip& s) {
                        s.duck_groups = gs->value;
                        s.sync_ducking_mirrors();
                    });
            } else if constexpr (std::is_same_v<A, Param::DuckDb>) {
                with_strip(state, a.strip, [&](state::Strip& s) { store(s.duck_db, as_number(value)); });
            } else if constexpr (std::is_same_v<A, Param::Ducking>) {
                // Global ducking settings need no strip or bus lookup.
                set_ducking(state.ducking, a.field, value);
            } else if constexpr (std::is_same_v<A, Param::DuckingGroups>) {
                if (auto t = value.get_if<PatchValue::DuckGroups>()) set_group_table(state, t->value);
            } else if constexpr (std::is_same_v<A, Param::RecorderSources>) {
                // The sources arrive already sorted by check_sources during validation.
                if (auto l = value.get_if<PatchValue::Sources>()) state.recorder.selection.sources = l->value;
            } else if constexpr (std::is_same_v<A, Param::RecorderMode>) {
                if (auto m = value.get_if<PatchValue::RecorderMode>()) state.recorder.selection.mode = m->value;
            } else {
                static_assert(std::is_same_v<A, Param::RecorderTap>);
                if (auto t = value.get_if<PatchValue::RecorderTap>()) state.recorder.selection.tap = t->value;
            }
        },
        param.v);
}

}  // namespace kx_proto::patch

namespace kx_proto::state {

// Validation runs on the unchanged state, and an error returns before any field is written.
Result<patch::PatchResult, rpc::RpcError> EngineState::apply_patch(const patch::OpList& ops) {
    auto checked = patch::validate_ops(*this, ops);
    if (!checked) return Err(std::move(checked).error());
    // `applied` keeps the validated pairs, sources sorted, for the caller; `echo` is filled below.
    patch::PatchResult result{std::move(*checked), {}};

    // A single diff-needing operation puts the whole request in diff mode, plain operations
    // included.
    const bool diff_mode = std::any_of(result.applied.begin(), result.applied.end(),
                                       [](const patch::ParamValue& pv) { return patch::needs_diff(pv.first.kind()); });
    if (diff_mode) {
        // These kinds move fields beyond the addressed one, so only a diff of
        // the whole state says what changed; a no-op publishes nothing.
        const EngineState before = *this;
        // The copy taken just above is the baseline for changes_since, so operations that cancel
        // each other out echo nothing.
        for (const auto& [param, value] : result.applied) patch::apply_param(*this, param, value);
        result.echo = changes_since(before);
        return result;
    }
    // Echoed operation by operation, repeats and no-ops included.
    result.echo.reserve(result.applied.size());
    // Each echo entry is built by delta_op from the requested param and value, not read back from
    // the state.
    for (const auto& [param, value] : result.applied) {
        patch::apply_param(*this, param, value);
        result.echo.push_back(patch::delta_op(param, value));
    }
    return result;
}

}  // namespace kx_proto::state
