/*
 * Keeps all Carbon event state in one process-wide, mutex-guarded record: installed handlers, this
 * process's hot keys, combinations held by other programs, and injected failure statuses. A
 * registration is refused when its combination is in this process's hot keys or held elsewhere. A
 * press finds the matching registration and posts a system-defined application event. When the
 * application sends that event, a short-lived event is built and SendEventToEventTarget collects
 * the matching handlers under the lock, then calls them newest first without it. The sim functions
 * edit the same record for tests.
 */
#include "kx_platform/carbon/events.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kx_platform/appkit/appkit.hpp"
#include "kx_platform/carbon/sim.hpp"

struct OpaqueEventTargetRef {};

// Holds class, kind and an optional hot-key id; with no id, GetEventParameter reports the direct
// object as not found.
struct OpaqueEventRef {
    OSType event_class = 0;
    UInt32 kind = 0;
    std::optional<EventHotKeyID> direct_object;
};

// The type list is copied, so the caller's array need not outlive InstallEventHandler; the handle
// given out is this record's address.
struct OpaqueEventHandlerRef {
    EventTargetRef target;
    EventHandlerUPP proc;
    std::vector<EventTypeSpec> types;
    void* user_data;
};

struct OpaqueEventHotKeyRef {
    UInt32 key_code;
    UInt32 modifiers;
    EventHotKeyID id;
};

namespace {

// Both fields are compared, so cmd-M and cmd-shift-M are different combinations.
struct Combo {
    UInt32 key_code, modifiers;
    friend bool operator==(const Combo&, const Combo&) = default;
};

// One lock guards every field; records are held through unique_ptr so the addresses given out as
// refs stay put while the vectors grow or erase other entries.
struct CarbonState {
    std::mutex m;
    OpaqueEventTargetRef dispatcher;
    std::vector<std::unique_ptr<OpaqueEventHandlerRef>> handlers;  // oldest first
    std::vector<std::unique_ptr<OpaqueEventHotKeyRef>> hot_keys;     // oldest first
    std::vector<Combo> held_elsewhere;
    OSStatus register_failure = noErr;
    OSStatus install_failure = noErr;
};

// Created on first use and shared by every call in the process.
CarbonState& state() {
    static CarbonState c;
    return c;
}

// Because registration checks this first, no two entries in hot_keys ever share a combination.
bool taken(const CarbonState& c, Combo combo) {
    if (std::find(c.held_elsewhere.begin(), c.held_elsewhere.end(), combo) != c.held_elsewhere.end()) return true;
    return std::any_of(c.hot_keys.begin(), c.hot_keys.end(), [&](const auto& h) {
        return h->key_code == combo.key_code && h->modifiers == combo.modifiers;
    });
}

// Delivered on the application's thread when it sends the event.
void queue_hot_key_event(std::optional<EventHotKeyID> id) {
    // The id is captured by value, so it outlives press; the event is built only when the
    // application sends the posted event, not at posting time.
    NSApplication::sharedApplication()->postEvent(NSEvent::systemDefined([id] {
                                                      OpaqueEventRef event{kEventClassKeyboard, kEventHotKeyPressed, id};
                                                      SendEventToEventTarget(&event, GetEventDispatcherTarget());
                                                  }),
                                                  NO);
}

}  // namespace

EventTargetRef GetEventDispatcherTarget() { return &state().dispatcher; }

OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount num_types,
                             const EventTypeSpec* list, void* user_data, EventHandlerRef* out_ref) {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    // The injected failure is checked before the parameters, so while set it is returned even for
    // a bad call.
    if (c.install_failure != noErr) return c.install_failure;
    // A zero count with a null list is accepted; such a handler matches no event.
    if (target == nullptr || handler == nullptr || (num_types > 0 && list == nullptr)) return paramErr;
    auto h = std::make_unique<OpaqueEventHandlerRef>(
        OpaqueEventHandlerRef{target, handler, std::vector<EventTypeSpec>(list, list + num_types), user_data});
    if (out_ref != nullptr) *out_ref = h.get();
    c.handlers.push_back(std::move(h));
    return noErr;
}

OSStatus RemoveEventHandler(EventHandlerRef handler) {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    auto it = std::find_if(c.handlers.begin(), c.handlers.end(), [&](const auto& h) { return h.get() == handler; });
    if (it == c.handlers.end()) return paramErr;
    // Erasing destroys the record; removing the same ref again finds nothing and returns paramErr.
    c.handlers.erase(it);
    return noErr;
}

