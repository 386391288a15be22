#pragma once
// The demonstration mix of the state model as the controller would build its
// graph, optionally with every processor switched on; and a looping
// speech-like input for it. Shared by the real-time tests and the benchmark.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kx_mixer/buffers.hpp"
#include "kx_mixer/graph.hpp"
#include "kx_proto/model.hpp"

namespace kx_mixer_demo {

using namespace kx_mixer::graph;
namespace st = kx_proto::state;

// The devices the audio thread would open for a state: every strip source
// and every bus output, in first-use order, with their channel counts.
struct Plan {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::size_t> input_channels;
    std::vector<std::size_t> output_channels;
};

inline Plan plan_of(const st::EngineState& s) {
    Plan p;
    auto add = [&](std::vector<std::string>& keys, std::vector<std::size_t>& channels, const std::string& key) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
        keys.push_back(key);
        auto d = s.devices.find(key);
        channels.push_back(d == s.devices.end() ? 2 : d->second.channels);
    };
    for (const auto& [id, strip] : s.strips) add(p.inputs, p.input_channels, strip.source.device);
    for (const auto& [id, bus] : s.buses)
        for (const auto& o : bus.outputs) add(p.outputs, p.output_channels, o.device);
    return p;
}

inline std::pair<EqBands, bool> graph_eq(const st::Eq& eq) {
    EqBands bands{};
    for (std::size_t k = 0; k < bands.size() && k < eq.bands.size(); ++k) {
        const st::EqBand& b = eq.bands[k];
        bands[k] = {b.freq_hz, b.gain_db, b.q, static_cast<std::uint8_t>(b.type), b.enabled};
    }
    return {bands, eq.enabled};
}

inline std::optional<std::size_t> position(const std::vector<std::string>& keys, const std::string& key) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    return static_cast<std::size_t>(it - keys.begin());
}

// What the controller's graph build fills from the state and the plan.
inline GraphSpec spec_from_state(const st::EngineState& s, const Plan& plan, std::uint64_t generation) {
    GraphSpec spec;
    for (const auto& [id, x] : s.strips) {
        StripSpec g;
        g.input_port = position(plan.inputs, x.source.device);
        g.channel_map = x.source.channels;
        g.limiter_enabled = x.limit_db.has_value();
        g.limiter_ceiling_db = x.limit_db.value_or(0.0f);
        g.denoise_enabled = x.denoise.enabled;
        g.denoise_amount = x.denoise.strength;
        g.gate = {x.gate.threshold_db, x.gate.range_db, x.gate.attack_ms, x.gate.hold_ms, x.gate.release_ms,
                  x.gate.enabled};
        g.comp = {x.comp.threshold_db, x.comp.ratio,   x.comp.attack_ms, x.comp.release_ms,
                  x.comp.knee_db,      x.comp.makeup_db, x.comp.enabled};
        std::tie(g.eq_bands, g.eq_enabled) = graph_eq(x.eq);
        g.strip_id = id;
        g.input_gain_db = x.input_gain_db;
        g.pan = x.pan;
        g.fader_db = x.fader_db;
        g.duck_threshold_db = x.priority_threshold_db;
        g.duck_depth_db = x.duck_db;
        g.priority_group = x.priority_group;
        for (std::uint8_t d : x.duck_groups)
            if (d >= 1 && d <= 4) g.duck_groups |= static_cast<std::uint8_t>(1u << (d - 1));
        g.mute = x.mute;
        g.solo = x.solo;
        g.mono = x.mono;
        g.channel_select = static_cast<std::uint8_t>(x.channel_select);
        spec.strips.push_back(std::move(g));
    }
    for (const auto& [id, x] : s.buses) {
        BusSpec g;
        for (const auto& o : x.outputs)
            if (auto port = position(plan.outputs, o.device)) g.outputs.push_back({*port, o.first_channel});
        g.limiter_enabled = x.limit_db.has_value();
        g.limiter_ceiling_db = x.limit_db.value_or(0.0f);
        g.channels = x.channels;
        g.comp = {x.comp.threshold_db, x.comp.ratio,   x.comp.attack_ms, x.comp.release_ms,
                  x.comp.knee_db,      x.comp.makeup_db, x.comp.enabled};
        std::tie(g.eq_bands, g.eq_enabled) = graph_eq(x.eq);
        g.bus_id = id;
        g.fader_db = x.fader_db;
        g.balance = x.balance;
        g.mute = x.mute;
        g.mono = x.mono;
        spec.buses.push_back(std::move(g));
    }
    for (const auto& [sid, strip] : s.strips) {
        std::vector<XpSpec> row;
        for (const auto& [bid, bus] : s.buses) {
            XpSpec xp;
            if (auto r = s.matrix.find(sid); r != s.matrix.end())
                if (auto c = r->second.find(bid); c != r->second.end()) xp = {c->second.gain_db, c->second.enabled};
            row.push_back(xp);
        }
        spec.crosspoints.push_back(std::move(row));
    }
    spec.output_port_channels = plan.output_channels;
    spec.duck_attack_ms = s.ducking.attack_ms;
    spec.duck_hold_ms = s.ducking.hold_ms;
    spec.duck_release_ms = s.ducking.release_ms;
    spec.ducking_enabled = s.ducking.enabled;
    spec.generation = generation;
    spec.sample_rate = s.engine.sample_rate;
    return spec;
}

