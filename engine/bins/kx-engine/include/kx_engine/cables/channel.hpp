#pragma once
// An unbounded channel between the main thread and the cable worker: items
// arrive in send order; the receiver can wait for the next one or take what
// is there without waiting. Once every sender is gone, a wait returns
// nothing after the last item; once the receiver is gone, sends fail and
// drop their item. Thread-safe; never for the audio thread.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kx_engine::cables {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex m;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { add(); }
    Sender(const Sender& o) : st_(o.st_) { add(); }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { reset(); }

    // False (and the item dropped) when the receiver is gone.
    bool send(T v) {
        if (!st_) return false;
        {
            std::unique_lock lock(st_->m);
            if (st_->receiver_gone) {
                lock.unlock();
                return false;  // `v` dies outside the lock
            }
            st_->items.push_back(std::move(v));
        }
        st_->ready.notify_one();
        return true;
    }

    // Lets go of the channel, as destruction does.
    void reset() {
        if (!st_) return;
        {
            std::lock_guard lock(st_->m);
            --st_->senders;
        }
        st_->ready.notify_all();
        st_.reset();
    }

private:
    void add() {
        if (!st_) return;
        std::lock_guard lock(st_->m);
        ++st_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        Receiver old(std::move(*this));
        st_ = std::move(o.st_);
        return *this;
    }
    ~Receiver() {
        if (!st_) return;
        std::deque<T> dropped;  // destroyed after the lock is released
        std::lock_guard lock(st_->m);
        st_->receiver_gone = true;
        dropped.swap(st_->items);
    }

    // The next item, waiting for it; nothing once every sender is gone and
    // nothing is left.
    std::optional<T> recv() {
        std::unique_lock lock(st_->m);
        st_->ready.wait(lock, [&] { return !st_->items.empty() || st_->senders == 0; });
        return take(lock);
    }

    // The next item if there is one, without waiting.
    std::optional<T> try_recv() {
        std::unique_lock lock(st_->m);
        return take(lock);
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (st_->items.empty()) return std::nullopt;
        std::optional<T> v(std::move(st_->items.front()));
        st_->items.pop_front();
        return v;
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto st = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kx_engine::cables