// The options argument is ignored; unlike InstallEventHandler, parameters are checked before the
// injected failure, so a null out_ref yields paramErr even while a failure is set.
OSStatus RegisterEventHotKey(UInt32 key_code, UInt32 modifiers, EventHotKeyID id, EventTargetRef target, UInt32,
                             EventHotKeyRef* out_ref) {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    if (out_ref == nullptr || target == nullptr) return paramErr;
    if (c.register_failure != noErr) return c.register_failure;
    if (taken(c, {key_code, modifiers})) return eventHotKeyExistsErr;
    c.hot_keys.push_back(std::make_unique<OpaqueEventHotKeyRef>(OpaqueEventHotKeyRef{key_code, modifiers, id}));
    *out_ref = c.hot_keys.back().get();
    return noErr;
}

OSStatus UnregisterEventHotKey(EventHotKeyRef ref) {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    auto it = std::find_if(c.hot_keys.begin(), c.hot_keys.end(), [&](const auto& h) { return h.get() == ref; });
    // An unknown or already unregistered ref gives eventHotKeyInvalidErr.
    if (it == c.hot_keys.end()) return eventHotKeyInvalidErr;
    c.hot_keys.erase(it);
    return noErr;
}

// Both accessors read the event directly and expect a non-null event.
OSType GetEventClass(EventRef event) { return event->event_class; }
UInt32 GetEventKind(EventRef event) { return event->kind; }

OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desired_type,
                           EventParamType* out_actual_type, ByteCount buffer_size, ByteCount* out_actual_size,
                           void* out_data) {
    // Not-found is decided before the type, so a missing id with a wrong type still gives
    // eventParameterNotFoundErr.
    if (event == nullptr || name != kEventParamDirectObject || !event->direct_object) return eventParameterNotFoundErr;
    if (desired_type != typeEventHotKeyID) return errAECoercionFail;
    // At most the buffer's size is copied: with buffer_size 4 only the signature is written, while
    // out_actual_size still reports the full sizeof(EventHotKeyID), letting the caller see the
    // truncation.
    const ByteCount n = std::min<ByteCount>(buffer_size, sizeof(EventHotKeyID));
    if (out_data != nullptr) std::memcpy(out_data, &*event->direct_object, n);
    if (out_actual_type != nullptr) *out_actual_type = typeEventHotKeyID;
    if (out_actual_size != nullptr) *out_actual_size = sizeof(EventHotKeyID);
    return noErr;
}

OSStatus SendEventToEventTarget(EventRef event, EventTargetRef target) {
    // Copies of the matching records, so they can be called after the lock is released even if a
    // handler removes itself.
    std::vector<OpaqueEventHandlerRef> due;
    {
        CarbonState& c = state();
        std::lock_guard lock(c.m);
        // Reverse order asks the newest handler first.
        for (auto it = c.handlers.rbegin(); it != c.handlers.rend(); ++it) {
            const auto& h = **it;
            if (h.target != target) continue;
            if (std::any_of(h.types.begin(), h.types.end(), [&](const EventTypeSpec& t) {
                    return t.eventClass == event->event_class && t.eventKind == event->kind;
                }))
                due.push_back(h);
        }
    }
    // Called without the lock: a handler may register or unregister keys.
    for (const auto& h : due) {
        OSStatus st = h.proc(nullptr, event, h.user_data);
        // Any other status, errors included, ends the walk and is returned.
        if (st != eventNotHandledErr) return st;
    }
    return eventNotHandledErr;
}

namespace kx_platform::carbon::sim {

// Handlers are left installed; tests must remove their own.
void reset() {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    c.hot_keys.clear();
    c.held_elsewhere.clear();
    c.register_failure = noErr;
    c.install_failure = noErr;
}

void hold_elsewhere(UInt32 key_code, UInt32 modifiers) {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    c.held_elsewhere.push_back({key_code, modifiers});
}

void release_elsewhere(UInt32 key_code, UInt32 modifiers) {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    // Removes every copy, if the combination was held more than once.
    std::erase(c.held_elsewhere, Combo{key_code, modifiers});
}

void fail_registrations(OSStatus status) {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    c.register_failure = status;
}

void fail_installs(OSStatus status) {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    c.install_failure = status;
}

std::vector<Registered> registrations() {
    CarbonState& c = state();
    std::lock_guard lock(c.m);
    std::vector<Registered> out;
    for (const auto& h : c.hot_keys) out.push_back({h->key_code, h->modifiers, h->id});
    return out;
}

bool press(UInt32 key_code, UInt32 modifiers) {
    std::optional<EventHotKeyID> id;
    {
        CarbonState& c = state();
        std::lock_guard lock(c.m);
        for (const auto& h : c.hot_keys)
            if (h->key_code == key_code && h->modifiers == modifiers) id = h->id;
    }
    // Only this process's registrations produce events; a combination held elsewhere returns
    // false.
    if (!id) return false;
    queue_hot_key_event(id);
    return true;
}

void post_hot_key_event(const EventHotKeyID* id) {
    // A null id queues an event with no direct object.
    queue_hot_key_event(id != nullptr ? std::optional<EventHotKeyID>(*id) : std::nullopt);
}

}  // namespace kx_platform::carbon::sim
