#pragma once
// A mix the size of the demonstration model with every processor switched on:
// two microphones keying ducking groups, music and game ducked by them, a
// stereo chat, a six-channel source; two stereo buses, a mono bus and a
// six-channel bus. Shared by the real-time test and the benchmark.
#include <cmath>
#include <cstdint>
#include <vector>

#include "kx_mixer/buffers.hpp"
#include "kx_mixer/graph.hpp"

namespace kx_mixer_demo {

using namespace kx_mixer::graph;

inline EqBands all_bands() {
    EqBands b{};
    const float freq[] = {80.0f, 200.0f, 1000.0f, 3000.0f, 8000.0f, 14000.0f};
    const std::uint8_t type[] = {1, 2, 3, 3, 4, 5};
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = {freq[k], k % 2 ? 3.0f : -2.0f, 0.9f, type[k], true};
    return b;
}

inline StripSpec demo_strip(std::uint32_t id, std::size_t port, std::vector<std::uint16_t> map) {
    StripSpec s;
    s.strip_id = id;
    s.input_port = port;
    s.channel_map = std::move(map);
    s.limiter_enabled = true;
    s.limiter_ceiling_db = -1.0f;
    s.denoise_enabled = true;
    s.denoise_amount = 0.8f;
    s.gate = GateSettings{-45.0f, 30.0f, 1.0f, 50.0f, 200.0f, true};
    s.comp = CompSettings{-24.0f, 3.0f, 10.0f, 150.0f, 6.0f, 3.0f, true};
    s.eq_bands = all_bands();
    s.eq_enabled = true;
    s.input_gain_db = 3.0f;
    s.fader_db = -3.0f;
    s.duck_threshold_db = -35.0f;
    s.duck_depth_db = -15.0f;
    return s;
}

inline BusSpec demo_bus(std::uint32_t id, std::size_t channels, std::size_t port) {
    BusSpec b;
    b.bus_id = id;
    b.channels = channels;
    b.outputs = {{port, 0}};
    b.limiter_enabled = true;
    b.limiter_ceiling_db = -0.3f;
    b.comp = CompSettings{-18.0f, 2.0f, 5.0f, 100.0f, 4.0f, 0.0f, true};
    b.eq_bands = all_bands();
    b.eq_enabled = true;
    b.fader_db = -1.0f;
    b.balance = 0.2f;
    return b;
}

// Input ports: a 2-channel interface, a 4-channel loop-back, a stereo chat
// device and a 6-channel device. Output ports: two stereo devices, a mono
// one and a 6-channel one.
inline const std::vector<std::size_t> kInputPorts{2, 4, 2, 6};
inline const std::vector<std::size_t> kOutputPorts{2, 2, 1, 6};

inline GraphSpec demo_spec(std::uint32_t rate) {
    GraphSpec spec;
    spec.sample_rate = rate;
    spec.generation = 1;

    auto mic = demo_strip(1, 0, {0});
    mic.priority_group = 1;
    auto mic2 = demo_strip(2, 0, {0, 1});
    mic2.priority_group = 1;
    mic2.channel_select = 1;
    auto music = demo_strip(3, 1, {0, 1});
    music.duck_groups = 0b0011;
    music.mono = true;
    auto game = demo_strip(4, 1, {2, 3});
    game.duck_groups = 0b0001;
    game.pan = 0.3f;
    auto chat = demo_strip(5, 2, {0, 1});
    chat.priority_group = 2;
    chat.duck_groups = 0b0011;  // keys group 2, ducked by group 1
    auto wide = demo_strip(6, 3, {0, 1, 2, 3, 4, 5});
    wide.duck_groups = 0b0001;
    spec.strips = {mic, mic2, music, game, chat, wide};

    auto a1 = demo_bus(10, 2, 0);
    auto a2 = demo_bus(11, 2, 1);
    a2.mono = true;
    auto b1 = demo_bus(12, 1, 2);
    auto b2 = demo_bus(13, 6, 3);
    spec.buses = {a1, a2, b1, b2};
    spec.crosspoints.assign(spec.strips.size(), std::vector<XpSpec>(spec.buses.size(), XpSpec{-2.0f, true}));
    spec.crosspoints[0][3] = XpSpec{0.0f, false};
    spec.output_port_channels = kOutputPorts;
    return spec;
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
