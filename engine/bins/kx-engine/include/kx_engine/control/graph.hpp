#pragma once
// Graph building: the live state and the device plan's port lists become the
// flat description of the real-time graph, with the maps from strip and bus
// ids to graph positions that live parameter messages need, and the meter
// layout published under the same generation.
//
// Main thread only; building allocates, and the graph is complete before it
// reaches the audio thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "kx_mixer/graph.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_engine::control {

// The graph's six equaliser bands and its switch.
struct MxEq {
    kx_mixer::graph::EqBands bands;
    bool enabled = false;
};

// Band k copies the state's band k; a missing band is 1000 Hz, 0 dB, Q 0.7,
// a disabled bell; bands beyond the sixth are left out.
MxEq mx_eq(const kx_proto::state::Eq& eq);

// Graph positions of strip and bus ids, as the last build placed them.
struct GraphIndex {
    std::map<std::uint32_t, std::size_t> strips;
    std::map<std::uint32_t, std::size_t> buses;
};

// What a build takes from the device plan: the input and output device keys
// in plan order and one channel count per output port.
struct PlanPorts {
    std::span<const std::string> inputs;
    std::span<const std::string> outputs;
    std::span<const std::size_t> output_channels;
};

// The description of the graph for the state and the plan, strips and buses
// in ascending id, with the maps of their positions.
kx_mixer::graph::GraphSpec graph_spec(const kx_proto::state::EngineState& state, const PlanPorts& plan,
                                      std::uint64_t generation, GraphIndex& index);

// The controller's build: raises `generation` by one and uses the new value,
// replaces `index`, builds the graph and publishes its meter layout in
// `meters` (when given) under that generation.
std::unique_ptr<kx_mixer::graph::Graph> build_graph(const kx_proto::state::EngineState& state, const PlanPorts& plan,
                                                    std::uint64_t& generation, GraphIndex& index,
                                                    kx_mixer::meters::MeterStore* meters);

// Every device key the mix uses: strip sources and bus outputs, each once.
std::set<std::string> referenced(const kx_proto::state::EngineState& state);

}  // namespace kx_engine::control
