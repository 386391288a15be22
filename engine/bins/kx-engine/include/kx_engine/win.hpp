#pragma once
// The control loop's message channel: (code, parameter) pairs that any
// thread may post through the process-wide sender `WAKE`, and the SIGINT
// and SIGTERM handlers that ask the loop to stop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kx_proto/result.hpp"

namespace kx_engine::win {

inline constexpr std::uint32_t MSG_IPC_WAITING = 0x8001;   // parameter 0: requests are waiting
inline constexpr std::uint32_t MSG_DEVICES_CHANGED = 0x8002;
inline constexpr std::uint32_t MSG_PIPE_OWNER = 0x8003;    // 1: owned by another process, 0: reclaimed

struct Message {
    std::uint32_t code = 0;
    std::size_t param = 0;
    friend bool operator==(const Message&, const Message&) = default;
};

namespace detail {
struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Message> queue;
};
}  // namespace detail

// The process-wide sender. Posting never blocks; before the control loop
// exists it posts nothing and returns false.
class Wake {
public:
    bool post(std::uint32_t code, std::size_t param) const;  // any thread
    bool created() const;
};
extern const Wake WAKE;

// What the control loop's creation hands on to those that keep it (the
// IPC wiring keeps it in the server's notice callback).
struct WindowHandle {
    std::shared_ptr<detail::Channel> channel;
};

// The control loop's end. Main thread.
class Window {
public:
    // The next message, waiting at most `max`.
    std::optional<Message> wait(std::chrono::milliseconds max);
    // True once after SIGINT or SIGTERM was caught.
    bool take_interrupt();
    WindowHandle handle() const { return {channel_}; }

private:
    friend kx_proto::Result<Window, std::string> create_window();
    std::shared_ptr<detail::Channel> channel_;
};

// Creates the channel and WAKE and installs the signal handlers; once per
// process ("control loop already created" the second time).
kx_proto::Result<Window, std::string> create_window();

}  // namespace kx_engine::win