// The demonstration state with every processor of every strip and bus on:
// all equaliser bands, suppressor, gate, compressor and limiter, and one
// muted bus unmuted so that its chain runs too.
inline st::EngineState demo_all_on(std::uint32_t rate) {
    st::EngineState s = kx_proto::model::demo_state();
    s.engine.sample_rate = rate;
    auto all_bands = [](st::Eq& eq) {
        eq.enabled = true;
        for (auto& b : eq.bands) b.enabled = true;
    };
    for (auto& [id, x] : s.strips) {
        all_bands(x.eq);
        x.denoise.enabled = true;
        x.gate.enabled = true;
        x.comp.enabled = true;
        x.limit_db = -1.0f;
        x.mute = false;
    }
    for (auto& [id, x] : s.buses) {
        all_bands(x.eq);
        x.comp.enabled = true;
        x.limit_db = -0.5f;
        x.mute = false;
    }
    s.buses.begin()->second.mono = true;
    return s;
}

// The all-on demonstration mix: its device plan and its graph description.
// A graph with the channel counts of its ports.
struct GraphSetup {
    GraphSpec spec;
    std::vector<std::size_t> inputs;   // input port channel counts
    std::vector<std::size_t> outputs;  // output port channel counts
};

// The maximal graph of the load benchmark (64 x 32) and of the golden test
// (cut down): stereo strips eight to a 16-channel input port, stereo buses
// four to an 8-channel output port, every strip sent to every bus, every
// processor on, ducking in two groups.
inline GraphSetup maximal_graph(std::size_t strips, std::size_t buses, bool suppress, std::uint32_t rate) {
    GraphSetup s;
    s.inputs.assign((strips + 7) / 8, 16);
    s.outputs.assign((buses + 3) / 4, 8);
    GraphSpec& spec = s.spec;
    spec.sample_rate = rate;
    spec.generation = 1;
    EqBands bands{};
    const float freq[] = {80.0f, 200.0f, 1000.0f, 3000.0f, 8000.0f, 14000.0f};
    const std::uint8_t type[] = {1, 2, 3, 3, 4, 5};
    for (std::size_t k = 0; k < bands.size(); ++k) bands[k] = {freq[k], k % 2 ? 3.0f : -2.0f, 0.9f, type[k], true};
    for (std::size_t i = 0; i < strips; ++i) {
        StripSpec x;
        x.strip_id = static_cast<std::uint32_t>(i + 1);
        x.input_port = i / 8;
        x.channel_map = {static_cast<std::uint16_t>(2 * (i % 8)), static_cast<std::uint16_t>(2 * (i % 8) + 1)};
        x.limiter_enabled = true;
        x.limiter_ceiling_db = -1.0f;
        x.denoise_enabled = suppress;
        x.denoise_amount = 0.8f;
        x.gate = {-45.0f, 30.0f, 1.0f, 50.0f, 200.0f, true};
        x.comp = {-24.0f, 3.0f, 10.0f, 150.0f, 6.0f, 3.0f, true};
        x.eq_bands = bands;
        x.eq_enabled = true;
        x.input_gain_db = 2.0f;
        x.fader_db = -3.0f;
        x.pan = 0.1f;
        x.duck_threshold_db = -35.0f;
        x.duck_depth_db = -15.0f;
        if (i % 16 == 0) x.priority_group = 1;
        else if (i % 16 == 1) x.priority_group = 2;
        else x.duck_groups = 0b0011;
        spec.strips.push_back(std::move(x));
    }
    for (std::size_t j = 0; j < buses; ++j) {
        BusSpec b;
        b.bus_id = static_cast<std::uint32_t>(j + 1);
        b.channels = 2;
        b.outputs = {{j / 4, 2 * (j % 4)}};
        b.limiter_enabled = true;
        b.limiter_ceiling_db = -0.3f;
        b.comp = {-18.0f, 2.0f, 5.0f, 100.0f, 4.0f, 0.0f, true};
        b.eq_bands = bands;
        b.eq_enabled = true;
        b.fader_db = -6.0f;
        b.balance = 0.1f;
        spec.buses.push_back(std::move(b));
    }
    spec.crosspoints.assign(strips, std::vector<XpSpec>(buses, XpSpec{-12.0f, true}));
    spec.output_port_channels = s.outputs;
    return s;
}

