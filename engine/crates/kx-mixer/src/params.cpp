// Live parameter changes and the hand-over of running dynamics between two
// graphs. Audio thread only; nothing here allocates.
#include "kx_mixer/params.hpp"

#include <algorithm>
#include <cmath>

#include "kx_dsp/units.hpp"

namespace kx_mixer::graph {

namespace {

using kx_dsp::units::linear_gain;

// A value counts as on from 0.5 upward, so 0.49 is off and 0.5 is on; NaN compares false and is
// therefore off.
bool is_on(float v) { return v >= 0.5f; }

// Nearest integer (halves away from zero) clamped to 0..max; NaN gives 0.
std::uint8_t rounded_clamped(float v, std::uint8_t max) {
    if (std::isnan(v)) return 0;
    const double r = kx_dsp::units::round_half_away(static_cast<double>(v));
    if (r <= 0.0) return 0;
    // Example: with max 4, an input of 2.5 rounds to 3 and is kept, 7.2 rounds to 7 and gives 4,
    // and -0.4 rounds to 0 and gives 0.
    if (r >= static_cast<double>(max)) return max;
    return static_cast<std::uint8_t>(r);
}

// Only the low four bits of duck_groups count, and group g is bit g-1. The strip's own priority
// group is then cleared, so duck_groups 0b0111 with priority_group 2 gives 0b0101. A priority
// group of 0 or above kGroups clears nothing.
std::uint8_t ducking_mask(std::uint8_t duck_groups, std::uint8_t priority_group) {
    std::uint8_t mask = duck_groups & 0x0F;
    if (priority_group >= 1 && priority_group <= kGroups) mask &= static_cast<std::uint8_t>(~(1u << (priority_group - 1)));
    return mask;
}

// A strip is never ducked by the group it keys, and a strip that no group
// ducks rests at 0 dB so that a later group change glides from there.
void update_duck_depth(Strip& s) {
    float target = 0.0f;
    // The stored depth is used only when some group can duck the strip. NaN becomes 0, and
    // positive depths are capped at 0 so ducking never raises the level: +3 gives 0, while -12
    // stays -12.
    if (ducking_mask(s.duck_groups, s.priority_group) != 0)
        target = std::isnan(s.duck_depth_db) ? 0.0f : std::min(s.duck_depth_db, 0.0f);
    s.ducker.set_depth(target);
}

// The target is 1 only for an unmuted strip that is either soloed itself or sits in a graph where
// no strip is soloed.
float audible_target(const Strip& s, bool any_solo) { return !s.mute && (s.solo || !any_solo) ? 1.0f : 0.0f; }

void set_pan(Strip& s, float pan, std::uint32_t length) {
    // The position is stored before the gains are read back from the strip. Both ramps get the
    // same length, so left and right arrive together.
    s.pan = pan;
    const kx_dsp::pan::StereoGains g = s.pan_gains();
    s.pan_left.set(g.left, length);
    s.pan_right.set(g.right, length);
}

}  // namespace

// The whole kept settings are re-sent on every change, so editing one field keeps the others. Any
// field number above 5 sets the makeup gain.
void apply_comp(kx_dsp::comp::Comp& comp, CompSettings& kept, std::uint8_t field, float value) {
    switch (field) {
        case 0: kept.enabled = is_on(value); break;
        case 1: kept.threshold_db = value; break;
        case 2: kept.ratio = value; break;
        case 3: kept.attack_ms = value; break;
        case 4: kept.release_ms = value; break;
        case 5: kept.knee_db = value; break;
        default: kept.makeup_db = value; break;
    }
    comp.set(kept.enabled, kept, false);
}

// This works like apply_comp: the full kept settings go to the gate each time, and any field
// number above 4 sets the release.
void apply_gate(kx_dsp::gate::Gate& gate, GateSettings& kept, std::uint8_t field, float value) {
    switch (field) {
        case 0: kept.enabled = is_on(value); break;
        case 1: kept.threshold_db = value; break;
        case 2: kept.range_db = value; break;
        case 3: kept.attack_ms = value; break;
        case 4: kept.hold_ms = value; break;
        default: kept.release_ms = value; break;
    }
    gate.set(kept.enabled, kept, false);
}

void apply_eq(kx_dsp::eq::Eq& eq, EqBands& kept_bands, bool& kept_enabled, std::uint8_t field, std::uint8_t band,
              float value) {
    // Field 0 switches the whole equaliser and re-sends every kept band. All other fields edit a
    // single band.
    if (field == 0) {
        kept_enabled = is_on(value);
        eq.set(kept_enabled, kept_bands, false);
        return;
    }
    // An out-of-range band index edits the last band instead of reaching past the array.
    const std::size_t b = std::min<std::size_t>(band, kx_dsp::eq::kBands - 1);
    kx_dsp::eq::BandSettings& s = kept_bands[b];
    switch (field) {
        case 1: s.enabled = is_on(value); break;
        case 2: {
            // The filter type is made whole and limited to 0..6: NaN and negative values give 0,
            // 2.9 gives 2, and 9 gives 6.
            const float t = std::isnan(value) ? 0.0f : std::min(std::trunc(std::max(value, 0.0f)), 6.0f);
            s.type = static_cast<std::uint8_t>(t);
            break;
        }
        case 3: s.freq_hz = value; break;
        case 4: s.gain_db = value; break;
        default: s.q = value; break;
    }
    eq.set_band(b, kept_enabled, s, false);
}

// This maps a stored filter type back to its parameter value. Types 0..5 come back unchanged and
// anything larger reads as 6, which undoes the truncation in apply_eq for 0..6.
float eq_type_param(std::uint8_t type) { return type <= 5 ? static_cast<float>(type) : 6.0f; }

// The index is looked up among both strips and buses, and the kind decides which of the two is
// used. An index out of range for that kind leaves the message with no effect.
void Graph::set_param(const ParamMsg& m, float v) {
    namespace k = param_kind;
    Strip* s = m.index < strips.size() ? &strips[m.index] : nullptr;
    Bus* b = m.index < buses.size() ? &buses[m.index] : nullptr;
    const bool on = is_on(v);

    switch (m.kind) {
        case k::strip_input_gain:
            if (s) s->input_gain.set(linear_gain(v), long_ramp);
            break;
        case k::strip_pan:
            if (s) set_pan(*s, v, long_ramp);
            break;
        case k::strip_fader:
            if (s) {
                s->fader_db = v;
                s->fader.set(linear_gain(v), long_ramp);
            }
            break;
        case k::strip_mute:
            if (s) {
                s->mute = on;
                // audible carries mute and solo into the strip's gain. mute_ramp follows mute
                // alone, and the pre-fader tap in run_strip_output reads it.
                s->audible.set(audible_target(*s, any_solo), short_ramp);
                s->mute_ramp.set(on ? 0.0f : 1.0f, short_ramp);
            }
            break;
        case k::strip_solo:
            if (s) {
                s->solo = on;
                // One strip's solo changes what every other strip may play, so any_solo is
                // recomputed and every strip gets a new target. For example, soloing one of three
                // strips sends the other two to 0, and clearing the last solo returns every
                // unmuted strip to 1.
                any_solo = std::any_of(strips.begin(), strips.end(), [](const Strip& x) { return x.solo; });
                for (Strip& x : strips) x.audible.set(audible_target(x, any_solo), short_ramp);
            }
            break;
        case k::strip_mono:
            if (s) {
                s->mono = on;
                s->set_fold(long_ramp);
            }
            break;
        case k::strip_channel_select:
            if (s) {
                // A value below 0.5 (or NaN) selects 0, a value from 0.5 up to below 1.5 selects
                // 1, and 1.5 or more selects 2.
                s->channel_select = v >= 1.5f ? 2 : v >= 0.5f ? 1 : 0;
                s->set_fold(long_ramp);
            }
            break;
        case k::strip_limiter:
            if (s) s->limiter.set(v <= 0.0f, false, v);
            break;
        case k::bus_fader:
            if (b) {
                b->fader_db = v;
                // While the bus is muted, the new level is only stored and the ramp stays at 0.
                // Unmuting then glides back to this stored fader_db.
                b->fader.set(b->mute ? 0.0f : linear_gain(v), long_ramp);
            }
            break;
        case k::bus_mute:
            if (b) {
                b->mute = on;
                b->fader.set(on ? 0.0f : linear_gain(b->fader_db), short_ramp);
                b->mute_ramp.set(on ? 0.0f : 1.0f, short_ramp);
            }
            break;
        case k::bus_mono:
            // run_bus pulls both channels toward their mid by this ramp's value, so 1 is full
            // mono.
            if (b) b->mono.set(on ? 1.0f : 0.0f, long_ramp);
            break;
        case k::bus_balance:
            if (b) {
                const kx_dsp::pan::StereoGains g = kx_dsp::pan::balance(v);
                b->balance_left.set(g.left, long_ramp);
                b->balance_right.set(g.right, long_ramp);
            }
            break;
        case k::bus_limiter:
            if (b) b->limiter.set(v <= 0.0f, false, v);
            break;
        case k::strip_eq:
            if (s) apply_eq(s->eq, s->eq_bands, s->eq_enabled, m.field, m.band, v);
            break;
        case k::bus_eq:
            if (b) apply_eq(b->eq, b->eq_bands, b->eq_enabled, m.field, m.band, v);
            break;
        case k::strip_denoise:
            if (s) {
                // Field 1 sets the amount and any other field sets the switch. Both are kept, so
                // each change re-sends the pair.
                if (m.field == 1)
                    s->denoise_amount = v;
                else
                    s->denoise_enabled = on;
                s->denoise.set(s->denoise_enabled, false, s->denoise_amount);
            }
            break;
        case k::strip_gate:
            if (s) apply_gate(s->gate, s->gate_settings, m.field, v);
            break;
        case k::strip_comp:
            if (s) apply_comp(s->comp, s->comp_settings, m.field, v);
            break;
        case k::bus_comp:
            if (b) apply_comp(b->comp, b->comp_settings, m.field, v);
            break;
        case k::xp_enabled:
        case k::xp_gain:
            // A crosspoint is addressed by strip (index) and then bus (second), and both indices
            // are bounds-checked.
            if (m.index < crosspoints.size() && m.second < crosspoints[m.index].size()) {
                Xp& x = crosspoints[m.index][m.second];
                if (m.kind == k::xp_enabled)
                    x.enabled = on;
                else
                    x.gain_db = v;
                // Disabling ramps the send to 0 but keeps gain_db, so enabling it again returns to
                // the earlier level.
                x.ramp.set(x.enabled ? linear_gain(x.gain_db) : 0.0f, long_ramp);
            }
            break;
        case k::strip_priority_group:
            if (s) {
                // Group 0 means the strip keys no group. The depth is recomputed because the
                // ducking mask excludes the strip's own group.
                s->priority_group = rounded_clamped(v, static_cast<std::uint8_t>(kGroups));
                update_duck_depth(*s);
            }
            break;
        case k::strip_duck_threshold:
            if (s) {
                s->duck_threshold_db = v;
                s->detector.set_threshold(v);
            }
            break;
        case k::strip_duck_groups:
            if (s) {
                // The value is clamped only to fit a byte; ducking_mask keeps just the low four
                // bits.
                s->duck_groups = rounded_clamped(v, 255);
                update_duck_depth(*s);
            }
            break;
        case k::strip_duck_depth:
            if (s) {
                s->duck_depth_db = v;
                update_duck_depth(*s);
            }
            break;
        case k::ducking_enabled:
            ducking_enabled = on;
            // A hold left running would keep ducking after the switch-off.
            if (!on)
                for (Strip& x : strips) x.ducker.hold_counter = 0;
            break;
        case k::ducking_attack:
        case k::ducking_hold:
        case k::ducking_release: {
            if (m.kind == k::ducking_attack) duck_attack_ms = v;
            if (m.kind == k::ducking_hold) duck_hold_ms = v;
            if (m.kind == k::ducking_release) duck_release_ms = v;
            // The times are rebuilt from all three stored values, so changing one keeps the
            // others. They are graph-wide, so every strip's ducker receives them.
            const kx_dsp::duck::DuckTimes times{duck_attack_ms, duck_hold_ms, duck_release_ms};
            for (Strip& x : strips) x.ducker.set_times(times);
            break;
        }
        default:
            break;
    }
}

// Strips and buses are matched by id, not by position, so reordered strips keep their running
// state. Compressor state carries over only when both the old and the new compressor are enabled;
// otherwise the new one starts from rest.
void Graph::adopt_dynamics(Graph& old) {
    const kx_dsp::duck::DuckTimes times{duck_attack_ms, duck_hold_ms, duck_release_ms};
    for (Strip& n : strips) {
        auto o = std::find_if(old.strips.begin(), old.strips.end(), [&](const Strip& x) { return x.id == n.id; });
        if (o == old.strips.end()) continue;  // a new strip starts from rest
        // The old strip's suppressor then plays this one's blocks while the
        // old graph fades out.
        n.denoise.continue_from(o->denoise);
        n.gate.continue_from(o->gate);
        if (n.comp.enabled && o->comp.enabled) {
            n.comp.detector_level = o->comp.detector_level;
            n.comp.reduction_db = o->comp.reduction_db;
            n.comp.previous_gain = o->comp.previous_gain;
        }
        n.detector = o->detector;
        // The copied detector and ducker bring along the old graph's settings. This graph's
        // threshold, times and depth are therefore applied again after the copy.
        n.detector.set_threshold(n.duck_threshold_db);
        n.ducker = o->ducker;
        n.ducker.set_times(times);
        update_duck_depth(n);
    }
    for (Bus& n : buses) {
        auto o = std::find_if(old.buses.begin(), old.buses.end(), [&](const Bus& x) { return x.id == n.id; });
        if (o == old.buses.end()) continue;
        // Buses take over only compressor state; the shown bus code has no gate, suppressor or
        // ducker to hand over.
        if (n.comp.enabled && o->comp.enabled) {
            n.comp.detector_level = o->comp.detector_level;
            n.comp.reduction_db = o->comp.reduction_db;
            n.comp.previous_gain = o->comp.previous_gain;
        }
    }
}

void Graph::end_handover() {
    // This closes each strip's suppressor hand-over begun by continue_from in adopt_dynamics. It
    // belongs after the old graph has finished fading out.
    for (Strip& s : strips) s.denoise.end_handover();
}

}  // namespace kx_mixer::graph
