/*
 * Turns the engine state into the mixer's graph spec. Strips and buses go in id order. Each
 * strip's source device and each bus output device is resolved to a port position in the plan's
 * input or output list, and a strip-by-bus crosspoint table is added. graph_spec also refills a
 * GraphIndex that maps each strip and bus id to its position in the spec, so later parameter
 * messages can address elements by position. build_graph advances the caller's generation counter
 * first, so the graph and the meter store's layout carry the same generation.
 */
#include "kx_engine/control/graph.hpp"

#include <algorithm>

#include "kx_proto/state/ducking.hpp"

namespace kx_engine::control {

namespace st = kx_proto::state;
using kx_mixer::graph::BusSpec;
using kx_mixer::graph::GraphSpec;
using kx_mixer::graph::OutputSpec;
using kx_mixer::graph::StripSpec;
using kx_mixer::graph::XpSpec;

namespace {

// The first entry equal to `key` byte for byte.
std::optional<std::size_t> position(std::span<const std::string> keys, const std::string& key) {
    // A linear search that returns the first match, so a key listed twice in the plan resolves to
    // the earlier port.
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    return static_cast<std::size_t>(it - keys.begin());
}

kx_dsp::gate::GateSettings gate_of(const st::Gate& g) {
    return {g.threshold_db, g.range_db, g.attack_ms, g.hold_ms, g.release_ms, g.enabled};
}

kx_dsp::comp::CompSettings comp_of(const st::Comp& c) {
    return {c.threshold_db, c.ratio, c.attack_ms, c.release_ms, c.knee_db, c.makeup_db, c.enabled};
}

StripSpec strip_spec(const st::Strip& s, std::uint32_t id, std::span<const std::string> inputs) {
    StripSpec spec;
    // A strip whose device is not among the plan's inputs still gets a spec, with no input port
    // rather than an error.
    spec.input_port = position(inputs, s.source.device);
    spec.channel_map = s.source.channels;
    // The limiter is on exactly when the state holds a ceiling; with none, the ceiling field is
    // 0.0 and the limiter is off.
    spec.limiter_enabled = s.limit_db.has_value();
    spec.limiter_ceiling_db = s.limit_db.value_or(0.0f);
    spec.denoise_enabled = s.denoise.enabled;
    spec.denoise_amount = s.denoise.strength;
    spec.gate = gate_of(s.gate);
    spec.comp = comp_of(s.comp);
    const MxEq eq = mx_eq(s.eq);
    spec.eq_bands = eq.bands;
    spec.eq_enabled = eq.enabled;
    spec.strip_id = id;
    spec.input_gain_db = s.input_gain_db;
    spec.pan = s.pan;
    spec.fader_db = s.fader_db;
    spec.priority_group = s.priority_group;
    spec.duck_threshold_db = s.priority_threshold_db;
    spec.duck_depth_db = s.duck_db;
    // The state's list of ducked groups becomes a mask through group_mask.
    spec.duck_groups = st::group_mask(s.duck_groups);
    spec.mute = s.mute;
    spec.solo = s.solo;
    spec.mono = s.mono;
    spec.channel_select = static_cast<std::uint8_t>(s.channel_select);
    return spec;
}

BusSpec bus_spec(const st::Bus& b, std::uint32_t id, std::span<const std::string> outputs) {
    BusSpec spec;
    for (const st::BusOutput& o : b.outputs)
        if (auto port = position(outputs, o.device)) spec.outputs.push_back(OutputSpec{*port, o.first_channel});
    spec.bus_id = id;
    spec.channels = b.channels;
    spec.mute = b.mute;
    spec.mono = b.mono;
    spec.limiter_enabled = b.limit_db.has_value();
    spec.limiter_ceiling_db = b.limit_db.value_or(0.0f);
    spec.fader_db = b.fader_db;
    spec.balance = b.balance;
    const MxEq eq = mx_eq(b.eq);
    spec.eq_bands = eq.bands;
    spec.eq_enabled = eq.enabled;
    spec.comp = comp_of(b.comp);
    return spec;
}

}  // namespace

// The mixer's band array has a fixed size. State bands past it are ignored, and array slots with
// no state band become a disabled bell at 1000 Hz, 0 dB, q 0.7. For example, two state bands fill
// slots 0 and 1, and every later slot gets that default.
MxEq mx_eq(const st::Eq& eq) {
    MxEq out;
    out.enabled = eq.enabled;
    for (std::size_t k = 0; k < out.bands.size(); ++k) {
        kx_dsp::eq::BandSettings& band = out.bands[k];
        if (k < eq.bands.size()) {
            const st::EqBand& s = eq.bands[k];
            band = {s.freq_hz, s.gain_db, s.q, static_cast<std::uint8_t>(s.type), s.enabled};
        } else {
            band = {1000.0f, 0.0f, 0.7f, kx_dsp::eq::band_type::bell, false};
        }
    }
    return out;
}

GraphSpec graph_spec(const st::EngineState& state, const PlanPorts& plan, std::uint64_t generation,
                     GraphIndex& index) {
    GraphSpec spec;
    // The index is cleared first so that ids from a previous graph cannot survive into this one.
    index = GraphIndex{};
    // The state's maps are ordered by id, which is the graph's order.
    for (const auto& [id, strip] : state.strips) {
        // The position is taken before the push, so it equals the strip's index in spec.strips.
        index.strips.emplace(id, spec.strips.size());
        spec.strips.push_back(strip_spec(strip, id, plan.inputs));
    }
    for (const auto& [id, bus] : state.buses) {
        index.buses.emplace(id, spec.buses.size());
        spec.buses.push_back(bus_spec(bus, id, plan.outputs));
    }
    // Rows follow index.strips, which is ordered by id like spec.strips, so row k belongs to strip
    // k and column j to bus j.
    for (const auto& [strip_id, pos] : index.strips) {
        (void)pos;
        std::vector<XpSpec> row;
        row.reserve(index.buses.size());
        const auto r = state.matrix.find(strip_id);
        for (const auto& [bus_id, bus_pos] : index.buses) {
            (void)bus_pos;
            // A pair with no matrix entry, or a strip with no matrix row at all, gets a disabled
            // crosspoint at 0 dB.
            XpSpec xp{0.0f, false};
            if (r != state.matrix.end()) {
                const auto c = r->second.find(bus_id);
                if (c != r->second.end()) xp = {c->second.gain_db, c->second.enabled};
            }
            row.push_back(xp);
        }
        spec.crosspoints.push_back(std::move(row));
    }
    spec.output_port_channels.assign(plan.output_channels.begin(), plan.output_channels.end());
    spec.duck_attack_ms = state.ducking.attack_ms;
    spec.duck_hold_ms = state.ducking.hold_ms;
    spec.duck_release_ms = state.ducking.release_ms;
    spec.ducking_enabled = state.ducking.enabled;
    spec.generation = generation;
    spec.sample_rate = state.engine.sample_rate;
    return spec;
}

std::unique_ptr<kx_mixer::graph::Graph> build_graph(const st::EngineState& state, const PlanPorts& plan,
                                                    std::uint64_t& generation, GraphIndex& index,
                                                    kx_mixer::meters::MeterStore* meters) {
    // The counter is the caller's and is bumped before the spec is built. A counter at 4 gives a
    // graph and a meter layout both tagged 5.
    generation += 1;
    auto graph = std::make_unique<kx_mixer::graph::Graph>(graph_spec(state, plan, generation, index));
    // With no meter store the layout step is skipped.
    if (meters) meters->set_layout(generation, graph->meter_layout());
    return graph;
}

// Every device key the state names, with duplicates collapsed, whether or not the current plan has
// that device open.
std::set<std::string> referenced(const st::EngineState& state) {
    std::set<std::string> keys;
    for (const auto& [id, strip] : state.strips) keys.insert(strip.source.device);
    for (const auto& [id, bus] : state.buses)
        for (const st::BusOutput& o : bus.outputs) keys.insert(o.device);
    return keys;
}

}  // namespace kx_engine::control
