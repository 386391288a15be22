#pragma once
// The CoreAudio hardware layer: audio objects with properties, property
// listeners, and I/O procedures that devices call once per cycle.
//
// Object 1 is the system object; its device list names the devices that are
// alive. Property listeners run on one notification thread of their own,
// never on an I/O thread. I/O procedures run on the device's I/O thread (or,
// under virtual time, on the thread that advances the clock). The devices
// behind these calls are simulated; see sim.hpp.
#include <cstdint>

#include "kx_platform/corefoundation/string.hpp"

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using Float64 = double;
using AudioObjectID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

constexpr std::uint32_t kx_fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = kx_fourcc("dev#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = kx_fourcc("uid ");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = kx_fourcc("lnam");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = kx_fourcc("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = kx_fourcc("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = kx_fourcc("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = kx_fourcc("fsiz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = kx_fourcc("fsz#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = kx_fourcc("livn");

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = kx_fourcc("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = kx_fourcc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = kx_fourcc("outp");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(kx_fourcc("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(kx_fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(kx_fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(kx_fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(kx_fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(kx_fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(kx_fourcc("!dev"));
inline constexpr OSStatus kAudioDevicePermissionsError = OSStatus(kx_fourcc("!hog"));

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};

// One buffer of a buffer list: interleaved samples of mNumberChannels channels.
struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

// A count of buffers, then that many AudioBuffer records (the array is
// declared with one element and extends past the struct).
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    UInt32 mFlags;
    UInt32 mReserved;
};

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* input_data, const AudioTimeStamp* input_time,
                                       AudioBufferList* output_data, const AudioTimeStamp* output_time,
                                       void* client_data);
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, UInt32 number_addresses,
                                                     const AudioObjectPropertyAddress* addresses, void* client_data);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
// *io_size: the room at out_data on entry, the bytes written on return.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* io_size, void* out_data);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 size, const void* data);

// A listener is identified by (object, address, procedure, client data).
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* client_data);
// Returns once no call of that listener is running (unless called from it).
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* client_data);

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_id);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id);
// Returns once the procedure is no longer being called.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id);
