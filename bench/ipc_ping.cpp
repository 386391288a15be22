// Round trips of "ping" through the control socket: clients on their own
// threads, the socket server on an "ipc" thread, and a fake controller on
// the benchmark's main thread that wakes on each forwarded request, takes
// every waiting one and answers it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "kx_proto/frame.hpp"
#include "kx_proto/pipe/rt/sync_channel.hpp"
#include "kx_proto/pipe/server.hpp"

namespace ps = kx_proto::pipe::server;
namespace rt = kx_proto::pipe::rt;
using Clock = std::chrono::steady_clock;

namespace {

// A meter source with nothing to report: sample returns 0 and never writes to the snapshot.
class NoMeters final : public ps::MeterSource {
public:
    std::uint64_t sample(kx_proto::meter::MeterSnapshot&) override { return 0; }
};

// The main thread's wake-up, standing in for the control loop's channel.
struct Wake {
    std::mutex m;
    std::condition_variable cv;
    // Counts the posts made since the controller last woke. The controller sets it back to zero,
    // so it only signals that work may be waiting; the requests themselves are taken from the sync
    // channel.
    std::size_t pending = 0;
    // The increment happens under the lock and the notify happens after the lock is released, so a
    // waiter whose predicate checks pending > 0 cannot miss the increment.
    void post() {
        {
            std::lock_guard l(m);
            ++pending;
        }
        cv.notify_one();
    }
};

// Retries up to 500 times, 5 ms apart, because the ipc thread may not have bound the socket yet
// when a client thread starts. Returns -1 if it never connects.
int connect_to(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying at most size-1 bytes keeps the last byte of the zeroed sun_path as the
        // terminator, so a path that is too long is cut short.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Reads a 5-byte header whose first four bytes are a little-endian length, then reads length-1
// payload bytes; a length of 12 gives 11 payload bytes. The fifth header byte is not used here.
// Returns false on EOF or on a receive error.
bool read_frame(int fd, std::string& payload) {
    std::uint8_t head[5];
    for (std::size_t got = 0; got < 5;) {
        // recv may return fewer bytes than requested, so the loop keeps a running count until the
        // header is complete.
        ssize_t n = ::recv(fd, head + got, 5 - got, 0);
        if (n <= 0) return false;
        got += std::size_t(n);
    }
    // head[3] is widened to uint32 before the 24-bit shift, so the shift is not done on the int
    // that a uint8 promotes to.
    std::uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t(head[3]) << 24;
    payload.resize(len - 1);
    for (std::size_t got = 0; got < len - 1;) {
        ssize_t n = ::recv(fd, payload.data() + got, len - 1 - got, 0);
        if (n <= 0) return false;
        got += std::size_t(n);
    }
    return true;
}

void send_json(int fd, std::string_view text) {
    // MSG_NOSIGNAL below makes a closed peer produce an error return instead of SIGPIPE; that
    // return value is ignored.
    auto f = *kx_proto::frame::frame(kx_proto::frame::KIND_JSON, text);
    ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
}

// Measures ping round trips with state.range(0) client threads, each client on its own connection.
void BM_PingRoundTrip(benchmark::State& state) {
    const int clients = int(state.range(0));
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable char
    // array and not a string literal.
    char tmpl[] = "/tmp/kx-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    auto id = *kx_proto::pipe::unix::Identity::in_temp_folder(dir);
    ps::ServerConfig config = ps::ServerConfig::make(id);

    auto loop = rt::Loop::create();
    auto [stop_tx, stop_rx] = rt::flag(loop);
    auto events = rt::broadcast<ps::EventFrame>(ps::EVENT_BROADCAST, loop);
    // The sync channel carries requests from the asio thread to the benchmark's main thread.
    auto [req_tx, req_rx] = rt::sync_channel<ps::Incoming>();
    Wake wake;

    // stop_rx and req_tx are copied into the lambda; everything else is captured by reference and
    // stays alive because ipc.join() runs before the function returns.
    std::thread ipc([&, stop_rx = stop_rx, req_tx = req_tx]() mutable {
        asio::io_context ctx;
        loop->attach(ctx);
        auto [ctl_tx, ctl_rx] = rt::queue<ps::Incoming>(ps::CONTROLLER_QUEUE);
        // Moves each request from the server's controller queue into the sync channel and wakes
        // the main thread. It stops when the queue yields nothing or a send fails.
        auto forwarder = [](rt::QueueRx<ps::Incoming> rx, rt::SyncTx<ps::Incoming> tx, Wake* w) -> asio::awaitable<void> {
            while (auto in = co_await rx.recv()) {
                if (!tx.send(std::move(*in))) co_return;
                w->post();
            }
        };
        asio::co_spawn(ctx, forwarder(std::move(ctl_rx), std::move(req_tx), &wake), [](std::exception_ptr) {});
        // Whenever serve completes, its handler stops ctx, so ctx.run returns and the loop gets
        // detached.
        asio::co_spawn(ctx, ps::serve(config, std::move(ctl_tx), events, stop_rx, std::make_unique<NoMeters>(),
                                      [](ps::ServerNotice) {}),
                       [&ctx](std::exception_ptr) { ctx.stop(); });
        ctx.run();
        loop->detach();
    });

    // go releases every client into its ping loop at once, done ends those loops, and ready counts
    // clients that have finished hello.
    std::atomic<bool> go{false}, done{false};
    std::atomic<int> ready{0};
    // Each client has its own vector, so clients push samples without any locking.
    std::vector<std::vector<double>> rtts{std::size_t(clients)};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            int fd = connect_to(config.socket_path);
            std::string payload;
            send_json(fd, R"({"id":0,"method":"hello","params":{"protocol":1,"client":"b","client_version":"1"}})");
            read_frame(fd, payload);
            ++ready;
            while (!go) std::this_thread::yield();
            // Ids start at 1 because hello used 0. done is only checked between round trips, so
            // each client finishes the ping it has in flight.
            for (std::uint32_t i = 1; !done; ++i) {
                auto t0 = Clock::now();
                send_json(fd, "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}");
                if (!read_frame(fd, payload)) break;
                rtts[std::size_t(c)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }

    // The fake controller: answers hellos until every client is ready, then
    // pings for the measured second.
    auto serve_requests = [&](Clock::time_point until) {
        while (Clock::now() < until) {
            {
                std::unique_lock l(wake.m);
                // The 5 ms timeout rechecks the clock and ready even without a post. pending is
                // reset under the lock before draining, so a later post triggers another pass.
                wake.cv.wait_for(l, std::chrono::milliseconds(5), [&] { return wake.pending > 0; });
                wake.pending = 0;
            }
            while (auto in = req_rx.try_recv()) {
                // Hello gets protocol 1; every other method, ping included, gets an empty object.
                if (in->call.method() == "hello") in->reply.send(kx_proto::json::Value{{"protocol", 1}});
                else in->reply.send(kx_proto::json::Value::object());
            }
            // The time_point::max sentinel marks the warm-up phase, which returns only once every
            // client has had its hello answered.
            if (ready == clients && until == Clock::time_point::max()) return;
        }
    };
    serve_requests(Clock::time_point::max());

    // With Iterations(1) this body runs once: a one-second measured window, then 50 ms more to
    // answer pings still in flight so clients can leave read_frame.
    for (auto _ : state) {
        go = true;
        serve_requests(Clock::now() + std::chrono::seconds(1));
        done = true;
        serve_requests(Clock::now() + std::chrono::milliseconds(50));
    }
    for (auto& t : threads) t.join();
    // Clients are joined first, so the server is stopped only after every connection has closed.
    stop_tx.set(true);
    ipc.join();
    std::filesystem::remove_all(dir);

    std::vector<double> all;
    for (auto& r : rtts) all.insert(all.end(), r.begin(), r.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) return;
    // The sample count works as a per-second rate because the window is one second; pings finished
    // during the 50 ms tail are counted too.
    state.counters["requests_per_s"] = double(all.size());
    // With 1000 samples, p50 is index 500 and p99 is index 990.
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
}

}  // namespace

BENCHMARK(BM_PingRoundTrip)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
