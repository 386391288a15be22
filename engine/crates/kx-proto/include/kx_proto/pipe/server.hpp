#pragma once
// The control socket's server on the "ipc" runtime: it binds the socket on
// demand and keeps retrying while the name is taken, admits at most four
// clients at a time, checks each peer, runs one connection task per client
// and reports everything worth logging through one notice callback. What
// crosses to the engine: decoded calls with a one-shot reply slot
// (`Incoming`), framed events from the engine, and the shut-down flag.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_proto/meter.hpp"
#include "kx_proto/pipe/rt/broadcast.hpp"
#include "kx_proto/pipe/rt/flag.hpp"
#include "kx_proto/pipe/rt/oneshot.hpp"
#include "kx_proto/pipe/rt/queue.hpp"
#include "kx_proto/pipe/unix.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/call.hpp"
#include "kx_proto/rpc/error.hpp"

namespace kx_proto::pipe::server {

using namespace std::chrono_literals;

// Room of the queues between the connections and the engine.
inline constexpr std::size_t CONTROLLER_QUEUE = 256;
inline constexpr std::size_t EVENT_BROADCAST = 1024;
inline constexpr std::size_t METER_BROADCAST = 16;

struct ServerConfig {
    unix::Identity identity;
    std::string socket_path;
    rt::Duration bind_retry = 10s;
    rt::Duration write_timeout = 5s;
    rt::Duration hello_timeout = 5s;
    rt::Duration read_timeout = 5s;
    rt::Duration idle_timeout = 600s;
    std::size_t max_connections = 4;
    // A failing accept (out of descriptors, say) is retried after this
    // wait, doubled while the failure lasts, up to `accept_backoff_max`.
    rt::Duration accept_backoff = 100ms;
    rt::Duration accept_backoff_max = 1s;

    // `ServerConfig::new`: the identity's untagged path and the times above.
    static ServerConfig make(unix::Identity identity);
};

// The retry policy of a failing accept: the first failure of an episode is
// announced, each retry waits twice as long as the one before (up to the
// maximum), and the first success ends the episode with its count.
class AcceptBackoff {
public:
    AcceptBackoff(rt::Duration first, rt::Duration max) : first_(first), max_(max), next_(first) {}
    struct Step {
        bool announce = false;
        rt::Duration wait{};
    };
    Step failed();
    // The failures of the episode that this success ends (0 outside one).
    std::uint64_t succeeded();

private:
    rt::Duration first_, max_, next_;
    std::uint64_t failures_ = 0;
};

struct ServerNotice {
    struct Listening {
        std::string path;
    };
    struct Busy {};
    struct Reclaimed {};
    struct Rejected {
        std::uint32_t pid = 0;
        std::string reason;
    };
    struct Connected {
        std::uint64_t id = 0;
        std::uint32_t pid = 0;
    };
    struct Disconnected {
        std::uint64_t id = 0;
        std::string reason;
    };
    struct Error {
        std::string message;
    };
    std::variant<Listening, Busy, Reclaimed, Rejected, Connected, Disconnected, Error> kind;
};

// The controller's answer to one call.
using Answer = Result<json::Value, rpc::RpcError>;

// One decoded call on its way to the main thread, answered through `reply`
// exactly once (or dropped, which the client sees as "request dropped").
struct Incoming {
    rpc::Call call;
    std::uint64_t connection_id = 0;
    rt::OneShotTx<Answer> reply;
};

using ControllerTx = rt::QueueTx<Incoming>;
using ControllerRx = rt::QueueRx<Incoming>;

// One framed event, written as is to every client.
using EventFrame = std::vector<std::uint8_t>;
using EventTx = rt::BroadcastTx<EventFrame>;
using EventRx = rt::BroadcastRx<EventFrame>;

// One meter sample with its time stamp.
struct MeterItem {
    std::uint64_t stamp_us = 0;
    meter::MeterSnapshot snapshot;
};
using MeterTx = rt::BroadcastTx<MeterItem>;
using MeterRx = rt::BroadcastRx<MeterItem>;

// Where the meter sampler reads meters. Called on the "meter-sampler"
// thread only.
class MeterSource {
public:
    virtual ~MeterSource() = default;
    // Fills the empty `snapshot`; returns its time stamp in microseconds.
    virtual std::uint64_t sample(meter::MeterSnapshot& snapshot) = 0;
};

using NoticeFn = unix::NoticeFn;

// "ipc" thread: runs until the shut-down flag is raised, then removes the
// socket file, stops the meter sampler and gives running connections up to
// the write time-out to send what is still waiting for them.
asio::awaitable<void> serve(ServerConfig config, ControllerTx controller, EventTx events, rt::FlagRx shutdown,
                            std::unique_ptr<MeterSource> source, NoticeFn notice);

}  // namespace kx_proto::pipe

namespace kx_proto::pipe {

// Completes when `d` has passed or the flag was raised, whichever is first.
asio::awaitable<void> sleep_or_shutdown(rt::Duration d, const rt::FlagRx& shutdown);

}  // namespace kx_proto::pipe
