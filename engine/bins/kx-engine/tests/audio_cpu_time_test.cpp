// The audio thread's CPU time, which the diagnostics turn into the audio
// load of one core.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio_harness.hpp"
#include "kx_engine/audio/thread.hpp"

using namespace kx_engine_test;

namespace {

// Passes as fast as the thread runs, so that it uses CPU time.
class Spinning : public Timing {
public:
    using Timing::Timing;
    std::uint64_t now() override { return t_.load(std::memory_order_relaxed); }
    std::uint64_t ticks_per_second() override { return kTps; }
    // Each wait moves the clock on by 1,000,000 ticks and returns at once, so the audio thread
    // never sleeps and keeps using CPU time.
    std::uint64_t wait_clock() override { return t_.fetch_add(1'000'000, std::memory_order_relaxed) + 1'000'000; }
    void resync_clock() override {}

private:
    // Starts one second in, at kTps ticks.
    std::atomic<std::uint64_t> t_{kTps};
};

std::unique_ptr<Timing> spinning(std::uint32_t block, std::uint32_t rate) {
    return std::make_unique<Spinning>(block, rate);
}

}  // namespace

TEST(AudioCpuTime, GrowsWhileTheThreadRunsAndIsZeroOnceItStopped) {
    std::vector<OutPort> out;
    out.push_back(OutPort::empty());
    auto t = start(setup_of({}, {}, std::move(out), {1}, 64), line_graph(0.0f),
                   std::make_shared<kx_mixer::meters::MeterStore>(96, 768), spinning);
    ASSERT_TRUE(t) << t.error();
    double first = 0.0;
    // Polls for up to about five seconds until some CPU time is reported.
    for (int i = 0; i < 5000 && first <= 0.0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        first = t->cpu_seconds();
    }
    EXPECT_GT(first, 0.0);
    double later = first;
    // Polls again until the total has grown past the first reading.
    for (int i = 0; i < 5000 && later <= first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        later = t->cpu_seconds();
    }
    EXPECT_GT(later, first);
    t->stop();
    // Once stopped, the thread reports zero instead of its last total.
    EXPECT_EQ(t->cpu_seconds(), 0.0);
}
