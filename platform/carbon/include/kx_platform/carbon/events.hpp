#pragma once
// Carbon Event Manager: global hot keys and the event handlers of the
// application's event dispatcher. A pressed hot key arrives as an
// application event that the dispatcher hands to its handlers when the
// application delivers it (see sim.hpp for pressing keys).
#include <cstddef>
#include <cstdint>

using OSStatus = std::int32_t;
using OSType = std::uint32_t;
using UInt32 = std::uint32_t;
using ItemCount = std::size_t;
using ByteCount = std::size_t;
using EventParamName = OSType;
using EventParamType = OSType;

constexpr OSType kx_carbon_fourcc(const char (&s)[5]) {
    return (OSType(std::uint8_t(s[0])) << 24) | (OSType(std::uint8_t(s[1])) << 16) | (OSType(std::uint8_t(s[2])) << 8) |
           OSType(std::uint8_t(s[3]));
}

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;
inline constexpr OSStatus errAECoercionFail = -1700;
inline constexpr OSStatus eventParameterNotFoundErr = -9870;
inline constexpr OSStatus eventNotHandledErr = -9874;
inline constexpr OSStatus eventHotKeyExistsErr = -9878;
inline constexpr OSStatus eventHotKeyInvalidErr = -9879;

inline constexpr OSType kEventClassKeyboard = kx_carbon_fourcc("keyb");
inline constexpr UInt32 kEventHotKeyPressed = 5;
inline constexpr UInt32 kEventHotKeyReleased = 6;
inline constexpr EventParamName kEventParamDirectObject = kx_carbon_fourcc("----");
inline constexpr EventParamType typeEventHotKeyID = kx_carbon_fourcc("hkid");

// Modifier bits of RegisterEventHotKey.
inline constexpr UInt32 cmdKey = 0x0100;
inline constexpr UInt32 shiftKey = 0x0200;
inline constexpr UInt32 optionKey = 0x0800;
inline constexpr UInt32 controlKey = 0x1000;

struct OpaqueEventRef;
struct OpaqueEventTargetRef;
struct OpaqueEventHandlerRef;
struct OpaqueEventHandlerCallRef;
struct OpaqueEventHotKeyRef;
using EventRef = OpaqueEventRef*;
using EventTargetRef = OpaqueEventTargetRef*;
using EventHandlerRef = OpaqueEventHandlerRef*;
using EventHandlerCallRef = OpaqueEventHandlerCallRef*;
using EventHotKeyRef = OpaqueEventHotKeyRef*;

using EventHandlerProcPtr = OSStatus (*)(EventHandlerCallRef call, EventRef event, void* user_data);
using EventHandlerUPP = EventHandlerProcPtr;

struct EventTypeSpec {
    OSType eventClass;
    UInt32 eventKind;
};

struct EventHotKeyID {
    OSType signature;
    UInt32 id;
};

EventTargetRef GetEventDispatcherTarget();
// Handlers stay installed until removed; the newest is asked first.
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount num_types,
                             const EventTypeSpec* list, void* user_data, EventHandlerRef* out_ref);
OSStatus RemoveEventHandler(EventHandlerRef handler);
// eventHotKeyExistsErr when the combination is registered already, by any
// program.
OSStatus RegisterEventHotKey(UInt32 key_code, UInt32 modifiers, EventHotKeyID id, EventTargetRef target,
                             UInt32 options, EventHotKeyRef* out_ref);
OSStatus UnregisterEventHotKey(EventHotKeyRef ref);

OSType GetEventClass(EventRef event);
UInt32 GetEventKind(EventRef event);
// Copies at most `buffer_size` bytes of the parameter.
OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desired_type,
                           EventParamType* out_actual_type, ByteCount buffer_size, ByteCount* out_actual_size,
                           void* out_data);
// Asks the target's handlers for the event's class and kind, newest first,
// until one returns anything but eventNotHandledErr.
OSStatus SendEventToEventTarget(EventRef event, EventTargetRef target);
