#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kx_proto/pipe/sampler.hpp"

namespace ps = kx_proto::pipe::server;
namespace rt = kx_proto::pipe::rt;
using namespace std::chrono_literals;

namespace {

// Virtual time: sleeping moves the clock at once; a source can make a
// sample take long.
class FakeClock final : public ps::SamplerClock {
public:
    time_point now() override {
        std::lock_guard l(m);
        return t;
    }
    void sleep_until(time_point until) override {
        std::lock_guard l(m);
        if (until > t) t = until;
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard l(m);
        t += d;
    }
    std::mutex m;
    time_point t{};
};

class RecordingSource final : public ps::MeterSource {
public:
    explicit RecordingSource(std::shared_ptr<FakeClock> c) : clock(std::move(c)) {}
    std::uint64_t sample(kx_proto::meter::MeterSnapshot&) override {
        auto at = clock->now();
        {
            std::lock_guard l(m);
            times.push_back(at);
        }
        if (times.size() == 3) clock->advance(50ms);  // one slow sample
        return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
    }
    std::vector<ps::SamplerClock::time_point> snapshot() {
        std::lock_guard l(m);
        return times;
    }
    std::shared_ptr<FakeClock> clock;
    std::mutex m;
    std::vector<ps::SamplerClock::time_point> times;
};

}  // namespace

TEST(MeterSampler, SamplesOnlyWhileSomeoneListensAndMakesNoCatchUpBurst) {
    auto loop = rt::Loop::create();
    auto tx = rt::broadcast<ps::MeterItem>(ps::METER_BROADCAST, loop);
    auto clock = std::make_shared<FakeClock>();
    auto owned = std::make_unique<RecordingSource>(clock);
    RecordingSource* source = owned.get();  // alive until the sampler stops
    auto sampler = ps::MeterSampler::start(std::move(owned), tx, clock);

    // Nobody listens: a long stretch of idle polls, no sample.
    while (clock->now().time_since_epoch() < 2s) std::this_thread::yield();
    EXPECT_TRUE(source->snapshot().empty());

    auto rx = tx.subscribe();
    while (source->snapshot().size() < 9) std::this_thread::yield();
    auto times = source->snapshot();
    times.resize(8);
    sampler.stop();
    for (std::size_t i = 1; i < times.size(); ++i) {
        // The slow third sample delays the fourth, which comes at once and
        // restarts the schedule; nothing is made up afterwards.
        auto gap = times[i] - times[i - 1];
        if (i == 3) {
            EXPECT_EQ(gap, 50ms) << i;
        } else {
            EXPECT_EQ(gap, ps::SAMPLE_PERIOD) << i;
        }
    }
    // Stamps reach the receiver in order.
    std::uint64_t last = 0;
    for (auto r = rx.try_recv(); r.status != rt::BroadcastStatus::Empty && r.status != rt::BroadcastStatus::Closed;
         r = rx.try_recv()) {
        if (r.status != rt::BroadcastStatus::Item) continue;
        EXPECT_GT(r.item->stamp_us, last);
        last = r.item->stamp_us;
    }
}
