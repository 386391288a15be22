#pragma once
// A watched boolean that one thread raises and tasks of the "ipc" runtime
// watch: the shut-down flag. A receiver sees the flag raised once it is set
// to true or once its sender is gone.
#include <atomic>
#include <memory>
#include <utility>

#include "kx_proto/pipe/rt/loop.hpp"

namespace kx_proto::pipe::rt {

namespace detail {
struct FlagState {
    std::atomic<bool> value{false};
    std::atomic<bool> sender_gone{false};
    WaitList waiters;  // "ipc" thread only
    std::shared_ptr<Loop> loop;

    void wake_waiters(const std::shared_ptr<FlagState>& self) {
        loop->post([self] { self->waiters.wake_all(); });
    }
};
}  // namespace detail

class FlagTx {
public:
    explicit FlagTx(std::shared_ptr<detail::FlagState> st) : st_(std::move(st)) {}
    FlagTx(FlagTx&&) noexcept = default;
    FlagTx& operator=(FlagTx&& o) noexcept {
        if (this != &o) {
            close();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~FlagTx() { close(); }

    // Any thread.
    void set(bool v) {
        if (!st_) return;  // moved from
        st_->value.store(v, std::memory_order_release);
        st_->wake_waiters(st_);
    }

private:
    void close() {
        if (!st_) return;
        st_->sender_gone.store(true, std::memory_order_release);
        st_->wake_waiters(st_);
        st_.reset();
    }
    std::shared_ptr<detail::FlagState> st_;
};

// Copyable; "ipc" thread.
class FlagRx {
public:
    explicit FlagRx(std::shared_ptr<detail::FlagState> st) : st_(std::move(st)) {}

    // The flag is true, or nobody can set it any more.
    bool raised() const {
        return st_->value.load(std::memory_order_acquire) || st_->sender_gone.load(std::memory_order_acquire);
    }
    Attachment attach(Waiter& w) const { return Attachment(st_, &st_->waiters, &w); }
    const std::shared_ptr<Loop>& loop() const { return st_->loop; }

private:
    std::shared_ptr<detail::FlagState> st_;
};

inline std::pair<FlagTx, FlagRx> flag(std::shared_ptr<Loop> loop) {
    auto st = std::make_shared<detail::FlagState>();
    st->loop = std::move(loop);
    return {FlagTx(st), FlagRx(st)};
}

}  // namespace kx_proto::pipe::rt
