/*
 * Runs the engine's pipe server on a thread of its own, with its own asio io_context. `start`
 * creates the loop, a sync channel to the main thread, an event broadcast and a stop flag, keeps
 * their engine-side ends in the returned `Ipc`, and runs `ipc_future` on the new thread.
 * `ipc_future` builds a controller queue: the server feeds requests into it, and
 * `forward_requests` moves them into the sync channel and posts a wake message for each. Server
 * notices are logged, and changes of pipe ownership are posted to the window loop. `EngineMeters`
 * gives the server its meter snapshots, and the destructor of `Ipc` sets the flag and joins the
 * thread.
 */
#include "kx_engine/ipc.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <system_error>

namespace kx_engine::ipc {
namespace ps = kx_proto::pipe::server;
namespace rt = kx_proto::pipe::rt;
namespace {

// The module tag attached to every log line written from this file.
constexpr std::string_view MODULE = "kx_engine::ipc";

void stderr_log(Level level, std::string_view module, std::string_view text) {
    // The table is indexed by the numeric value of `level`, so its order must match the order of
    // `Level`'s enumerators.
    static constexpr const char* names[] = {"error", "warn", "info", "debug"};
    // The `%.*s` form is used because `string_view` data need not end in a null character.
    std::fprintf(stderr, "%s %.*s: %.*s\n", names[int(level)], int(module.size()), module.data(), int(text.size()),
                 text.data());
}

// Moves each request to the main thread and wakes the control loop, one
// message per request; the main thread takes every waiting request on each.
asio::awaitable<void> forward_requests(ps::ControllerRx rx, rt::SyncTx<Incoming> tx) {
    // The forwarder ends when `recv` yields a value that tests false.
    while (auto in = co_await rx.recv()) {
        // Gone main thread: the request (and its reply slot) is dropped, and
        // leaving closes the queue for the connections.
        if (!tx.send(std::move(*in))) co_return;
        win::WAKE.post(win::MSG_IPC_WAITING, 0);
    }
}

asio::awaitable<void> ipc_future(rt::SyncTx<Incoming> requests, kx_proto::pipe::unix::Identity identity,
                                 std::string socket_path, win::WindowHandle window,
                                 std::shared_ptr<kx_mixer::meters::MeterStore> store,
                                 std::shared_ptr<RecorderLevels> levels, ps::EventTx events, rt::FlagRx shutdown,
                                 LogFn log) {
    // The forwarder is spawned on this same executor, so it and the server share the io_context
    // and its one thread.
    auto ex = co_await asio::this_coro::executor;
    // The controller queue has capacity `ps::CONTROLLER_QUEUE`; the server gets the sending end
    // and the forwarder the receiving end.
    auto [ctl_tx, ctl_rx] = rt::queue<Incoming>(ps::CONTROLLER_QUEUE);
    // The completion handler drops any exception, so a failing forwarder does not stop the server
    // by itself.
    asio::co_spawn(ex, forward_requests(std::move(ctl_rx), std::move(requests)), [](std::exception_ptr) {});

    // Each notice goes through `log_line` to the log; only the notices that `loop_message` maps
    // also wake the main loop.
    ps::NoticeFn notice = [window, log](ps::ServerNotice n) {
        LogLine line = log_line(n);
        log(line.level, MODULE, line.text);
        if (auto m = loop_message(n)) win::WAKE.post(m->code, m->param);
    };
    // The config starts from the identity's defaults; the socket path given to `start` then
    // replaces the default one.
    ps::ServerConfig config = ps::ServerConfig::make(std::move(identity));
    config.socket_path = std::move(socket_path);
    // The creation time is the zero point for the microsecond timestamps that `sample` returns.
    auto source = std::make_unique<EngineMeters>(std::move(store), std::move(levels), std::chrono::steady_clock::now());
    // `serve` takes ownership of every endpoint, and `ipc_future` completes only when `serve`
    // returns.
    co_await ps::serve(std::move(config), std::move(ctl_tx), std::move(events), std::move(shutdown), std::move(source),
                       std::move(notice));
}

}  // namespace

EngineMeters::EngineMeters(std::shared_ptr<kx_mixer::meters::MeterStore> store, std::shared_ptr<RecorderLevels> levels,
                           std::chrono::steady_clock::time_point created)
    : store_(std::move(store)), levels_(std::move(levels)), created_(created) {
    // Reserving the maximum entry width up front lets `sample` fill `file_` without reallocating.
    file_.reserve(kx_proto::meter::kMaxEntryChannels);
}

// Fills the snapshot from the meter store, then adds one entry per recorded file, grouping
// consecutive callbacks by file index. For example, calls for (file 0, ch 0), (file 0, ch 1),
// (file 1, ch 0) give entry 0 with two channels and entry 1 with one. A file index that comes back
// after another file gets a second entry. Returns the microseconds since construction.
std::uint64_t EngineMeters::sample(kx_proto::meter::MeterSnapshot& snapshot) {
    if (store_) store_->read_full(snapshot);

    std::shared_ptr<TakeLevels> take;
    if (levels_) {
        std::lock_guard lock(levels_->m);
        // The view is copied under the mutex that `set_levels` swaps under, then read without the
        // lock; the copy keeps the take's view alive while it is read.
        take = levels_->take;
    }
    if (take) {
        std::optional<std::size_t> current;
        // Pushes the channels gathered for `current` as one entry and empties `file_` for the next
        // file; it does nothing before the first callback.
        auto flush = [&] {
            if (!current) return;
            kx_proto::meter::EntryHeader h;
            h.kind = kx_proto::meter::kKindRecordedFile;
            h.id = static_cast<std::uint32_t>(*current);
            snapshot.push_entry(h, file_);
            file_.clear();
        };
        take->read_levels([&](std::size_t file, float peak, float rms) {
            if (current != file) {
                flush();
                current = file;
            }
            // Further channels are read (and so reset) but not reported.
            if (file_.size() < kx_proto::meter::kMaxEntryChannels) file_.push_back({peak, peak, rms});
        });
        // The last file has no later index change to trigger its push.
        flush();
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - created_);
    return static_cast<std::uint64_t>(us.count());
}

// Each notice kind maps to one level and one line of text. Any kind not matched above must be
// `Error`, since `std::get` throws `std::bad_variant_access` on any other alternative.
LogLine log_line(const ps::ServerNotice& n) {
    using N = ps::ServerNotice;
    if (std::holds_alternative<N::Listening>(n.kind)) return {Level::Info, "listening on the engine pipe"};
    if (std::holds_alternative<N::Busy>(n.kind))
        return {Level::Warn, "engine pipe name is owned by another process; IPC unavailable, retrying"};
    if (std::holds_alternative<N::Reclaimed>(n.kind)) return {Level::Info, "engine pipe reclaimed"};
    if (auto* r = std::get_if<N::Rejected>(&n.kind))
        return {Level::Warn, "rejected pipe client pid " + std::to_string(r->pid) + ": " + r->reason};
    if (auto* c = std::get_if<N::Connected>(&n.kind))
        return {Level::Info, "client " + std::to_string(c->id) + " connected (pid " + std::to_string(c->pid) + ")"};
    if (auto* d = std::get_if<N::Disconnected>(&n.kind))
        return {Level::Info, "client " + std::to_string(d->id) + " disconnected: " + d->reason};
    return {Level::Error, "pipe server: " + std::get<N::Error>(n.kind).message};
}

std::optional<win::Message> loop_message(const ps::ServerNotice& n) {
    // Only `Busy` and `Reclaimed` reach the window loop: `MSG_PIPE_OWNER` with 1 while another
    // process owns the name, and 0 once it is reclaimed.
    if (std::holds_alternative<ps::ServerNotice::Busy>(n.kind)) return win::Message{win::MSG_PIPE_OWNER, 1};
    if (std::holds_alternative<ps::ServerNotice::Reclaimed>(n.kind)) return win::Message{win::MSG_PIPE_OWNER, 0};
    return std::nullopt;
}

Ipc::~Ipc() {
    // The flag is set before the join so that `serve` returns and the thread can end; joining
    // first could wait forever. Both members are checked because a handle may hold neither.
    if (shutdown) shutdown->set(true);
    if (thread_.joinable()) thread_.join();
    // The receiver, the event sender and the flag sender go only now.
}

kx_proto::Result<Ipc, std::string> start(kx_proto::pipe::unix::Identity identity, std::string socket_path,
                                         win::WindowHandle window,
                                         std::shared_ptr<kx_mixer::meters::MeterStore> store,
                                         std::shared_ptr<RecorderLevels> levels, LogFn log) {
    // A null log callback is replaced, so the thread can always call `log`.
    if (!log) log = stderr_log;
    // The loop is shared by the thread, the broadcast and the flag, so that sends from other
    // threads can wake the server's io_context.
    auto loop = rt::Loop::create();
    auto [req_tx, req_rx] = rt::sync_channel<Incoming>();
    // The handle keeps `events` for the engine to publish on, and the thread lambda captures its
    // own copy for the server.
    ps::EventTx events = rt::broadcast<ps::EventFrame>(ps::EVENT_BROADCAST, loop);
    auto [stop_tx, stop_rx] = rt::flag(loop);

    // If creating the thread throws, this handle is destroyed with the flag set and nothing
    // joinable, and the error is returned instead.
    Ipc handle(std::move(req_rx), events, std::move(stop_tx));
    try {
        // Structured bindings are captured through initialisers: clang 14
        // cannot capture them by name.
        handle.thread_ = std::thread([loop, req_tx = req_tx, identity = std::move(identity),
                                      socket_path = std::move(socket_path), window, store = std::move(store),
                                      levels = std::move(levels), events, stop_rx = stop_rx, log]() mutable {
            ::pthread_setname_np(::pthread_self(), "ipc");
            try {
                asio::io_context ctx;
                // While attached, the loop can wake this io_context; every exit path below
                // detaches it again.
                loop->attach(ctx);
                // The completion handler logs an exception's message and stops the context, so
                // `run` returns even while connections and the forwarder still have pending work.
                asio::co_spawn(ctx,
                               ipc_future(std::move(req_tx), std::move(identity), std::move(socket_path), window,
                                          std::move(store), std::move(levels), std::move(events), std::move(stop_rx),
                                          log),
                               [&ctx, &log](std::exception_ptr e) {
                                   if (e) {
                                       try {
                                           std::rethrow_exception(e);
                                       } catch (const std::exception& x) {
                                           log(Level::Error, MODULE, std::string("pipe server: ") + x.what());
                                       } catch (...) {
                                       }
                                   }
                                   ctx.stop();
                               });
                ctx.run();
                // Connections, reply tasks and the forwarder still pending
                // are dropped with the runtime; their sockets close unwritten.
                loop->detach();
            } catch (const std::exception& e) {
                // When an exception escapes, `ctx` is already gone; detaching here keeps the loop
                // from referring to it.
                loop->detach();
                log(Level::Error, MODULE, std::string("ipc runtime: ") + e.what());
            } catch (...) {
                // Whatever else escapes the runtime ends it, never the process.
                loop->detach();
                log(Level::Error, MODULE, "ipc runtime: unknown failure");
            }
        });
    } catch (const std::system_error& e) {
        // Only a failure to create the thread is returned as an error; failures inside the thread
        // are only logged.
        return kx_proto::Err(std::string(e.what()));
    }
    return handle;
}

}  // namespace kx_engine::ipc
