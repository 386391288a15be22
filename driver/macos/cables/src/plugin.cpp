/*
 * Implements the entry points of the server's driver interface as a table of function pointers.
 * The Driver's cell starts with the table's address, so each call's driver reference goes through
 * Driver::from_ref back to the Driver; a null reference falls back to the process-wide one.
 * Property calls check the object with is_object and then take values from property(). The plug-in
 * object's two UID-translation selectors are the exception, since they need the qualifier. IO
 * calls turn a device ID into a slot with slot_of and forward to that slot's Cable, stamped with
 * mach_absolute_time. Initialize stores the host, loads the configuration and starts the watcher,
 * which calls announce_device_list when the set of live cables changes.
 */
#include "lumentaris_cables/plugin.hpp"

#include <cstring>

#include "kx_platform/mach/time.hpp"
#include "properties.hpp"

namespace lumentaris_cables::plugin {

namespace {

// Compares all the bytes of the two UUIDs with memcmp, so the two values must match exactly.
bool same_uuid(const CFUUIDBytes& a, const CFUUIDBytes& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Does nothing and reports success. All per-cycle work happens in do_io_operation.
OSStatus begin_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                            const AudioServerPlugInIOCycleInfo*) {
    return kAudioHardwareNoError;
}

// Not const: the published reference type points at a mutable table.
AudioServerPlugInDriverInterface table = {
    nullptr,
    query_interface,
    add_ref,
    add_ref,
    initialize,
    create_device,
    destroy_device,
    add_device_client,
    add_device_client,
    abort_device_configuration_change,
    abort_device_configuration_change,
    has_property,
    is_property_settable,
    get_property_data_size,
    get_property_data,
    set_property_data,
    start_io,
    stop_io,
    get_zero_timestamp,
    will_do_io_operation,
    begin_io_operation,
    do_io_operation,
    end_io_operation,
};

}  // namespace

// The Driver constructor stores this address as the first member of its cell. That cell is the
// reference the server is handed and calls through.
AudioServerPlugInDriverInterface& interface_table() { return table; }

// Answers only IUnknown and the driver interface, both with the same driver reference, so one
// table serves both. A null out pointer gets kAudioHardwareBadObjectError rather than a COM code.
HRESULT query_interface(void* driver, REFIID uuid, LPVOID* out_interface) {
    if (!out_interface) return kAudioHardwareBadObjectError;
    if (!same_uuid(uuid, IUnknownUUIDBytes) && !same_uuid(uuid, kAudioServerPlugInDriverInterfaceUUIDBytes))
        return E_NOINTERFACE;
    *out_interface = Driver::from_ref(driver).ref();
    return S_OK;
}

// Fills both the AddRef and Release slots of the table. No count is kept, because process()
// allocates the driver with new and never deletes it, so 1 is always returned.
ULONG add_ref(void*) { return 1; }

// The order matters. The host must be stored before the watcher can call announce_device_list,
// which reads driver.host(). The first configuration read must also be applied before the watcher
// starts, so the watcher's first comparison is against it. watch_configuration starts a thread at
// most once.
OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    Driver& d = Driver::from_ref(driver);
    d.set_host(host);
    d.load_configuration();
    d.watch_configuration(announce_device_list);
    return kAudioHardwareNoError;
}

// Devices come only from the configuration file, so the server cannot create or destroy them.
OSStatus create_device(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                       AudioObjectID*) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus destroy_device(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

// Fills both the add and remove client slots. Clients are not tracked, so both calls simply
// succeed.
OSStatus add_device_client(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
    return kAudioHardwareNoError;
}

// Fills both the perform and abort slots for configuration changes, and does nothing in either.
OSStatus abort_device_configuration_change(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
    return kAudioHardwareNoError;
}

// Returns false rather than an error for a null address or an unknown object. Otherwise it builds
// the whole value through property() and reports only whether one exists.
Boolean has_property(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                     const AudioObjectPropertyAddress* address) {
    if (!address || !is_object(object)) return false;
    return property(Driver::from_ref(driver), object, *address).has_value();
}

// Every property that exists is reported as read-only, which matches set_property_data.
OSStatus is_property_settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* address, Boolean* out_settable) {
    if (!address || !out_settable || !is_object(object)) return kAudioHardwareBadObjectError;
    if (!property(Driver::from_ref(driver), object, *address)) return kAudioHardwareUnknownPropertyError;
    *out_settable = false;
    return kAudioHardwareNoError;
}

