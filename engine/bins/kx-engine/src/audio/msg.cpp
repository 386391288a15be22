// Constructors of the messages, port entries and hand-back records.
#include "kx_engine/audio/msg.hpp"

namespace kx_engine::audio {

using kx_audio_io::coreaudio::RtError;
using kx_mixer::mixer::MixMsg;

// A master entry owns no object: both pointers stay null and the endpoint is 0, so `owns_object`
// in rt.cpp is false for it and nothing is handed back when it is replaced.
InPort InPort::master_input() { return InPort{PortKind::master, nullptr, 0, nullptr}; }
InPort InPort::secondary(std::unique_ptr<SlaveIn> port) {
    return InPort{PortKind::secondary, std::move(port), 0, nullptr};
}
// A virtual entry keeps its endpoint number beside the owned port; the secondary pointer stays
// null.
InPort InPort::virtual_endpoint(std::size_t endpoint, std::unique_ptr<VirtIn> port) {
    return InPort{PortKind::virt, nullptr, endpoint, std::move(port)};
}
InPort InPort::empty() { return InPort{}; }

OutPort OutPort::master_output() { return OutPort{PortKind::master, nullptr, 0, nullptr}; }
OutPort OutPort::secondary(std::unique_ptr<SlaveOut> port) {
    return OutPort{PortKind::secondary, std::move(port), 0, nullptr};
}
OutPort OutPort::virtual_endpoint(std::size_t endpoint, std::unique_ptr<VirtOut> port) {
    return OutPort{PortKind::virt, nullptr, endpoint, std::move(port)};
}
OutPort OutPort::empty() { return OutPort{}; }

namespace {
// Shared by the six mixer constructors. `Rt::messages` copies this tag into the MixMsg kind before
// applying it, so these tag values have to equal the matching `MixMsg::Kind` values.
Msg mixer_msg(std::uint32_t tag, MixMsg mix) {
    Msg m;
    m.tag = tag;
    m.mix = std::move(mix);
    return m;
}
}  // namespace

Msg Msg::set_param(const ParamMsg& target, float value) { return mixer_msg(param, MixMsg::set(target, value)); }
Msg Msg::swap_graph(std::unique_ptr<Graph> g) { return mixer_msg(graph, MixMsg::swap(std::move(g))); }
Msg Msg::attach_capture(std::unique_ptr<Capture> c) {
    return mixer_msg(capture, MixMsg::attach_capture(std::move(c)));
}
Msg Msg::end_capture() { return mixer_msg(capture_end, MixMsg::end_capture()); }
Msg Msg::attach_recorder(std::unique_ptr<RecRt> r) {
    return mixer_msg(recorder, MixMsg::attach_recorder(std::move(r)));
}
Msg Msg::end_recorder() { return mixer_msg(recorder_end, MixMsg::end_recorder()); }

// The slot index travels with the port; the audio thread hands the port straight back as garbage
// when the index is past the end of its port list.
Msg Msg::place_input(std::size_t i, InPort port) {
    Msg m;
    m.tag = in_port;
    m.index = i;
    m.in = std::move(port);
    return m;
}

Msg Msg::place_output(std::size_t i, OutPort port) {
    Msg m;
    m.tag = out_port;
    m.index = i;
    m.out = std::move(port);
    return m;
}

// A null io is accepted: the audio thread then hands back its current master and runs the next
// passes on its internal clock.
Msg Msg::set_master(std::unique_ptr<MasterIo> io) {
    Msg m;
    m.tag = master;
    m.master_io = std::move(io);
    return m;
}

Msg Msg::set_latency_catch_up(bool on) {
    Msg m;
    m.tag = latency_catch_up;
    m.flag = on;
    return m;
}

// The stop request is a default Msg with no payload set.
Msg Msg::make_stop() { return Msg{}; }

// Each overload records in `kind` which member holds the object, so whoever drains the garbage
// ring knows which one to release.
Garbage Garbage::of(std::unique_ptr<Graph> g) {
    Garbage out;
    out.kind = graph;
    out.old_graph = std::move(g);
    return out;
}
Garbage Garbage::of(std::unique_ptr<Capture> c) {
    Garbage out;
    out.kind = capture;
    out.ended_capture = std::move(c);
    return out;
}
Garbage Garbage::of(std::unique_ptr<RecRt> r) {
    Garbage out;
    out.kind = recorder;
    out.released_recorder = std::move(r);
    return out;
}
Garbage Garbage::of(InPort p) {
    Garbage out;
    out.kind = in_port;
    out.in = std::move(p);
    return out;
}
Garbage Garbage::of(OutPort p) {
    Garbage out;
    out.kind = out_port;
    out.out = std::move(p);
    return out;
}
Garbage Garbage::of(std::unique_ptr<MasterIo> m) {
    Garbage out;
    out.kind = master;
    out.master_io = std::move(m);
    return out;
}

// kNoError, or any stored number above the last RtError kind, reads as no error, so an
// out-of-range value is never cast into a kind the enum does not name.
std::optional<RtError> RtEvent::error() const {
    if (error_kind == kNoError || error_kind > static_cast<std::uint32_t>(RtError::Kind::TooManyFrames))
        return std::nullopt;
    return RtError{static_cast<RtError::Kind>(error_kind), static_cast<std::int32_t>(status)};
}

// Without an error, `error_kind` and `status` keep their defaults; the status is stored as uint32
// and `error()` casts it back to int32, keeping the bits.
RtEvent RtEvent::with_error(Kind kind, const std::optional<RtError>& e) {
    RtEvent ev;
    ev.kind = kind;
    if (e) {
        ev.error_kind = static_cast<std::uint32_t>(e->kind);
        ev.status = static_cast<std::uint32_t>(e->status);
    }
    return ev;
}

}  // namespace kx_engine::audio
