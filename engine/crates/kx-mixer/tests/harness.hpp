#pragma once
// What the controller and the recorder do around a graph, reduced to what the
// tests need: build a graph and publish its meter layout, start a take with
// its two rings, and run one audio-thread block the way the mixer does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kx_mixer/graph.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_mixer/record.hpp"

namespace kx_mixer_test {

using namespace kx_mixer;

inline graph::StripSpec strip(std::uint32_t id, std::size_t port, std::vector<std::uint16_t> channels) {
    graph::StripSpec s;
    s.strip_id = id;
    s.input_port = port;
    s.channel_map = std::move(channels);
    return s;
}

inline graph::BusSpec bus(std::uint32_t id, std::size_t channels, std::vector<graph::OutputSpec> outputs = {}) {
    graph::BusSpec b;
    b.bus_id = id;
    b.channels = channels;
    b.outputs = std::move(outputs);
    return b;
}

// Every strip sends to every bus at 0 dB.
inline void connect_all(graph::GraphSpec& spec) {
    spec.crosspoints.assign(spec.strips.size(), std::vector<graph::XpSpec>(spec.buses.size(), {0.0f, true}));
}

// The controller's graph build: the graph, then its layout in the meter store
// under the same generation.
inline std::unique_ptr<graph::Graph> build_graph(graph::GraphSpec spec, meters::MeterStore* store) {
    const std::uint64_t generation = spec.generation;
    auto g = std::make_unique<graph::Graph>(std::move(spec));
    if (store) store->set_layout(generation, g->meter_layout());
    return g;
}

// A recorder take: the tap for the audio thread and the writer's ring ends.
struct Take {
    std::unique_ptr<record::RecRt> rt;
    kx_audio_io::ring::SampleConsumer samples;
    record::BlockConsumer blocks;

    std::vector<record::RecBlock> drain_blocks() {
        std::vector<record::RecBlock> out;
        while (auto b = blocks.pop()) out.push_back(*b);
        return out;
    }
    std::vector<float> drain_samples() {
        std::vector<float> out(samples.size());
        samples.read(out);
        return out;
    }
};

inline Take start_take(std::vector<record::RecLineSpec> lines, bool mix, bool pre, std::uint32_t rate = 48000,
                       std::size_t sample_cap = 0, std::size_t block_cap = 0) {
    std::size_t total = 0;
    for (const auto& l : lines)
        if (l.own_file) total += l.channels;
    if (mix) total += 2;
    auto [ns, nb] = record::ring_sizes(rate, total);
    auto [stx, srx] = kx_audio_io::ring::make_samples(sample_cap ? sample_cap : ns);
    auto [btx, brx] = kx_audio_io::ring::make<record::RecBlock>(block_cap ? block_cap : nb);
    Take t;
    t.rt = std::make_unique<record::RecRt>(std::move(lines), mix, pre, std::move(stx), std::move(btx));
    t.samples = std::move(srx);
    t.blocks = std::move(brx);
    return t;
}

// One block as the mixer runs it with a take attached.
inline void run_block(graph::Graph& g, std::size_t n, const buffers::PortBufs& in, buffers::PortBufs& out,
                      meters::MeterStore* store, record::RecRt* rec, const record::GainRamp& ramp = {}) {
    if (rec) rec->begin_block(n);
    g.process_rec(n, in, out, store, rec);
    if (rec) rec->finish(n, ramp);
}

inline buffers::PortBufs ports(std::vector<std::size_t> channels) {
    return buffers::PortBufs(channels, buffers::kMaxFrames);
}

// Every sample of channel c of the port is value[c].
inline void fill_port(buffers::Planar& p, std::vector<float> value) {
    for (std::size_t c = 0; c < p.channels && c < value.size(); ++c)
        std::fill_n(p.channel(c), p.frames, value[c]);
}

}  // namespace kx_mixer_test
