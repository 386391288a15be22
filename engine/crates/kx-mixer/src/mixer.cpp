// The mixer: message intake, graph swaps with their crossfade or fade-in,
// the voice capture and the recording take around each block.
#include "kx_mixer/mixer.hpp"

#include <algorithm>

#include "kx_dsp/units.hpp"

namespace kx_mixer::mixer {

namespace {

bool same_ports(const buffers::PortBufs& a, const buffers::PortBufs& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t p = 0; p < a.size(); ++p)
        if (a[p].channels != b[p].channels) return false;
    return true;
}

std::uint32_t fade_frames(std::uint32_t rate, float ms) {
    const std::uint32_t frames = kx_dsp::units::saturate_u32(static_cast<double>(rate) * ms / 1000.0);
    return std::max<std::uint32_t>(frames, 1);
}

// The new graph's share at frame k of a transition.
float share(std::uint32_t position, std::size_t k, std::uint32_t length) {
    return std::min(static_cast<float>(position + k) / static_cast<float>(length), 1.0f);
}

}  // namespace

MixMsg MixMsg::set(const graph::ParamMsg& p, float value) {
    MixMsg m;
    m.kind = Kind::param;
    m.param = p;
    m.value = value;
    return m;
}

MixMsg MixMsg::swap(std::unique_ptr<graph::Graph> g) {
    MixMsg m;
    m.kind = Kind::graph;
    m.new_graph = std::move(g);
    return m;
}

MixMsg MixMsg::attach_capture(std::unique_ptr<Capture> c) {
    MixMsg m;
    m.kind = Kind::capture;
    m.capture = std::move(c);
    return m;
}

MixMsg MixMsg::end_capture() {
    MixMsg m;
    m.kind = Kind::capture_end;
    return m;
}

MixMsg MixMsg::attach_recorder(std::unique_ptr<record::RecRt> r) {
    MixMsg m;
    m.kind = Kind::recorder;
    m.recorder = std::move(r);
    return m;
}

MixMsg MixMsg::end_recorder() {
    MixMsg m;
    m.kind = Kind::recorder_end;
    return m;
}

Mixer::Mixer(std::unique_ptr<graph::Graph> first) : graph_(std::move(first)) {}

std::optional<MixMsg> Mixer::apply(MixMsg msg) {
    switch (msg.kind) {
        case MixMsg::Kind::param:
            graph_->set_param(msg.param, msg.value);
            return std::nullopt;
        case MixMsg::Kind::graph:
            if (retired_) return msg;  // the slot it would need is taken
            if (msg.new_graph) swap(msg.new_graph);
            return std::nullopt;
        case MixMsg::Kind::capture:
            if (capture_ || finished_capture_) return msg;
            capture_ = std::move(msg.capture);
            return std::nullopt;
        case MixMsg::Kind::capture_end:
            if (!finished_capture_) finished_capture_ = std::move(capture_);
            return std::nullopt;
        case MixMsg::Kind::recorder:
            if (recorder_ || released_) return msg;
            recorder_ = std::move(msg.recorder);
            stopping_ = false;
            return std::nullopt;
        case MixMsg::Kind::recorder_end:
            stop_recorder();
            return std::nullopt;
    }
    return std::nullopt;
}

void Mixer::swap(std::unique_ptr<graph::Graph>& incoming) {
    const bool same = same_ports(incoming->port_bufs, graph_->port_bufs);
    // No one reads the live graph's suppressed blocks any more: an earlier
    // transition's old graph is retired below, and the live graph becomes
    // the side that reads the new one's.
    graph_->end_handover();
    incoming->adopt_dynamics(*graph_);

    // An earlier transition's old graph leaves first; the retired slot is
    // free, or the swap would have been refused.
    const bool moved_old = old_ != nullptr;
    if (moved_old) retired_ = std::move(old_);

    std::unique_ptr<graph::Graph> previous = std::move(graph_);
    graph_ = std::move(incoming);
    if (same) {
        old_ = std::move(previous);
        mode_ = Transition::crossfade;
        length_ = fade_frames(graph_->rate, kCrossfadeMs);
    } else {
        // The old graph's ports are not the new ones: it stops at once.
        if (moved_old)
            old_ = std::move(previous);
        else
            retired_ = std::move(previous);
        mode_ = Transition::fade_in;
        length_ = fade_frames(graph_->rate, kFadeInMs);
    }
    position_ = 0;
}

