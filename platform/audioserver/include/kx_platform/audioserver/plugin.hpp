/*
 * Declares, byte for byte, the C interface between the audio server and a driver plug-in, so that
 * both sides read the same memory. Control starts in the server. It reaches the driver table
 * through QueryInterface and passes its host table to Initialize. It then calls the property,
 * client and I/O entries with the driver reference first, while the plug-in calls back through the
 * host table. Selectors, classes, scopes, status and operation codes are four-character codes
 * packed by fourcc, and static_asserts pin the record sizes and table lengths that this layout
 * depends on.
 */
#pragma once
// The audio server's plug-in interface: the driver interface table that a
// plug-in hands out from its factory, the host interface that the server
// passes to Initialize, property addresses, the structures that property
// values and I/O cycles use (with their published sizes), and the status,
// selector and operation codes. Declarations only: the server side is the
// caller, so nothing here is implemented.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "kx_platform/corefoundation/string.hpp"

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;
using AudioChannelLabel = UInt32;
using AudioChannelLayoutTag = UInt32;
using AudioChannelBitmap = UInt32;
using AudioChannelFlags = UInt32;

// Opaque Core Foundation types used only through pointers, so no definition is needed here.
struct __CFDictionary;
using CFDictionaryRef = const __CFDictionary*;
struct __CFUUID;
using CFUUIDRef = const __CFUUID*;

// A UUID as its 16 bytes in text order; COM-style interfaces pass it by value.
struct CFUUIDBytes {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};
using REFIID = CFUUIDBytes;

namespace kx_platform::audioserver {
// Packs four characters with the first in the top byte: fourcc("lpcm") is 0x6C70636D. The
// parameter is a five-char array, so only a literal of exactly four characters compiles.
constexpr UInt32 fourcc(const char (&s)[5]) {
    return (UInt32(UInt8(s[0])) << 24) | (UInt32(UInt8(s[1])) << 16) | (UInt32(UInt8(s[2])) << 8) | UInt32(UInt8(s[3]));
}
}  // namespace kx_platform::audioserver

// ---- status codes --------------------------------------------------------

