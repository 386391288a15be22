#pragma once
// A one-shot slot: the sender (any thread) answers once or is dropped; the
// receiver waits on the "ipc" runtime. The controller answers every request
// through one of these.
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kx_proto/pipe/rt/flag.hpp"
#include "kx_proto/pipe/rt/loop.hpp"

namespace kx_proto::pipe::rt {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex m;
    std::optional<T> value;
    bool done = false;  // answered or the sender dropped
    WaitList waiters;   // "ipc" thread only
    std::shared_ptr<Loop> loop;
};
}  // namespace detail

// Move-only; answered at most once, from any thread.
template <class T>
class OneShotTx {
public:
    explicit OneShotTx(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    OneShotTx(OneShotTx&&) noexcept = default;
    OneShotTx& operator=(OneShotTx&& o) noexcept {
        if (this != &o) {
            finish(std::nullopt);
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneShotTx() { finish(std::nullopt); }

    void send(T v) { finish(std::move(v)); }

private:
    void finish(std::optional<T> v) {
        if (!st_) return;
        {
            std::lock_guard lock(st_->m);
            st_->value = std::move(v);
            st_->done = true;
        }
        st_->loop->post([st = st_] { st->waiters.wake_all(); });
        st_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> st_;
};

// "ipc" thread.
template <class T>
class OneShotRx {
public:
    explicit OneShotRx(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

    // The answer; nothing when the sender was dropped unanswered, or when
    // `stop` is raised first.
    asio::awaitable<std::optional<T>> recv(const FlagRx* stop = nullptr) {
        for (;;) {
            {
                std::lock_guard lock(st_->m);
                if (st_->done) co_return std::move(st_->value);
            }
            if (stop != nullptr && stop->raised()) co_return std::nullopt;
            Signal sig(co_await asio::this_coro::executor);
            Attachment a(st_, &st_->waiters, &sig);
            Attachment halt = stop != nullptr ? stop->attach(sig) : Attachment();
            co_await sig.wait();
        }
    }

private:
    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotTx<T>, OneShotRx<T>> oneshot(std::shared_ptr<Loop> loop) {
    auto st = std::make_shared<detail::OneShotState<T>>();
    st->loop = std::move(loop);
    return {OneShotTx<T>(st), OneShotRx<T>(st)};
}

}  // namespace kx_proto::pipe::rt
