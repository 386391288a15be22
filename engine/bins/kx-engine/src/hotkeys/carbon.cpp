/*
 * Registers global hot keys through the Carbon event manager on macOS. map_key turns an incoming
 * key code into a Carbon key code, or into a reason it cannot be used, and map_modifiers maps the
 * modifier bits. register_hotkey installs a process-wide event handler on first use and registers
 * the combination tagged with SIGNATURE and the registration id. It stores the returned reference
 * in a locked table, which unregister_hotkey uses to release it. on_hot_key takes presses, keeps
 * only those carrying SIGNATURE, and passes the id to the window handler's on_hotkey.
 */
#include "kx_engine/hotkeys/carbon.hpp"

#include <array>
#include <map>
#include <mutex>

#include "kx_platform/carbon/keys.hpp"

namespace kx_engine::hotkeys::carbon {
namespace {

constexpr std::string_view NOT_ON_A_MAC = "this key does not exist on a Mac keyboard";
constexpr std::string_view NO_INSERT = "a Mac keyboard has no Insert key";
constexpr std::string_view NO_F21 = "macOS has no F21 to F24";
constexpr std::string_view MEDIA = "the media keys cannot be taken as a shortcut on macOS";
constexpr std::string_view OTHER = "this key cannot be a global shortcut on macOS";

// The incoming ranges are contiguous, so the offset from a range's start indexes these tables.
constexpr std::array<std::uint16_t, 10> DIGITS = {kVK_ANSI_0, kVK_ANSI_1, kVK_ANSI_2, kVK_ANSI_3, kVK_ANSI_4,
                                                  kVK_ANSI_5, kVK_ANSI_6, kVK_ANSI_7, kVK_ANSI_8, kVK_ANSI_9};
constexpr std::array<std::uint16_t, 26> LETTERS = {
    kVK_ANSI_A, kVK_ANSI_B, kVK_ANSI_C, kVK_ANSI_D, kVK_ANSI_E, kVK_ANSI_F, kVK_ANSI_G, kVK_ANSI_H, kVK_ANSI_I,
    kVK_ANSI_J, kVK_ANSI_K, kVK_ANSI_L, kVK_ANSI_M, kVK_ANSI_N, kVK_ANSI_O, kVK_ANSI_P, kVK_ANSI_Q, kVK_ANSI_R,
    kVK_ANSI_S, kVK_ANSI_T, kVK_ANSI_U, kVK_ANSI_V, kVK_ANSI_W, kVK_ANSI_X, kVK_ANSI_Y, kVK_ANSI_Z};
constexpr std::array<std::uint16_t, 10> KEYPAD = {kVK_ANSI_Keypad0, kVK_ANSI_Keypad1, kVK_ANSI_Keypad2,
                                                  kVK_ANSI_Keypad3, kVK_ANSI_Keypad4, kVK_ANSI_Keypad5,
                                                  kVK_ANSI_Keypad6, kVK_ANSI_Keypad7, kVK_ANSI_Keypad8,
                                                  kVK_ANSI_Keypad9};
// Twenty entries cover 0x70 to 0x83, so 0x83 picks FUNCTION[19], kVK_F20.
constexpr std::array<std::uint16_t, 20> FUNCTION = {kVK_F1,  kVK_F2,  kVK_F3,  kVK_F4,  kVK_F5,  kVK_F6,  kVK_F7,
                                                    kVK_F8,  kVK_F9,  kVK_F10, kVK_F11, kVK_F12, kVK_F13, kVK_F14,
                                                    kVK_F15, kVK_F16, kVK_F17, kVK_F18, kVK_F19, kVK_F20};

// Registration id -> the system's reference. Process-wide, hence the lock,
// though only the main thread uses it.
struct Table {
    std::mutex m;
    std::map<std::int32_t, EventHotKeyRef> refs;
};
Table& table() {
    static Table t;
    return t;
}

// The handler is installed once per process and stays; its status decides
// every registration after it.
OSStatus install_status() {
    // A function-local static runs once. A failing status is kept, and every later register_hotkey
    // returns Failed with it.
    static const OSStatus status = [] {
        const EventTypeSpec pressed{kEventClassKeyboard, kEventHotKeyPressed};
        return InstallEventHandler(GetEventDispatcherTarget(), on_hot_key, 1, &pressed, nullptr, nullptr);
    }();
    return status;
}

}  // namespace

kx_proto::Result<std::uint32_t, std::string_view> map_key(std::uint32_t vk) {
    using kx_proto::Err;
    switch (vk) {
        case 0x08: return std::uint32_t(kVK_Delete);
        case 0x09: return std::uint32_t(kVK_Tab);
        case 0x0D: return std::uint32_t(kVK_Return);
        // These three codes are refused with a reason rather than mapped.
        case 0x13: case 0x2C: case 0x91: return Err(NOT_ON_A_MAC);
        case 0x1B: return std::uint32_t(kVK_Escape);
        case 0x20: return std::uint32_t(kVK_Space);
        case 0x21: return std::uint32_t(kVK_PageUp);
        case 0x22: return std::uint32_t(kVK_PageDown);
        case 0x23: return std::uint32_t(kVK_End);
        case 0x24: return std::uint32_t(kVK_Home);
        case 0x25: return std::uint32_t(kVK_LeftArrow);
        case 0x26: return std::uint32_t(kVK_UpArrow);
        case 0x27: return std::uint32_t(kVK_RightArrow);
        case 0x28: return std::uint32_t(kVK_DownArrow);
        case 0x2D: return Err(NO_INSERT);
        case 0x2E: return std::uint32_t(kVK_ForwardDelete);
        case 0x6A: return std::uint32_t(kVK_ANSI_KeypadMultiply);
        case 0x6B: return std::uint32_t(kVK_ANSI_KeypadPlus);
        case 0x6D: return std::uint32_t(kVK_ANSI_KeypadMinus);
        case 0x6E: return std::uint32_t(kVK_ANSI_KeypadDecimal);
        case 0x6F: return std::uint32_t(kVK_ANSI_KeypadDivide);
        default: break;
    }
    // Example: 0x41 gives LETTERS[0], kVK_ANSI_A.
    if (vk >= 0x30 && vk <= 0x39) return std::uint32_t(DIGITS[vk - 0x30]);
    if (vk >= 0x41 && vk <= 0x5A) return std::uint32_t(LETTERS[vk - 0x41]);
    if (vk >= 0x60 && vk <= 0x69) return std::uint32_t(KEYPAD[vk - 0x60]);
    if (vk >= 0x70 && vk <= 0x83) return std::uint32_t(FUNCTION[vk - 0x70]);
    // The four codes right after the F20 code are reported as F21 to F24.
    if (vk >= 0x84 && vk <= 0x87) return Err(NO_F21);
    if (vk >= 0xAD && vk <= 0xB3) return Err(MEDIA);
    return Err(OTHER);
}

UInt32 map_modifiers(std::uint32_t modifiers) {
    UInt32 out = 0;
    // mod_win maps to the command key.
    if (modifiers & kx_proto::hotkeys::mod_win) out |= cmdKey;
    if (modifiers & kx_proto::hotkeys::mod_shift) out |= shiftKey;
    if (modifiers & kx_proto::hotkeys::mod_alt) out |= optionKey;
    if (modifiers & kx_proto::hotkeys::mod_ctrl) out |= controlKey;
    return out;
}

Registration register_hotkey(std::int32_t registration_id, std::uint32_t modifiers, std::uint32_t key) {
    auto code = map_key(key);
    // A refused key returns before the handler is installed or the system is called.
    if (!code) return {Registration::Refused{code.error()}};
    if (OSStatus installed = install_status(); installed != noErr) return {Registration::Failed{installed}};

    EventHotKeyRef ref = nullptr;
    // SIGNATURE marks these hot keys, so on_hot_key can ignore presses from any other
    // registration.
    const EventHotKeyID hk{SIGNATURE, static_cast<UInt32>(registration_id)};
    OSStatus st = RegisterEventHotKey(*code, map_modifiers(modifiers), hk, GetEventDispatcherTarget(), 0, &ref);
    // An existing registration of the same combination is reported as Taken, apart from other
    // failures.
    if (st == eventHotKeyExistsErr) return {Registration::Taken{}};
    // A null reference with noErr still counts as failure, so the table never stores null.
    if (st != noErr || ref == nullptr) return {Registration::Failed{st}};
    {
        std::lock_guard lock(table().m);
        table().refs[registration_id] = ref;
    }
    return {Registration::Registered{}};
}

void unregister_hotkey(std::int32_t registration_id) {
    // The reference is taken out under the lock, and the system call is made after the lock is
    // released.
    EventHotKeyRef ref = nullptr;
    {
        std::lock_guard lock(table().m);
        auto it = table().refs.find(registration_id);
        // An unknown id does nothing, so a second unregister of the same id is a no-op.
        if (it == table().refs.end()) return;
        ref = it->second;
        table().refs.erase(it);
    }
    (void)UnregisterEventHotKey(ref);
}

OSStatus on_hot_key(EventHandlerCallRef, EventRef event, void*) {
    EventHotKeyID hk{};
    // If reading the hot-key ID fails or the signature is foreign, nothing is dispatched; noErr is
    // returned either way.
    OSStatus st = GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof hk, nullptr, &hk);
    if (st == noErr && hk.signature == SIGNATURE) {
        const std::uint32_t id = hk.id;
        // The id goes to Handler::on_hotkey, where Engine narrows it to a signed id.
        win::with_handler([id](win::Handler& h) { h.on_hotkey(id); });
    }
    return noErr;
}

}  // namespace kx_engine::hotkeys::carbon
