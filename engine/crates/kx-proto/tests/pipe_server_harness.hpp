/*
 * Shared fixtures for socket server tests. Harness::start runs ps::serve on its own thread with a
 * private io_context attached to the shared loop. Controller calls pass through a bounded queue
 * into a sync channel, where the test thread picks them up with next_call and answers through each
 * call's reply. Server notices become strings kept under a mutex for wait_notice, and events go
 * out through a broadcast fed by broadcast(). Client speaks the length-prefixed frame format with
 * deadlines; stop, which the destructor also runs, sets the stop flag and joins the thread.
 */
#pragma once
// A socket server on its own "ipc" thread inside a temporary folder, a fake
// controller that the test answers by hand, and blocking clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx_proto/frame.hpp"
#include "kx_proto/json/reader.hpp"
#include "kx_proto/pipe/connection.hpp"
#include "kx_proto/pipe/rt/sync_channel.hpp"
#include "kx_proto/pipe/server.hpp"
#include "kx_test/temp_dir.hpp"

namespace kx_pipe_test {

namespace ps = kx_proto::pipe::server;
namespace rt = kx_proto::pipe::rt;
using namespace std::chrono_literals;

// Renders a notice as one line whose leading words are what wait_notice matches by prefix; any
// kind not matched above is taken to be Error, and std::get throws if it is not.
inline std::string describe(const ps::ServerNotice& n) {
    using N = ps::ServerNotice;
    if (auto* x = std::get_if<N::Listening>(&n.kind)) return "listening " + x->path;
    if (std::holds_alternative<N::Busy>(n.kind)) return "busy";
    if (std::holds_alternative<N::Reclaimed>(n.kind)) return "reclaimed";
    if (auto* x = std::get_if<N::Rejected>(&n.kind)) return "rejected: " + x->reason;
    if (auto* x = std::get_if<N::Connected>(&n.kind)) return "connected " + std::to_string(x->id);
    if (auto* x = std::get_if<N::Disconnected>(&n.kind)) return "disconnected " + std::to_string(x->id) + ": " + x->reason;
    return "error: " + std::get<N::Error>(n.kind).message;
}

// Counts its samples; the stamp is the count, so frames show how many
// snapshots each one summarises.
class CountingSource final : public ps::MeterSource {
public:
    // Adds one strip entry with id 1 per sample and returns the incremented count, so the first
    // stamp is 1.
    std::uint64_t sample(kx_proto::meter::MeterSnapshot& s) override {
        kx_proto::meter::EntryHeader h;
        h.kind = kx_proto::meter::kKindStrip;
        h.id = 1;
        kx_proto::meter::ChannelTriple t{0.5f, 0.5f, 0.25f};
        s.push_entry(h, std::span(&t, 1));
        return ++count;
    }
    std::uint64_t count = 0;
};

class Harness {
public:
    // The identity and socket path sit inside this Harness's own temporary folder, so each Harness
    // has its own socket; the one-second timeouts and 200 ms bind retry keep failure cases short.
    explicit Harness(const std::string& socket_name = "e.sock") {
        auto id = kx_proto::pipe::unix::Identity::in_temp_folder(tmp.path());
        config = ps::ServerConfig::make(*id);
        config.socket_path = (tmp.path() / "lumentaris" / socket_name).string();
        config.hello_timeout = 1s;
        config.read_timeout = 1s;
        config.write_timeout = 1s;
        config.bind_retry = 200ms;
    }
    ~Harness() { stop(); }

    void start() {
        // The stop flag, event broadcast and call channel are made on the test thread before the
        // ipc thread starts, so broadcast() and next_call can be used as soon as start returns.
        auto [stop_tx, stop_rx] = rt::flag(loop);
        stop_.emplace(std::move(stop_tx));
        events.emplace(rt::broadcast<ps::EventFrame>(ps::EVENT_BROADCAST, loop));
        auto [calls_tx, calls_rx] = rt::sync_channel<ps::Incoming>();
        calls_.emplace(std::move(calls_rx));
        // The lambda copies stop_rx, calls_tx and the event sender, but reaches config, loop and
        // record through this, so the Harness must outlive the thread; stop() joins it.
        ipc_ = std::thread([this, stop_rx, calls_tx, ev = *events]() mutable {
            asio::io_context ctx;
            loop->attach(ctx);
            auto [ctl_tx, ctl_rx] = rt::queue<ps::Incoming>(ps::CONTROLLER_QUEUE);
            // Moves each queued call into the sync channel so the blocking test thread can take
            // it, and ends when the server's queue sender is gone.
            auto forwarder = [](rt::QueueRx<ps::Incoming> rx, rt::SyncTx<ps::Incoming> tx) -> asio::awaitable<void> {
                while (auto in = co_await rx.recv()) tx.send(std::move(*in));
            };
            // A forwarder exception is ignored, while serve finishing for any reason stops ctx,
            // which ends run() and the thread.
            asio::co_spawn(ctx, forwarder(std::move(ctl_rx), calls_tx), [](std::exception_ptr) {});
            asio::co_spawn(ctx,
                           ps::serve(config, std::move(ctl_tx), std::move(ev), stop_rx, std::make_unique<CountingSource>(),
                                     [this](ps::ServerNotice n) { record(describe(n)); }),
                           [&ctx](std::exception_ptr) { ctx.stop(); });
            ctx.run();
            // Checked after serve has returned, so a test can see whether the socket file was
            // removed on shutdown.
            socket_gone_at_end = !std::filesystem::exists(config.socket_path);
            loop->detach();
        });
    }

