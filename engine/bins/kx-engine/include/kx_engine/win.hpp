#pragma once
// The control loop: the main thread's life between start-up and shut-down.
// It owns the engine's one inbox, a channel of (code, parameter) pairs that
// any thread may post through the process-wide sender `WAKE`; it pumps the
// application's events so that the menu-bar item and the global hot keys
// work; it ticks the engine's handler every 10 ms; and it stops on the
// menu's quit, on the handler's request, or on SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// An unbounded many-producer channel with one receiver.
struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Message> queue;
    bool receiver_gone = false;  // the loop ended: posts are dropped
    bool senders_gone = false;   // nobody can post any more: the loop ends

    enum class Got { Message, Timeout, Closed };
    // Any thread; false when the receiver is gone.
    bool post(Message m);
    // Receiver: the next message, waiting at most `max` (zero: no wait).
    Got receive(std::chrono::steady_clock::duration max, Message& out);
    void close_receiver();
    void close_senders();
};
}  // namespace detail

// The process-wide sender. Posting never blocks; before the control loop
// exists, and after it ended, a post is dropped and returns false.
class Wake {
public:
    bool post(std::uint32_t code, std::size_t param) const;  // any thread
    bool created() const;
};
extern const Wake WAKE;

// What the control loop's creation hands on to those that keep it (the
// IPC wiring, the hot keys, the device-list listener). It carries the
// inbox's channel and nothing else.
struct WindowHandle {
    std::shared_ptr<detail::Channel> channel;
};

// The receiving end for those that read the inbox themselves (tests). The
// control loop takes the inbox from its process-wide slot instead.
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

// Creates the channel, WAKE and the inbox slot and installs the SIGINT and
// SIGTERM handlers; once per process ("control loop already created" the
// second time, and the first inbox stays valid). Main thread.
kx_proto::Result<Window, std::string> create_window();

// What the "Profiles" submenu shows.
struct TrayProfiles {
    std::vector<std::string> names;      // in menu order
    std::optional<std::string> current;  // the loaded profile
    bool modified = false;               // the loaded profile was changed since
};

// The engine as the control loop sees it. Every operation runs on the main
// thread, one at a time: a call that would begin while another runs (a menu
// action or hot key inside a tick) is skipped, not queued.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void on_timer() = 0;                 // every 10 ms
    virtual void on_ipc() = 0;                   // requests are waiting
    virtual void on_devices() = 0;               // the audio device list changed
    virtual void on_session(std::uint32_t kind, std::uint32_t session_id) = 0;  // never called on this platform
    virtual void on_open_mixer() = 0;            // menu "Open mixer"
    virtual void on_mark_problem() = 0;          // menu "Mark audio problem in the log"
    virtual void on_restart_audio() = 0;         // menu "Restart audio engine"
    virtual TrayProfiles tray_profiles() = 0;    // the Profiles submenu is about to open
    virtual void on_load_profile(const std::string& name) = 0;  // a profile chosen in the submenu
    virtual void on_hotkey(std::uint32_t registration_id) = 0;  // a global hot key pressed
    virtual void on_quit() = 0;                  // menu "Quit Lumentaris" or an interrupting signal
    virtual bool quit_requested() = 0;           // asked on every pass
    virtual void shutdown() = 0;                 // once, after the loop returned the handler
};

// The main thread's handler slot while a loop runs. `busy` is the exclusive
// borrow of one handler call.
struct HandlerSlot {
    std::unique_ptr<Handler> handler;
    bool busy = false;
    std::atomic<bool>* quit = nullptr;  // the quit flag of the running loop
};
extern thread_local HandlerSlot STATE;

// Calls `fn` with the handler unless no loop runs on this thread or another
// handler call is running; true when it was called. Main thread.
template <class F>
bool with_handler(F&& fn) {
    HandlerSlot& slot = STATE;
    if (!slot.handler || slot.busy) return false;
    slot.busy = true;
    struct Release {
        bool& busy;
        ~Release() { busy = false; }
    } release{slot.busy};
    fn(*slot.handler);
    return true;
}

// The menu's quit flag for loops started by `run`; nothing clears it.
extern std::atomic<bool> QUIT;

// Runs the control loop on the process's inbox until it stops and returns
// the handler. `tray`: show the menu-bar item and pump application events
// (only on the process's main thread). A second run finds no inbox, logs
// "control loop started without an inbox" and returns the handler at once.
std::unique_ptr<Handler> run(const WindowHandle& window, std::unique_ptr<Handler> handler, bool tray);

// The status text: logged at debug and shown as the menu-bar item's tool
// tip. Main thread.
void set_tooltip(std::string_view text);
// The engine's user notification: logged at info and shown as the tool
// tip "{title}: {text}". Main thread.
void balloon(std::string_view title, std::string_view text);

enum class Level { Error, Warn, Info, Debug };
// Where the control loop's log lines go: level, module, line.
using LogFn = std::function<void(Level, std::string_view, std::string_view)>;
// Replaces the log sink (standard error until set; an empty one restores it).
void set_log(LogFn log);
// Writes one line through the sink; module "kx_engine::win".
void log(Level level, std::string_view text);

}  // namespace kx_engine::win
