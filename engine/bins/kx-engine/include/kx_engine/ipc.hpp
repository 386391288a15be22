#pragma once
// The engine side of the control socket: starts the "ipc" thread with its
// runtime and socket server, moves each request to the main thread and
// wakes the control loop, supplies the engine's meters to the sampler, and
// turns the server's notices into log lines and control-loop messages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kx_engine/win.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_proto/pipe/rt/sync_channel.hpp"
#include "kx_proto/pipe/server.hpp"
#include "kx_proto/pipe/unix.hpp"

namespace kx_engine::ipc {

using kx_proto::pipe::server::Incoming;

// The levels of a running take, read per channel in file order: the file's
// index, the peak since the last read (then reset) and the RMS. The
// recorder's writer state provides them.
class TakeLevels {
public:
    virtual ~TakeLevels() = default;
    virtual void read_levels(const std::function<void(std::size_t file, float peak, float rms)>& fn) = 0;
};

// The recorder levels slot: the controller puts the running take here and
// clears it when the take ends; the sampler takes a share under the lock.
struct RecorderLevels {
    std::mutex m;
    std::shared_ptr<TakeLevels> take;
};

// The meter source of the engine: the graph's meter store, then one entry
// of kind 3 per recorded file of a running take.
class EngineMeters final : public kx_proto::pipe::server::MeterSource {
public:
    EngineMeters(std::shared_ptr<kx_mixer::meters::MeterStore> store, std::shared_ptr<RecorderLevels> levels,
                 std::chrono::steady_clock::time_point created);
    // "meter-sampler" thread.
    std::uint64_t sample(kx_proto::meter::MeterSnapshot& snapshot) override;

private:
    std::shared_ptr<kx_mixer::meters::MeterStore> store_;
    std::shared_ptr<RecorderLevels> levels_;
    std::chrono::steady_clock::time_point created_;
    std::vector<kx_proto::meter::ChannelTriple> file_;  // reused per file
};

enum class Level { Error, Warn, Info, Debug };
// Where the IPC wiring's log lines go: level, module, line.
using LogFn = std::function<void(Level, std::string_view, std::string_view)>;

struct LogLine {
    Level level = Level::Info;
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};
// The log line of a server notice, and the control-loop message it posts.
LogLine log_line(const kx_proto::pipe::server::ServerNotice& n);
std::optional<win::Message> loop_message(const kx_proto::pipe::server::ServerNotice& n);

// The IPC handle, kept by the engine for the life of the process. Dropping
// it raises the shut-down flag, joins "ipc" and only then lets go of the
// request receiver, the event sender and the flag sender.
class Ipc {
public:
    Ipc(Ipc&&) noexcept = default;
    Ipc& operator=(Ipc&&) = delete;
    ~Ipc();

    kx_proto::pipe::rt::SyncRx<Incoming> requests;   // main thread: every waiting request
    kx_proto::pipe::server::EventTx events;          // main thread: framed events
    std::optional<kx_proto::pipe::rt::FlagTx> shutdown;

private:
    friend kx_proto::Result<Ipc, std::string> start(kx_proto::pipe::unix::Identity, std::string,
                                                    win::WindowHandle,
                                                    std::shared_ptr<kx_mixer::meters::MeterStore>,
                                                    std::shared_ptr<RecorderLevels>, LogFn);
    Ipc(kx_proto::pipe::rt::SyncRx<Incoming> r, kx_proto::pipe::server::EventTx e, kx_proto::pipe::rt::FlagTx s)
        : requests(std::move(r)), events(std::move(e)), shutdown(std::move(s)) {}
    std::thread thread_;
};

// Main thread, at start-up: starts "ipc"; fails only when the thread cannot
// be started. `log` receives the wiring's log lines (standard error when
// empty).
kx_proto::Result<Ipc, std::string> start(kx_proto::pipe::unix::Identity identity, std::string socket_path,
                                         win::WindowHandle window,
                                         std::shared_ptr<kx_mixer::meters::MeterStore> store,
                                         std::shared_ptr<RecorderLevels> levels, LogFn log = {});

}  // namespace kx_engine::ipc
