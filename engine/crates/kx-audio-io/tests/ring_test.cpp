/*
 * Checks the typed ring from ring::make and the float sample ring from make_samples, each split
 * into a producer end and a consumer end. Single-threaded cases cover capacity, order across
 * wraps, destruction of leftover elements, two-slice reads and writes, commit visibility and the
 * release flags. A NoAllocScope case checks that push, pop, read and write allocate nothing, and
 * two threaded stress tests move counting sequences between a producer thread and the test thread.
 */
#include "kx_audio_io/ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "kx_test/alloc_hook.hpp"

namespace ring = kx_audio_io::ring;

namespace {

// alive counts live instances, and the move constructor counts as well, so every moved-into copy
// is tracked until destroyed.
struct Counted {
    static inline int alive = 0;
    int v;
    explicit Counted(int x) : v(x) { ++alive; }
    Counted(Counted&& o) noexcept : v(o.v) { ++alive; }
    ~Counted() { --alive; }
};

TEST(Ring, HoldsExactlyTheRequestedCapacityAndKeepsARefusedValue) {
    auto [tx, rx] = ring::make<std::unique_ptr<int>>(3);
    EXPECT_EQ(tx.capacity(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.push(std::make_unique<int>(i)));
    auto extra = std::make_unique<int>(99);
    EXPECT_FALSE(tx.push(std::move(extra)));
    ASSERT_NE(extra, nullptr);  // the refused value stays with the caller
    EXPECT_EQ(*extra, 99);
    EXPECT_TRUE(tx.is_full());
    EXPECT_EQ(rx.size(), 3u);
    // pop yields an optional holding the unique_ptr, hence the double dereference.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(**rx.pop(), i);
    EXPECT_FALSE(rx.pop().has_value());
}

TEST(Ring, KeepsOrderAcrossManyWrapsOfAnOddCapacity) {
    // With capacity 7 and 5 elements per round, the read and write positions wrap at a different
    // offset each round.
    auto [tx, rx] = ring::make<std::uint64_t>(7);
    std::uint64_t next_in = 0, next_out = 0;
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.push(next_in++));
        for (int i = 0; i < 5; ++i) ASSERT_EQ(*rx.pop(), next_out++);
    }
    EXPECT_TRUE(rx.empty());
}

TEST(Ring, ElementsLeftInTheRingAreDestroyedWithIt) {
    Counted::alive = 0;
    {
        auto [tx, rx] = ring::make<Counted>(4);
        EXPECT_TRUE(tx.push(Counted(1)));
        EXPECT_TRUE(tx.push(Counted(2)));
        // The temporaries are already gone, so 2 counts the two elements stored in the ring.
        EXPECT_EQ(Counted::alive, 2);
        EXPECT_EQ(rx.pop()->v, 1);
        // The popped optional is destroyed at the end of the full expression, leaving one element.
        EXPECT_EQ(Counted::alive, 1);
    }
    // The element still queued was destroyed along with the ring.
    EXPECT_EQ(Counted::alive, 0);
}

TEST(SampleRing, ChunkedWritesAndReadsSplitAtTheWrap) {
    auto [tx, rx] = ring::make_samples(10);
    std::vector<float> in(7);
    for (int i = 0; i < 7; ++i) in[i] = float(i);
    EXPECT_EQ(tx.write(in), 7u);
    std::vector<float> out(5);
    EXPECT_EQ(rx.read(out), 5u);  // positions now at 7 / 5
    EXPECT_EQ(out[4], 4.0f);

    // 8 free; a chunk of 9 stores 8, wrapping after three samples.
    std::vector<float> chunk(9);
    for (int i = 0; i < 9; ++i) chunk[i] = float(100 + i);
    EXPECT_EQ(tx.write(chunk), 8u);
    EXPECT_EQ(tx.free(), 0u);

    // With no limit, read_slices returns everything stored: the first span up to the wrap and the
    // second from the start of storage.
    auto s = rx.read_slices();
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s.first.size(), 5u);  // samples 5, 6, 100, 101, 102
    EXPECT_EQ(s.second.size(), 5u);
    EXPECT_EQ(s.first[0], 5.0f);
    EXPECT_EQ(s.first[4], 102.0f);
    EXPECT_EQ(s.second[0], 103.0f);
    EXPECT_EQ(s.second[4], 107.0f);
    rx.advance(4);
    EXPECT_EQ(rx.size(), 6u);
    // Advancing the consumer frees the room for the producer.
    EXPECT_EQ(tx.free(), 4u);
}

