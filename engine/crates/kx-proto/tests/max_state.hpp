#pragma once
// The largest mix the state allows, as the mixer's load benchmark describes
// its maximal graph: 64 stereo strips and 32 stereo buses, every strip sent
// to every bus, every processor on (six equaliser bands, gate, compressor,
// limiter on each strip; six bands, compressor, limiter on each bus),
// ducking in two groups with 8 strips that trigger and 56 that are lowered.
// Built on the demonstration state (engine, driver, virtual endpoints,
// settings), with eight 16-channel inputs and a stereo output per bus of
// its own. Shared by the state tests and the state benchmark.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kx_proto/model.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_proto_max {

namespace st = kx_proto::state;

inline std::string max_input_key(std::size_t port) { return "wasapi:capture:max-in-" + std::to_string(port); }
inline std::string max_output_key(std::size_t port) { return "wasapi:render:max-out-" + std::to_string(port); }

inline st::Eq max_eq() {
    static constexpr float kFreq[] = {80.0f, 200.0f, 1000.0f, 3000.0f, 8000.0f, 14000.0f};
    static constexpr st::EqType kType[] = {st::EqType::HighPass24, st::EqType::LowShelf, st::EqType::Bell,
                                           st::EqType::Bell,       st::EqType::HighShelf, st::EqType::LowPass};
    st::Eq eq;
    eq.enabled = true;
    for (std::size_t k = 0; k < eq.bands.size(); ++k)
        eq.bands[k] = st::EqBand{true, kType[k], kFreq[k], k % 2 ? 3.0f : -2.0f, 0.9f};
    return eq;
}

inline st::EngineState maximal_state(std::size_t strips = 64, std::size_t buses = 32) {
    st::EngineState s = kx_proto::model::demo_state();
    s.strips.clear();
    s.buses.clear();
    s.matrix.clear();
    s.hotkeys.clear();
    s.recorder.selection.sources.clear();
    auto device = [](std::string name, st::Direction dir, std::uint16_t channels) {
        st::Device d;
        d.name = std::move(name);
        d.direction = dir;
        d.kind = st::DeviceKind::Wasapi;
        d.channels = channels;
        d.sample_rate = 48000;
        d.mode = st::DeviceMode::Shared;
        d.period_frames = 128;
        return d;
    };
    for (std::size_t p = 0; p < (strips + 7) / 8; ++p)
        s.devices.emplace(max_input_key(p), device("Input " + std::to_string(p + 1), st::Direction::Input, 16));
    // A device is fed by one bus at most.
    for (std::size_t p = 0; p < buses; ++p)
        s.devices.emplace(max_output_key(p), device("Output " + std::to_string(p + 1), st::Direction::Output, 2));

    s.ducking.groups = {st::DuckGroup{1, "Voice"}, st::DuckGroup{2, "Chat"}};
    const st::Eq eq = max_eq();
    for (std::size_t j = 0; j < buses; ++j) {
        st::Bus b = st::Bus::make("Bus " + std::to_string(j + 1), 2);
        b.outputs = {st::BusOutput{max_output_key(j), 0}};
        b.limit_db = -0.3f;
        b.comp = st::Comp{true, -18.0f, 2.0f, 5.0f, 100.0f, 4.0f, 0.0f};
        b.eq = eq;
        b.fader_db = -6.0f;
        b.balance = 0.1f;
        s.buses.emplace(static_cast<std::uint32_t>(j + 1), std::move(b));
    }
    for (std::size_t i = 0; i < strips; ++i) {
        const auto ch = static_cast<std::uint16_t>(2 * (i % 8));
        st::Strip x = st::Strip::make("Strip " + std::to_string(i + 1),
                                      st::Source{max_input_key(i / 8), {ch, static_cast<std::uint16_t>(ch + 1)}},
                                      "#5FD9CB");
        x.limit_db = -1.0f;
        x.denoise = st::Denoise{false, 0.8f};
        x.gate = st::Gate{true, -45.0f, 30.0f, 1.0f, 50.0f, 200.0f};
        x.comp = st::Comp{true, -24.0f, 3.0f, 10.0f, 150.0f, 6.0f, 3.0f};
        x.eq = eq;
        x.input_gain_db = 2.0f;
        x.fader_db = -3.0f;
        x.pan = 0.1f;
        x.priority_threshold_db = -35.0f;
        x.duck_db = -15.0f;
        if (i % 16 == 0)
            x.priority_group = 1;
        else if (i % 16 == 1)
            x.priority_group = 2;
        else
            x.duck_groups = {1, 2};
        x.sync_ducking_mirrors();
        const auto id = static_cast<std::uint32_t>(i + 1);
        s.strips.emplace(id, std::move(x));
        st::MatrixRow row;
        for (std::size_t j = 0; j < buses; ++j) row.emplace(static_cast<std::uint32_t>(j + 1), st::Crosspoint{true, -12.0f});
        s.matrix.emplace(id, std::move(row));
    }
    return s;
}

}  // namespace kx_proto_max
