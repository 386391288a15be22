/*
 * Lets other threads post work to an io_context that may be attached or detached at any time, with
 * a mutex guarding the context pointer. WaitList keeps raw Waiter pointers, and Attachment ties
 * one waiter to one list so that reset or move-assignment takes it off again. Signal and Canceller
 * are the two wake targets. Signal is a coroutine wait on a timer that remembers one early wake.
 * Canceller emits terminal cancellation when woken or when an armed deadline passes.
 */
#include "kx_proto/pipe/rt/loop.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace kx_proto::pipe::rt {

void Loop::attach(asio::io_context& ctx) {
    std::lock_guard lock(m_);
    ctx_ = &ctx;
}

void Loop::detach() {
    std::lock_guard lock(m_);
    ctx_ = nullptr;
}

// Returns false while no context is attached, and the function is then dropped. Holding the lock
// across asio::post keeps a concurrent detach from freeing the context mid-call.
bool Loop::post(std::function<void()> fn) {
    std::lock_guard lock(m_);
    if (ctx_ == nullptr) return false;
    asio::post(*ctx_, std::move(fn));
    return true;
}

void WaitList::remove(Waiter* w) {
    auto it = std::find(ws_.begin(), ws_.end(), w);
    if (it != ws_.end()) ws_.erase(it);
}

void WaitList::wake_all() {
    // Waking never re-enters a list (it only cancels timers and operations),
    // but a copy keeps that an implementation detail of the waiters.
    auto ws = ws_;
    for (Waiter* w : ws) w->wake();
}

Attachment& Attachment::operator=(Attachment&& o) noexcept {
    if (this != &o) {
        reset();
        anchor_ = std::move(o.anchor_);
        list_ = std::exchange(o.list_, nullptr);
        // Only list_ is cleared in o, which is enough to make o's later reset a no-op.
        w_ = o.w_;
    }
    return *this;
}

void Attachment::reset() {
    if (list_ != nullptr) list_->remove(w_);
    list_ = nullptr;
    anchor_.reset();
}

// A wake with no wait pending becomes a single permit, so the next wait returns true at once;
// several such wakes still leave one permit. During a wait only the first wake cancels the timer.
void Signal::wake() {
    if (!waiting_) {
        permit_ = true;
    } else if (!woken_) {
        woken_ = true;
        timer_.cancel();
    }
}

asio::awaitable<void> Signal::wait() { co_await wait_until(TimePoint::max()); }

asio::awaitable<bool> Signal::wait_until(TimePoint deadline) {
    if (permit_) {
        permit_ = false;
        co_return true;
    }
    // The timer carries both outcomes: a wake cancels it so async_wait ends early, and woken_ then
    // tells a wake (true) from the deadline passing (false).
    timer_.expires_at(deadline);
    waiting_ = true;
    woken_ = false;
    co_await timer_.async_wait(tuple_awaitable);
    waiting_ = false;
    bool woken = woken_;
    woken_ = false;
    co_return woken;
}

void Canceller::wake() {
    st_->stopped = true;
    st_->sig.emit(asio::cancellation_type::terminal);
}

void Canceller::arm(asio::steady_timer& timer, TimePoint deadline) {
    // Each arm bumps the generation, so a handler left from an earlier arm or from before a disarm
    // sees a different gen and cannot cancel a later operation.
    std::uint64_t gen = ++st_->gen;
    st_->timed_out = false;
    timer.expires_at(deadline);
    timer.async_wait([st = st_, gen](const std::error_code& ec) {
        if (ec || st->gen != gen) return;
        st->timed_out = true;
        st->sig.emit(asio::cancellation_type::terminal);
    });
}

// Returns whether the deadline had already fired. The bump makes any handler still queued do
// nothing.
bool Canceller::disarm(asio::steady_timer& timer) {
    ++st_->gen;
    timer.cancel();
    return st_->timed_out;
}

}  // namespace kx_proto::pipe::rt
