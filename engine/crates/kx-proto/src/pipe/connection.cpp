/*
 * Runs one client connection on a local socket: a reader coroutine splits incoming bytes into
 * frames and queues them, while a Connection loop polls that queue, queued responses, state
 * events, meter updates, a deadline and the shutdown flag, and handles one ready source at a time.
 * The first request must be a hello of the matching protocol version, answered before anything
 * else is read; later calls are either handled in place (meter subscribe and unsubscribe) or
 * forwarded to the controller, whose answers come back through a handle_request task into the
 * outbound queue. All writes go through write(), which has a time-out, and any returned string
 * ends the connection with that reason. run_connection wires the queues together and, once the
 * loop ends, stops the reader before closing the socket's send side and the outbound queue.
 */
#include "kx_proto/pipe/connection.hpp"

// g++ 12 at -O2 takes the frame recycling of Asio's awaitables (allocated
// through its own operator new) for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <random>

#include "kx_proto/frame.hpp"
#include "kx_proto/pipe/wire.hpp"
#include "kx_proto/rpc/request.hpp"

namespace kx_proto::pipe::server {
namespace {

using Bytes = std::vector<std::uint8_t>;
// What the reader hands the connection: a payload, or why reading stopped.
using InItem = Result<Bytes, std::string>;

// The only frame kind a client may send; check_kind rejects any other.
constexpr std::uint8_t CLIENT_KINDS[] = {frame::KIND_JSON};

rpc::RpcError error(rpc::ErrorCode code, std::string message) { return rpc::RpcError::make(code, std::move(message)); }

// Truncates toward zero, so 1500 ms is reported as "1 s".
long long whole_seconds(rt::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

asio::awaitable<Result<void, wire::IoError>> read_exact(unix::Socket& s, std::span<std::uint8_t> buf,
                                                        rt::Canceller& cancel) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf.data(), buf.size()),
                                             asio::bind_cancellation_slot(cancel.slot(), rt::tuple_awaitable));
    (void)n;
    // End of stream in the middle of a frame gets its own error, apart from other I/O failures.
    if (ec == asio::error::eof) co_return Err(wire::IoError::unexpected_eof());
    if (ec) co_return Err(wire::IoError::other(ec.message()));
    co_return Result<void, wire::IoError>{};
}

// The rest of a frame after its first byte: the length is checked before
// the kind is read and the kind before the payload is allocated.
asio::awaitable<Result<wire::InFrame, wire::IoError>> read_rest(unix::Socket& s, std::uint8_t first,
                                                                rt::Canceller& cancel) {
    std::array<std::uint8_t, 3> head{};
    if (auto r = co_await read_exact(s, head, cancel); !r) co_return Err(std::move(r.error()));
    // The three bytes after the first one complete the length, which frame_length validates before
    // anything else is read.
    auto length = wire::frame_length(first, head[0], head[1], head[2]);
    if (!length) co_return Err(wire::IoError::bad_frame(length.error()));
    std::array<std::uint8_t, 1> kind{};
    if (auto r = co_await read_exact(s, kind, cancel); !r) co_return Err(std::move(r.error()));
    if (auto k = wire::check_kind(kind[0], CLIENT_KINDS); !k) co_return Err(wire::IoError::bad_frame(k.error()));
    // The length counts the kind byte, so the payload is length - 1 bytes; e.g. a length of 5
    // means one kind byte and four payload bytes.
    wire::InFrame out{kind[0], Bytes(*length - 1)};
    // A frame with only a kind byte skips the payload read.
    if (!out.payload.empty()) {
        if (auto r = co_await read_exact(s, out.payload, cancel); !r) co_return Err(std::move(r.error()));
    }
    co_return out;
}

