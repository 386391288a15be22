#pragma once
// A broadcast from any thread to receivers on the "ipc" runtime. It keeps
// the newest `capacity` items, each shared by all receivers; a receiver that
// falls further behind is told how many it missed and goes on with the
// oldest item still kept. A send with no receiver stores nothing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "kx_proto/pipe/rt/loop.hpp"

namespace kx_proto::pipe::rt {

enum class BroadcastStatus { Item, Lagged, Empty, Closed };

template <class T>
struct BroadcastRecv {
    BroadcastStatus status = BroadcastStatus::Empty;
    std::shared_ptr<const T> item;  // with Item
    std::uint64_t missed = 0;       // with Lagged
};

namespace detail {
template <class T>
struct BroadcastState : std::enable_shared_from_this<BroadcastState<T>> {
    std::mutex m;
    std::deque<std::shared_ptr<const T>> ring;
    std::size_t cap = 1;
    std::uint64_t next = 0;  // sequence number of the next item sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::atomic<bool> wake_pending{false};
    WaitList waiters;  // "ipc" thread only
    std::shared_ptr<Loop> loop;

    // One posted wake-up covers every send made before it runs. A wake-up
    // that the loop dropped (no runtime yet, as when a sender copy goes away
    // at start-up) has nobody to wake, but must not keep later ones from
    // being posted.
    void wake() {
        if (wake_pending.exchange(true, std::memory_order_acq_rel)) return;
        const bool posted = loop->post([self = this->shared_from_this()] {
            self->wake_pending.store(false, std::memory_order_release);
            self->waiters.wake_all();
        });
        if (!posted) wake_pending.store(false, std::memory_order_release);
    }
};
}  // namespace detail

template <class T>
class BroadcastRx;

// Copyable; any thread may send, the "ipc" thread subscribes.
template <class T>
class BroadcastTx {
public:
    explicit BroadcastTx(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) { inc(); }
    BroadcastTx(const BroadcastTx& o) : st_(o.st_) { inc(); }
    BroadcastTx(BroadcastTx&& o) noexcept : st_(std::move(o.st_)) {}
    BroadcastTx& operator=(BroadcastTx o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~BroadcastTx() { reset(); }

    void reset() {
        if (!st_) return;
        {
            std::lock_guard lock(st_->m);
            --st_->senders;
        }
        st_->wake();
        st_.reset();
    }

    // False when no receiver is subscribed; the item is then not kept.
    bool send(std::shared_ptr<const T> item) {
        {
            std::lock_guard lock(st_->m);
            if (st_->receivers == 0) return false;
            st_->ring.push_back(std::move(item));
            if (st_->ring.size() > st_->cap) st_->ring.pop_front();
            ++st_->next;
        }
        st_->wake();
        return true;
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(st_->m);
        return st_->receivers;
    }

    // A receiver of every item sent from now on.
    BroadcastRx<T> subscribe() const;

    const std::shared_ptr<Loop>& loop() const { return st_->loop; }

private:
    void inc() {
        if (!st_) return;
        std::lock_guard lock(st_->m);
        ++st_->senders;
    }
    std::shared_ptr<detail::BroadcastState<T>> st_;
};

// "ipc" thread.
template <class T>
class BroadcastRx {
public:
    BroadcastRx(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t pos) : st_(std::move(st)), pos_(pos) {}
    BroadcastRx(BroadcastRx&& o) noexcept : st_(std::move(o.st_)), pos_(o.pos_) {}
    BroadcastRx& operator=(BroadcastRx&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
            pos_ = o.pos_;
        }
        return *this;
    }
    ~BroadcastRx() { reset(); }

    BroadcastRecv<T> try_recv() {
        std::lock_guard lock(st_->m);
        std::uint64_t first = st_->next - st_->ring.size();
        if (pos_ < first) {
            BroadcastRecv<T> r{BroadcastStatus::Lagged, nullptr, first - pos_};
            pos_ = first;
            return r;
        }
        if (pos_ < st_->next) return {BroadcastStatus::Item, st_->ring[pos_++ - first], 0};
        return {st_->senders == 0 ? BroadcastStatus::Closed : BroadcastStatus::Empty, nullptr, 0};
    }

    Attachment attach(Waiter& w) { return Attachment(st_, &st_->waiters, &w); }

private:
    void reset() {
        if (!st_) return;
        {
            std::lock_guard lock(st_->m);
            --st_->receivers;
        }
        st_.reset();
    }
    std::shared_ptr<detail::BroadcastState<T>> st_;
    std::uint64_t pos_ = 0;
};

template <class T>
BroadcastRx<T> BroadcastTx<T>::subscribe() const {
    std::lock_guard lock(st_->m);
    ++st_->receivers;
    return BroadcastRx<T>(st_, st_->next);
}

template <class T>
BroadcastTx<T> broadcast(std::size_t capacity, std::shared_ptr<Loop> loop) {
    auto st = std::make_shared<detail::BroadcastState<T>>();
    st->cap = capacity;
    st->loop = std::move(loop);
    return BroadcastTx<T>(st);
}

}  // namespace kx_proto::pipe::rt
