#pragma once
// An unbounded channel from the "ipc" thread to a thread that polls it (the
// main thread, after its wake-up message). Thread-safe; never blocks.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kx_proto::pipe::rt {

namespace detail {
template <class T>
struct SyncState {
    std::mutex m;
    std::deque<T> items;
    bool rx_gone = false;
    std::size_t senders = 0;
};
}  // namespace detail

template <class T>
class SyncTx {
public:
    explicit SyncTx(std::shared_ptr<detail::SyncState<T>> st) : st_(std::move(st)) { inc(); }
    SyncTx(const SyncTx& o) : st_(o.st_) { inc(); }
    SyncTx(SyncTx&& o) noexcept : st_(std::move(o.st_)) {}
    SyncTx& operator=(SyncTx o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~SyncTx() {
        if (!st_) return;
        std::lock_guard lock(st_->m);
        --st_->senders;
    }

    // False when the receiver is gone; the item is then dropped here.
    bool send(T v) {
        std::unique_lock lock(st_->m);
        if (st_->rx_gone) {
            lock.unlock();
            return false;  // `v` is destroyed outside the lock
        }
        st_->items.push_back(std::move(v));
        return true;
    }

private:
    void inc() {
        std::lock_guard lock(st_->m);
        ++st_->senders;
    }
    std::shared_ptr<detail::SyncState<T>> st_;
};

template <class T>
class SyncRx {
public:
    explicit SyncRx(std::shared_ptr<detail::SyncState<T>> st) : st_(std::move(st)) {}
    SyncRx(SyncRx&&) noexcept = default;
    SyncRx& operator=(SyncRx&&) noexcept = default;
    ~SyncRx() {
        if (!st_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(st_->m);
            st_->rx_gone = true;
            dropped.swap(st_->items);
        }
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(st_->m);
        if (st_->items.empty()) return std::nullopt;
        std::optional<T> v(std::move(st_->items.front()));
        st_->items.pop_front();
        return v;
    }

    // Every sender is gone and nothing is left.
    bool closed() const {
        std::lock_guard lock(st_->m);
        return st_->senders == 0 && st_->items.empty();
    }

private:
    std::shared_ptr<detail::SyncState<T>> st_;
};

template <class T>
std::pair<SyncTx<T>, SyncRx<T>> sync_channel() {
    auto st = std::make_shared<detail::SyncState<T>>();
    return {SyncTx<T>(st), SyncRx<T>(st)};
}

}  // namespace kx_proto::pipe::rt
