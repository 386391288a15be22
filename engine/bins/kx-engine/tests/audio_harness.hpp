#pragma once
// The audio thread's working set driven pass by pass on the test thread:
// the controller's ring ends, a scripted timing (host time moves only when a
// wait or a test moves it) and small graphs.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "kx_engine/audio/rt.hpp"
#include "kx_mixer/graph.hpp"
#include "kx_mixer/meters.hpp"

namespace kx_engine_test {

using namespace kx_engine::audio;

inline constexpr std::uint64_t kTps = 1'000'000'000;  // host ticks: nanoseconds
inline constexpr std::uint32_t kRate = 48000;

// Time moves only here: a clock wait jumps to the block's due time, a master
// wait answers from the script (a time-out first lets its milliseconds pass),
// and every reading of the time may add `work` ticks, so that a pass's work
// takes exactly that long.
class ScriptTiming : public Timing {
public:
    ScriptTiming(std::uint32_t block, std::uint32_t rate) : Timing(block, rate), block_(block), rate_(rate) {}

    std::uint64_t now() override {
        const std::uint64_t t = t_;
        t_ += work;
        return t;
    }
    std::uint64_t ticks_per_second() override { return kTps; }
    std::uint64_t wait_clock() override {
        ++k_;
        const std::uint64_t due = start_ + k_ * block_ * kTps / rate_;
        if (t_ < due) t_ = due;
        return due;
    }
    void resync_clock() override {
        start_ = t_;
        k_ = 0;
    }
    bool wait_master(Stream&, std::uint32_t ms) override {
        waits.push_back(ms);
        bool signalled = master_default;
        if (!script.empty()) {
            signalled = script.front();
            script.pop_front();
        }
        if (!signalled) t_ += std::uint64_t{ms} * 1'000'000;
        return signalled;
    }

    std::uint64_t time() const { return t_; }
    void advance(std::uint64_t ticks) { t_ += ticks; }

    std::deque<bool> script;      // answers of the next master waits
    bool master_default = false;  // the answer once the script is used up
    std::vector<std::uint32_t> waits;  // milliseconds of every master wait
    std::uint64_t work = 0;       // ticks added by every reading of the time

private:
    std::uint64_t t_ = kTps;
    std::uint64_t start_ = kTps;
    std::uint64_t k_ = 0;
    std::uint64_t block_;
    std::uint64_t rate_;
};

// The host clock with a master wait that only looks: a test runs a pass
// right after the master's cycle has signalled.
class LookOnly : public Timing {
public:
    using Timing::Timing;
    bool wait_master(Stream& stream, std::uint32_t) override { return stream.wait(0); }
};

// One strip from channel 0 of input port 0 into a mono bus on output port 0
// (first channel 0), the strip's fader at `fader_db`, its send at `send_db`.
inline std::unique_ptr<Graph> line_graph(float fader_db, std::uint64_t generation = 1, float send_db = 0.0f,
                                         std::vector<std::size_t> out_ports = {1}) {
    kx_mixer::graph::GraphSpec spec;
    spec.sample_rate = kRate;
    spec.generation = generation;
    kx_mixer::graph::StripSpec s;
    s.strip_id = 1;
    s.input_port = 0;
    s.channel_map = {0};
    s.fader_db = fader_db;
    spec.strips.push_back(s);
    kx_mixer::graph::BusSpec b;
    b.bus_id = 1;
    b.channels = 1;
    b.outputs = {{0, 0}};
    spec.buses.push_back(b);
    spec.crosspoints = {{{send_db, true}}};
    spec.output_port_channels = std::move(out_ports);
    return std::make_unique<Graph>(std::move(spec));
}

inline RtSetup setup_of(std::vector<InPort> inputs, std::vector<std::size_t> in_channels, std::vector<OutPort> outputs,
                        std::vector<std::size_t> out_channels, std::uint32_t block = 480) {
    RtSetup s;
    s.inputs = std::move(inputs);
    s.outputs = std::move(outputs);
    s.input_bufs = kx_mixer::buffers::PortBufs(in_channels, kx_mixer::buffers::kMaxFrames);
    s.output_bufs = kx_mixer::buffers::PortBufs(out_channels, kx_mixer::buffers::kMaxFrames);
    s.block_frames = block;
    s.rate = kRate;
    return s;
}

// The controller's side of the rings around an `Rt` built on this thread.
struct Harness {
    explicit Harness(RtSetup setup, std::unique_ptr<Graph> first = line_graph(0.0f)) {
        auto [mtx, mrx] = kx_audio_io::ring::make<Msg>(kMessageRing);
        auto [gtx, grx] = kx_audio_io::ring::make<Garbage>(kGarbageRing);
        auto [etx, erx] = kx_audio_io::ring::make<RtEvent>(kEventRing);
        messages = std::move(mtx);
        garbage = std::move(grx);
        events = std::move(erx);
        const std::uint32_t block = setup.block_frames;
        stats = std::make_shared<Stats>(setup.inputs.size(), setup.outputs.size());
        auto t = std::make_unique<ScriptTiming>(block, kRate);
        timing = t.get();
        rt = std::make_unique<Rt>(std::move(setup), std::move(first), meters, std::move(mrx), std::move(gtx),
                                  std::move(etx), stats, nullptr, std::move(t));
    }

    void send(Msg m) { ASSERT_TRUE(messages.push(std::move(m))); }
    std::vector<Garbage> drain_garbage() {
        std::vector<Garbage> out;
        while (auto g = garbage.pop()) out.push_back(std::move(*g));
        return out;
    }
    std::vector<RtEvent> drain_events() {
        std::vector<RtEvent> out;
        while (auto e = events.pop()) out.push_back(*e);
        return out;
    }
    // Fills the garbage ring with placements beyond the input table.
    void fill_garbage_ring() {
        for (std::size_t i = 0; i < kGarbageRing; ++i) send(Msg::place_input(1000, InPort::empty()));
        ASSERT_TRUE(rt->pass());
        ASSERT_EQ(garbage.size(), kGarbageRing);
    }

    MsgProducer messages;
    GarbageConsumer garbage;
    EventConsumer events;
    std::shared_ptr<Stats> stats;
    std::shared_ptr<kx_mixer::meters::MeterStore> meters = std::make_shared<kx_mixer::meters::MeterStore>(96, 768);
    ScriptTiming* timing = nullptr;
    std::unique_ptr<Rt> rt;
};

}  // namespace kx_engine_test
