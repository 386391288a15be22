#pragma once
// The controller's side of the virtual cables: answers the cable methods,
// keeps the cable registry and settings.json in step, hands accepted
// requests to the cable lifecycle worker, publishes "/virtual_usb", applies
// the worker's updates on every tick, and gives a cable's slot free again
// when the cable goes or its device disappears.
//
// Main thread only. The worker is reached through its channels alone.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kx_engine/cables/mac.hpp"
#include "kx_engine/cables/registry.hpp"
#include "kx_engine/cables/worker.hpp"
#include "kx_engine/control/control.hpp"

namespace kx_engine::control {

class CableCoord {
public:
    // The registry starts with the cables configured in settings.json.
    explicit CableCoord(const std::vector<kx_config::files::CableConfig>& configured) : registry_(configured) {}

    // Starts the worker through `startup` with a copy of the configured
    // cables; true when a worker runs. A start that fails is logged.
    bool start(Control& control, const cables::mac::Startup& startup);

    // Answers the cable methods that need the worker or the registry:
    // "virtual_usb.refresh" and "cable.add", ".remove", ".rename", ".retry".
    Answer serve(Control& control, const kx_proto::rpc::Call& call);
    // The timer step: every waiting worker update, in arrival order.
    void poll(Control& control);
    // The once-a-second step: the stream state of the cable devices.
    void refresh_virtual_streams(Control& control);
    // The device of a cable slot disappeared.
    void cable_lost(Control& control, std::uint8_t slot);
    // The device list was refreshed and lists these UIDs: a live slot whose
    // render and capture UIDs are both listed counts as seen; a seen slot
    // that is not listed any more is lost, in ascending slot order.
    void devices_listed(Control& control, const std::vector<std::string>& uids);
    // A lost "vin:N" or "vout:N" key whose slot has live endpoints is that
    // cable lost; true when the key was a cable's.
    bool key_lost(Control& control, const std::string& key);
    // Gives up both device keys of a slot.
    void release_cable_slot(Control& control, std::uint8_t slot);
    // Publishes the registry's record when it differs from the state's.
    void publish(Control& control);
    // Shut-down: asks the worker to write the empty list, waits at most
    // `timeout`; true when it acknowledged.
    bool shutdown(std::chrono::milliseconds timeout = cables::worker::kShutdownWait);

    const cables::registry::Registry& registry() const { return registry_; }
    bool has_worker() const { return handle_.has_value(); }
    // The live cable endpoints by slot, as the worker last reported them.
    const std::map<std::uint8_t, cables::platform::CableEndpoints>& endpoints() const { return endpoints_; }
    // The configured cables' names by slot.
    std::map<std::uint8_t, std::string> configured_names() const;
    // Slots whose devices the device list has shown since their endpoints
    // last changed.
    const std::set<std::uint8_t>& seen_slots() const { return seen_; }

private:
    kx_proto::Result<cables::worker::Handle*, kx_proto::rpc::RpcError> handle();
    void persist(Control& control);

    cables::registry::Registry registry_;
    std::optional<cables::worker::Handle> handle_;
    std::map<std::uint8_t, cables::platform::CableEndpoints> endpoints_;
    std::set<std::uint8_t> seen_;
};

}  // namespace kx_engine::control
