/*
 * Tests the glue between the engine's pipe server and its main thread. It checks how server
 * notices become log lines and control-loop messages, and how client requests are queued and
 * signalled to a shared window so the main thread can take and answer them. It also checks that
 * events still reach clients while the IPC handle shuts down, and how EngineMeters adds
 * recorded-file levels to a meter snapshot. The request test runs a real server on a socket in a
 * temporary folder and talks to it through the test pipe client.
 */
#include <gtest/gtest.h>

#include "../../../crates/kx-proto/tests/pipe_server_harness.hpp"
#include "kx_engine/ipc.hpp"
#include "kx_engine/win.hpp"

namespace ipc = kx_engine::ipc;
namespace win = kx_engine::win;
using kx_pipe_test::Client;
using kx_proto::json::Value;
using N = kx_proto::pipe::server::ServerNotice;
using namespace std::chrono_literals;

namespace {

// One window for all tests in the process, created on first use; the tests read control-loop
// messages from it.
win::Window& window() {
    static win::Window w = [] {
        auto r = win::create_window();
        EXPECT_TRUE(r);
        return std::move(*r);
    }();
    return w;
}

// Takes control-loop messages until `n` of (code, param) arrived.
int count_messages(win::Message want, int n, std::chrono::milliseconds within = 3000ms) {
    // Waits in 20 ms slices and drops messages that do not match; a result below n means the
    // deadline came first, so callers compare the result with n.
    int seen = 0;
    auto end = std::chrono::steady_clock::now() + within;
    while (seen < n && std::chrono::steady_clock::now() < end) {
        if (auto m = window().wait(20ms); m && *m == want) ++seen;
    }
    return seen;
}

class FakeTake final : public ipc::TakeLevels {
public:
    // Reports two channels for file 0, each 0.5 and 0.25. It then reports ten channels for file 1,
    // whose first value is 0.1 times the channel index. Each read is counted.
    void read_levels(const std::function<void(std::size_t, float, float)>& fn) override {
        for (std::size_t c = 0; c < 2; ++c) fn(0, 0.5f, 0.25f);
        for (std::size_t c = 0; c < 10; ++c) fn(1, 0.1f * float(c), 0.05f);
        ++reads;
    }
    int reads = 0;
};

}  // namespace