inline constexpr OSStatus kAudioHardwareNoError = 0;
// The unsigned code is cast to OSStatus. Every code here starts with an ASCII character below
// 0x80, so all of them come out positive.
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(kx_platform::audioserver::fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(kx_platform::audioserver::fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(kx_platform::audioserver::fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(kx_platform::audioserver::fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(kx_platform::audioserver::fourcc("!dev"));
inline constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(kx_platform::audioserver::fourcc("!str"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(kx_platform::audioserver::fourcc("unop"));
// COM answers of QueryInterface.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004u);

// ---- objects, classes, scopes ---------------------------------------------

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// 0 is the unknown object and 1 is the plug-in itself, so a driver's boxes, devices and streams
// need other IDs.
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;

// What kAudioObjectPropertyClass and kAudioObjectPropertyBaseClass report for each kind of object.
inline constexpr AudioClassID kAudioObjectClassID = kx_platform::audioserver::fourcc("aobj");
inline constexpr AudioClassID kAudioPlugInClassID = kx_platform::audioserver::fourcc("aplg");
inline constexpr AudioClassID kAudioBoxClassID = kx_platform::audioserver::fourcc("abox");
inline constexpr AudioClassID kAudioDeviceClassID = kx_platform::audioserver::fourcc("adev");
inline constexpr AudioClassID kAudioStreamClassID = kx_platform::audioserver::fourcc("astr");

// The scope picks the side of a device that a property refers to; Global applies to the whole
// object.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = kx_platform::audioserver::fourcc("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = kx_platform::audioserver::fourcc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = kx_platform::audioserver::fourcc("outp");
// Element 0 addresses the object as a whole rather than one channel.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// The transport type value reported for a device with no hardware behind it.
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = kx_platform::audioserver::fourcc("virt");

// Names one property: which value, on which side, for which element. It is three UInt32, 12 bytes
// in all.
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

// ---- property selectors ---------------------------------------------------

#define KX_SELECTOR(name, code) \
    inline constexpr AudioObjectPropertySelector name = kx_platform::audioserver::fourcc(code)
// Every object.
KX_SELECTOR(kAudioObjectPropertyBaseClass, "bcls");
KX_SELECTOR(kAudioObjectPropertyClass, "clas");
KX_SELECTOR(kAudioObjectPropertyOwner, "stdv");
KX_SELECTOR(kAudioObjectPropertyName, "lnam");
KX_SELECTOR(kAudioObjectPropertyModelName, "lmod");
KX_SELECTOR(kAudioObjectPropertyManufacturer, "lmak");
// Owned objects and the control list are answered as arrays of AudioObjectID.
KX_SELECTOR(kAudioObjectPropertyOwnedObjects, "ownd");
KX_SELECTOR(kAudioObjectPropertyControlList, "ctrl");
KX_SELECTOR(kAudioObjectPropertyFirmwareVersion, "fwvn");
KX_SELECTOR(kAudioObjectPropertySerialNumber, "snum");
// The plug-in.
KX_SELECTOR(kAudioPlugInPropertyBoxList, "box#");
// The translate selectors take a CFString UID as the qualifier and answer with the ID of the
// matching object.
KX_SELECTOR(kAudioPlugInPropertyTranslateUIDToBox, "uidb");
KX_SELECTOR(kAudioPlugInPropertyDeviceList, "dev#");
KX_SELECTOR(kAudioPlugInPropertyTranslateUIDToDevice, "uidd");
KX_SELECTOR(kAudioPlugInPropertyClockDeviceList, "clk#");
KX_SELECTOR(kAudioPlugInPropertyBundleID, "piid");
// A box.
KX_SELECTOR(kAudioBoxPropertyBoxUID, "buid");
// Shares the code "tran" with kAudioDevicePropertyTransportType; only the class of the object
// asked tells the two apart.
KX_SELECTOR(kAudioBoxPropertyTransportType, "tran");
KX_SELECTOR(kAudioBoxPropertyHasAudio, "bhau");
KX_SELECTOR(kAudioBoxPropertyHasVideo, "bhvi");
KX_SELECTOR(kAudioBoxPropertyHasMIDI, "bhmi");
KX_SELECTOR(kAudioBoxPropertyIsProtected, "bpro");
KX_SELECTOR(kAudioBoxPropertyAcquired, "bxon");
KX_SELECTOR(kAudioBoxPropertyDeviceList, "bdv#");
KX_SELECTOR(kAudioBoxPropertyClockDeviceList, "bcl#");
// A device.
KX_SELECTOR(kAudioDevicePropertyDeviceUID, "uid ");
KX_SELECTOR(kAudioDevicePropertyModelUID, "muid");
KX_SELECTOR(kAudioDevicePropertyTransportType, "tran");
KX_SELECTOR(kAudioDevicePropertyRelatedDevices, "akin");
KX_SELECTOR(kAudioDevicePropertyClockDomain, "clkd");
KX_SELECTOR(kAudioDevicePropertyDeviceIsAlive, "livn");
KX_SELECTOR(kAudioDevicePropertyDeviceIsRunning, "goin");
KX_SELECTOR(kAudioDevicePropertyDeviceCanBeDefaultDevice, "dflt");
KX_SELECTOR(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, "sflt");
KX_SELECTOR(kAudioDevicePropertyIsHidden, "hidn");
// Latency and safety offset are counts of frames.
KX_SELECTOR(kAudioDevicePropertyLatency, "ltnc");
KX_SELECTOR(kAudioDevicePropertySafetyOffset, "saft");
// The nominal rate is a Float64. The available rates are an array of AudioValueRange, where a
// fixed rate has equal minimum and maximum.
KX_SELECTOR(kAudioDevicePropertyNominalSampleRate, "nsrt");
KX_SELECTOR(kAudioDevicePropertyAvailableNominalSampleRates, "nsr#");
// The number of frames between two zero time stamps, the period that GetZeroTimeStamp works with.
KX_SELECTOR(kAudioDevicePropertyZeroTimeStampPeriod, "ring");
KX_SELECTOR(kAudioDevicePropertyStreams, "stm#");
// Answered with an AudioBufferList whose buffers give the channel counts of the streams on the
// asked scope.
KX_SELECTOR(kAudioDevicePropertyStreamConfiguration, "slay");
KX_SELECTOR(kAudioDevicePropertyPreferredChannelLayout, "srnd");
// Two UInt32 channel numbers, counted from 1.
KX_SELECTOR(kAudioDevicePropertyPreferredChannelsForStereo, "dch2");
// A stream.
KX_SELECTOR(kAudioStreamPropertyIsActive, "sact");
// Direction is 0 for output and 1 for input.
KX_SELECTOR(kAudioStreamPropertyDirection, "sdir");
KX_SELECTOR(kAudioStreamPropertyTerminalType, "term");
// The number of the stream's first channel within the device, counted from 1.
KX_SELECTOR(kAudioStreamPropertyStartingChannel, "schn");
// Virtual and physical formats are AudioStreamBasicDescription values; the available lists are
// arrays of AudioStreamRangedDescription.
KX_SELECTOR(kAudioStreamPropertyVirtualFormat, "sfmt");
KX_SELECTOR(kAudioStreamPropertyAvailableVirtualFormats, "sfma");
KX_SELECTOR(kAudioStreamPropertyPhysicalFormat, "pft ");
KX_SELECTOR(kAudioStreamPropertyAvailablePhysicalFormats, "pfta");
#undef KX_SELECTOR

// ---- structures -------------------------------------------------------------

inline constexpr AudioFormatID kAudioFormatLinearPCM = kx_platform::audioserver::fourcc("lpcm");
// Bits of mFormatFlags with the values 1, 2, 8 and 32. Packed float samples are 1 | 8 = 9, and the
// same with separate channel buffers is 41.
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

// For interleaved stereo 32-bit float with one frame per packet: mBytesPerFrame = 4 times 2 = 8,
// mBytesPerPacket = 8, mFramesPerPacket = 1 and mBitsPerChannel = 32. One Float64 and eight UInt32
// make 40 bytes.
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};

// A format together with the range of sample rates it holds for: 40 + 16 = 56 bytes.
struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};

// One buffer of a buffer list: interleaved samples of mNumberChannels channels.
struct AudioBuffer {
    UInt32 mNumberChannels;
    // mDataByteSize counts bytes, not frames: 512 frames of interleaved stereo float take 512
    // times 2 times 4 = 4096.
    UInt32 mDataByteSize;
    void* mData;
};

// A count of buffers, then that many AudioBuffer records (declared with one
// element; longer lists extend past the struct).
struct AudioBufferList {
    UInt32 mNumberBuffers;
    // A list of n buffers needs offsetof(mBuffers) + n times 16 bytes. With 8-byte pointers that
    // is 8 + 16n, so two buffers take 40.
    AudioBuffer mBuffers[1];
};

// Tag 0 means the descriptions that follow define the layout; Left and Right are the labels for a
// plain stereo pair.
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr AudioChannelLabel kAudioChannelLabel_Left = 1;
inline constexpr AudioChannelLabel kAudioChannelLabel_Right = 2;

struct AudioChannelDescription {
    AudioChannelLabel mChannelLabel;
    AudioChannelFlags mChannelFlags;
    Float32 mCoordinates[3];
};

// A layout tag, a bitmap and a count of descriptions, then that many
// descriptions (declared with one element, like AudioBufferList).
struct AudioChannelLayout {
    // Descriptions start at offset 12 and take 20 bytes each (two UInt32 and three Float32), so a
    // layout with two descriptions is 12 + 40 = 52 bytes.
    AudioChannelLayoutTag mChannelLayoutTag;
    AudioChannelBitmap mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1];
};

// Two 16-bit fields, three UInt32 and four 16-bit fields give 4 + 12 + 8 = 24 bytes with no
// padding.
struct SMPTETime {
    std::int16_t mSubframes;
    std::int16_t mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    std::int16_t mHours;
    std::int16_t mMinutes;
    std::int16_t mSeconds;
    std::int16_t mFrames;
};

// Bits of AudioTimeStamp::mFlags that say which fields hold values; a stamp with both sample time
// and host time sets 3.
inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

// Four 8-byte fields, the 24-byte SMPTETime and two UInt32 give 32 + 24 + 8 = 64 bytes.
struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};

// What the server tells a plug-in about one I/O cycle.
struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    // After this UInt32, four padding bytes align the first time stamp, giving 8 + 4 + 4 + 3 times
    // 64 + 8 = 216.
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mMainHostTime;
    Float64 mDeviceHostTicksPerFrame;
};

// The client that a device's I/O is started for.
struct AudioServerPlugInClientInfo {
    // mClientID is the number later passed as client_id to StartIO, StopIO and the I/O calls.
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
};

// These sizes are the layout the server expects; a change to any field or to its order that moves
// them stops compilation.
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioValueRange) == 16);
static_assert(sizeof(AudioStreamRangedDescription) == 56);
// 24 assumes 8-byte pointers: a count, 4 bytes of padding, then one 16-byte AudioBuffer.
static_assert(sizeof(AudioBufferList) == 24);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);
static_assert(sizeof(AudioChannelDescription) == 20);
static_assert(sizeof(SMPTETime) == 24);
static_assert(sizeof(AudioTimeStamp) == 64);
static_assert(sizeof(AudioServerPlugInIOCycleInfo) == 216);
static_assert(sizeof(CFUUIDBytes) == 16);