void Mixer::stop_recorder() {
    if (!recorder_) return;
    stopping_ = true;
    if (released_) return;
    // A full block ring keeps the stop pending; `process` retries.
    if (recorder_->push_end()) {
        released_ = std::move(recorder_);
        stopping_ = false;
    }
}

std::unique_ptr<record::RecRt> Mixer::release_recorder() {
    stopping_ = false;
    if (released_) return std::move(released_);
    return std::move(recorder_);
}

void Mixer::process(std::size_t frames, const buffers::PortBufs& inputs, buffers::PortBufs& outputs,
                    meters::MeterStore* meters) {
    const std::size_t n = std::min(frames, buffers::kMaxFrames);
    graph::Graph& g = *graph_;

    if (capture_) {
        g.capture_kind = graph::kCaptureStrip;
        g.capture_strip = capture_->strip;
    } else {
        g.capture_kind = graph::kCaptureNone;
        g.capture_strip = 0;
    }

    if (stopping_ && !released_ && recorder_ && recorder_->push_end()) {
        released_ = std::move(recorder_);
        stopping_ = false;
    }

    if (recorder_) {
        recorder_->begin_block(n);
        g.process_rec(n, inputs, outputs, meters, recorder_.get());
        recorder_->finish(n, ramp_);
    } else {
        g.process_rec(n, inputs, outputs, meters, nullptr);
    }

    if (capture_) {
        Capture& c = *capture_;
        const std::size_t room = c.samples.size() - std::min(c.filled, c.samples.size());
        const std::size_t count = std::min({room, g.captured, g.capture.size()});
        std::copy_n(g.capture.begin(), count, c.samples.begin() + static_cast<std::ptrdiff_t>(c.filled));
        c.filled += count;
        if (c.filled >= c.samples.size() && !finished_capture_) finished_capture_ = std::move(capture_);
    }

    if (position_ < length_) finish_transition(n, outputs, inputs);
}

void Mixer::finish_transition(std::size_t n, buffers::PortBufs& outputs, const buffers::PortBufs& inputs) {
    if (mode_ == Transition::crossfade && old_) {
        // The old graph renders into the live graph's spare port buffers.
        buffers::PortBufs& faded = graph_->port_bufs;
        old_->capture_kind = graph::kCaptureNone;
        old_->process_rec(n, inputs, faded, nullptr, nullptr);
        const std::size_t ports = std::min(outputs.size(), faded.size());
        for (std::size_t p = 0; p < ports; ++p) {
            const std::size_t channels = std::min(outputs[p].channels, faded[p].channels);
            const std::size_t len = std::min({n, outputs[p].frames, faded[p].frames});
            for (std::size_t c = 0; c < channels; ++c) {
                float* y = outputs[p].channel(c);
                const float* o = faded[p].channel(c);
                for (std::size_t k = 0; k < len; ++k) {
                    const float x = share(position_, k, length_);
                    y[k] = x * y[k] + (1.0f - x) * o[k];
                }
            }
        }
    } else if (mode_ == Transition::fade_in) {
        for (std::size_t p = 0; p < outputs.size(); ++p) {
            const std::size_t len = std::min(n, outputs[p].frames);
            for (std::size_t c = 0; c < outputs[p].channels; ++c) {
                float* y = outputs[p].channel(c);
                for (std::size_t k = 0; k < len; ++k) y[k] *= share(position_, k, length_);
            }
        }
    }

    const std::uint64_t next = static_cast<std::uint64_t>(position_) + n;
    position_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, length_));
    if (position_ < length_) return;
    if (old_ && retired_) {
        // Nowhere to put it yet: hold the transition one frame short and
        // retry with the next block.
        position_ = length_ - 1;
        return;
    }
    if (old_) retired_ = std::move(old_);
    graph_->end_handover();
}

}  // namespace kx_mixer::mixer
