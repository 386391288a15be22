#pragma once
// One client's conversation: hello with the right protocol first, then
// requests handed to the controller and answered in the order it answers,
// events and meter frames in between, and the time-outs that end a client
// that says nothing, stalls inside a frame or stops reading.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kx_proto/meter.hpp"
#include "kx_proto/pipe/server.hpp"
#include "kx_proto/rpc/response.hpp"

namespace kx_proto::pipe::server {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t INBOUND_QUEUE = 4;
inline constexpr std::size_t OUTBOUND_QUEUE = 64;

// What the accept loop hands one connection.
struct ConnCtx {
    EventRx events;        // subscribed at accept: events from then on wait here
    rt::FlagRx shutdown;
    std::uint64_t id = 0;
    ControllerTx controller;
    MeterTx meters;        // only to subscribe
};

struct Timeouts {
    rt::Duration write = 5s;
    rt::Duration hello = 5s;
    rt::Duration read = 5s;
    rt::Duration idle = 600s;
};

// A client's meter subscription: merges snapshots and sends one meter frame
// per `divisor` of them, numbered from 0.
struct MeterSub {
    meter::MeterSnapshot pending;
    std::vector<std::uint8_t> buffer;
    MeterRx receiver;
    std::uint64_t stamp = 0;
    std::uint32_t divisor = 1;  // 60 / rate: 4, 2 or 1
    std::uint32_t counter = 0;
    std::uint32_t sequence = 0;
    bool fresh = true;

    // Merges one snapshot; the meter frame to send when its turn has come.
    std::optional<std::vector<std::uint8_t>> take(const MeterItem& item);
};

// "ipc" thread: the whole connection; returns its close reason.
asio::awaitable<std::string> run_connection(unix::Socket stream, ConnCtx ctx, Timeouts timeouts);

// One kind-1 frame of the event's compact JSON, shared by every client.
std::shared_ptr<const EventFrame> event_frame(const rpc::Event& event);
// One kind-1 frame; a response too large for a frame becomes the
// "response too large" error under the same id.
std::vector<std::uint8_t> response_frame(const rpc::Response& response);

// The payload with every \u escape of a lone UTF-16 surrogate replaced by
// \uFFFD; nothing when no change was needed. The JSON is not parsed.
std::optional<std::string> replace_lone_surrogates(std::span<const std::uint8_t> payload);

// Writes one whole frame within `timeout`: nothing, or the close reason.
asio::awaitable<std::optional<std::string>> write(unix::Socket& stream, std::span<const std::uint8_t> frame,
                                                  rt::Duration timeout);

// Hello only: queues the call and waits for its answer; "engine stopping"
// when the queue is closed or the engine stops meanwhile.
asio::awaitable<Answer> forward(ControllerTx& controller, std::uint64_t id, rpc::Call call, const rt::FlagRx& shutdown);

// The reply task of one forwarded request: waits for the answer, frames it
// and queues the frame for the connection.
asio::awaitable<void> handle_request(std::uint32_t request_id, rt::OneShotRx<Answer> reply,
                                     rt::QueueTx<std::vector<std::uint8_t>> outbound);

// Close reasons that carry a time-out, in whole seconds.
std::string no_hello_reason(rt::Duration hello);
std::string idle_reason(rt::Duration idle);

}  // namespace kx_proto::pipe::server
