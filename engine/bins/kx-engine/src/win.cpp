#include "kx_engine/win.hpp"

#include <atomic>
#include <csignal>

namespace kx_engine::win {
namespace {

// Set once by create_window and kept for the life of the process, so a
// post from any thread never meets a destroyed channel.
std::atomic<detail::Channel*> g_channel{nullptr};
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_stop_signal(int) { g_interrupted = 1; }

}  // namespace

const Wake WAKE{};

bool Wake::post(std::uint32_t code, std::size_t param) const {
    detail::Channel* ch = g_channel.load(std::memory_order_acquire);
    if (ch == nullptr) return false;
    {
        std::lock_guard lock(ch->m);
        ch->queue.push_back({code, param});
    }
    ch->cv.notify_one();
    return true;
}

bool Wake::created() const { return g_channel.load(std::memory_order_acquire) != nullptr; }

std::optional<Message> Window::wait(std::chrono::milliseconds max) {
    std::unique_lock lock(channel_->m);
    if (!channel_->cv.wait_for(lock, max, [&] { return !channel_->queue.empty(); })) return std::nullopt;
    Message m = channel_->queue.front();
    channel_->queue.pop_front();
    return m;
}

bool Window::take_interrupt() {
    if (g_interrupted == 0) return false;
    g_interrupted = 0;
    return true;
}

kx_proto::Result<Window, std::string> create_window() {
    static std::shared_ptr<detail::Channel> keep;
    auto channel = std::make_shared<detail::Channel>();
    detail::Channel* expected = nullptr;
    if (!g_channel.compare_exchange_strong(expected, channel.get(), std::memory_order_acq_rel))
        return kx_proto::Err(std::string("control loop already created"));
    keep = channel;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    Window w;
    w.channel_ = std::move(channel);
    return w;
}

}  // namespace kx_engine::win