    // Can run twice, as when the destructor follows an explicit stop: the flag sender is reset
    // after the join, and joinable() is false once the thread has been joined.
    void stop() {
        if (stop_) stop_->set(true);
        if (ipc_.joinable()) ipc_.join();
        stop_.reset();
    }

    void record(std::string n) {
        std::lock_guard lock(m_);
        notices_.push_back(std::move(n));
    }
    std::vector<std::string> notices() {
        std::lock_guard lock(m_);
        return notices_;
    }
    // Waits until a notice starting with `prefix` was raised; returns it.
    std::optional<std::string> wait_notice(const std::string& prefix, std::chrono::milliseconds within = 3000ms) {
        // Rescans all notices every 2 ms until the deadline, so a notice raised before the call is
        // found too.
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& n : notices())
                if (n.rfind(prefix, 0) == 0) return n;
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    // Polls the call channel every 1 ms and gives nullopt if no call arrives within the limit.
    std::optional<ps::Incoming> next_call(std::chrono::milliseconds within = 3000ms) {
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            if (auto in = calls_->try_recv()) return in;
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // Answers the next call, which must be `method`, with `result`.
    void answer_next(std::string_view method, kx_proto::json::Value result = kx_proto::json::Value::object()) {
        auto in = next_call();
        ASSERT_TRUE(in) << "no call " << method;
        EXPECT_EQ(in->call.method(), method);
        // The result is sent through the call's own reply channel.
        in->reply.send(std::move(result));
    }

    // Wraps the text in an Info-level Xrun notice and hands the framed event to the server's event
    // broadcast.
    void broadcast(const std::string& message) {
        kx_proto::rpc::Event e{kx_proto::rpc::Notice(kx_proto::rpc::NoticeLevel::Info,
                                                      kx_proto::rpc::NoticeCode::Xrun, message)};
        events->send(ps::event_frame(e));
    }

    kx_test::TempDir tmp;
    ps::ServerConfig config;
    std::shared_ptr<rt::Loop> loop = rt::Loop::create();
    std::optional<ps::EventTx> events;
    std::atomic<bool> socket_gone_at_end{false};

private:
    std::optional<rt::FlagTx> stop_;
    std::optional<rt::SyncRx<ps::Incoming>> calls_;
    std::thread ipc_;
    std::mutex m_;
    std::vector<std::string> notices_;
};

struct Frame {
    std::uint8_t kind = 0;
    std::string payload;
    // Precondition: the payload is valid JSON, since the parse result is dereferenced directly.
    kx_proto::json::Value json() const { return *kx_proto::json::parse(payload); }
};

// A blocking client; every read has a deadline so a test never hangs.
class Client {
public:
    // Tries to connect up to 300 times, 10 ms apart (about 3 s), because the server may not be
    // listening yet; if every try fails, fd_ stays -1 and connected() is false.
    explicit Client(const std::string& path) {
        for (int attempt = 0; attempt < 300 && fd_ < 0; ++attempt) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void send_raw(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
            // SIGPIPE; on an error or a zero return the rest of the bytes is dropped.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += std::size_t(n);
        }
    }
    void send_json(std::string_view text) { send_raw(*kx_proto::frame::frame(kx_proto::frame::KIND_JSON, text)); }
    // The request is built by plain concatenation, so method must need no JSON escaping and params
    // must already be JSON text.
    void request(std::uint32_t id, std::string_view method, std::string_view params = "null") {
        send_json("{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\",\"params\":" +
                  std::string(params) + "}");
    }
    void hello(std::uint32_t id = 1, int protocol = 1) {
        request(id, "hello", "{\"protocol\":" + std::to_string(protocol) + ",\"client\":\"t\",\"client_version\":\"1\"}");
    }

    // The next frame; nothing on end of stream or when `within` passes.
    std::optional<Frame> read(std::chrono::milliseconds within = 3000ms) {
        std::uint8_t head[5];
        if (!read_exact(head, 5, within)) return std::nullopt;
        // The 5-byte header is a little-endian 32-bit length followed by a kind byte, and the
        // length counts that kind byte, e.g. 03 00 00 00 01 is kind 1 with a 2-byte payload;
        // head[3] is widened before the 24-bit shift so its top bit does not land in a signed int.
        std::uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t(head[3]) << 24;
        Frame f{head[4], std::string(len - 1, '\0')};
        // A length of 1 means an empty payload, so no second read is made.
        if (len > 1 && !read_exact(reinterpret_cast<std::uint8_t*>(f.payload.data()), len - 1, within)) return std::nullopt;
        return f;
    }
    // True when the engine closed the stream (after any frames it sent).
    bool closed_within(std::chrono::milliseconds within) {
        // Polls in 5 ms steps, and the first readable event decides: recv returning 0 (an orderly
        // close) or failing with ECONNRESET counts as closed, while arriving data counts as not
        // closed.
        auto end = std::chrono::steady_clock::now() + within;
        char b;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // Unread bytes at the engine's end turn its close into a reset.
            if (::poll(&p, 1, 5) > 0) return ::recv(fd_, &b, 1, 0) == 0 || errno == ECONNRESET;
        }
        return false;
    }

private:
    // Reads exactly n bytes, recomputing the time left before each poll so the whole read shares
    // one deadline; it fails on timeout, poll error, end of stream or recv error.
    bool read_exact(std::uint8_t* buf, std::size_t n, std::chrono::milliseconds within) {
        auto end = std::chrono::steady_clock::now() + within;
        std::size_t got = 0;
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            ssize_t r = ::recv(fd_, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += std::size_t(r);
        }
        return true;
    }
    // Stays -1 until a connect succeeds.
    int fd_ = -1;
};

}  // namespace kx_pipe_test