// The frame reader: waits for a frame's first byte without limit (a client
// may be silent between requests), then wants the rest within the read
// time-out. A full inbound queue stops reading from the socket.
asio::awaitable<void> read_frames(std::shared_ptr<unix::Socket> sock, rt::Duration read_timeout,
                                  rt::QueueTx<InItem> tx, std::shared_ptr<rt::Canceller> cancel) {
    // One timer serves every frame; it is armed only while the rest of a frame is being read.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::array<std::uint8_t, 1> first{};
    for (;;) {
        if (cancel->stopped()) co_return;
        auto [ec, n] = co_await asio::async_read(
            *sock, asio::buffer(first), asio::bind_cancellation_slot(cancel->slot(), rt::tuple_awaitable));
        (void)n;
        // A clean end of stream before a new frame ends the reader without queueing an error;
        // returning lets go of tx.
        if (cancel->stopped() || ec == asio::error::eof) co_return;
        if (ec) {
            InItem failed = Err(ec.message());
            co_await tx.send(std::move(failed));
            co_return;
        }
        cancel->arm(timer, rt::Clock::now() + read_timeout);
        auto frame = co_await read_rest(*sock, first[0], *cancel);
        // disarm tells whether the deadline fired, which turns the resulting cancellation into the
        // read time-out message.
        const bool timed_out = cancel->disarm(timer);
        if (cancel->stopped()) co_return;
        if (!frame) {
            // A read error is queued once and the reader ends, so the connection receives at most
            // one error item.
            InItem failed = Err(timed_out ? std::string("incomplete frame (read timeout)") : frame.error().text());
            co_await tx.send(std::move(failed));
            co_return;
        }
        InItem payload(std::move(frame->payload));
        // If the queue refuses the payload the reader stops instead of reading more.
        if (co_await tx.send(std::move(payload)) != rt::SendResult::Sent) co_return;
    }
}

// The main loop of one connection and what it owns.
class Connection {
public:
    Connection(std::shared_ptr<unix::Socket> sock, ConnCtx& ctx, const Timeouts& to, rt::QueueRx<InItem>& in,
               rt::QueueRx<Bytes>& out, rt::QueueTx<Bytes>& out_tx, const asio::any_io_executor& ex)
        : sock_(std::move(sock)), ctx_(ctx), to_(to), in_(in), out_(out), out_tx_(out_tx), ex_(ex), sig_(ex),
          rng_(static_cast<std::uint32_t>(ctx.id * 2654435761u + 1)) {}

    asio::awaitable<std::string> run() {
        // Every source is attached to sig_, so any one becoming ready wakes the wait in the loop;
        // the attachments last as long as run().
        rt::Attachment a_in = in_.attach(sig_);
        rt::Attachment a_out = out_.attach(sig_);
        rt::Attachment a_ev = ctx_.events.attach(sig_);
        rt::Attachment a_stop = ctx_.shutdown.attach(sig_);
        // Until hello succeeds, the deadline is the hello time-out; on_payload later moves it
        // forward by the idle time-out.
        deadline_ = rt::Clock::now() + to_.hello;

        for (;;) {
            // Look at every source without blocking, starting at a random
            // one so that none is favoured; handle the first that is ready.
            const unsigned start = rng_() % 6;
            Ready got;
            for (unsigned k = 0; k < 6 && got.kind == Ready::None; ++k) got = poll((start + k) % 6);
            if (got.kind == Ready::None) {
                // With no deadline in force the wait has no end other than a signal from a source.
                co_await sig_.wait_until(timer_enabled() ? deadline_ : rt::TimePoint::max());
                continue;
            }
            std::optional<std::string> close = co_await handle(std::move(got));
            if (close) co_return std::move(*close);
        }
    }

private:
    // The deadline is off only when hello has succeeded and a meter subscription is active, so a
    // subscribed client is not closed for idling.
    bool timer_enabled() const { return !(hello_ && sub_); }

    // What one source has ready. Taken without waiting; handled after.
    struct Ready {
        // Closed, ReadError and Timer always end the connection; Skip and None do nothing.
        enum Kind { None, Closed, Payload, ReadError, Response, Event, Meter, Skip, Timer, Shutdown } kind = None;
        std::string text;                          // Closed: the reason; ReadError: the error
        Bytes bytes;                               // Payload, Response
        std::shared_ptr<const EventFrame> event;   // Event
        std::shared_ptr<const MeterItem> meter;    // Meter
    };

