#pragma once
// A queue between tasks of the "ipc" runtime, bounded or not. Senders wait
// for room; a receiver takes items without blocking or waits for one. With
// every sender gone the receiver drains what is left and then sees Closed;
// with the receiver gone senders see Closed. Single thread.
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "kx_proto/pipe/rt/flag.hpp"
#include "kx_proto/pipe/rt/loop.hpp"

namespace kx_proto::pipe::rt {

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

enum class RecvStatus { Item, Empty, Closed };

template <class T>
struct TryRecv {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
};

enum class SendResult { Sent, Closed, Stopped };

namespace detail {
template <class T>
struct QueueState {
    std::deque<T> items;
    std::size_t cap = UNBOUNDED;
    std::size_t senders = 0;
    bool rx_open = true;
    WaitList rx_waiters;
    WaitList tx_waiters;
};
}  // namespace detail

template <class T>
class QueueTx {
public:
    explicit QueueTx(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) { ++st_->senders; }
    QueueTx(const QueueTx& o) : st_(o.st_) {
        if (st_) ++st_->senders;
    }
    QueueTx(QueueTx&& o) noexcept : st_(std::move(o.st_)) {}
    QueueTx& operator=(QueueTx o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~QueueTx() { reset(); }

    void reset() {
        if (st_ && --st_->senders == 0) st_->rx_waiters.wake_all();
        st_.reset();
    }

    // Waits for room. Stopped when `stop` is raised while waiting (it is
    // looked at only when the queue is full).
    asio::awaitable<SendResult> send(T v, const FlagRx* stop = nullptr) {
        for (;;) {
            if (!st_ || !st_->rx_open) co_return SendResult::Closed;
            if (st_->items.size() < st_->cap) {
                st_->items.push_back(std::move(v));
                st_->rx_waiters.wake_all();
                co_return SendResult::Sent;
            }
            if (stop != nullptr && stop->raised()) co_return SendResult::Stopped;
            Signal sig(co_await asio::this_coro::executor);
            Attachment room(st_, &st_->tx_waiters, &sig);
            Attachment halt = stop != nullptr ? stop->attach(sig) : Attachment();
            co_await sig.wait();
        }
    }

    // Without waiting: false when full or closed (the item is left in `v`).
    bool try_send(T& v) {
        if (!st_ || !st_->rx_open || st_->items.size() >= st_->cap) return false;
        st_->items.push_back(std::move(v));
        st_->rx_waiters.wake_all();
        return true;
    }

    bool closed() const { return !st_ || !st_->rx_open; }

private:
    std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class QueueRx {
public:
    explicit QueueRx(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
    QueueRx(QueueRx&&) noexcept = default;
    QueueRx& operator=(QueueRx&& o) noexcept {
        if (this != &o) {
            close();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~QueueRx() { close(); }

    TryRecv<T> try_recv() {
        if (!st_) return {RecvStatus::Closed, std::nullopt};
        if (!st_->items.empty()) {
            TryRecv<T> r{RecvStatus::Item, std::move(st_->items.front())};
            st_->items.pop_front();
            st_->tx_waiters.wake_all();
            return r;
        }
        return {st_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    }

    // The next item, or nothing once every sender is gone and all is taken.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (r.status != RecvStatus::Empty) co_return std::move(r.value);
            Signal sig(co_await asio::this_coro::executor);
            Attachment a(st_, &st_->rx_waiters, &sig);
            co_await sig.wait();
        }
    }

    Attachment attach(Waiter& w) { return Attachment(st_, &st_->rx_waiters, &w); }

    // Refuses further items and drops those waiting; waiting senders see Closed.
    void close() {
        if (!st_) return;
        st_->rx_open = false;
        st_->items.clear();
        st_->tx_waiters.wake_all();
    }

private:
    std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<QueueTx<T>, QueueRx<T>> queue(std::size_t cap) {
    auto st = std::make_shared<detail::QueueState<T>>();
    st->cap = cap;
    return {QueueTx<T>(st), QueueRx<T>(st)};
}

}  // namespace kx_proto::pipe::rt