// The size comes from Value::data_size. For device lists it reflects the live cables at this
// moment. If the watcher applies a change before the matching get, copy still writes only whole
// IDs that fit the room the caller sized from this answer.
OSStatus get_property_data_size(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32* out_size) {
    if (!address || !out_size || !is_object(object)) return kAudioHardwareBadObjectError;
    std::optional<Value> v = property(Driver::from_ref(driver), object, *address);
    if (!v) return kAudioHardwareUnknownPropertyError;
    *out_size = v->data_size();
    return kAudioHardwareNoError;
}

namespace {

// 'uidd' and 'uidb': the qualifier is a CFString, checked before it is read.
OSStatus translate(const Driver& d, AudioObjectPropertySelector selector, UInt32 qualifier_size,
                   const void* qualifier, UInt32 data_size, UInt32* out_size, void* out_data) {
    // The room must hold one AudioObjectID and the qualifier must hold one CFStringRef; either
    // shortfall gives '!siz'. The reference is copied out with memcpy rather than read through a
    // cast pointer.
    if (data_size < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    if (!qualifier || qualifier_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    CFStringRef s;
    std::memcpy(&s, qualifier, sizeof s);
    // A null or unconvertible string leaves found at kAudioObjectUnknown, and the call still
    // succeeds. That is the same answer as no match.
    std::optional<std::string> text = from_cfstring(s);
    AudioObjectID found = kAudioObjectUnknown;
    // Only live cables are searched, so the UID of a slot the configuration has turned off
    // translates to kAudioObjectUnknown. For example, with slots 0 and 2 live, only device_uid(0)
    // and device_uid(2) can match. slot_of is dereferenced unchecked because live_cables fills ids
    // from device_id.
    if (text && selector == kAudioPlugInPropertyTranslateUIDToDevice) {
        LiveList live = d.live_cables();
        for (std::size_t i = 0; i < live.count; ++i) {
            std::size_t k = *slot_of(live.ids[i]);
            if (device_uid(k) == *text) {
                found = live.ids[i];
                break;
            }
        }
    } else if (text && *text == box_uid) {
        found = box_id;
    }
    // The first check guaranteed room for this one ID.
    std::memcpy(out_data, &found, sizeof found);
    if (out_size) *out_size = sizeof found;
    return kAudioHardwareNoError;
}

}  // namespace

// The translation selectors are handled before property() because property() never receives the
// qualifier. Everything else goes through Value::copy, which enforces the room.
OSStatus get_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                           const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                           UInt32 data_size, UInt32* out_size, void* out_data) {
    if (!address || !out_data || !is_object(object)) return kAudioHardwareBadObjectError;
    const Driver& d = Driver::from_ref(driver);
    if (object == kAudioObjectPlugInObject && (address->mSelector == kAudioPlugInPropertyTranslateUIDToDevice ||
                                               address->mSelector == kAudioPlugInPropertyTranslateUIDToBox))
        return translate(d, address->mSelector, qualifier_size, qualifier, data_size, out_size, out_data);
    std::optional<Value> v = property(d, object, *address);
    if (!v) return kAudioHardwareUnknownPropertyError;
    return v->copy(data_size, out_size, out_data);
}

// Nothing is settable. An existing object gets 'unsupported', anything else gets 'bad object'.
OSStatus set_property_data(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress*,
                           UInt32, const void*, UInt32, const void*) {
    return is_object(object) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

// Hands the current host time to the slot's Cable as the start of its IO.
OSStatus start_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
    std::optional<std::size_t> k = slot_of(device);
    if (!k) return kAudioHardwareBadDeviceError;
    Driver::from_ref(driver).cable(*k).start_io(mach_absolute_time());
    return kAudioHardwareNoError;
}

// Only the slot is looked up; the cable does the rest.
OSStatus stop_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
    std::optional<std::size_t> k = slot_of(device);
    if (!k) return kAudioHardwareBadDeviceError;
    Driver::from_ref(driver).cable(*k).stop_io();
    return kAudioHardwareNoError;
}

