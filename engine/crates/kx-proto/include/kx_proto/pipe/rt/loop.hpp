#pragma once
// The small runtime of the "ipc" thread, on one Asio io_context: a gateway
// through which other threads hand it work, and the wake-up machinery that
// every queue and channel of the control socket shares. A task that waits on
// several sources registers one Waiter with each of them and, once woken,
// looks at every source without blocking; no item is ever taken from a
// source that is then dropped because another source won a race.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kx_proto::pipe::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Completion token: the operation's results as a tuple, errors included.
inline constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// The io_context as other threads see it. Work posted while no context is
// attached (before the runtime starts, after it has stopped) is dropped, so
// a sender on the main thread never touches a destroyed context.
class Loop {
public:
    static std::shared_ptr<Loop> create() { return std::make_shared<Loop>(); }

    // "ipc" thread: before running the context, and before destroying it.
    void attach(asio::io_context& ctx);
    void detach();

    // Any thread; never blocks beyond a short lock. False when the work was
    // dropped because no context is attached.
    bool post(std::function<void()> fn);

private:
    std::mutex m_;
    asio::io_context* ctx_ = nullptr;
};

// Something a source wakes when it has news. Called on the "ipc" thread.
class Waiter {
public:
    virtual void wake() = 0;

protected:
    ~Waiter() = default;
};

// The waiters of one source. Single thread.
class WaitList {
public:
    void add(Waiter* w) { ws_.push_back(w); }
    void remove(Waiter* w);
    void wake_all();
    bool empty() const { return ws_.empty(); }

private:
    std::vector<Waiter*> ws_;
};

// One registration of a waiter with a source; undone when dropped. It keeps
// the source's state alive as long as it lives.
class Attachment {
public:
    Attachment() = default;
    Attachment(std::shared_ptr<void> anchor, WaitList* list, Waiter* w) : anchor_(std::move(anchor)), list_(list), w_(w) {
        list_->add(w_);
    }
    Attachment(Attachment&& o) noexcept
        : anchor_(std::move(o.anchor_)), list_(std::exchange(o.list_, nullptr)), w_(o.w_) {}
    Attachment& operator=(Attachment&& o) noexcept;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() { reset(); }
    void reset();

private:
    std::shared_ptr<void> anchor_;
    WaitList* list_ = nullptr;
    Waiter* w_ = nullptr;
};

// A wake-up for one waiting task that remembers one wake given while nobody
// waits (so a wake between a check and the wait is never lost).
class Signal final : public Waiter {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
    void wake() override;
    asio::awaitable<void> wait();
    // True when woken; false when the deadline passed first.
    asio::awaitable<bool> wait_until(TimePoint deadline);

private:
    asio::steady_timer timer_;
    bool permit_ = false;
    bool waiting_ = false;
    bool woken_ = false;
};

// Cancels the one socket operation in flight: on wake() (shut-down, stop)
// or when a deadline armed for it passes. Its state outlives the task, so a
// late timer never touches a finished task.
class Canceller final : public Waiter {
public:
    Canceller() : st_(std::make_shared<State>()) {}
    void wake() override;
    bool stopped() const { return st_->stopped; }
    asio::cancellation_slot slot() { return st_->sig.slot(); }
    // Starts the deadline of the operation about to begin.
    void arm(asio::steady_timer& timer, TimePoint deadline);
    // Ends it after the operation; true when the deadline had cancelled it.
    bool disarm(asio::steady_timer& timer);

private:
    struct State {
        asio::cancellation_signal sig;
        std::uint64_t gen = 0;
        bool timed_out = false;
        bool stopped = false;
    };
    std::shared_ptr<State> st_;
};

}  // namespace kx_proto::pipe::rt
