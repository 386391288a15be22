#pragma once
// The cable lifecycle worker: the engine's only writer of the cable file.
// It runs on its own thread, "cable-lifecycle", because each change means
// writing the file and then waiting (up to the settle time) for the audio
// system to show or drop the cable devices. It also checks that the plug-in
// is installed, reads its version, and reports for every cable whether its
// device appeared.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kx_audio_io/coreaudio.hpp"
#include "kx_engine/cables/file.hpp"
#include "kx_engine/cables/worker.hpp"
#include "kx_proto/cables.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::cables::mac {

using Slots = std::set<std::uint8_t>;

// The device lookup: the cable slots whose devices the audio system lists
// now, or none when the device list cannot be read. Called on the worker's
// thread only.
using Probe = std::function<std::optional<Slots>()>;

// The cable slots among listed devices: rows whose UID is the cable prefix
// followed by an unsigned 16-bit decimal number n (an optional "+", digits
// only) from 1 to 30 give slot n - 1; each slot counts once.
Slots cable_slots(const std::vector<kx_audio_io::coreaudio::DeviceInfo>& rows);
// The real lookup: `cable_slots` of the CoreAudio device list.
std::optional<Slots> visible_slots();

struct Options {
    std::filesystem::path cable_file = kCableFile;
    std::filesystem::path bundle = kPluginBundle;
    std::chrono::milliseconds settle{6000};  // longest wait for the devices to match the file
    std::chrono::milliseconds poll{100};     // pause between two looks at the device list
    Probe probe = visible_slots;
};

// One cable as the worker manages it.
struct Cable {
    kx_config::files::CableConfig config;
    std::optional<kx_proto::cables::CableError> error;
    kx_proto::cables::CableState state = kx_proto::cables::CableState::Creating;
    kx_proto::cables::CableAttachment attachment = kx_proto::cables::CableAttachment::Attaching;
};

// The worker's state; owned by its thread.
class Worker {
public:
    Worker(Sender<worker::Update> updates, Options options);

    // The thread body: takes up the start cables, applies them, then handles
    // inputs until shut-down or until every input sender is gone.
    void run(Receiver<worker::Input> inputs, std::vector<kx_config::files::CableConfig> start);

    // One pass: installation check, version, file write, wait for the
    // devices, verdict per cable, publication.
    void apply();
    // Sends the status update; a controller that has gone is ignored.
    void publish();

    const std::vector<Cable>& cables() const { return cables_; }

private:
    // False once the worker should end.
    bool handle(worker::Input input);
    void fail_all(kx_proto::cables::CableErrorKind kind, const char* message);

    Sender<worker::Update> updates_;
    Options options_;
    std::vector<Cable> cables_;  // in the order they came
    std::optional<std::string> version_;
    std::optional<std::string> reason_;
    std::optional<std::string> write_error_;
    kx_proto::cables::VirtualUsbStatus support_ = kx_proto::cables::VirtualUsbStatus::NotInstalled;
};

// Starts "cable-lifecycle" with the configured cables. The error
// "spawn the cable lifecycle worker: {}" when the thread cannot be created.
kx_proto::Result<worker::Handle, std::string> spawn(std::vector<kx_config::files::CableConfig> cables,
                                                    Options options = {});

// What start-up hands to the controller: given the configured cables, no
// worker under "--null-audio" (the list is dropped), else `spawn` of them.
using Startup = std::function<kx_proto::Result<std::optional<worker::Handle>, std::string>(
    std::vector<kx_config::files::CableConfig>)>;
Startup startup(bool null_audio, Options options = {});

}  // namespace kx_engine::cables::mac