    // Branches 0 to 5 are the inbound queue, outbound responses, events, meters, the deadline and
    // shutdown; events are looked at only after hello and meters only while subscribed.
    Ready poll(unsigned branch) {
        Ready r;
        if (branch == 0) {
            auto x = in_.try_recv();
            if (x.status == rt::RecvStatus::Closed) {
                r.kind = Ready::Closed;
                r.text = "client closed the pipe";
            } else if (x.status == rt::RecvStatus::Item) {
                // Each inbound item is either a payload or the reader's final error text.
                if (*x.value) {
                    r.kind = Ready::Payload;
                    r.bytes = std::move(**x.value);
                } else {
                    r.kind = Ready::ReadError;
                    r.text = std::move(x.value->error());
                }
            }
        } else if (branch == 1) {
            auto x = out_.try_recv();
            if (x.status == rt::RecvStatus::Item) {
                r.kind = Ready::Response;
                r.bytes = std::move(*x.value);
            }
        } else if (branch == 2 && hello_) {
            auto x = ctx_.events.try_recv();
            if (x.status == rt::BroadcastStatus::Closed) {
                r.kind = Ready::Closed;
                r.text = "engine stopping";
            } else if (x.status == rt::BroadcastStatus::Lagged) {
                r.kind = Ready::Skip;  // the missed events are skipped silently
            } else if (x.status == rt::BroadcastStatus::Item) {
                // A null event is skipped, the same as a lagged one.
                r.kind = x.item ? Ready::Event : Ready::Skip;
                r.event = std::move(x.item);
            }
        } else if (branch == 3 && sub_) {
            auto x = sub_->receiver.try_recv();
            if (x.status == rt::BroadcastStatus::Closed) {
                r.kind = Ready::Closed;
                r.text = "engine stopping";
            } else if (x.status == rt::BroadcastStatus::Lagged) {
                r.kind = Ready::Skip;
            } else if (x.status == rt::BroadcastStatus::Item) {
                r.kind = Ready::Meter;
                r.meter = std::move(x.item);
            }
        } else if (branch == 4 && timer_enabled() && rt::Clock::now() >= deadline_) {
            r.kind = Ready::Timer;
        } else if (branch == 5 && ctx_.shutdown.raised()) {
            r.kind = Ready::Shutdown;
        }
        return r;
    }

    // Returns a reason to close, or nullopt to keep running; writes return a reason only when they
    // fail.
    asio::awaitable<std::optional<std::string>> handle(Ready r) {
        if (r.kind == Ready::Closed) co_return std::move(r.text);
        if (r.kind == Ready::ReadError) co_return "malformed frame: " + r.text;
        if (r.kind == Ready::Payload) co_return co_await on_payload(std::move(r.bytes));
        if (r.kind == Ready::Response) co_return co_await write(*sock_, r.bytes, to_.write);
        if (r.kind == Ready::Event) co_return co_await write(*sock_, *r.event, to_.write);
        if (r.kind == Ready::Meter) {
            // Meter items are folded into the subscription and produce a frame only on some calls,
            // so most meter items write nothing.
            std::optional<Bytes> f = sub_->take(*r.meter);
            if (f) co_return co_await write(*sock_, *f, to_.write);
            co_return std::nullopt;
        }
        // The same deadline means the hello time-out before hello and the idle time-out after it.
        if (r.kind == Ready::Timer) co_return hello_ ? idle_reason(to_.idle) : no_hello_reason(to_.hello);
        if (r.kind == Ready::Shutdown) co_return co_await on_shutdown();
        co_return std::nullopt;
    }

    void respond(std::optional<rpc::Response>& slot, std::uint32_t id, rpc::RpcError e) {
        slot = rpc::Response::failed(id, std::move(e));
    }