TEST(IpcWiring, NoticesBecomeLogLinesAndControlLoopMessages) {
    struct Case {
        N notice;
        ipc::LogLine line;
        std::optional<win::Message> message;
    };
    const std::vector<Case> cases = {
        {{N::Listening{"/x/e.sock"}}, {ipc::Level::Info, "listening on the engine pipe"}, std::nullopt},
        {{N::Busy{}}, {ipc::Level::Warn, "engine pipe name is owned by another process; IPC unavailable, retrying"},
         win::Message{0x8003, 1}},
        {{N::Reclaimed{}}, {ipc::Level::Info, "engine pipe reclaimed"}, win::Message{0x8003, 0}},
        {{N::Rejected{42, "peer runs as another user"}},
         {ipc::Level::Warn, "rejected pipe client pid 42: peer runs as another user"}, std::nullopt},
        {{N::Connected{3, 77}}, {ipc::Level::Info, "client 3 connected (pid 77)"}, std::nullopt},
        {{N::Disconnected{3, "idle for 600 s"}}, {ipc::Level::Info, "client 3 disconnected: idle for 600 s"}, std::nullopt},
        {{N::Error{"accept: boom"}}, {ipc::Level::Error, "pipe server: accept: boom"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipc::log_line(c.notice), c.line);
        // Only Busy and Reclaimed also post a control-loop message, the same code with parameter 1
        // and 0 respectively.
        EXPECT_EQ(ipc::loop_message(c.notice), c.message);
    }
}

TEST(IpcWiring, RequestsReachTheMainThreadAndShutDownDeliversTheLastEvents) {
    kx_test::TempDir tmp;
    auto id = kx_proto::pipe::unix::Identity::in_temp_folder(tmp.path());
    ASSERT_TRUE(id);
    const std::string path = *id->pipe_name_tagged("t1");
    auto store = std::make_shared<kx_mixer::meters::MeterStore>(96, 768);
    std::mutex m;
    std::vector<std::string> log;
    // The log callback may run on server threads, so it appends under the mutex that the final
    // checks also take.
    auto started = ipc::start(*id, path, window().handle(), store, std::make_shared<ipc::RecorderLevels>(),
                              [&](ipc::Level, std::string_view module, std::string_view text) {
                                  std::lock_guard l(m);
                                  log.push_back(std::string(module) + ": " + std::string(text));
                              });
    ASSERT_TRUE(started);
    auto handle = std::make_unique<ipc::Ipc>(std::move(*started));

    Client c(path);
    ASSERT_TRUE(c.connected());
    c.hello();
    // A request arrives as one wake-up message to the window, while the request itself waits in
    // handle->requests.
    ASSERT_EQ(count_messages({0x8001, 0}, 1), 1);
    auto hello = handle->requests.try_recv();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->call.method(), "hello");
    hello->reply.send(Value{{"protocol", 1}});
    EXPECT_EQ(c.read()->payload, R"({"id":1,"result":{"protocol":1}})");

    // The main thread is busy: both requests wait, one message each, and
    // the main thread takes them together.
    c.request(2, "ping");
    c.request(3, "ping");
    ASSERT_EQ(count_messages({0x8001, 0}, 2), 2);
    auto a = handle->requests.try_recv();
    auto b = handle->requests.try_recv();
    ASSERT_TRUE(a && b);
    // Each request is queued once, so a third try_recv finds nothing.
    EXPECT_FALSE(handle->requests.try_recv());
    b->reply.send(Value::object());
    a->reply.send(Value::object());
    // Replies go out in the order they are sent, not the order of the requests: b is answered
    // first, so id 3 is read first.
    EXPECT_EQ(c.read()->payload, R"({"id":3,"result":{}})");
    EXPECT_EQ(c.read()->payload, R"({"id":2,"result":{}})");

    // What the controller commits last is still delivered after the engine
    // lets go of the IPC handle; the socket file is gone by then.
    kx_proto::rpc::Event last{kx_proto::rpc::Notice(kx_proto::rpc::NoticeLevel::Info,
                                                     kx_proto::rpc::NoticeCode::EngineShutdown, "Lumentaris was closed")};
    handle->events.send(kx_proto::pipe::server::event_frame(last));
    // Dropping the handle stops the server, yet the event sent just before is still written to the
    // client.
    handle.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(c.read()->payload,
              R"({"event":"notice","data":{"level":"info","code":"engine_shutdown","message":"Lumentaris was closed"}})");
    EXPECT_TRUE(c.closed_within(1000ms));
    std::lock_guard l(m);
    EXPECT_EQ(log.front(), "kx_engine::ipc: listening on the engine pipe");
    // Lines reach the callback with the module name in front; the last one records the client
    // being dropped because the engine stopped.
    EXPECT_EQ(log.back(), "kx_engine::ipc: client 1 disconnected: engine stopping");
}

TEST(IpcWiring, EngineMetersAddOneEntryPerRecordedFile) {
    auto levels = std::make_shared<ipc::RecorderLevels>();
    auto take = std::make_shared<FakeTake>();
    ipc::EngineMeters meters(std::make_shared<kx_mixer::meters::MeterStore>(96, 768), levels,
                             std::chrono::steady_clock::now());
    kx_proto::meter::MeterSnapshot s;
    std::uint64_t t0 = meters.sample(s);
    // Without a take in the RecorderLevels, sampling adds no entries.
    EXPECT_TRUE(s.entries.empty());
    // Sampled right after construction with the current time as start, the timestamp stays below
    // 1,000,000.
    EXPECT_LT(t0, 1'000'000u);

    levels->take = take;
    s.clear();
    std::uint64_t t1 = meters.sample(s);
    EXPECT_GE(t1, t0);
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[0].kind, kx_proto::meter::kKindRecordedFile);
    EXPECT_EQ(s.entries[0].id, 0u);
    EXPECT_EQ(s.entries[0].count, 2u);
    EXPECT_EQ(s.entries[1].id, 1u);
    // File 1 reported ten channels, but its entry holds eight.
    EXPECT_EQ(s.entries[1].count, 8u);
    // For channel 7 of file 1, the take's first value, 0.7, fills both of the first two fields and
    // its second value fills the third.
    EXPECT_EQ(s.values[s.entries[1].first + 7], (kx_proto::meter::ChannelTriple{0.7f, 0.7f, 0.05f}));
    // One sample reads the take once, whatever the number of files.
    EXPECT_EQ(take->reads, 1);
}