struct DemoMix {
    Plan plan;
    GraphSpec spec;
};
inline DemoMix demo_mix(std::uint32_t rate) {
    const st::EngineState s = demo_all_on(rate);
    Plan plan = plan_of(s);
    GraphSpec spec = spec_from_state(s, plan, 1);
    return {std::move(plan), std::move(spec)};
}

// Adds a six-channel source feeding a six-channel strip (id 100, every
// processor on) that is sent to every bus and to a new six-channel bus (id
// 100) on a six-channel output: the widths the demonstration lacks.
inline void add_wide_lines(DemoMix& mix) {
    GraphSpec& spec = mix.spec;
    const std::size_t in_port = mix.plan.input_channels.size();
    const std::size_t out_port = mix.plan.output_channels.size();
    mix.plan.input_channels.push_back(6);
    mix.plan.output_channels.push_back(6);
    spec.output_port_channels.push_back(6);

    StripSpec wide = spec.strips.front();
    wide.strip_id = 100;
    wide.input_port = in_port;
    wide.channel_map = {0, 1, 2, 3, 4, 5};
    wide.priority_group = 0;
    wide.duck_groups = 0b0011;
    spec.strips.push_back(wide);

    BusSpec bus = spec.buses.front();
    bus.bus_id = 100;
    bus.channels = 6;
    bus.outputs = {{out_port, 0}};
    spec.buses.push_back(bus);

    for (auto& row : spec.crosspoints) row.push_back(XpSpec{-6.0f, true});
    spec.crosspoints.push_back(std::vector<XpSpec>(spec.buses.size(), XpSpec{-3.0f, true}));
}

// Speech-like input: a tone with a slow on/off envelope (so that gates and
// ducking move) and a little noise on every channel; one second of it is
// computed up front and played in a loop.
class DemoSource {
public:
    DemoSource(const std::vector<std::size_t>& port_channels, std::uint32_t rate) : rate_(rate) {
        std::uint32_t seed = 1;
        for (std::size_t p = 0; p < port_channels.size(); ++p) {
            for (std::size_t c = 0; c < port_channels[p]; ++c) {
                std::vector<float> x(rate);
                const double f = 110.0 * static_cast<double>(p + c + 1);
                for (std::size_t t = 0; t < rate; ++t) {
                    const double time = static_cast<double>(t) / rate;
                    const double env = std::fmod(time + 0.13 * static_cast<double>(p), 0.5) < 0.3 ? 0.6 : 0.01;
                    seed = seed * 1664525u + 1013904223u;
                    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.01;
                    x[t] = static_cast<float>(env * std::sin(6.283185307179586 * f * time) + noise);
                }
                signals_.push_back(std::move(x));
            }
        }
    }

    // Copies the signal from `position` on into every port buffer. No allocation.
    void fill(kx_mixer::buffers::PortBufs& in, std::uint64_t position) const {
        std::size_t s = 0;
        for (std::size_t p = 0; p < in.size(); ++p) {
            for (std::size_t c = 0; c < in[p].channels; ++c, ++s) {
                const std::vector<float>& x = signals_[s];
                float* dst = in[p].channel(c);
                std::size_t at = static_cast<std::size_t>(position % rate_);
                for (std::size_t t = 0; t < in[p].frames; ++t) {
                    dst[t] = x[at];
                    if (++at == rate_) at = 0;
                }
            }
        }
    }

private:
    std::uint32_t rate_;
    std::vector<std::vector<float>> signals_;
};

}  // namespace kx_mixer_demo
