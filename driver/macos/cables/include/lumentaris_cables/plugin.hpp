#pragma once
// The driver interface that the audio server calls, slot by slot of the
// published table, and the one host call the plug-in makes.
#include "kx_platform/audioserver/plugin.hpp"
#include "lumentaris_cables/driver.hpp"

namespace lumentaris_cables::plugin {

// The table handed out by the factory; never changed, never freed.
AudioServerPlugInDriverInterface& interface_table();

HRESULT query_interface(void* driver, REFIID uuid, LPVOID* out_interface);
ULONG add_ref(void* driver);
OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus create_device(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                       const AudioServerPlugInClientInfo* client, AudioObjectID* out_device);
OSStatus destroy_device(AudioServerPlugInDriverRef driver, AudioObjectID device);
OSStatus add_device_client(AudioServerPlugInDriverRef driver, AudioObjectID device,
                           const AudioServerPlugInClientInfo* client);
OSStatus abort_device_configuration_change(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                           UInt64 change_action, void* change_info);

// Objects and properties.
Boolean has_property(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                     const AudioObjectPropertyAddress* address);
OSStatus is_property_settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                              const AudioObjectPropertyAddress* address, Boolean* out_settable);
OSStatus get_property_data_size(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                const void* qualifier, UInt32* out_size);
OSStatus get_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                           const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                           UInt32 data_size, UInt32* out_size, void* out_data);
OSStatus set_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                           const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                           UInt32 data_size, const void* data);

// Loop-back I/O: real-time threads; no lock, no allocation.
OSStatus start_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
OSStatus stop_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
OSStatus get_zero_timestamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                            Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
OSStatus will_do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                              UInt32 operation, Boolean* out_will_do, Boolean* out_in_place);
OSStatus end_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                          UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
OSStatus do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                         UInt32 client_id, UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                         void* main_buffer, void* secondary_buffer);

// Tells the host that the device lists of the plug-in and the box changed;
// nothing before Initialize stored a host. The watcher thread.
void announce_device_list(Driver& driver);

}  // namespace lumentaris_cables::plugin
