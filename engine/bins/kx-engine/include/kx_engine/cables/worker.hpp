#pragma once
// What the controller and the cable lifecycle worker ("cable-lifecycle")
// say to each other, and the controller's handle on the worker. They share
// no memory: inputs go in and updates come out through two unbounded
// channels; inputs are handled one at a time in arrival order, and the
// controller takes updates without waiting.
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "kx_config/files/settings.hpp"
#include "kx_engine/cables/channel.hpp"
#include "kx_engine/cables/platform.hpp"
#include "kx_proto/cables.hpp"

namespace kx_engine::cables::worker {

using kx_config::files::CableConfig;

// A request of one of the cable methods, or of shut-down.
struct Request {
    struct Refresh {};
    struct Add {
        CableConfig config;
    };
    struct Remove {
        std::string id;
    };
    struct Rename {
        std::string id;
        std::string name;
    };
    struct Retry {
        std::string id;
    };
    // Write the empty cable list, acknowledge, end.
    struct Shutdown {
        std::promise<void> ack;
    };
    std::variant<Refresh, Add, Remove, Rename, Retry, Shutdown> v;
};

struct Input {
    // The controller has let go of the cable's slot (answers Update::Release).
    struct Released {
        std::string id;
    };
    // The controller saw the device of this slot disappear.
    struct DeviceGone {
        std::uint8_t slot;
    };
    std::variant<Request, Released, DeviceGone> v;
};

struct Update {
    // The worker's view: the record to publish, and the device UIDs of every
    // active cable by slot.
    struct Status {
        kx_proto::cables::VirtualUsbInfo info;
        std::map<std::uint8_t, platform::CableEndpoints> endpoints;
    };
    // An active cable is being removed: release its slot, then send
    // Input::Released with its id.
    struct Release {
        std::string id;
        std::uint8_t slot;
    };
    // The cable is gone from the worker and from the cable file.
    struct Removed {
        std::string id;
    };
    std::variant<Status, Release, Removed> v;
};

// How long the controller waits for the worker at shut-down.
inline constexpr std::chrono::milliseconds kShutdownWait{60'000};

// The controller's end of the worker. Main thread. Dropping it without
// `shutdown` closes the input channel: the worker ends after its current
// pass and leaves the cable file as it is.
class Handle {
public:
    Handle(Sender<Input> inputs, Receiver<Update> updates, std::thread thread);
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) noexcept;
    ~Handle();

    // Sends the request; a worker that has ended is ignored.
    void request(Request r);
    // Sends a slot release or a lost device; a worker that has ended is ignored.
    void send(Input input);
    // The next waiting update, without blocking.
    std::optional<Update> try_update();

    // Asks the worker to write the empty cable list and end, and waits at
    // most `timeout` for its acknowledgement. Acknowledged: joins the thread
    // and returns true. Otherwise returns false and leaves the thread
    // running. The handle is spent either way.
    bool shutdown(std::chrono::milliseconds timeout = kShutdownWait) &&;

private:
    void let_go();

    std::optional<Sender<Input>> inputs_;
    std::optional<Receiver<Update>> updates_;
    std::thread thread_;
};

}  // namespace kx_engine::cables::worker
