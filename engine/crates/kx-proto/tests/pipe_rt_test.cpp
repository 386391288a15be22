/*
 * Tests the runtime primitives: a bounded async queue, a stop flag, a broadcast channel that keeps
 * a fixed number of recent items, a oneshot reply and a synchronous channel between threads.
 * Runtime attaches a Loop to an io_context for the length of one test. The flag, broadcast and
 * oneshot are built on that loop and are triggered from plain threads while the context runs, so
 * each test checks that a wake-up from another thread reaches a waiting coroutine.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kx_proto/pipe/rt/broadcast.hpp"
#include "kx_proto/pipe/rt/flag.hpp"
#include "kx_proto/pipe/rt/oneshot.hpp"
#include "kx_proto/pipe/rt/queue.hpp"
#include "kx_proto/pipe/rt/sync_channel.hpp"

namespace rt = kx_proto::pipe::rt;

namespace {

// One io_context attached to a loop for the length of a test.
struct Runtime {
    // The destructor body runs before the members are destroyed, so the loop is detached while ctx
    // still exists.
    asio::io_context ctx;
    std::shared_ptr<rt::Loop> loop = rt::Loop::create();
    Runtime() { loop->attach(ctx); }
    ~Runtime() { loop->detach(); }
};

}  // namespace

TEST(RtQueue, BoundedSenderWaitsForRoomAndReceiverDrainsAfterSendersLeave) {
    Runtime r;
    // Capacity 2: a third send waits until the consumer takes an item.
    auto [tx, rx] = rt::queue<int>(2);
    std::vector<std::string> log;
    // The sender lives in the coroutine's frame, so it goes when the producer ends.
    auto producer = [&](rt::QueueTx<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(co_await tx.send(i), rt::SendResult::Sent);
            log.push_back("sent " + std::to_string(i));
        }
    };
    // recv gives an empty optional once the queue is drained and no sender remains, which ends the
    // loop and logs "closed".
    auto consumer = [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) log.push_back("got " + std::to_string(*v));
        log.push_back("closed");
    };
    auto p = producer(std::move(tx));
    auto c = consumer();
    asio::co_spawn(r.ctx, std::move(p), asio::detached);
    asio::co_spawn(r.ctx, std::move(c), asio::detached);
    r.ctx.run();
    // Never more than two items in flight, nothing lost, order kept.
    int in_flight = 0, got = 0;
    // Replays the log, keeping the count of sends minus receives; the bound 2 is the queue
    // capacity, and each "got" must name the next number in order.
    for (auto& l : log) {
        if (l.rfind("sent", 0) == 0) ++in_flight;
        if (l.rfind("got", 0) == 0) {
            --in_flight;
            EXPECT_EQ(l, "got " + std::to_string(got++));
        }
        EXPECT_LE(in_flight, 2);
    }
    EXPECT_EQ(got, 5);
    EXPECT_EQ(log.back(), "closed");
}

// Capacity 1: the first send fills the queue. The second cannot fit and waits until the flag is
// set from another thread, returning Stopped. After rx.close(), a send returns Closed even with no
// stop flag.
TEST(RtQueue, FullSendEndsWhenStoppedOrClosed) {
    Runtime r;
    auto [tx, rx] = rt::queue<int>(1);
    auto [stop_tx, stop_rx] = rt::flag(r.loop);
    std::vector<rt::SendResult> results;
    auto body = [&]() -> asio::awaitable<void> {
        results.push_back(co_await tx.send(1, &stop_rx));
        results.push_back(co_await tx.send(2, &stop_rx));  // full: ends on the flag
        rx.close();
        results.push_back(co_await tx.send(3));
    };
    asio::co_spawn(r.ctx, body(), asio::detached);
    // The flag sender moves into the thread, and the test expects Stopped whether set(true) runs
    // before or after the second send starts waiting.
    std::thread setter([&, s = std::move(stop_tx)]() mutable { s.set(true); });
    r.ctx.run();
    setter.join();
    EXPECT_EQ(results, (std::vector{rt::SendResult::Sent, rt::SendResult::Stopped, rt::SendResult::Closed}));
}

// A 4-item ring. A send with no receivers returns false and is not kept, so the later subscriber
// never sees -1. Ten sends leave 6..9 in the ring, so the first try_recv reports Lagged with
// missed = 10 - 4 = 6, and then the kept items follow in order.
TEST(RtBroadcast, SlowReceiverSkipsToTheOldestKeptItem) {
    Runtime r;
    auto tx = rt::broadcast<int>(4, r.loop);
    EXPECT_FALSE(tx.send(std::make_shared<const int>(-1)));  // nobody listens: not kept
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.send(std::make_shared<const int>(i)));

    auto first = rx.try_recv();
    EXPECT_EQ(first.status, rt::BroadcastStatus::Lagged);
    EXPECT_EQ(first.missed, 6u);
    std::vector<int> seen;
    for (auto x = rx.try_recv(); x.status == rt::BroadcastStatus::Item; x = rx.try_recv()) seen.push_back(*x.item);
    EXPECT_EQ(seen, (std::vector{6, 7, 8, 9}));
    EXPECT_EQ(rx.try_recv().status, rt::BroadcastStatus::Empty);
    // Once the only sender is gone, a drained receiver reports Closed instead of Empty.
    tx.reset();
    EXPECT_EQ(rx.try_recv().status, rt::BroadcastStatus::Closed);
}

// Destroying a sender copy before attach makes a wake-up with no runtime attached; the test checks
// that this lost wake-up does not stop later sends from waking the waiter.
TEST(RtBroadcast, ASenderDroppedBeforeTheRuntimeStartsDoesNotSilenceLaterSends) {
    asio::io_context ctx;
    auto loop = rt::Loop::create();
    auto tx = rt::broadcast<int>(4, loop);
    { auto copy = tx; }  // its wake-up finds no runtime and is dropped
    loop->attach(ctx);
    int got = -1;
    auto rx = tx.subscribe();
    auto waiter = [&]() -> asio::awaitable<void> {
        // The Signal uses this coroutine's executor and is attached to rx so that sends wake it;
        // after each wake the loop checks try_recv again, and it gives up after 5 s with no wake.
        rt::Signal sig(co_await asio::this_coro::executor);
        rt::Attachment a = rx.attach(sig);
        for (;;) {
            auto x = rx.try_recv();
            if (x.status == rt::BroadcastStatus::Item) {
                got = *x.item;
                co_return;
            }
            if (!co_await sig.wait_until(rt::Clock::now() + std::chrono::seconds(5))) co_return;
        }
    };
    asio::co_spawn(ctx, waiter(), asio::detached);
    // poll runs only the work that is ready, so the waiter reaches its first wait before the
    // sender thread starts.
    ctx.poll();  // the waiter is waiting now
    std::thread sender([&] { tx.send(std::make_shared<const int>(7)); });
    // run_for caps the test at 10 s; the waiter's co_return ends it sooner.
    ctx.run_for(std::chrono::seconds(10));
    sender.join();
    loop->detach();
    EXPECT_EQ(got, 7);
}

// The first oneshot receives "pong" from another thread. The second's sender is destroyed without
// sending, so recv yields nullopt, overwriting b's preset "unset".
TEST(RtOneShot, AnswerFromAnotherThreadWakesTheWaiterAndADroppedSenderIsSeen) {
    Runtime r;
    auto [tx, rx] = rt::oneshot<std::string>(r.loop);
    auto [tx2, rx2] = rt::oneshot<std::string>(r.loop);
    std::optional<std::string> a, b = "unset";
    auto body = [&]() -> asio::awaitable<void> {
        a = co_await rx.recv();
        b = co_await rx2.recv();
    };
    asio::co_spawn(r.ctx, body(), asio::detached);
    std::thread answer([t = std::move(tx), t2 = std::move(tx2)]() mutable {
        t.send("pong");
        { auto gone = std::move(t2); }
    });
    r.ctx.run();
    answer.join();
    EXPECT_EQ(a, "pong");
    EXPECT_EQ(b, std::nullopt);
}

// No runtime is attached, since this channel works between plain threads. The thread gets a copy
// of tx, so the main thread still holds a sender after the join. try_recv yields items in send
// order and nullopt when empty, and send returns false once the receiver is destroyed.
TEST(RtSyncChannel, DeliversAcrossThreadsAndRefusesAfterTheReceiverLeaves) {
    auto [tx, rx] = rt::sync_channel<int>();
    std::thread t([tx]() mutable {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    t.join();
    int n = 0;
    while (auto v = rx.try_recv()) EXPECT_EQ(*v, n++);
    EXPECT_EQ(n, 100);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}
