#pragma once
// The audio thread's owner of the live graph. It takes the control messages
// that concern the mix (parameter changes, a new graph, a voice capture, a
// recording take and their ends), runs one block at a time, swaps graphs
// without a click (a 10 ms crossfade when the output ports stay the same,
// else a 5 ms fade-in) and keeps what it replaced in slots for the audio
// thread to collect and send back to the main thread.
//
// Thread contract: built on the audio thread's setup with the first graph;
// afterwards only the audio thread calls it. `apply`, `process`,
// `release_recorder` and the `take_*` members never allocate, free, lock or
// wait: a message that cannot be taken now is handed back to be offered
// again later, and nothing the mixer drops is ever freed here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kx_mixer/buffers.hpp"
#include "kx_mixer/graph.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_mixer/params.hpp"
#include "kx_mixer/record.hpp"

namespace kx_mixer::mixer {

// A voice capture in progress: one mono sample per frame of the captured strip.
struct Capture {
    std::vector<float> samples;  // its length is the capacity; sized on the main thread
    std::size_t filled = 0;      // samples captured so far
    std::uint32_t strip = 0;     // id of the captured strip
};

// The mixer's part of the audio thread's control message (kinds 0 to 5).
// Boxed objects travel as owning pointers, so moving a message never
// allocates.
struct MixMsg {
    enum class Kind : std::uint32_t {
        param = 0,         // set_param on the live graph
        graph = 1,         // swap to a new graph
        capture = 2,       // attach a voice capture
        capture_end = 3,   // stop the voice capture
        recorder = 4,      // attach a recording take
        recorder_end = 5,  // stop the recording take
    };

    Kind kind = Kind::param;
    graph::ParamMsg param;
    float value = 0.0f;
    std::unique_ptr<graph::Graph> new_graph;
    std::unique_ptr<Capture> capture;
    std::unique_ptr<record::RecRt> recorder;

    static MixMsg set(const graph::ParamMsg& p, float value);
    static MixMsg swap(std::unique_ptr<graph::Graph> g);
    static MixMsg attach_capture(std::unique_ptr<Capture> c);
    static MixMsg end_capture();
    static MixMsg attach_recorder(std::unique_ptr<record::RecRt> r);
    static MixMsg end_recorder();
};

class Mixer {
public:
    // Crossfade lengths, in milliseconds of the new graph's rate.
    static constexpr float kCrossfadeMs = 10.0f;  // same output ports
    static constexpr float kFadeInMs = 5.0f;      // different output ports

    enum class Transition : std::uint8_t { crossfade, fade_in };

    // Audio thread setup: the first graph, live at once without a fade.
    explicit Mixer(std::unique_ptr<graph::Graph> first);

    // Audio thread: takes the message (nothing comes back) or hands it back
    // unchanged when it cannot be taken now: a graph while a replaced one
    // waits to be collected, a capture or a take while one runs or waits.
    std::optional<MixMsg> apply(MixMsg msg);

    // Audio thread: one block of min(frames, 4096) frames from the input port
    // buffers into the output port buffers, with meters when a store is given.
    void process(std::size_t frames, const buffers::PortBufs& inputs, buffers::PortBufs& outputs,
                 meters::MeterStore* meters);

    // Audio thread, at shut-down or restart with a take running: the released
    // take, or else the attached one; clears a pending stop.
    std::unique_ptr<record::RecRt> release_recorder();

    // Audio thread, once per block before `process`: the engine's output fade,
    // applied to the recorded lines.
    void set_ramp(const record::GainRamp& r) { ramp_ = r; }

    // Audio thread: what waits to be sent back to the main thread. Look first
    // (`has_*`), take only when the return ring has room.
    bool has_retired() const { return retired_ != nullptr; }
    std::unique_ptr<graph::Graph> take_retired() { return std::move(retired_); }
    bool has_finished_capture() const { return finished_capture_ != nullptr; }
    std::unique_ptr<Capture> take_finished_capture() { return std::move(finished_capture_); }
    bool has_released_recorder() const { return released_ != nullptr; }
    std::unique_ptr<record::RecRt> take_released_recorder() { return std::move(released_); }

    // --- read-outs ---
    graph::Graph& graph() { return *graph_; }
    const graph::Graph& graph() const { return *graph_; }
    const graph::Graph* old_graph() const { return old_.get(); }
    bool in_transition() const { return position_ < length_; }
    std::uint32_t transition_position() const { return position_; }
    std::uint32_t transition_length() const { return length_; }
    Transition transition_mode() const { return mode_; }
    const Capture* capture() const { return capture_.get(); }
    const record::RecRt* recorder() const { return recorder_.get(); }
    bool stopping() const { return stopping_; }

private:
    void swap(std::unique_ptr<graph::Graph>& incoming);
    void stop_recorder();
    void finish_transition(std::size_t n, buffers::PortBufs& outputs, const buffers::PortBufs& inputs);

    std::unique_ptr<graph::Graph> old_;      // fading out, or waiting to retire
    std::uint32_t position_ = 0;             // frames of the transition done
    std::uint32_t length_ = 0;               // frames of the transition
    std::unique_ptr<graph::Graph> retired_;  // waiting to be collected
    std::unique_ptr<Capture> capture_;
    std::unique_ptr<Capture> finished_capture_;
    std::unique_ptr<record::RecRt> recorder_;
    std::unique_ptr<record::RecRt> released_;  // end marker queued, waiting to be collected
    std::unique_ptr<graph::Graph> graph_;      // live
    record::GainRamp ramp_;
    Transition mode_ = Transition::crossfade;
    bool stopping_ = false;  // stop asked, end marker not yet queued
};

}  // namespace kx_mixer::mixer
