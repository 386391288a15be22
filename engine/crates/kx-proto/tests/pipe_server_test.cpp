/*
 * Runs the pipe server through the harness with real socket clients, and checks what each client
 * reads back and which notices the server reports. Most tests start a Harness and connect a
 * Client. greeted then completes hello by answering the call forwarded to the engine side. After
 * that, tests send requests, answer or drop the forwarded calls through next_call and answer_next,
 * and compare the raw JSON payloads byte for byte. Notices such as "connected N" and "disconnected
 * N: reason" are matched by prefix with wait_notice, where N counts connections from 1 in the
 * order they are accepted. The last tests call the accept back-off policy and the lone-surrogate
 * repair directly as plain functions.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>

#include "pipe_server_harness.hpp"

using namespace kx_pipe_test;
using kx_proto::json::Value;

// This is a weak declaration, so its address is null unless the undefined-behaviour sanitizer
// runtime defines it; the descriptor-exhaustion test uses that to detect the sanitizer build and
// skip.
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*);

namespace {

// Records a failure if no frame came or it is not JSON; for a missing frame it returns an empty
// Value, so callers need no check of their own.
Value parsed(const std::optional<Frame>& f) {
    EXPECT_TRUE(f);
    if (!f) return Value();
    EXPECT_EQ(f->kind, kx_proto::frame::KIND_JSON);
    return f->json();
}

// Connects and completes hello; returns the client.
std::unique_ptr<Client> greeted(Harness& h) {
    auto c = std::make_unique<Client>(h.config.socket_path);
    c->hello();
    // The client's hello only gets a response once the harness answers the call forwarded to it;
    // that response carries id 1, the id hello() sends when given none.
    h.answer_next("hello", Value{{"protocol", 1}});
    auto r = parsed(c->read());
    EXPECT_EQ(r["id"], 1);
    EXPECT_TRUE(r.contains("result"));
    return c;
}

// The sequence number is little-endian in payload bytes 4..7, so bytes 01 00 00 00 give 1. The top
// byte is widened to 32 bits before the shift by 24 so that it never lands in an int's sign bit.
std::uint32_t meter_seq(const Frame& f) {
    return std::uint8_t(f.payload[4]) | std::uint8_t(f.payload[5]) << 8 | std::uint8_t(f.payload[6]) << 16 |
           std::uint32_t(std::uint8_t(f.payload[7])) << 24;
}
// The stamp is little-endian in payload bytes 8..15; the loop folds from byte 15 down, so each
// earlier byte is shifted in below the later ones.
std::uint64_t meter_stamp(const Frame& f) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | std::uint8_t(f.payload[8 + i]);
    return v;
}

}  // namespace

TEST(PipeServer, RefusalsBeforeHelloEndTheConnection) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.wait_notice("listening " + h.config.socket_path));

    struct Case {
        std::string first;         // the first frame's JSON
        std::string error;         // the error answer, empty for none
        std::string reason;        // the close reason
    };
    const std::vector<Case> cases = {
        {R"({"id":7,"method":"ping"})", R"({"id":7,"error":{"code":"protocol_mismatch","message":"the first request must be hello"}})",
         "first request was not hello"},
        {R"({"id":3,"method":"meters.subscribe","params":{"rate_hz":15}})",
         R"({"id":3,"error":{"code":"protocol_mismatch","message":"the first request must be hello"}})", "first request was not hello"},
        {R"({"id":2,"method":"hello","params":{"protocol":2,"client":"t","client_version":"1"}})",
         R"({"id":2,"error":{"code":"protocol_mismatch","message":"engine speaks protocol 1, client 2"}})", "protocol mismatch"},
        {R"({"id":4,"method":"Ping"})", R"({"id":4,"error":{"code":"unknown_method","message":"unknown method \"Ping\""}})",
         "invalid first request"},
        {"not json", "", "malformed request: "},
        {R"({"id":5,"method":"hello","params":{"client":"\ud800"}})", "", "malformed request: "},
    };
    // Counts the connection number the server assigns: one per case, in order, so case i is
    // reported as "disconnected i:".
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        Client cl(h.config.socket_path);
        cl.send_json(c.first);
        // Malformed JSON gets no reply at all, only the close.
        if (!c.error.empty()) {
            auto f = cl.read();
            ASSERT_TRUE(f) << c.first;
            EXPECT_EQ(f->payload, c.error);
        }
        EXPECT_TRUE(cl.closed_within(2000ms)) << c.first;
        auto n = h.wait_notice("disconnected " + std::to_string(id) + ":");
        ASSERT_TRUE(n) << c.first;
        // rfind(prefix, 0) == 0 is a starts-with test, needed because malformed-request reasons
        // carry parser detail after the fixed text.
        EXPECT_EQ(n->rfind("disconnected " + std::to_string(id) + ": " + c.reason, 0), 0u) << *n;
    }
    // A kind-2 frame from a client is a bad frame.
    Client bad(h.config.socket_path);
    // This is the seventh connection after the six cases, hence the notice for id 7.
    bad.send_raw(*kx_proto::frame::frame(2, std::string_view("x")));
    EXPECT_TRUE(bad.closed_within(2000ms));
    EXPECT_TRUE(h.wait_notice("disconnected 7: malformed frame: frame kind 0x02 not allowed"));
}

TEST(PipeServer, SilenceAndStalledFramesAreTimedOut) {
    Harness h;
    h.config.read_timeout = 300ms;
    h.start();
    Client silent(h.config.socket_path);
    ASSERT_TRUE(h.wait_notice("connected 1"));
    Client stalled(h.config.socket_path);
    stalled.send_raw({0x10});  // the first byte of a length, then nothing
    // The silent client is closed without any frame: nothing is written to it before the close.
    EXPECT_FALSE(silent.read(500ms));
    EXPECT_TRUE(silent.closed_within(3000ms));
    EXPECT_TRUE(stalled.closed_within(3000ms));
    // Connection 1 sent nothing and is closed for the missing hello; connection 2 is closed
    // mid-frame by the 300 ms read timeout.
    EXPECT_TRUE(h.wait_notice("disconnected 1: no hello within 1 s"));
    EXPECT_TRUE(h.wait_notice("disconnected 2: malformed frame: incomplete frame (read timeout)"));
    EXPECT_EQ(ps::no_hello_reason(5s), "no hello within 5 s");
    EXPECT_EQ(ps::idle_reason(600s), "idle for 600 s");
}

TEST(PipeServer, AfterHelloMistakesAreAnsweredAndTheConnectionStays) {
    Harness h;
    h.start();
    auto c = greeted(h);
    c->hello(2);
    EXPECT_EQ(c->read()->payload, R"({"id":2,"error":{"code":"invalid_params","message":"hello was already sent"}})");
    // After hello, a lone surrogate is answered with invalid_params and the connection stays open;
    // before hello, the same input ends the connection.
    c->request(3, "diag.mark", R"({"note":"\ud800x"})");
    EXPECT_EQ(c->read()->payload,
              R"j({"id":3,"error":{"code":"invalid_params","message":"a string contains a lone UTF-16 surrogate (\\ud800-\\udfff)"}})j");
    c->request(4, "ping");
    h.answer_next("ping");
    EXPECT_EQ(c->read()->payload, R"({"id":4,"result":{}})");
    // Unparseable JSON still ends the connection, even after hello.
    c->send_json("{oops");
    EXPECT_TRUE(c->closed_within(2000ms));
    EXPECT_TRUE(h.wait_notice("disconnected 1: malformed request: "));
}

TEST(PipeServer, RepliesGoOutInTheOrderAnsweredAndDroppedSlotsSayWhy) {
    Harness h;
    h.start();
    auto c = greeted(h);
    c->request(10, "ping");
    c->request(11, "get_state");
    c->request(12, "ping");
    // The three requests reach the engine side as calls in send order. Answering b, then a, then
    // dropping d shows that replies are written in the order answered, not the order requested.
    auto a = h.next_call(), b = h.next_call(), d = h.next_call();
    ASSERT_TRUE(a && b && d);
    b->reply.send(Value{{"state", 1}});
    a->reply.send(kx_proto::pipe::server::Answer(
        kx_proto::Err(kx_proto::rpc::RpcError::make(kx_proto::rpc::ErrorCode::Busy, "later"))));
    { auto drop = std::move(*d); }
    EXPECT_EQ(c->read()->payload, R"({"id":11,"result":{"state":1}})");
    EXPECT_EQ(c->read()->payload, R"({"id":10,"error":{"code":"busy","message":"later"}})");
    EXPECT_EQ(c->read()->payload, R"({"id":12,"error":{"code":"internal","message":"request dropped"}})");
}

TEST(PipeServer, EventsSinceAcceptFollowTheHelloResponseAndALaggardSkips) {
    Harness h;
    h.start();
    Client c(h.config.socket_path);
    ASSERT_TRUE(h.wait_notice("connected 1"));
    // 1100 events before hello: the oldest 76 are gone by the time the
    // client may read; it goes on with the oldest still kept.
    for (int i = 0; i < 1100; ++i) h.broadcast("e" + std::to_string(i));
    c.hello();
    h.answer_next("hello", Value{{"protocol", 1}});
    EXPECT_EQ(parsed(c.read())["id"], 1);
    // Of the 1100 events broadcast, 1024 are still kept, so the client sees e76 to e1099 after the
    // hello response; the 76 oldest are gone.
    for (int i = 76; i < 1100; ++i) {
        auto f = c.read();
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->json()["data"]["message"], "e" + std::to_string(i));
    }
    // Nothing follows the last kept event.
    EXPECT_FALSE(c.read(100ms));
}

TEST(PipeServer, FourClientsAtATimeAndTheFifthWaitsUnaccepted) {
    Harness h;
    h.start();
    std::vector<std::unique_ptr<Client>> four;
    for (int i = 0; i < 4; ++i) four.push_back(greeted(h));
    Client fifth(h.config.socket_path);
    ASSERT_TRUE(fifth.connected());
    fifth.hello(9);
    // While four clients are open, the fifth is not accepted, so its hello never reaches the
    // engine side and no reply comes.
    EXPECT_FALSE(h.next_call(300ms));
    EXPECT_FALSE(fifth.read(100ms));
    // Dropping the first greeted client frees a slot; the fifth is then accepted as connection 5
    // and its waiting hello is served.
    four.erase(four.begin());
    ASSERT_TRUE(h.wait_notice("connected 5"));
    h.answer_next("hello", Value{{"protocol", 1}});
    EXPECT_EQ(parsed(fifth.read())["id"], 9);
}

TEST(PipeServer, IdleTimeOutIsWaivedWhileSubscribedToMeters) {
    Harness h;
    h.config.idle_timeout = 400ms;
    h.start();
    auto c = greeted(h);
    c->request(2, "meters.subscribe", R"({"rate_hz":60})");
    EXPECT_EQ(parsed(c->read())["result"], Value::object());
    // Meter frames flow and nothing closes well past the idle time-out: three
    // time-outs and a dozen frames, however long the frames take to come.
    const auto subscribed = std::chrono::steady_clock::now();
    int frames = 0;
    // Keeps reading until both 1.2 s (three 400 ms time-outs) and more than ten meter frames have
    // passed, whichever comes later.
    while (std::chrono::steady_clock::now() - subscribed < 1200ms || frames <= 10) {
        auto f = c->read();
        ASSERT_TRUE(f) << "closed or silent after " << frames << " meter frames";
        if (f->kind == kx_proto::frame::KIND_METER) ++frames;
    }
    // The idle deadline counts from the unsubscribe request, which the
    // server cannot have handled before it was sent.
    const auto sent = std::chrono::steady_clock::now();
    c->request(3, "meters.unsubscribe");
    for (;;) {  // meter frames already on the way come first
        auto f = c->read();
        ASSERT_TRUE(f);
        if (f->kind == kx_proto::frame::KIND_JSON) {
            EXPECT_EQ(f->payload, R"({"id":3,"result":{}})");
            break;
        }
    }
    // The 30 s bound only has to be large; the check below asserts that the close came no sooner
    // than the idle time-out after unsubscribing.
    EXPECT_TRUE(c->closed_within(30000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms);
    // The reason gives the 400 ms time-out in whole seconds, which prints as 0.
    EXPECT_TRUE(h.wait_notice("disconnected 1: idle for 0 s"));
}

TEST(PipeServer, MeterFramesAreThinnedToTheRequestedRateWithTheirOwnSequence) {
    Harness h;
    h.start();
    auto c = greeted(h);
    for (std::uint32_t rate : {15u, 30u, 60u}) {
        // The rate doubles as the request id, so each reply can be matched to its subscription.
        c->request(rate, "meters.subscribe", "{\"rate_hz\":" + std::to_string(rate) + "}");
        std::vector<Frame> meters;
        bool answered = false;
        // Meter frames that arrive before the subscribe reply belong to the previous rate and are
        // skipped.
        while (meters.size() < 4) {
            auto f = c->read();
            ASSERT_TRUE(f);
            if (f->kind == kx_proto::frame::KIND_JSON) {
                EXPECT_EQ(f->json()["id"], rate);
                answered = true;
            } else if (answered) {  // frames of the new subscription
                meters.push_back(*f);
            }
        }
        for (std::uint32_t i = 0; i < meters.size(); ++i) {
            EXPECT_EQ(meters[i].payload[0], 4);  // format byte
            // Each new subscription starts its sequence again at 0.
            EXPECT_EQ(meter_seq(meters[i]), i) << rate;
            // Each frame summarises 60 / rate consecutive samples.
            if (i > 0) {
                // At 15 Hz, consecutive stamps differ by 60 / 15 = 4; at 60 Hz they differ by 1.
                EXPECT_EQ(meter_stamp(meters[i]) - meter_stamp(meters[i - 1]), 60u / rate) << rate;
            }
        }
    }
}

TEST(PipeServer, ClientThatStopsReadingIsClosedAfterTheWriteTimeOut) {
    Harness h;
    h.config.write_timeout = 300ms;
    h.start();
    auto c = greeted(h);
    // A tiny receive buffer plus 20 broadcasts of 400000 bytes fill the socket, so the server's
    // writes block past the 300 ms write timeout.
    int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big(400000, 'x');
    for (int i = 0; i < 20; ++i) h.broadcast(big);
    EXPECT_TRUE(h.wait_notice("disconnected 1: client not reading (write timeout)", 5000ms));
}

TEST(PipeServer, ShutDownDrainsEventsToClientsPastHelloAndRemovesTheSocket) {
    Harness h;
    h.start();
    auto past = greeted(h);
    Client before(h.config.socket_path);
    ASSERT_TRUE(h.wait_notice("connected 2"));
    for (int i = 0; i < 50; ++i) h.broadcast("last " + std::to_string(i));
    // Stopping after the broadcasts: the greeted client must still get all 50 events before its
    // close, while the client that never sent hello is closed with nothing to read.
    h.stop();
    for (int i = 0; i < 50; ++i) {
        auto f = past->read();
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->json()["data"]["message"], "last " + std::to_string(i));
    }
    EXPECT_TRUE(past->closed_within(1000ms));
    EXPECT_TRUE(before.closed_within(1000ms));
    EXPECT_FALSE(before.read(10ms));
    // The harness records whether the socket file was gone once the server ended.
    EXPECT_TRUE(h.socket_gone_at_end);
    EXPECT_TRUE(h.wait_notice("disconnected 1: engine stopping"));
}

TEST(PipeServer, ShutDownEndsAHelloThatTheEngineNeverAnswers) {
    Harness h;
    // Nothing but the shut-down can end this hello's wait within the test:
    // a stop that waited for the answer, or for the hello deadline, would
    // take a minute.
    h.config.hello_timeout = 60s;
    h.start();
    Client c(h.config.socket_path);
    c.hello();
    auto held = h.next_call();  // kept unanswered
    ASSERT_TRUE(held);
    auto t0 = std::chrono::steady_clock::now();
    h.stop();
    // 30 s is half the hello time-out, so passing shows the stop waited neither for the answer nor
    // for that deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // The held hello gets internal "engine stopping" rather than being left with no reply.
    EXPECT_EQ(c.read()->payload, R"({"id":1,"error":{"code":"internal","message":"engine stopping"}})");
    EXPECT_TRUE(h.wait_notice("disconnected 1: engine stopping"));
}

TEST(PipeServer, SecondServerOnTheSameNameWaitsQuietlyAndReclaimsIt) {
    Harness first;
    first.start();
    ASSERT_TRUE(first.wait_notice("listening"));
    Harness second;
    second.config.socket_path = first.config.socket_path;
    second.start();
    ASSERT_TRUE(second.wait_notice("busy"));
    std::this_thread::sleep_for(500ms);  // a few retries, reported once
    first.stop();
    ASSERT_TRUE(second.wait_notice("reclaimed"));
    // Across the retries, "busy" is reported once; with the first error line and "reclaimed",
    // these are all the notices.
    EXPECT_EQ(second.notices(), (std::vector<std::string>{"error: " + first.config.socket_path + " is already served",
                                                           "busy", "reclaimed"}));
    Client c(second.config.socket_path);
    c.hello();
    // The reclaimed socket serves a new client's hello.
    second.answer_next("hello");
}

// Out of descriptors, accept fails at once for as long as the client waits:
// the server says so once, backs off, and counts the failures when it can
// accept again.
TEST(PipeServer, AcceptFailuresBackOffAndAreReportedOncePerEpisode) {
    // Out of descriptors, the undefined-behaviour checker's own probes fail
    // and report false type errors; the policy itself is tested below.
    if (&__ubsan_handle_dynamic_type_cache_miss != nullptr) GTEST_SKIP() << "not under the type checker";
    Harness h;
    h.config.accept_backoff = 20ms;
    h.config.accept_backoff_max = 200ms;
    h.start();
    ASSERT_TRUE(h.wait_notice("listening"));

    int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Use up every descriptor under a lowered limit, then connect: the
    // client waits in the listen queue and each accept fails.
    rlimit low = old;
    // The limit sits 64 above the client's descriptor; the dup loop below then takes every slot
    // left, so the server's accept finds none free.
    low.rlim_cur = static_cast<rlim_t>(client) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hog;
    // dup keeps succeeding until the lowered limit is reached, leaving the process without a spare
    // descriptor.
    for (int fd; (fd = ::dup(client)) >= 0;) hog.push_back(fd);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, h.config.socket_path.c_str(), sizeof a.sun_path - 1);
    // connect needs no new descriptor, since client was opened before the limit dropped.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto first = h.wait_notice("error: accept:");
    std::this_thread::sleep_for(1s);  // time for several retries
    // Frees the descriptors and restores the limit before any assertion that could return early,
    // so the rest of the process is not left starved.
    for (int fd : hog) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "error: accept: Too many open files");
    ASSERT_TRUE(h.wait_notice("connected"));

    std::vector<std::string> accept_lines;
    for (auto& n : h.notices())
        if (n.starts_with("error: accept:")) accept_lines.push_back(n);
    // Exactly two accept lines: the first failure, and the summary written once accepting works
    // again.
    ASSERT_EQ(accept_lines.size(), 2u);
    unsigned failures = 0;
    ASSERT_EQ(std::sscanf(accept_lines[1].c_str(), "error: accept: failed %u times in a row; accepting again", &failures),
              1)
        << accept_lines[1];
    // Without the back-off this is hundreds of thousands a second.
    EXPECT_GE(failures, 1u);
    // Waits of 20, 40, 80 and 160 ms, then 200 ms each, fit only about eight retries into the
    // one-second sleep, far below this bound.
    EXPECT_LE(failures, 60u);
    ::close(client);
}

TEST(AcceptBackoff, AnnouncesOnceDoublesToTheMaximumAndCountsTheEpisode) {
    ps::AcceptBackoff b(100ms, 1s);
    EXPECT_EQ(b.succeeded(), 0u);  // no episode yet
    std::vector<std::pair<bool, long>> got;
    // Waits double from 100 ms and stop at the 1 s maximum: 100, 200, 400, 800, then 1000 twice;
    // only the first failure of an episode is announced.
    for (int i = 0; i < 6; ++i) {
        auto s = b.failed();
        got.emplace_back(s.announce, std::chrono::duration_cast<std::chrono::milliseconds>(s.wait).count());
    }
    EXPECT_EQ(got, (std::vector<std::pair<bool, long>>{{true, 100}, {false, 200}, {false, 400}, {false, 800},
                                                        {false, 1000}, {false, 1000}}));
    // succeeded() returns the episode's failure count and resets it, so the next failure starts a
    // new episode.
    EXPECT_EQ(b.succeeded(), 6u);
    // A new episode starts over.
    auto s = b.failed();
    EXPECT_TRUE(s.announce);
    EXPECT_EQ(s.wait, 100ms);
    EXPECT_EQ(b.succeeded(), 1u);
}

TEST(LoneSurrogates, RepairReplacesOnlyUnpairedEscapes) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {R"("\ud83d\ude00")", std::nullopt},
        {R"("\ud800")", R"("\uFFFD")"},
        {R"("\ud800\u0041")", R"("\uFFFD\u0041")"},
        {R"("\udc00\ud800")", R"("\uFFFD\uFFFD")"},
        {R"("\\ud800")", std::nullopt},  // an escaped backslash starts no escape
        {R"("\uD8")", std::nullopt},
        {"\\", std::nullopt},
        {R"("\uDBFF\uDFFF x \uDFFF")", R"("\uDBFF\uDFFF x \uFFFD")"},
    };
    for (const auto& c : cases) {
        // The function takes bytes, so the string is viewed as a span of uint8 without copying.
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
        EXPECT_EQ(ps::replace_lone_surrogates(bytes), c.out) << c.in;
    }
}
