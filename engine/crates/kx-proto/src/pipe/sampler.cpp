/*
 * Runs a background thread that samples a MeterSource on a fixed schedule and broadcasts each
 * snapshot as a shared MeterItem, idling at IDLE_POLL while nobody receives. MeterSampler owns the
 * thread and an atomic stop flag it shares with it; stop, move assignment and the destructor set
 * the flag and join. The clock can be injected for tests, and RealClock on steady_clock is used
 * when none is given.
 */
#include "kx_proto/pipe/sampler.hpp"

#include <pthread.h>

#include <exception>

namespace kx_proto::pipe::server {
namespace {

class RealClock final : public SamplerClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_until(time_point t) override { std::this_thread::sleep_until(t); }
};

void run(std::atomic<bool>& stop, MeterSource& source, MeterTx& tx, SamplerClock& clock) {
    auto deadline = clock.now();
    meter::MeterSnapshot scratch;
    while (!stop.load(std::memory_order_acquire)) {
        // With no receivers it only polls, and it resets deadline so sampling restarts from now
        // instead of catching up on the idle time.
        if (tx.receiver_count() == 0) {
            clock.sleep_until(clock.now() + IDLE_POLL);
            deadline = clock.now();
            continue;
        }
        // Deadlines step from the previous deadline, not from when the sleep ended, so jitter does
        // not build up. For example, with a 50 ms period and a 10 ms sample, passes still start 50
        // ms apart.
        deadline += SAMPLE_PERIOD;
        auto now = clock.now();
        if (now < deadline) {
            clock.sleep_until(deadline);
        } else {
            deadline = now;  // late: start the schedule again, make nothing up
        }
        // The same scratch snapshot is cleared and refilled by the source on every pass, then
        // copied into the new item.
        scratch.clear();
        auto item = std::make_shared<MeterItem>();
        item->stamp_us = source.sample(scratch);
        item->snapshot = scratch;  // an exact-size copy shared by every receiver
        tx.send(std::move(item));  // nobody left listening: noticed next pass
    }
}

}  // namespace

MeterSampler MeterSampler::start(std::unique_ptr<MeterSource> source, MeterTx tx, std::shared_ptr<SamplerClock> clock) {
    if (!clock) clock = std::make_shared<RealClock>();
    MeterSampler s;
    s.stop_ = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own shared_ptr to the stop flag, so the flag lives as long as the
    // thread whatever happens to the MeterSampler.
    s.thread_ = std::thread([stop = s.stop_, source = std::move(source), tx = std::move(tx), clock]() mutable {
        try {
            run(*stop, *source, tx, *clock);
        } catch (...) {
            // A failing source ends sampling; meters stop, the server goes on.
        }
    });
    ::pthread_setname_np(s.thread_.native_handle(), "meter-sampler");
    return s;
}

// The current thread is stopped and joined before o's is taken, so no thread is left running
// unowned.
MeterSampler& MeterSampler::operator=(MeterSampler&& o) noexcept {
    if (this != &o) {
        stop();
        stop_ = std::move(o.stop_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

MeterSampler::~MeterSampler() { stop(); }

// The release store pairs with the acquire load in run. Sleeps are not interrupted, so the join
// can wait up to one IDLE_POLL or SAMPLE_PERIOD.
void MeterSampler::stop() {
    if (stop_) stop_->store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

}  // namespace kx_proto::pipe::server
