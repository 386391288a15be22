/*
 * Connects the engine's threads to its control loop. create_window makes the single channel and
 * publishes it through an atomic pointer, so Wake::post works from any thread. The channel also
 * waits in an inbox slot until run moves it into run_loop. create_window routes SIGINT and SIGTERM
 * to a flag that the loop reads through take_signal. Channel is a mutex-guarded queue with a
 * condition variable and two one-way closed flags, and logging goes to a replaceable sink or to
 * stderr when none is set.
 */
#include "kx_engine/win.hpp"

#include <csignal>
#include <cstdio>

#include "kx_engine/win/loop.hpp"
#include "kx_engine/win/tray.hpp"

namespace kx_engine::win {
namespace {

// Set once by create_window and kept for the life of the process, so a
// post from any thread never meets a destroyed channel.
std::atomic<detail::Channel*> g_channel{nullptr};
// Lock-free, so the signal handler may set it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Only stores to a lock-free atomic, which is all a signal handler may do here; the loop acts on
// the flag later.
extern "C" void on_stop_signal(int) { g_interrupted.store(true); }

// The inbox until the loop takes it out.
struct InboxSlot {
    std::mutex m;
    std::shared_ptr<detail::Channel> inbox;
};
InboxSlot& inbox_slot() {
    static InboxSlot slot;
    return slot;
}

struct LogSink {
    std::mutex m;
    LogFn fn;
};
LogSink& log_sink() {
    static LogSink sink;
    return sink;
}

void stderr_log(Level level, std::string_view module, std::string_view text) {
    static constexpr const char* names[] = {"error", "warn", "info", "debug"};
    std::fprintf(stderr, "%s %.*s: %.*s\n", names[int(level)], int(module.size()), module.data(), int(text.size()),
                 text.data());
}

// exchange clears the flag as it reads it, so each batch of signals is reported once; two signals
// between checks count as one.
bool take_signal() { return g_interrupted.exchange(false); }

}  // namespace

namespace detail {

bool Channel::post(Message msg) {
    {
        std::lock_guard lock(m);
        // Once the loop has closed its end, posts are refused and reported as false instead of
        // being queued for no one.
        if (receiver_gone) return false;
        queue.push_back(msg);
    }
    // Notified after the lock is released, so the woken receiver does not block on the mutex
    // again.
    cv.notify_one();
    return true;
}

Channel::Got Channel::receive(std::chrono::steady_clock::duration max, Message& out) {
    std::unique_lock lock(m);
    cv.wait_for(lock, max, [&] { return !queue.empty() || senders_gone; });
    // Queued messages are handed out before Closed is reported, so nothing posted before
    // close_senders is lost.
    if (!queue.empty()) {
        out = queue.front();
        queue.pop_front();
        return Got::Message;
    }
    return senders_gone ? Got::Closed : Got::Timeout;
}

void Channel::close_receiver() {
    std::lock_guard lock(m);
    receiver_gone = true;
    // Messages still queued are discarded, so none is handled after the loop has ended.
    queue.clear();
}

void Channel::close_senders() {
    {
        std::lock_guard lock(m);
        senders_gone = true;
    }
    cv.notify_all();
}

}  // namespace detail

const Wake WAKE{};
thread_local HandlerSlot STATE;
std::atomic<bool> QUIT{false};

bool Wake::post(std::uint32_t code, std::size_t param) const {
    detail::Channel* ch = g_channel.load(std::memory_order_acquire);
    // False before create_window has run or once the loop has closed the channel.
    return ch != nullptr && ch->post({code, param});
}

bool Wake::created() const { return g_channel.load(std::memory_order_acquire) != nullptr; }

std::optional<Message> Window::wait(std::chrono::milliseconds max) {
    Message m;
    if (channel_->receive(max, m) != detail::Channel::Got::Message) return std::nullopt;
    return m;
}

bool Window::take_interrupt() { return take_signal(); }

kx_proto::Result<Window, std::string> create_window() {
    // Holds the channel for the rest of the process, which keeps the raw pointer in g_channel
    // valid.
    static std::shared_ptr<detail::Channel> keep;
    auto channel = std::make_shared<detail::Channel>();
    detail::Channel* expected = nullptr;
    // Only the first call succeeds; a later call gets an error and leaves the published channel
    // unchanged.
    if (!g_channel.compare_exchange_strong(expected, channel.get(), std::memory_order_acq_rel))
        return kx_proto::Err(std::string("control loop already created"));
    keep = channel;
    {
        std::lock_guard lock(inbox_slot().m);
        inbox_slot().inbox = channel;
    }
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    Window w;
    w.channel_ = std::move(channel);
    return w;
}

std::unique_ptr<Handler> run(const WindowHandle&, std::unique_ptr<Handler> handler, bool tray) {
    LoopSetup setup;
    {
        std::lock_guard lock(inbox_slot().m);
        // The inbox is moved out, so a second run finds none and run_loop returns at once with its
        // handler.
        setup.inbox = std::move(inbox_slot().inbox);
        inbox_slot().inbox.reset();
    }
    setup.tray = tray;
    setup.quit = &QUIT;
    setup.take_interrupt = take_signal;
    return run_loop(std::move(setup), std::move(handler));
}

void set_tooltip(std::string_view text) {
    log(Level::Debug, "status text: " + std::string(text));
    // ITEM is per thread, so only the thread that added the menu bar item changes the tooltip; on
    // other threads the text is only logged.
    if (ITEM && ITEM->button()) ITEM->button()->setToolTip(std::string(text));
}

void balloon(std::string_view title, std::string_view text) {
    log(Level::Info, "notification: " + std::string(title) + " - " + std::string(text));
    // Shows no notification of its own: the message is logged and put into the menu bar tooltip.
    if (ITEM && ITEM->button()) ITEM->button()->setToolTip(std::string(title) + ": " + std::string(text));
}

void set_log(LogFn fn) {
    std::lock_guard lock(log_sink().m);
    log_sink().fn = std::move(fn);
}

void log(Level level, std::string_view text) {
    static constexpr std::string_view MODULE = "kx_engine::win";
    LogFn fn;
    {
        std::lock_guard lock(log_sink().m);
        // The sink is copied and called outside the lock, so a sink that calls set_log or logs
        // again does not deadlock.
        fn = log_sink().fn;
    }
    if (fn)
        fn(level, MODULE, text);
    else
        stderr_log(level, MODULE, text);
}

}  // namespace kx_engine::win
