/*
 * Stands between the controller and the virtual-cable worker. It keeps the registry of configured
 * cables, turns cable RPCs into registry changes plus requests to the worker, and folds the
 * worker's updates back into settings, published state and the device list. Every cable call needs
 * the handle that start stores; without it, each call fails with DriverUnavailable before the
 * registry is touched. endpoints_ maps a slot to the render and capture uids from the latest
 * worker status. seen_ holds the slots whose two uids have both appeared in a device list since
 * then, and only such a slot can later count as lost.
 */
#include "kx_engine/control/cable_coord.hpp"

#include <algorithm>

#include "kx_engine/control/devices.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
namespace worker = kx_engine::cables::worker;
using kx_proto::Err;
using kx_proto::json::Value;

namespace {

// Stream keys of a cable slot: slot 3 gives "vin:3" and "vout:3". std::to_string takes the
// promoted integer, so the slot prints as digits, not as a character.
std::string vin(std::uint8_t slot) { return "vin:" + std::to_string(slot); }
std::string vout(std::uint8_t slot) { return "vout:" + std::to_string(slot); }

// Checks only the prefix; key_lost parses and checks the number after the colon.
bool cable_key(const std::string& key) { return key.starts_with("vin:") || key.starts_with("vout:"); }

bool listed(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// startup sees the configured cables and yields either an error, which is logged, or an optional
// handle. An empty optional returns false without a log and leaves handle_ unset. Status stays
// Checking until the worker's first Status update replaces the info.
bool CableCoord::start(Control& control, const cables::mac::Startup& startup) {
    auto started = startup(registry_.configured());
    if (!started) {
        control.log(Level::Error, started.error());
        return false;
    }
    if (!*started) return false;
    handle_.emplace(std::move(**started));
    registry_.info().status = kx_proto::cables::VirtualUsbStatus::Checking;
    return true;
}

// emplace keeps the first name when two configured cables share a slot.
std::map<std::uint8_t, std::string> CableCoord::configured_names() const {
    std::map<std::uint8_t, std::string> names;
    for (const auto& cable : registry_.configured()) names.emplace(cable.slot, cable.name);
    return names;
}

namespace {

// The cable endpoint keys that the last device list showed.
std::set<std::string> stream_keys(const Control& control) {
    std::set<std::string> keys;
    for (const auto& [key, stream] : control.devices().streams()) keys.insert(key);
    return keys;
}

}  // namespace

// The pointer refers into handle_ and stays valid only until shutdown resets it.
kx_proto::Result<worker::Handle*, rpc::RpcError> CableCoord::handle() {
    if (!handle_)
        return Err(rpc::RpcError::make(rpc::ErrorCode::DriverUnavailable,
                                       "virtual cables are not available in this engine"));
    return &*handle_;
}

// The whole configured list replaces the settings section, and the controller is told that
// settings changed.
void CableCoord::persist(Control& control) {
    control.settings_for_edit().cables = registry_.configured();
    control.settings_changed();
}

// Equal info means nothing is committed, so repeated polls with the same status publish no delta.
// Otherwise the whole object goes out as one replace of /virtual_usb.
void CableCoord::publish(Control& control) {
    if (registry_.info() == control.state().virtual_usb) return;
    kx_proto::patch::OpList delta;
    delta.push_back(kx_proto::patch::JsonPatchOp::replace("/virtual_usb", registry_.info().to_value()));
    control.state_for_edit().virtual_usb = registry_.info();
    control.commit(std::move(delta));
}

// Refresh answers with the state from before the request; the worker's result arrives later
// through poll. The other methods change the registry first and only then ask the worker, so a
// registry error leaves the worker untouched.
Answer CableCoord::serve(Control& control, const rpc::Call& call) {
    const Value empty = Value::object();
    if (call.get<rpc::Call::VirtualUsbRefresh>() != nullptr) {
        auto h = handle();
        if (!h) return Err(std::move(h).error());
        Value before = control.state().virtual_usb.to_value();
        (*h)->request(worker::Request{worker::Request::Refresh{}});
        return before;
    }
    if (const auto* m = call.get<rpc::Call::CableAdd>()) {
        auto h = handle();
        if (!h) return Err(std::move(h).error());
        // The registry also gets what referenced() finds in the current state.
        auto added = registry_.add(m->params.name, referenced(control.state()));
        if (!added) return Err(std::move(added).error());
        // Settings are saved before the worker hears of the new cable, and only then is the new
        // info published.
        persist(control);
        (*h)->request(worker::Request{worker::Request::Add{*added}});
        publish(control);
        return Value{{"id", added->id}, {"name", added->name}, {"slot", added->slot}};
    }
    if (const auto* m = call.get<rpc::Call::CableRemove>()) {
        auto h = handle();
        if (!h) return Err(std::move(h).error());
        // Nothing is persisted here; settings are rewritten when the worker reports Removed and
        // registry_.removed confirms it.
        if (auto r = registry_.remove(m->params.id); !r) return Err(std::move(r).error());
        (*h)->request(worker::Request{worker::Request::Remove{m->params.id}});
        publish(control);
        return empty;
    }
    if (const auto* m = call.get<rpc::Call::CableRename>()) {
        auto h = handle();
        if (!h) return Err(std::move(h).error());
        auto changed = registry_.rename(m->params.id, m->params.name);
        if (!changed) return Err(std::move(changed).error());
        // A rename that changes nothing stops here: no save, no request, no publish.
        if (!*changed) return empty;
        persist(control);
        (*h)->request(worker::Request{worker::Request::Rename{m->params.id, m->params.name}});
        publish(control);
        // The device list is rebuilt after the rename is saved and sent.
        control.devices().refresh_devices(control, nullptr);
        return empty;
    }
    if (const auto* m = call.get<rpc::Call::CableRetry>()) {
        auto h = handle();
        if (!h) return Err(std::move(h).error());
        // Like remove, a retry is not persisted here.
        if (auto r = registry_.retry(m->params.id); !r) return Err(std::move(r).error());
        (*h)->request(worker::Request{worker::Request::Retry{m->params.id}});
        publish(control);
        return empty;
    }
    // Reached only by a call that matches none of the five cable methods.
    return Err(rpc::RpcError::make(rpc::ErrorCode::Internal, std::string(call.method()) + " is no cable method"));
}

// Updates are drained into a vector before any is handled, because handling a Release sends on the
// same handle.
void CableCoord::poll(Control& control) {
    if (!handle_) return;
    std::vector<worker::Update> updates;
    while (auto u = handle_->try_update()) updates.push_back(std::move(*u));
    for (auto& u : updates) {
        // The slot's streams are released first; only then does the worker get Released with the
        // cable id.
        if (auto* r = std::get_if<worker::Update::Release>(&u.v)) {
            release_cable_slot(control, r->slot);
            if (handle_) handle_->send(worker::Input{worker::Input::Released{r->id}});
        } else if (auto* r = std::get_if<worker::Update::Removed>(&u.v)) {
            // Settings are saved only when the registry actually dropped the id; the info is
            // published either way.
            if (registry_.removed(r->id)) persist(control);
            publish(control);
        } else if (auto* s = std::get_if<worker::Update::Status>(&u.v)) {
            // A Status with the same endpoint map ends after the publish, with no device refresh.
            registry_.set_info(std::move(s->info));
            publish(control);
            if (s->endpoints == endpoints_) continue;
            // A seen slot stays seen only when its uids are in both maps and equal. A slot whose
            // uids changed must be listed again before it can count as lost.
            for (auto it = seen_.begin(); it != seen_.end();) {
                const auto was = endpoints_.find(*it);
                const auto now = s->endpoints.find(*it);
                const bool same = was != endpoints_.end() && now != s->endpoints.end() && was->second == now->second;
                it = same ? std::next(it) : seen_.erase(it);
            }
            endpoints_ = std::move(s->endpoints);
            // Keys listed before and after the refresh are compared. Only keys that newly appeared
            // and that the plan maps as an input or output are passed to reopen_keys.
            const std::set<std::string> before = stream_keys(control);
            control.devices().refresh_devices(control, nullptr);
            std::vector<std::string> mapped;
            for (const auto& key : stream_keys(control)) {
                if (before.count(key) != 0) continue;
                if (listed(control.plan().inputs, key) || listed(control.plan().outputs, key)) mapped.push_back(key);
            }
            control.devices().reopen_keys(control, mapped);
        }
    }
}

// A key that is the plan's master cannot be emptied port by port, so the slot is forgotten and
// audio is restarted for it. Any other key goes through release_key. The final refresh runs in
// both cases.
void CableCoord::release_cable_slot(Control& control, std::uint8_t slot) {
    for (const std::string& key : {vin(slot), vout(slot)}) {
        if (control.plan().master == key) {
            endpoints_.erase(slot);
            control.devices().refresh_devices(control, nullptr);
            control.restart_audio();
            continue;
        }
        control.devices().release_key(control, key);
    }
    endpoints_.erase(slot);
    seen_.erase(slot);
    control.devices().refresh_devices(control, nullptr);
}

// Slots without known endpoints are ignored, so a second report for the same slot does nothing.
// After the release the worker gets DeviceGone.
void CableCoord::cable_lost(Control& control, std::uint8_t slot) {
    if (endpoints_.count(slot) == 0) return;
    control.log(Level::Warn, "cable slot " + std::to_string(slot) +
                                 ": endpoints lost; mapping dropped until it is bound again");
    seen_.erase(slot);
    release_cable_slot(control, slot);
    if (handle_) handle_->send(worker::Input{worker::Input::DeviceGone{slot}});
}

// A slot is seen when both its uids are listed. It is lost only when one is missing after it was
// seen.
void CableCoord::devices_listed(Control& control, const std::vector<std::string>& uids) {
    const auto listed_uid = [&uids](const std::string& uid) {
        return std::find(uids.begin(), uids.end(), uid) != uids.end();
    };
    std::vector<std::uint8_t> lost;
    for (const auto& [slot, ends] : endpoints_) {
        if (listed_uid(ends.render_uid) && listed_uid(ends.capture_uid)) {
            seen_.insert(slot);
        } else if (seen_.contains(slot)) {
            lost.push_back(slot);
        }
    }
    // Each loss refreshes the list again; the slot is forgotten by then.
    for (std::uint8_t slot : lost) cable_lost(control, slot);
}

// Accepts "vin:N" or "vout:N" with N of one to three digits, so stoi cannot overflow. "vout:12"
// gives slot 12, "vin:300" is rejected by the 255 check, and "vin:" is rejected as empty. True
// means cable coordination took over the loss.
bool CableCoord::key_lost(Control& control, const std::string& key) {
    if (!cable_key(key)) return false;
    const std::string number = key.substr(key.find(':') + 1);
    if (number.empty() || number.size() > 3 ||
        !std::all_of(number.begin(), number.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    const int slot = std::stoi(number);
    if (slot > 255 || endpoints_.count(static_cast<std::uint8_t>(slot)) == 0) return false;
    cable_lost(control, static_cast<std::uint8_t>(slot));
    return true;
}

// For each key in the current device list that also has a state entry, the stream becomes Running
// when the device is Active, and Idle otherwise.
void CableCoord::refresh_virtual_streams(Control& control) {
    const std::set<std::string> keys = stream_keys(control);
    auto done = control.mutate([&keys](st::EngineState& s) -> st::Check {
        for (const auto& key : keys) {
            auto it = s.devices.find(key);
            if (it == s.devices.end()) continue;
            it->second.stream = it->second.state == st::DeviceState::Active ? st::StreamState::Running
                                                                             : st::StreamState::Idle;
        }
        return {};
    });
    (void)done;  // cannot be refused
}

// The handle is moved out and handle_ cleared before the blocking shutdown, so serve and poll find
// no worker from then on. Without a worker this returns false.
bool CableCoord::shutdown(std::chrono::milliseconds timeout) {
    if (!handle_) return false;
    worker::Handle h = std::move(*handle_);
    handle_.reset();
    return std::move(h).shutdown(timeout);
}

}  // namespace kx_engine::control