TEST(SampleRing, ReservedRunsStayInvisibleUntilCommitted) {
    auto [tx, rx] = ring::make_samples(6);
    auto w = tx.write_slices(4);
    ASSERT_EQ(w.size(), 4u);
    // Four slots fit before the wrap, so only the first slice is written.
    for (auto& x : w.first) x = 1.0f;
    EXPECT_EQ(rx.size(), 0u);
    tx.commit(3);
    EXPECT_EQ(rx.size(), 3u);
    EXPECT_EQ(tx.write_slices(100).size(), 3u);  // never more than the free room
}

TEST(Ring, EachEndSeesTheOtherOneReleased) {
    auto [tx, rx] = ring::make<int>(2);
    EXPECT_FALSE(tx.consumer_released());
    EXPECT_FALSE(rx.producer_released());
    {
        // Moving rx into a scoped local destroys that end when the scope closes.
        auto gone = std::move(rx);
    }
    EXPECT_TRUE(tx.consumer_released());

    auto [tx2, rx2] = ring::make<int>(2);
    EXPECT_TRUE(tx2.push(5));
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(rx2.producer_released());
    EXPECT_EQ(*rx2.pop(), 5);  // what was queued can still be read
}

TEST(Ring, PushPopReadAndWriteNeverAllocate) {
    auto [tx, rx] = ring::make<std::unique_ptr<int>>(8);
    auto [stx, srx] = ring::make_samples(64);
    auto payload = std::make_unique<int>(1);
    std::vector<float> buf(48, 0.5f);
    kx_test::NoAllocScope scope;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(tx.push(std::move(payload)));
        // The payload is moved back after each pop, so every push carries a non-null value.
        payload = std::move(*rx.pop());
        ASSERT_EQ(stx.write(buf), 48u);
        ASSERT_EQ(srx.read(buf), 48u);
    }
    EXPECT_EQ(scope.count(), 0u);
}

// A producer and a consumer thread move a counting sequence; nothing may be
// lost, repeated or reordered. Built with -fsanitize=thread this also checks
// the publishing order.
TEST(RingStress, ElementsCrossThreadsInOrder) {
    constexpr std::uint64_t kCount = 200000;
    // The small, odd capacity makes the producer often find the ring full.
    auto [tx, rx] = ring::make<std::uint64_t>(37);
    std::thread producer([p = std::move(tx)]() mutable {
        for (std::uint64_t i = 0; i < kCount;) {
            // On refusal, i is not advanced and the thread yields, so no value is skipped.
            if (p.push(i)) ++i;
            else std::this_thread::yield();
        }
    });
    std::uint64_t expect = 0;
    bool in_order = true;
    while (expect < kCount) {
        if (auto v = rx.pop()) {
            // in_order records a mismatch without stopping the loop, so every element is still
            // drained.
            in_order = in_order && *v == expect;
            ++expect;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(rx.empty());
}

TEST(RingStress, SampleChunksCrossThreadsWithoutLossOrRepeat) {
    constexpr std::uint32_t kSamples = 1u << 20;  // exact in f32 below 2^24
    auto [tx, rx] = ring::make_samples(1000);
    std::thread producer([p = std::move(tx)]() mutable {
        std::uint32_t next = 0;
        std::uint32_t chunk = 1;
        while (next < kSamples) {
            // Each request is capped at the samples left, and write_slices returns less when the
            // ring lacks room.
            auto w = p.write_slices(std::min<std::uint32_t>(chunk, kSamples - next));
            for (auto& x : w.first) x = float(next++);
            for (auto& x : w.second) x = float(next++);
            // Only what was written is committed.
            p.commit(w.size());
            // The chunk size varies in steps of 7, restarting below 620.
            chunk = chunk % 613 + 7;
            if (w.empty()) std::this_thread::yield();
        }
    });
    std::uint32_t expect = 0;
    bool in_order = true;
    while (expect < kSamples) {
        // The read limit varies from 1 to 251 as expect advances.
        auto s = rx.read_slices(expect % 251 + 1);
        for (float x : s.first) in_order = in_order && x == float(expect++);
        for (float x : s.second) in_order = in_order && x == float(expect++);
        rx.advance(s.size());
        if (s.empty()) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(rx.size(), 0u);
}

}  // namespace
