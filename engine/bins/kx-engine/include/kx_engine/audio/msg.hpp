#pragma once
// What travels between the controller and the audio thread: the port table
// entries, the master stream, the messages into the thread, the objects it
// hands back and the events it reports.
//
// Every type here moves without allocating: boxed objects travel as owning
// pointers, so a value can sit in a fixed ring slot and be moved in and out
// of it on the audio thread. Destroying a value that still owns an object
// frees it, which only the main thread may do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kx_audio_io/coreaudio_error.hpp"
#include "kx_audio_io/ports.hpp"
#include "kx_audio_io/stream.hpp"
#include "kx_audio_io/virt.hpp"
#include "kx_mixer/graph.hpp"
#include "kx_mixer/mixer.hpp"
#include "kx_mixer/params.hpp"
#include "kx_mixer/record.hpp"

namespace kx_engine::audio {

using kx_audio_io::coreaudio::Stream;
using kx_audio_io::ports::SlaveIn;
using kx_audio_io::ports::SlaveOut;
using kx_audio_io::ports::VirtIn;
using kx_audio_io::ports::VirtOut;
using kx_mixer::graph::Graph;
using kx_mixer::graph::ParamMsg;
using kx_mixer::mixer::Capture;
using kx_mixer::record::RecRt;

// What a port table entry holds.
enum class PortKind : std::uint8_t {
    master = 0,     // the master device's capture (inputs) or render (outputs)
    secondary = 1,  // a device on a thread of its own
    virt = 2,       // a virtual driver endpoint: silence in, nothing out
    none = 3,       // no port: silence in, output discarded
};

// One entry of the input port table.
struct InPort {
    PortKind kind = PortKind::none;
    std::unique_ptr<SlaveIn> slave;  // secondary
    std::size_t endpoint = 0;        // virt: the endpoint's index
    std::unique_ptr<VirtIn> virt;    // virt

    static InPort master_input();
    static InPort secondary(std::unique_ptr<SlaveIn> port);
    static InPort virtual_endpoint(std::size_t endpoint, std::unique_ptr<VirtIn> port);
    static InPort empty();
};

// One entry of the output port table.
struct OutPort {
    PortKind kind = PortKind::none;
    std::unique_ptr<SlaveOut> slave;
    std::size_t endpoint = 0;
    std::unique_ptr<VirtOut> virt;

    static OutPort master_output();
    static OutPort secondary(std::unique_ptr<SlaveOut> port);
    static OutPort virtual_endpoint(std::size_t endpoint, std::unique_ptr<VirtOut> port);
    static OutPort empty();
};

// The master device's open stream and the table entry it feeds: an input
// table index for a capture stream, an output table index for a render one.
struct MasterIo {
    MasterIo(Stream s, std::size_t port) : stream(std::move(s)), index(port) {}
    Stream stream;
    std::size_t index;
};

// A message into the audio thread. Tags 0 to 5 are the mixer's and travel in
// `mix`; the rest the audio thread handles itself. A tag above 11 stops the
// thread like `stop`.
struct Msg {
    enum Tag : std::uint32_t {
        param = 0,
        graph = 1,
        capture = 2,
        capture_end = 3,
        recorder = 4,
        recorder_end = 5,
        in_port = 7,
        out_port = 8,
        master = 9,
        latency_catch_up = 10,
        stop = 11,
    };

    std::uint32_t tag = stop;
    kx_mixer::mixer::MixMsg mix;          // tags 0..5
    std::size_t index = 0;                // in_port, out_port: the table entry
    InPort in;                            // in_port
    OutPort out;                          // out_port
    std::unique_ptr<MasterIo> master_io;  // master: none runs the internal clock
    bool flag = false;                    // latency_catch_up

    static Msg set_param(const ParamMsg& target, float value);
    static Msg swap_graph(std::unique_ptr<Graph> g);
    static Msg attach_capture(std::unique_ptr<Capture> c);
    static Msg end_capture();
    static Msg attach_recorder(std::unique_ptr<RecRt> r);
    static Msg end_recorder();
    static Msg place_input(std::size_t index, InPort port);
    static Msg place_output(std::size_t index, OutPort port);
    static Msg set_master(std::unique_ptr<MasterIo> m);
    static Msg set_latency_catch_up(bool on);
    static Msg make_stop();
};

// An object the audio thread hands back to the main thread, which frees it
// or passes it on (a capture to the voice analysis, a take to the recorder).
struct Garbage {
    enum Kind : std::uint64_t {
        graph = 0,
        capture = 1,
        recorder = 2,
        in_port = 3,
        out_port = 4,
        master = 5,
    };

    std::uint64_t kind = graph;
    std::unique_ptr<Graph> old_graph;
    std::unique_ptr<Capture> ended_capture;
    std::unique_ptr<RecRt> released_recorder;
    InPort in;
    OutPort out;
    std::unique_ptr<MasterIo> master_io;

    static Garbage of(std::unique_ptr<Graph> g);
    static Garbage of(std::unique_ptr<Capture> c);
    static Garbage of(std::unique_ptr<RecRt> r);
    static Garbage of(InPort p);
    static Garbage of(OutPort p);
    static Garbage of(std::unique_ptr<MasterIo> m);
};

// An event the audio thread reports. A plain value.
struct RtEvent {
    enum Kind : std::uint8_t {
        master_failed = 0,   // error (or none)
        master_running = 1,
        master_late = 2,
        master_back = 3,     // duration_ms since it went late
        input_lost = 4,      // port, error
        output_lost = 5,     // port, error
        resync = 6,          // direction, port
        empty = 255,
    };
    static constexpr std::uint32_t kNoError = 0xFFFFFFFFu;

    std::uint8_t kind = empty;
    std::uint32_t error_kind = kNoError;  // an RtError kind, all bits set for none
    std::uint32_t status = 0;             // the RtError's status code
    std::size_t port = 0;
    std::uint8_t direction = 0;           // 0 input, 1 output
    std::uint32_t duration_ms = 0;

    // The error as the stream or port reported it, or nothing.
    std::optional<kx_audio_io::coreaudio::RtError> error() const;
    static RtEvent with_error(Kind kind, const std::optional<kx_audio_io::coreaudio::RtError>& e);
};

}  // namespace kx_engine::audio