    // At most one response is written directly from here; forwarded calls are answered later
    // through the outbound queue.
    asio::awaitable<std::optional<std::string>> on_payload(Bytes payload) {
        std::optional<rpc::Response> response;
        std::optional<std::string> close;

        auto req = rpc::Request::decode(std::span<const std::uint8_t>(payload));
        if (!req) {
            // A lone surrogate is the one fault a client may make in an
            // otherwise good request; anything else ends the connection.
            auto repaired = replace_lone_surrogates(payload);
            // Before hello any malformed request ends the connection, repaired or not.
            if (!repaired || !hello_) co_return "malformed request: " + req.error().text();
            auto again = rpc::Request::decode(std::string_view(*repaired));
            if (!again) co_return "malformed request: " + req.error().text();
            // The repaired request is only used for its id, so the client gets an error tied to
            // the right request rather than a disconnect.
            respond(response, again->id,
                    rpc::RpcError::invalid_params("a string contains a lone UTF-16 surrogate (\\ud800-\\udfff)"));
        } else {
            const std::uint32_t rid = req->id;
            auto call = rpc::Call::parse(req->method, std::move(req->params));
            if (!call) {
                respond(response, rid, std::move(call.error()));
                // Before hello an unparsable call is answered and then the connection closes.
                if (!hello_) close = "invalid first request";
            } else if (!hello_) {
                // Before hello the only acceptable call is a hello, handled in place.
                close = co_await before_hello(rid, std::move(*call), response);
            } else if (call->get<rpc::Call::Hello>() != nullptr) {
                respond(response, rid, rpc::RpcError::invalid_params("hello was already sent"));
            } else if (const auto* s = call->get<rpc::Call::MetersSubscribe>()) {
                // Meter subscription is handled here without the controller, and a second
                // subscribe replaces the first.
                subscribe(s->params.rate_hz);
                response = rpc::Response::ok(rid, json::Value::object());
            } else if (call->get<rpc::Call::MetersUnsubscribe>() != nullptr) {
                sub_att_.reset();
                sub_.reset();
                response = rpc::Response::ok(rid, json::Value::object());
            } else {
                // Forwarded calls reply through a one-shot channel; a separate task turns the
                // answer into a frame on the outbound queue, so this loop keeps serving other
                // sources while the controller works.
                auto [reply_tx, reply_rx] = rt::oneshot<Answer>(ctx_.shutdown.loop());
                Incoming in{std::move(*call), ctx_.id, std::move(reply_tx)};
                auto sent = co_await ctx_.controller.send(std::move(in), &ctx_.shutdown);
                if (sent != rt::SendResult::Sent) co_return "engine stopping";
                // Responses to forwarded calls can therefore reach the client after later, locally
                // handled responses.
                asio::co_spawn(ex_, handle_request(rid, std::move(reply_rx), out_tx_), [](std::exception_ptr) {});
            }
        }

        // Any request after hello, including the hello that has just succeeded, pushes the idle
        // deadline forward.
        if (hello_) deadline_ = rt::Clock::now() + to_.idle;
        if (response) {
            const Bytes frame = response_frame(*response);
            // The response is written before a close reason is returned, so the client sees why it
            // is being dropped.
            if (auto failed = co_await write(*sock_, frame, to_.write)) co_return failed;
        }
        co_return close;
    }

    asio::awaitable<std::optional<std::string>> before_hello(std::uint32_t rid, rpc::Call call,
                                                             std::optional<rpc::Response>& response) {
        const auto* hello = call.get<rpc::Call::Hello>();
        if (hello == nullptr) {
            respond(response, rid, error(rpc::ErrorCode::ProtocolMismatch, "the first request must be hello"));
            co_return "first request was not hello";
        }
        if (hello->params.protocol != PROTOCOL_VERSION) {
            respond(response, rid,
                    error(rpc::ErrorCode::ProtocolMismatch, "engine speaks protocol " + std::to_string(PROTOCOL_VERSION) +
                                                                ", client " + std::to_string(hello->params.protocol)));
            co_return "protocol mismatch";
        }
        // Unlike later calls, the hello waits here for the controller's answer, so nothing else is
        // read until it arrives or shutdown is raised.
        Answer answer = co_await forward(ctx_.controller, ctx_.id, std::move(call), ctx_.shutdown);
        if (answer) {
            hello_ = true;
            response = rpc::Response::ok(rid, std::move(*answer));
            co_return std::nullopt;
        }
        respond(response, rid, std::move(answer.error()));
        // A failed hello always ends the connection, with a reason that tells shutdown apart from
        // refusal.
        co_return ctx_.shutdown.raised() ? "engine stopping" : "hello failed";
    }

