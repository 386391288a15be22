// A patch from one client reaching all four connected clients: the built
// kx-engine runs as a user starts it ("--null-audio" on a temporary HOME and
// TMPDIR), four clients connect to its socket and say hello, and client 0
// sends live fader changes one after another. Each client has its own reader
// thread that stamps every frame as it arrives, so a slow reader does not
// delay the others' stamps. One benchmark iteration is one patch, timed
// (manual time) from just before its frame is written to the moment the last
// of the four clients, the sender included, holds the state delta of its
// revision.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_proto/frame.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/pipe/wire.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = kx_proto::pipe::wire;
using kx_proto::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int CLIENTS = 4;         // the engine admits at most four at a time
constexpr int WARM_UP_PATCHES = 200;
constexpr int MEASURED_PATCHES = 1000;
// Far above any delivery time; only a lost delta or a dead engine waits this long.
constexpr auto PATIENCE = 10s;
// How long the started engine may take to listen: a loaded machine can take
// seconds to start a process. The wait ends as soon as it listens.
constexpr auto START_PATIENCE = 60s;
constexpr std::string_view FADER_PATH = "/buses/1/fader_db";
// Two values that a 32-bit float holds exactly, so the echo carries them unchanged.
constexpr std::array<double, 2> FADER_DB = {-6.0, -6.5};

// The engine program in its own temporary HOME and TMPDIR; stopped and its
// folders removed when this goes, whatever happened before.
class EngineProcess {
public:
    EngineProcess() {
        char tmpl[] = "/tmp/kx-fanout-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "tmp");
        tag_ = "fan" + std::to_string(::getpid() % 100000);

        std::vector<std::string> argv = {KX_ENGINE_EXE, "--null-audio", "--log-stderr", "--no-tray",
                                         "--pipe-tag", tag_};
        std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "TMPDIR=" + (dir_ / "tmp").string(),
                                        "PATH=/usr/bin:/bin"};
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = (dir_ / "engine.log").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess() {
        terminate();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    bool started() const { return pid_ > 0; }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

    // Waits for the engine to exit on its own, else terminates it. Whether
    // it exited without a signal of ours.
    bool stop(Clock::duration patience) {
        if (wait_exit(patience)) return true;
        terminate();
        return false;
    }

    // SIGTERM, and SIGKILL when that is not heeded in time.
    void terminate() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        if (wait_exit(PATIENCE)) return;
        ::kill(pid_, SIGKILL);
        wait_exit(PATIENCE);
    }

    // Where the engine and kxctl both put the socket: the private runtime
    // folder when it is the user's own with mode 0700, else TMPDIR.
    std::string socket_path() const {
        const std::string uid = std::to_string(::geteuid());
        fs::path base = dir_ / "tmp";
        struct stat st {};
        const std::string runtime = "/run/user/" + uid;
        if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) == 0700)
            base = runtime;
        return (base / "lumentaris" / ("kx-engine-" + uid + "-t" + tag_ + ".sock")).string();
    }

    // The end of the engine's log, for an error message.
    std::string log_tail() const {
        std::ifstream in(dir_ / "engine.log");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        return s.size() > 600 ? s.substr(s.size() - 600) : s;
    }