// ---- I/O operations ---------------------------------------------------------

inline constexpr UInt32 kAudioServerPlugInIOOperationThread = kx_platform::audioserver::fourcc("thrd");
// Operation codes for WillDoIOOperation, BeginIOOperation, DoIOOperation and EndIOOperation.
// Reading, converting and processing input come before the output and mix steps.
inline constexpr UInt32 kAudioServerPlugInIOOperationCycle = kx_platform::audioserver::fourcc("cycl");
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = kx_platform::audioserver::fourcc("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = kx_platform::audioserver::fourcc("cinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = kx_platform::audioserver::fourcc("pinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = kx_platform::audioserver::fourcc("pout");
inline constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = kx_platform::audioserver::fourcc("mixo");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = kx_platform::audioserver::fourcc("mix ");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = kx_platform::audioserver::fourcc("cmix");
// The step that hands the final mixed output to the device.
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = kx_platform::audioserver::fourcc("rite");

// ---- the host interface -------------------------------------------------------

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// What the server offers a plug-in; a plug-in keeps the pointer it receives
// in Initialize for as long as it is loaded.
struct AudioServerPlugInHostInterface {
    // The plug-in reports the changed properties of one object as an array of number_addresses
    // addresses.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 number_addresses,
                                  const AudioObjectPropertyAddress addresses[]);
    // The storage calls keep values under CFString keys, passing and returning each value as an
    // untyped pointer.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, const void** out_data);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, const void* data);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
    // The action and info given here come back unchanged in the driver's
    // PerformDeviceConfigurationChange or AbortDeviceConfigurationChange, whose parameters match.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID device,
                                                 UInt64 change_action, void* change_info);
};

