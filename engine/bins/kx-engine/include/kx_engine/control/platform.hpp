#pragma once
// What the controller takes from outside the program's own parts: the
// clock, where its log lines go, and the services of the machine it runs on
// (the audio thread's start, how long a device may take to open, the
// recording folder's volume, the login item, the mixer's launch). The
// controller owns every other part and calls it directly; a test swaps only
// what is here, and the platform stand-ins simulate the rest (devices, hot
// keys, the menu, the audio-server host).
//
// Main thread only, unless a member says otherwise.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_engine/audio/msg.hpp"
#include "kx_engine/audio/rt.hpp"
#include "kx_engine/audio/thread.hpp"
#include "kx_engine/ipc.hpp"
#include "kx_engine/record/recorder.hpp"
#include "kx_mixer/graph.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_proto/pipe/rt/oneshot.hpp"
#include "kx_proto/pipe/server.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::control {

class Control;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Level = kx_engine::ipc::Level;
using Answer = kx_proto::pipe::server::Answer;
using Reply = kx_proto::pipe::rt::OneShotTx<Answer>;
using LogFn = std::function<void(Level, std::string_view)>;

// Room of the message ring into the audio thread.
inline constexpr std::size_t MSG_RING = 4096;

// The audio thread's own message: the controller orders and hands them on;
// what they carry is the audio side's business.
using Msg = kx_engine::audio::Msg;

// The devices the audio side opens: inputs and outputs in port order, the
// master, and one channel count per input and output.
struct DevicePlan {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::optional<std::string> master;
    std::vector<std::uint16_t> input_channels;
    std::vector<std::uint16_t> output_channels;

    // Same inputs and outputs in the same order and the same master: the
    // running devices can take a new graph without reopening anything.
    bool same_devices(const DevicePlan& o) const {
        return inputs == o.inputs && outputs == o.outputs && master == o.master;
    }
};

// Why the mixer program did not start: whether none of the names exists
// next to the engine, and the error's text.
struct LaunchFailure {
    bool not_found = false;
    std::string text;
};

// How the device side starts the audio thread and opens devices.
struct DeviceOptions {
    using Spawn = std::function<kx_proto::Result<audio::AudioThread, std::string>(
        audio::RtSetup, std::unique_ptr<kx_mixer::graph::Graph>, std::shared_ptr<kx_mixer::meters::MeterStore>)>;
    // Starts the audio thread; `audio::start` on the host clock here.
    Spawn spawn;
    // How long a device thread may take to report its stream.
    std::chrono::milliseconds open_timeout{5000};
};

struct Platform {
    std::function<Instant()> now;
    LogFn log;
    // The pause between two looks at a take that shut-down waits for.
    std::function<void(Clock::duration)> sleep;
    DeviceOptions devices;
    // The recording folder's volume queries and the default folder; the
    // controller fills in the rest of the recorder's options.
    record::RecorderOptions recorder;
    // Writes or removes the login item for the executable.
    std::function<kx_proto::Result<void, std::string>(const std::filesystem::path&, bool)> set_autostart;
    // Starts the first of the names that exists next to the engine, not
    // waiting for it.
    std::function<kx_proto::Result<void, LaunchFailure>(const std::vector<std::string>&)> launch_sibling;

    // This machine's: the steady clock, the engine log, a real sleep, the
    // audio thread on the host clock, the system's volume queries, login
    // item and process launch.
    static Platform host();
};

}  // namespace kx_engine::control