    void subscribe(std::uint32_t rate_hz) {
        // The old attachment is dropped before the old subscription it belongs to.
        sub_att_.reset();
        sub_.reset();
        // A rate of 0 is treated as 1; otherwise the value is 60 / rate_hz, e.g. 20 gives 3 and
        // any rate above 60 gives 0.
        sub_.emplace(MeterSub{{}, {}, ctx_.meters.subscribe(), 0, rate_hz == 0 ? 1 : 60 / rate_hz, 0, 0, true});
        // Attaching the new receiver to sig_ lets meter items wake the loop.
        sub_att_ = sub_->receiver.attach(sig_);
    }

    // Before hello nothing is owed. After it the client gets what is still
    // waiting for it: responses already answered, then its events in order.
    asio::awaitable<std::string> on_shutdown() {
        if (!hello_) co_return "engine stopping";
        for (;;) {
            // Outbound responses already queued go first, then events, each stopping at the first
            // empty read.
            auto r = out_.try_recv();
            if (r.status != rt::RecvStatus::Item) break;
            if (auto failed = co_await write(*sock_, *r.value, to_.write)) co_return std::move(*failed);
        }
        for (;;) {
            auto r = ctx_.events.try_recv();
            // A lag while draining is stepped over so the remaining events are still sent.
            if (r.status == rt::BroadcastStatus::Lagged) continue;
            if (r.status != rt::BroadcastStatus::Item) break;
            if (!r.item) continue;
            if (auto failed = co_await write(*sock_, *r.item, to_.write)) co_return std::move(*failed);
        }
        co_return "engine stopping";
    }

    std::shared_ptr<unix::Socket> sock_;
    ConnCtx& ctx_;
    Timeouts to_;
    rt::QueueRx<InItem>& in_;
    rt::QueueRx<Bytes>& out_;
    rt::QueueTx<Bytes>& out_tx_;
    asio::any_io_executor ex_;
    rt::Signal sig_;
    std::minstd_rand rng_;
    bool hello_ = false;
    rt::TimePoint deadline_{};
    std::optional<MeterSub> sub_;
    rt::Attachment sub_att_;
};

}  // namespace

// Each item is merged into the pending snapshot; only once the counter reaches the divisor is a
// frame encoded. With a divisor of 3 the counter goes 1 and 2 with no frame and reaches 3 on the
// third item, which is sent; a divisor of 0 or 1 sends every item.
std::optional<std::vector<std::uint8_t>> MeterSub::take(const MeterItem& item) {
    // fresh is true only for the first item after a frame was encoded, which lets accumulate start
    // a new window rather than merge into the last one.
    pending.accumulate(item.snapshot, fresh);
    fresh = false;
    // The frame carries the stamp of the newest item folded in.
    stamp = item.stamp_us;
    if (++counter < divisor) return std::nullopt;
    counter = 0;
    pending.encode(sequence, stamp, buffer);
    ++sequence;  // wraps at 2^32
    fresh = true;
    auto f = frame::frame(frame::KIND_METER, std::span<const std::uint8_t>(buffer));
    if (!f) return std::nullopt;  // a meter frame is far below the limit
    return std::move(*f);
}

asio::awaitable<std::string> run_connection(unix::Socket stream, ConnCtx ctx, Timeouts timeouts) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<unix::Socket>(std::move(stream));

    // The inbound queue is bounded, so a full queue holds back the reader and with it the socket.
    auto [in_tx, in_rx] = rt::queue<InItem>(INBOUND_QUEUE);
    auto reader = std::make_shared<rt::Canceller>();
    asio::co_spawn(ex, read_frames(sock, timeouts.read, std::move(in_tx), reader), [](std::exception_ptr) {});
    auto [out_tx, out_rx] = rt::queue<Bytes>(OUTBOUND_QUEUE);

    std::string reason;
    {
        // The connection is scoped so it is destroyed, with its attachments to these queues,
        // before the queues are closed below.
        Connection conn(sock, ctx, timeouts, in_rx, out_rx, out_tx, ex);
        reason = co_await conn.run();
    }

    // Stop the reader and wait until it has let go of its queue.
    reader->wake();
    in_rx.close();
    {
        rt::Signal done(ex);
        rt::Attachment a = in_rx.attach(done);
        while (in_rx.try_recv().status != rt::RecvStatus::Closed) co_await done.wait();
    }
    std::error_code ignored;
    // Only the send side is shut down; a failure here is ignored since the connection is already
    // ending.
    sock->shutdown(asio::socket_base::shutdown_send, ignored);
    // Reply tasks still waiting find the outbound queue closed and drop
    // their frames.
    out_rx.close();
    co_return reason;
}