private:
    bool wait_exit(Clock::duration patience) {
        const auto until = Clock::now() + patience;
        while (running()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    fs::path dir_;
    std::string tag_;
    pid_t pid_ = -1;
};

// A blocking socket as the frame reader's stream half.
struct FdReader {
    int fd;
    kx_proto::Result<void, wire::IoError> read_exact(std::span<std::uint8_t> buf) {
        for (std::size_t got = 0; got < buf.size();) {
            const ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
            if (n == 0) return kx_proto::Err(wire::IoError::unexpected_eof());
            if (n < 0) {
                if (errno == EINTR) continue;
                return kx_proto::Err(wire::IoError::other(std::strerror(errno)));
            }
            got += std::size_t(n);
        }
        return {};
    }
};

// One frame's JSON, or nothing when the stream ended or failed. Meter frames
// are skipped. `at` is stamped as soon as the whole frame is in.
std::optional<Value> read_json(int fd, Clock::time_point* at = nullptr) {
    static constexpr std::uint8_t KINDS[] = {kx_proto::frame::KIND_JSON, kx_proto::frame::KIND_METER};
    FdReader in{fd};
    for (;;) {
        std::uint8_t first = 0;
        if (!in.read_exact(std::span(&first, 1))) return std::nullopt;
        auto f = wire::read_rest(in, first, KINDS);
        if (!f) return std::nullopt;
        if (at != nullptr) *at = Clock::now();
        if (f->kind == kx_proto::frame::KIND_METER) continue;
        Value v = Value::parse(f->payload.begin(), f->payload.end(), nullptr, false);
        if (v.is_discarded()) return std::nullopt;
        return v;
    }
}

bool send_json(int fd, const Value& request) {
    const auto f = kx_proto::frame::frame(kx_proto::frame::KIND_JSON, request.dump());
    if (!f) return false;
    for (std::size_t sent = 0; sent < f->size();) {
        const ssize_t n = ::send(fd, f->data() + sent, f->size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// A member of a JSON object, or null when the value is no object or lacks it.
const Value& member(const Value& v, const char* key) {
    static const Value none;
    if (!v.is_object()) return none;
    const auto it = v.find(key);
    return it == v.end() ? none : *it;
}

std::uint64_t unsigned_of(const Value& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0; }

// A request answered before anything else is read: hello and the meter
// subscription. Events that arrive meanwhile are not this step's business.
std::optional<Value> call(int fd, std::uint32_t id, std::string_view method, Value params) {
    if (!send_json(fd, Value{{"id", id}, {"method", method}, {"params", std::move(params)}})) return std::nullopt;
    while (auto msg = read_json(fd)) {
        if (member(*msg, "event").is_null() && unsigned_of(member(*msg, "id")) == id) return msg;
    }
    return std::nullopt;
}

struct Delta {
    std::uint64_t rev;
    Clock::time_point at;
    Value ops;
};

// What the reader threads have seen, guarded by one lock; the driver waits
// on the condition for the deltas and the reply of the patch in flight.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::array<std::vector<Delta>, CLIENTS> deltas;
    std::map<std::uint64_t, std::pair<Clock::time_point, Value>> replies;  // client 0's answers by id
    std::array<bool, CLIENTS> closed{};
    std::string fault;  // a reader's failure, ends the run
};

void read_client(int fd, int c, Seen& seen) {
    try {
        for (;;) {
            Clock::time_point at;
            auto msg = read_json(fd, &at);
            std::lock_guard l(seen.m);
            if (!msg) {
                seen.closed[std::size_t(c)] = true;
                seen.cv.notify_all();
                return;
            }
            const Value& event = member(*msg, "event");
            if (event == "state_delta") {
                const Value& data = member(*msg, "data");
                seen.deltas[std::size_t(c)].push_back({unsigned_of(member(data, "rev")), at, member(data, "ops")});
            } else if (event.is_null() && c == 0) {
                const auto id = unsigned_of(member(*msg, "id"));
                seen.replies[id] = {at, std::move(*msg)};
            } else {
                continue;  // notices: not waited for
            }
            seen.cv.notify_all();
        }
    } catch (const std::exception& e) {
        std::lock_guard l(seen.m);
        seen.fault = "client " + std::to_string(c) + " reader failed: " + e.what();
        seen.closed[std::size_t(c)] = true;
        seen.cv.notify_all();
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = std::size_t(std::ceil(p * double(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_PatchFanOut(benchmark::State& state) {
    const bool meters = state.range(0) != 0;
    EngineProcess engine;
    if (!engine.started()) {
        state.SkipWithError("cannot start kx-engine");
        return;
    }

    // The first connection that succeeds is client 0: no probe connection
    // takes one of the four places.
    std::array<int, CLIENTS> fds;
    fds.fill(-1);
    const std::string path = engine.socket_path();
    for (const auto until = Clock::now() + START_PATIENCE; fds[0] < 0 && engine.running() && Clock::now() < until;) {
        fds[0] = connect_to(path);
        if (fds[0] < 0) std::this_thread::sleep_for(10ms);
    }
    for (int c = 1; c < CLIENTS && fds[0] >= 0; ++c) fds[std::size_t(c)] = connect_to(path);
    auto close_all = [&] {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    };
    if (std::any_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) {
        close_all();
        state.SkipWithError(("cannot connect to " + path + ": " + engine.log_tail()).c_str());
        return;
    }
    for (int c = 0; c < CLIENTS; ++c) {
        const int fd = fds[std::size_t(c)];
        auto hello = call(fd, 1, "hello",
                          Value{{"protocol", 1}, {"client", "bench_engine_fanout"}, {"client_version", "0.3.2"}});
        bool ok = hello && member(*hello, "result").is_object();
        if (ok && meters) {
            auto sub = call(fd, 2, "meters.subscribe", Value{{"rate_hz", 60}});
            ok = sub && member(*sub, "result").is_object();
        }
        if (!ok) {
            close_all();
            state.SkipWithError(("hello failed: " + (hello ? hello->dump() : engine.log_tail())).c_str());
            return;
        }
    }

    Seen seen;
    for (auto& d : seen.deltas) d.reserve(WARM_UP_PATCHES + MEASURED_PATCHES + 64);
    std::vector<std::thread> readers;
    for (int c = 0; c < CLIENTS; ++c) readers.emplace_back(read_client, fds[std::size_t(c)], c, std::ref(seen));

    // Per patch: the time until each client has its delta, until the last
    // one has, and until the sender has its reply.
    std::array<std::vector<double>, CLIENTS> per_client;
    std::vector<double> last, reply;
    std::array<std::size_t, CLIENTS> scanned{};
    std::string failure;
    std::uint32_t next_id = 10;

    auto one_patch = [&](std::size_t n, bool measured) -> bool {
        const double db = FADER_DB[n % FADER_DB.size()];
        const std::uint32_t id = next_id++;
        Value op = {{"op", "replace"}, {"path", FADER_PATH}, {"value", db}};
        Value request = {{"id", id}, {"method", "patch"}};
        request["params"]["ops"] = Value::array({std::move(op)});
        const auto sent = Clock::now();
        if (!send_json(fds[0], request)) {
            failure = "cannot send the patch";
            return false;
        }
        std::unique_lock l(seen.m);
        // Deltas reach each connection in revision order, so a client is done
        // once its newest delta is at or past the patch's revision.
        auto done = [&] {
            if (!seen.fault.empty()) return true;
            const auto r = seen.replies.find(id);
            if (r == seen.replies.end()) return seen.closed[0];
            const auto rev = unsigned_of(member(member(r->second.second, "result"), "rev"));
            for (int c = 0; c < CLIENTS; ++c) {
                const auto& d = seen.deltas[std::size_t(c)];
                if (d.empty() || d.back().rev < rev) return seen.closed[std::size_t(c)];
            }
            return true;
        };
        if (!seen.cv.wait_until(l, Clock::now() + PATIENCE, done)) {
            failure = "no reply or delta within 10 s for patch " + std::to_string(n);
            return false;
        }
        if (!seen.fault.empty()) {
            failure = seen.fault;
            return false;
        }
        const auto r = seen.replies.find(id);
        if (r == seen.replies.end()) {
            failure = "the engine closed the sender's connection";
            return false;
        }
        const Value& reply_msg = r->second.second;
        const auto rev = unsigned_of(member(member(reply_msg, "result"), "rev"));
        if (rev == 0) {
            failure = "patch refused: " + reply_msg.dump();
            return false;
        }
        double slowest = 0;
        for (int c = 0; c < CLIENTS; ++c) {
            const auto& d = seen.deltas[std::size_t(c)];
            auto& i = scanned[std::size_t(c)];
            while (i < d.size() && d[i].rev < rev) ++i;
            if (i == d.size() || d[i].rev != rev) {
                failure = "client " + std::to_string(c) + " did not receive revision " + std::to_string(rev);
                return false;
            }
            const Value& ops = d[i].ops;
            const Value& op = ops.is_array() && ops.size() == 1 ? ops[0] : Value();
            const Value& value = member(op, "value");
            if (member(op, "path") != FADER_PATH || !value.is_number() || value.get<double>() != db) {
                failure = "revision " + std::to_string(rev) + " carries " + ops.dump();
                return false;
            }
            const double us = micros(d[i].at - sent);
            slowest = std::max(slowest, us);
            if (measured) per_client[std::size_t(c)].push_back(us);
        }
        if (measured) {
            last.push_back(slowest);
            reply.push_back(micros(r->second.first - sent));
            state.SetIterationTime(slowest / 1e6);
        }
        return true;
    };

    bool ok = true;
    for (int n = 0; n < WARM_UP_PATCHES && ok; ++n) ok = one_patch(std::size_t(n), false);
    std::size_t n = WARM_UP_PATCHES;
    for (auto _ : state) {
        if (!ok || !(ok = one_patch(n++, true))) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }

    // Stopped as a user stops it; the readers end when the engine closes
    // their connections.
    const bool asked = send_json(fds[0], Value{{"id", next_id++}, {"method", "engine.shutdown"}});
    const bool clean = asked && engine.stop(PATIENCE);
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : readers) t.join();
    close_all();
    if (!ok) return;
    if (!clean) {
        state.SkipWithError("the engine did not stop on engine.shutdown");
        return;
    }

    state.counters["p50_us"] = percentile(last, 0.50);
    state.counters["p99_us"] = percentile(last, 0.99);
    state.counters["reply_p50_us"] = percentile(reply, 0.50);
    for (int c = 0; c < CLIENTS; ++c) {
        const std::string name = "c" + std::to_string(c);
        state.counters[name + "_p50_us"] = percentile(per_client[std::size_t(c)], 0.50);
        state.counters[name + "_p99_us"] = percentile(per_client[std::size_t(c)], 0.99);
    }
}

}  // namespace

// Argument: whether every client also streams meters at 60 Hz, as a mixer
// window does.
BENCHMARK(BM_PatchFanOut)
    ->ArgName("meters")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(MEASURED_PATCHES)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
