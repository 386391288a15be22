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

struct CableLink;  // devices.hpp
class AudioDevices;

// What the device side does for the cables; each member has a harmless
// default so the coordinator runs without it.
struct CableDevices {
    // The device keys of cable endpoints that the last device list showed.
    // Default: the "vin:" and "vout:" keys of the state's devices.
    std::function<std::set<std::string>(const Control&)> stream_keys;
    // Puts keys in the reopen list and schedules a reopen pass now (an
    // empty list: the plan may have changed). Default: an audio restart
    // when keys are given or the plan changed.
    std::function<void(Control&, const std::vector<std::string>&)> reopen;
    // Gives up one device key that is not the master: drops it from the
    // reopen list, sends the port's removal to the audio thread and stops
    // its device thread. Default: nothing.
    std::function<void(Control&, const std::string&)> release_key;
};

class CableCoord {
public:
    // A coordinator plugged into the seams: the cable methods and the
    // worker's updates on every tick. Keep the pointer for `start`,
    // `cable_lost` and `shutdown`.
    static std::shared_ptr<CableCoord> plug(Seams& seams, CableDevices devices = {});

    // The controller's start-up of the worker through `startup`: the
    // registry takes the configured cables and the handle is kept here;
    // the controller sees a running worker. A start that fails is logged.
    CableStart start(cables::mac::Startup startup, LogFn log);
    // What the device list reads of `coord` and reports to it: the live
    // endpoints, the configured names, the seen slots and lost cables. It
    // holds `coord` weakly, so the two sides may point at each other.
    static CableLink link(const std::shared_ptr<CableCoord>& coord);
    // The device side's hooks for `plug`, served by `devices` (held weakly).
    static CableDevices device_hooks(const std::shared_ptr<AudioDevices>& devices);

    // Answers the cable methods that need the worker or the registry.
    std::optional<Answer> serve(Control& control, const kx_proto::rpc::Call& call);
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
    const std::map<std::uint8_t, cables::platform::CableEndpoints>& endpoints() const { return endpoints_; }
    // Slots whose devices the device list has shown since their endpoints
    // last changed; the device list refresh fills it.
    std::set<std::uint8_t>& seen_slots() { return seen_; }

private:
    kx_proto::Result<cables::worker::Handle*, kx_proto::rpc::RpcError> handle();
    void persist(Control& control);

    CableDevices devices_;
    cables::registry::Registry registry_;
    std::optional<cables::worker::Handle> handle_;
    std::map<std::uint8_t, cables::platform::CableEndpoints> endpoints_;
    std::set<std::uint8_t> seen_;
};

}  // namespace kx_engine::control
