#include "kx_proto/pipe/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "kx_proto/pipe/connection.hpp"
#include "kx_proto/pipe/sampler.hpp"

namespace kx_proto::pipe {

asio::awaitable<void> sleep_or_shutdown(rt::Duration d, const rt::FlagRx& shutdown) {
    rt::Signal sig(co_await asio::this_coro::executor);
    rt::Attachment halt = shutdown.attach(sig);
    if (shutdown.raised()) co_return;
    co_await sig.wait_until(rt::Clock::now() + d);
}

}  // namespace kx_proto::pipe

namespace kx_proto::pipe::server {
namespace {

// Live connections and the signal that a slot was freed (or the engine is
// stopping). The signal remembers a wake given while the loop is elsewhere.
struct Slots {
    explicit Slots(const asio::any_io_executor& ex) : freed(ex) {}
    std::size_t live = 0;
    rt::Signal freed;
};

asio::awaitable<void> connection_task(unix::Socket stream, ConnCtx ctx, Timeouts timeouts,
                                      std::shared_ptr<Slots> slots, NoticeFn notice) {
    const std::uint64_t id = ctx.id;
    std::string reason;
    try {
        reason = co_await run_connection(std::move(stream), std::move(ctx), timeouts);
    } catch (const std::exception& e) {
        reason = std::string("internal error: ") + e.what();
    }
    --slots->live;
    slots->freed.wake();
    notice(ServerNotice{ServerNotice::Disconnected{id, std::move(reason)}});
}

}  // namespace

AcceptBackoff::Step AcceptBackoff::failed() {
    Step step{failures_++ == 0, next_};
    if (step.announce) step.wait = first_;
    next_ = std::min(step.wait * 2, max_);
    return step;
}

std::uint64_t AcceptBackoff::succeeded() {
    next_ = first_;
    return std::exchange(failures_, 0);
}

ServerConfig ServerConfig::make(unix::Identity identity) {
    ServerConfig c;
    c.socket_path = identity.pipe_name();
    c.identity = std::move(identity);
    return c;
}

asio::awaitable<void> serve(ServerConfig config, ControllerTx controller, EventTx events, rt::FlagRx shutdown,
                            std::unique_ptr<MeterSource> source, NoticeFn notice) {
    auto ex = co_await asio::this_coro::executor;
    MeterTx meters = rt::broadcast<MeterItem>(METER_BROADCAST, shutdown.loop());
    std::optional<MeterSampler> sampler;
    try {
        sampler.emplace(MeterSampler::start(std::move(source), meters));
    } catch (const std::exception& e) {
        notice(ServerNotice{ServerNotice::Error{std::string("cannot start the meter sampler: ") + e.what()}});
        co_return;
    }

    auto acceptor = std::make_unique<unix::Acceptor>(config);
    auto slots = std::make_shared<Slots>(ex);
    rt::Attachment halt = shutdown.attach(slots->freed);
    std::uint64_t next_id = 1;
    AcceptBackoff backoff(config.accept_backoff, config.accept_backoff_max);
    const Timeouts timeouts{config.write_timeout, config.hello_timeout, config.read_timeout, config.idle_timeout};

    while (!shutdown.raised()) {
        if (slots->live >= config.max_connections) {
            // A fifth client waits unaccepted in the listen queue.
            co_await slots->freed.wait();
            continue;
        }
        unix::Accepted got = co_await acceptor->accept(config, notice, shutdown);
        if (auto* err = std::get_if<unix::AcceptError>(&got)) {
            // A failure such as running out of descriptors repeats at once
            // while the client waits in the queue: say it once, and back off
            // so neither the loop nor the log runs away.
            const AcceptBackoff::Step step = backoff.failed();
            if (step.announce) notice(ServerNotice{ServerNotice::Error{"accept: " + err->message}});
            co_await sleep_or_shutdown(step.wait, shutdown);
            continue;
        }
        auto* sock = std::get_if<unix::Socket>(&got);
        if (sock == nullptr) continue;
        if (const std::uint64_t failures = backoff.succeeded(); failures > 0) {
            notice(ServerNotice{ServerNotice::Error{"accept: failed " + std::to_string(failures) +
                                                    " times in a row; accepting again"}});
        }

        unix::PeerCheck peer = unix::verify_client(sock->native_handle(), config.identity.user_id);
        if (peer.refusal) {
            notice(ServerNotice{ServerNotice::Rejected{peer.pid, *peer.refusal}});
            std::error_code ignored;
            sock->close(ignored);
            continue;
        }
        const std::uint64_t id = next_id++;
        notice(ServerNotice{ServerNotice::Connected{id, peer.pid}});
        ++slots->live;
        ConnCtx ctx{events.subscribe(), shutdown, id, controller, meters};
        asio::co_spawn(ex, connection_task(std::move(*sock), std::move(ctx), timeouts, slots, notice),
                       [](std::exception_ptr) {});
    }

    // The socket file goes first, so no new client finds it.
    acceptor.reset();
    sampler.reset();
    // Connections past hello now write what is still waiting for them; give
    // them the write time-out to do so before the runtime is torn down.
    const rt::TimePoint deadline = rt::Clock::now() + config.write_timeout;
    while (slots->live > 0) {
        if (!co_await slots->freed.wait_until(deadline)) break;
    }
}

}  // namespace kx_proto::pipe::server