// A missing output pointer is reported as a bad device, like an unknown ID. The period passed in
// was computed once, in the Driver constructor, from the host's ticks per second.
OSStatus get_zero_timestamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                            Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed) {
    std::optional<std::size_t> k = slot_of(device);
    if (!k || !out_sample_time || !out_host_time || !out_seed) return kAudioHardwareBadDeviceError;
    Driver& d = Driver::from_ref(driver);
    ZeroTimeStamp z = d.cable(*k).zero_timestamp(mach_absolute_time(), d.period());
    *out_sample_time = z.sample_time;
    *out_host_time = z.host_time;
    *out_seed = z.seed;
    return kAudioHardwareNoError;
}

// Only ReadInput and WriteMix are performed, both in place in the main buffer, so do_io_operation
// needs no second buffer.
OSStatus will_do_io_operation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32 operation,
                              Boolean* out_will_do, Boolean* out_in_place) {
    if (!slot_of(device)) return kAudioHardwareBadDeviceError;
    if (out_will_do)
        *out_will_do = operation == kAudioServerPlugInIOOperationReadInput ||
                       operation == kAudioServerPlugInIOOperationWriteMix;
    if (out_in_place) *out_in_place = true;
    return kAudioHardwareNoError;
}

// Does nothing and reports success.
OSStatus end_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
    return kAudioHardwareNoError;
}

// Frame counts of 0 or above ring_frames, and a missing buffer, are skipped with success rather
// than an error. Input reads from the cycle's input time and the mix writes at its output time.
// Without cycle info, both start at frame 0. The buffer is handed over as floats, matching the
// cable stream format.
OSStatus do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID, UInt32,
                         UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                         void* main_buffer, void*) {
    std::optional<std::size_t> k = slot_of(device);
    if (!k) return kAudioHardwareBadDeviceError;
    if (frames == 0 || frames > ring_frames || !main_buffer) return kAudioHardwareNoError;
    Cable& cable = Driver::from_ref(driver).cable(*k);
    if (operation == kAudioServerPlugInIOOperationReadInput) {
        std::int64_t start = cycle ? frame_of_sample_time(cycle->mInputTime.mSampleTime) : 0;
        cable.read_input(start, frames, static_cast<float*>(main_buffer));
    } else if (operation == kAudioServerPlugInIOOperationWriteMix) {
        std::int64_t start = cycle ? frame_of_sample_time(cycle->mOutputTime.mSampleTime) : 0;
        cable.write_mix(start, frames, static_cast<const float*>(main_buffer));
    }
    return kAudioHardwareNoError;
}

// Runs on the watcher thread after apply has changed the set of live cables. It notifies the
// plug-in's device list and owned objects and the box's device list, because all three include the
// live cables. Nothing is sent before a host with PropertiesChanged has been stored.
void announce_device_list(Driver& driver) {
    if (AudioServerPlugInHostRef host = driver.host(); host && host->PropertiesChanged) {
        const AudioObjectPropertyAddress plugin_lists[2] = {
            {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
            {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        };
        host->PropertiesChanged(host, kAudioObjectPlugInObject, 2, plugin_lists);
    }
    if (AudioServerPlugInHostRef host = driver.host(); host && host->PropertiesChanged) {
        const AudioObjectPropertyAddress box_list[1] = {
            {kAudioBoxPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        };
        host->PropertiesChanged(host, box_id, 1, box_list);
    }
}

}  // namespace lumentaris_cables::plugin