// ---- the driver interface ---------------------------------------------------------

struct AudioServerPlugInDriverInterface;
// The address of a cell that holds the address of the plug-in's table; the
// server passes it back as the first argument of every call.
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The table that a plug-in's factory hands out, in the published order.
struct AudioServerPlugInDriverInterface {
    // The first slot is a reserved pointer ahead of the three IUnknown entries, as COM layouts
    // place it.
    void* _reserved;
    // Takes a plain void* rather than a driver reference, and the interface UUID by value. The
    // answer is S_OK with *out_interface set, or E_NOINTERFACE, judged against the IUnknown and
    // driver interface UUIDs below.
    HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* out_interface);
    // AddRef and Release return the new reference count.
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    // Called once after loading and before any device call; host is the pointer the plug-in keeps.
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    // Serves plug-ins that make devices on request; out_device receives the new device's ID.
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* client, AudioObjectID* out_device);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                const AudioServerPlugInClientInfo* client);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   const AudioServerPlugInClientInfo* client);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                 UInt64 change_action, void* change_info);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               UInt64 change_action, void* change_info);
    // The only entry that answers with Boolean instead of OSStatus: false for a property the
    // object lacks.
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                   const AudioObjectPropertyAddress* address, Boolean* out_settable);
    // Callers ask for the size first, then pass a buffer of data_size bytes to GetPropertyData,
    // which writes out_size bytes. A data_size that is too small is what
    // kAudioHardwareBadPropertySizeError reports.
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                    const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                    const void* qualifier, UInt32* out_size);
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                const void* qualifier, UInt32 data_size, UInt32* out_size, void* out_data);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                const void* qualifier, UInt32 data_size, const void* data);
    // StartIO and StopIO come in pairs per client; while I/O runs, the server calls
    // GetZeroTimeStamp and the I/O operations.
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
    // Gives the sample time and host time of the latest zero time stamp; a change of seed tells
    // the server the timeline restarted.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                 Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
    // Asked once per operation code: out_will_do says whether the plug-in takes part, and
    // out_in_place whether it works on the main buffer alone.
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                  UInt32 operation, Boolean* out_will_do, Boolean* out_in_place);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                 UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
    // Runs between BeginIOOperation and EndIOOperation of the same operation. It is the only entry
    // that names a stream, and it works on main_buffer and, when the operation is not in place,
    // secondary_buffer.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                              UInt32 client_id, UInt32 operation, UInt32 frames,
                              const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer, void* secondary_buffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                               UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
};

// The server's plug-in type, and the interfaces a plug-in answers for.
// 443ABAB8-E7B3-491A-B985-BEB9187030DB
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                                0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
// 00000000-0000-0000-C000-000000000046
inline constexpr CFUUIDBytes IUnknownUUIDBytes = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// 23 slots: the reserved pointer, three IUnknown entries and nineteen driver entries. A missing or
// extra entry fails compilation.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));
// Five host callbacks, one pointer each.
static_assert(sizeof(AudioServerPlugInHostInterface) == 5 * sizeof(void*));