// The encoded frame is built once and handed out by shared pointer; nullptr means it did not fit
// in a frame.
std::shared_ptr<const EventFrame> event_frame(const rpc::Event& event) {
    std::string text;
    text.reserve(128);
    event.write_json(text);
    auto f = frame::frame(frame::KIND_JSON, text);
    // The state model's limits keep every event far below a frame; an event
    // that does not fit is an internal fault that the caller reports.
    if (!f) return nullptr;
    return std::make_shared<const EventFrame>(std::move(*f));
}

std::vector<std::uint8_t> response_frame(const rpc::Response& response) {
    std::string text;
    text.reserve(128);
    response.write_json(text);
    auto f = frame::frame(frame::KIND_JSON, text);
    if (f) return std::move(*f);
    std::string fallback;
    // An oversized response is replaced by an Internal error with the same id, so the client still
    // gets an answer to its request.
    rpc::Response::failed(response.id, error(rpc::ErrorCode::Internal, "response too large")).write_json(fallback);
    // Dereferenced unchecked because the fallback is a short fixed error.
    return std::move(*frame::frame(frame::KIND_JSON, fallback));
}

asio::awaitable<std::optional<std::string>> write(unix::Socket& stream, std::span<const std::uint8_t> frame,
                                                  rt::Duration timeout) {
    // Each write has its own timer and canceller; the deadline cancels the write if the client
    // does not take the bytes in time.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    rt::Canceller cancel;
    cancel.arm(timer, rt::Clock::now() + timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame.data(), frame.size()),
                                              asio::bind_cancellation_slot(cancel.slot(), rt::tuple_awaitable));
    (void)n;
    const bool timed_out = cancel.disarm(timer);
    // Success wins even if the deadline fired at the same moment.
    if (!ec) co_return std::nullopt;
    if (timed_out) co_return std::string("client not reading (write timeout)");
    co_return "write failed: " + ec.message();
}

asio::awaitable<Answer> forward(ControllerTx& controller, std::uint64_t id, rpc::Call call, const rt::FlagRx& shutdown) {
    auto [tx, rx] = rt::oneshot<Answer>(shutdown.loop());
    // Both waits end when the engine stops, so a hello never holds a
    // connection past shut-down.
    Incoming in{std::move(call), id, std::move(tx)};
    auto sent = co_await controller.send(std::move(in), &shutdown);
    if (sent != rt::SendResult::Sent) co_return Err(error(rpc::ErrorCode::Internal, "engine stopping"));
    // recv ends without an answer either when shutdown is raised or when the sender is dropped,
    // and the message tells which.
    auto answer = co_await rx.recv(&shutdown);
    if (!answer) {
        co_return Err(error(rpc::ErrorCode::Internal, shutdown.raised() ? "engine stopping" : "request dropped"));
    }
    co_return std::move(*answer);
}

asio::awaitable<void> handle_request(std::uint32_t request_id, rt::OneShotRx<Answer> reply,
                                     rt::QueueTx<std::vector<std::uint8_t>> outbound) {
    auto answer = co_await reply.recv();
    // Three cases: the channel closed without an answer (request dropped), an Ok answer, or the
    // controller's own error.
    rpc::Response response =
        !answer ? rpc::Response::failed(request_id, error(rpc::ErrorCode::Internal, "request dropped"))
        : *answer ? rpc::Response::ok(request_id, std::move(**answer))
                  : rpc::Response::failed(request_id, std::move(answer->error()));
    // A connection that has ended refuses the frame; it is dropped.
    std::vector<std::uint8_t> frame = response_frame(response);
    co_await outbound.send(std::move(frame));
}

// Both reasons report their time-out in whole seconds, truncated by whole_seconds.
std::string no_hello_reason(rt::Duration hello) { return "no hello within " + std::to_string(whole_seconds(hello)) + " s"; }
std::string idle_reason(rt::Duration idle) { return "idle for " + std::to_string(whole_seconds(idle)) + " s"; }

}  // namespace kx_proto::pipe::server
