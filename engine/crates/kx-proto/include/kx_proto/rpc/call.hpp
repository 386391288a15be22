/*
 * Represents a decoded control request as a Call whose single member holds exactly one alternative
 * per method name. Each alternative names its method in a static constant and, when the method
 * takes arguments, holds the matching parameter record; methods without arguments are empty
 * structs. Call::parse builds this form from a name and params, method() reads the name back, and
 * get<A>() lets a handler test for one alternative, while a visitor over alt covers all of them.
 * Several alternatives share a parameter record, so only the alternative, not the params type,
 * tells those methods apart.
 */
#pragma once
// A decoded request: the method as one alternative of a closed set, carrying
// its parameter record already read and checked for form. The connection
// answers the meter subscription itself and hands every other call, by
// value, to the engine controller, which dispatches on the alternative.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/rpc/params.hpp"
#include "kx_proto/rpc/service_params.hpp"

namespace kx_proto::rpc {

// Most ops a "patch" may carry in its object form.
inline constexpr std::size_t MAX_PATCH_OPS = 1024;
// Most characters (not bytes) of a "diag.mark" note.
inline constexpr std::size_t MAX_NOTE_CHARS = 200;

struct Call {
    // Hello is the first type in Alt, so a default-constructed Call holds a Hello with default
    // HelloParams (protocol 0, empty client strings) rather than being empty.
    struct Hello {
        // A static constexpr member takes no space in the object, so each alternative's size is
        // that of its params alone; every alternative below repeats this pattern with its own
        // name.
        static constexpr std::string_view method = "hello";
        HelloParams params;
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    // Alternatives without params have no data members, so any two of the same kind compare equal
    // and the defaulted == only confirms the kind.
    struct GetState {
        static constexpr std::string_view method = "get_state";
        friend bool operator==(const GetState&, const GetState&) = default;
    };
    struct Ping {
        static constexpr std::string_view method = "ping";
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct DiagSnapshot {
        static constexpr std::string_view method = "diag.snapshot";
        friend bool operator==(const DiagSnapshot&, const DiagSnapshot&) = default;
    };
    struct DiagMark {
        static constexpr std::string_view method = "diag.mark";
        DiagMarkParams params;
        friend bool operator==(const DiagMark&, const DiagMark&) = default;
    };
    struct Patch {
        static constexpr std::string_view method = "patch";
        PatchParams params;
        friend bool operator==(const Patch&, const Patch&) = default;
    };
    struct StripAdd {
        static constexpr std::string_view method = "strip.add";
        StripAddParams params;
        friend bool operator==(const StripAdd&, const StripAdd&) = default;
    };
    // Only an id is carried; an id that names no strip still passes parse, since that check needs
    // the mix state.
    struct StripRemove {
        static constexpr std::string_view method = "strip.remove";
        StripRemoveParams params;
        friend bool operator==(const StripRemove&, const StripRemove&) = default;
    };
    struct StripSetSource {
        static constexpr std::string_view method = "strip.set_source";
        StripSetSourceParams params;
        friend bool operator==(const StripSetSource&, const StripSetSource&) = default;
    };
    struct BusAdd {
        static constexpr std::string_view method = "bus.add";
        BusAddParams params;
        friend bool operator==(const BusAdd&, const BusAdd&) = default;
    };
    struct BusRemove {
        static constexpr std::string_view method = "bus.remove";
        BusRemoveParams params;
        friend bool operator==(const BusRemove&, const BusRemove&) = default;
    };
    struct BusSetOutputs {
        static constexpr std::string_view method = "bus.set_outputs";
        BusSetOutputsParams params;
        friend bool operator==(const BusSetOutputs&, const BusSetOutputs&) = default;
    };
    struct DeviceConfigure {
        static constexpr std::string_view method = "device.configure";
        DeviceConfigureParams params;
        friend bool operator==(const DeviceConfigure&, const DeviceConfigure&) = default;
    };
    struct EngineConfigure {
        static constexpr std::string_view method = "engine.configure";
        EngineConfigureParams params;
        friend bool operator==(const EngineConfigure&, const EngineConfigure&) = default;
    };
    struct VirtualApply {
        static constexpr std::string_view method = "virtual.apply";
        VirtualApplyParams params;
        friend bool operator==(const VirtualApply&, const VirtualApply&) = default;
    };
    struct ProfileList {
        static constexpr std::string_view method = "profile.list";
        friend bool operator==(const ProfileList&, const ProfileList&) = default;
    };
    // ProfileSave, ProfileLoad and ProfileDelete hold the same ProfileParams type, so a handler
    // must dispatch on the alternative; two of them with equal params still compare unequal
    // because their variant index differs.
    struct ProfileSave {
        static constexpr std::string_view method = "profile.save";
        ProfileParams params;
        friend bool operator==(const ProfileSave&, const ProfileSave&) = default;
    };
    struct ProfileLoad {
        static constexpr std::string_view method = "profile.load";
        ProfileParams params;
        friend bool operator==(const ProfileLoad&, const ProfileLoad&) = default;
    };
    struct ProfileDelete {
        static constexpr std::string_view method = "profile.delete";
        ProfileParams params;
        friend bool operator==(const ProfileDelete&, const ProfileDelete&) = default;
    };
    struct HotkeysSet {
        static constexpr std::string_view method = "hotkeys.set";
        HotkeysSetParams params;
        friend bool operator==(const HotkeysSet&, const HotkeysSet&) = default;
    };
    struct SettingsSet {
        static constexpr std::string_view method = "settings.set";
        SettingsSetParams params;
        friend bool operator==(const SettingsSet&, const SettingsSet&) = default;
    };
    struct MetersSubscribe {
        static constexpr std::string_view method = "meters.subscribe";
        MetersSubscribeParams params;
        friend bool operator==(const MetersSubscribe&, const MetersSubscribe&) = default;
    };
    struct MetersUnsubscribe {
        static constexpr std::string_view method = "meters.unsubscribe";
        friend bool operator==(const MetersUnsubscribe&, const MetersUnsubscribe&) = default;
    };
    // EngineShutdown and EngineRestartAudio carry no arguments; what they do is decided by whoever
    // dispatches on the alternative.
    struct EngineShutdown {
        static constexpr std::string_view method = "engine.shutdown";
        friend bool operator==(const EngineShutdown&, const EngineShutdown&) = default;
    };
    struct EngineRestartAudio {
        static constexpr std::string_view method = "engine.restart_audio";
        friend bool operator==(const EngineRestartAudio&, const EngineRestartAudio&) = default;
    };
    struct EqPresets {
        static constexpr std::string_view method = "eq.presets";
        friend bool operator==(const EqPresets&, const EqPresets&) = default;
    };
    struct VoiceCapture {
        static constexpr std::string_view method = "voice.capture";
        VoiceCaptureParams params;
        friend bool operator==(const VoiceCapture&, const VoiceCapture&) = default;
    };
    struct VirtualUsbStatus {
        static constexpr std::string_view method = "virtual_usb.status";
        friend bool operator==(const VirtualUsbStatus&, const VirtualUsbStatus&) = default;
    };
    struct VirtualUsbRefresh {
        static constexpr std::string_view method = "virtual_usb.refresh";
        friend bool operator==(const VirtualUsbRefresh&, const VirtualUsbRefresh&) = default;
    };
    struct CableList {
        static constexpr std::string_view method = "cable.list";
        friend bool operator==(const CableList&, const CableList&) = default;
    };
    struct CableAdd {
        static constexpr std::string_view method = "cable.add";
        // Cable parameter records come from the cables namespace rather than rpc, and CableRemove
        // and CableRetry share cables::CableIdParams just as the profile methods share theirs.
        cables::CableAddParams params;
        friend bool operator==(const CableAdd&, const CableAdd&) = default;
    };
    struct CableRemove {
        static constexpr std::string_view method = "cable.remove";
        cables::CableIdParams params;
        friend bool operator==(const CableRemove&, const CableRemove&) = default;
    };
    struct CableRename {
        static constexpr std::string_view method = "cable.rename";
        cables::CableRenameParams params;
        friend bool operator==(const CableRename&, const CableRename&) = default;
    };
    struct CableRetry {
        static constexpr std::string_view method = "cable.retry";
        cables::CableIdParams params;
        friend bool operator==(const CableRetry&, const CableRetry&) = default;
    };
    struct RecorderStart {
        static constexpr std::string_view method = "recorder.start";
        friend bool operator==(const RecorderStart&, const RecorderStart&) = default;
    };
    struct RecorderStop {
        static constexpr std::string_view method = "recorder.stop";
        friend bool operator==(const RecorderStop&, const RecorderStop&) = default;
    };
    // Its record comes from the recorder namespace, so code in rpc must qualify it, unlike the
    // records declared in params.hpp.
    struct RecorderSetFolder {
        static constexpr std::string_view method = "recorder.set_folder";
        recorder::RecorderSetFolderParams params;
        friend bool operator==(const RecorderSetFolder&, const RecorderSetFolder&) = default;
    };

    using Alt = std::variant<Hello,
                         GetState,
                         Ping,
                         DiagSnapshot,
                         DiagMark,
                         Patch,
                         StripAdd,
                         StripRemove,
                         StripSetSource,
                         BusAdd,
                         BusRemove,
                         BusSetOutputs,
                         DeviceConfigure,
                         EngineConfigure,
                         VirtualApply,
                         ProfileList,
                         ProfileSave,
                         ProfileLoad,
                         ProfileDelete,
                         HotkeysSet,
                         SettingsSet,
                         MetersSubscribe,
                         MetersUnsubscribe,
                         EngineShutdown,
                         EngineRestartAudio,
                         EqPresets,
                         VoiceCapture,
                         VirtualUsbStatus,
                         VirtualUsbRefresh,
                         CableList,
                         CableAdd,
                         CableRemove,
                         CableRename,
                         CableRetry,
                         RecorderStart,
                         RecorderStop,
                         RecorderSetFolder>;

    // The order of Alt sets each alternative's index(), so inserting or moving a type renumbers
    // every type after it. Handlers can std::visit alt and pick the method from the held type.
    Alt alt;

    // Matches the method name exactly (byte for byte, no trimming), decodes
    // the params (consumed; released on every path) and makes the checks that
    // need no state. Errors: "unknown_method" (params not examined),
    // "invalid_params", "invalid_value" with a path, "limit_exceeded".
    static Result<Call, RpcError> parse(std::string_view method, json::Value params);

    // The method name of the alternative held.
    std::string_view method() const;

    // Returns a pointer into alt when it holds A and nullptr otherwise; e.g. get<Call::Ping>() on
    // a Call holding GetState is null. The pointer stays valid only while this Call lives and
    // keeps that alternative. A must be one of Alt's types, or std::get_if fails to compile.
    template <class A>
    const A* get() const {
        return std::get_if<A>(&alt);
    }

    // Defaulted equality compares alt alone: std::variant's == is false when the indices differ
    // and otherwise compares the held alternatives with their own defaulted ==, down into the
    // params records.
    friend bool operator==(const Call&, const Call&) = default;
};

// "unknown method " and the name quoted: its first 64 characters between
// double quotes, with \\, \", \t, \r, \n, \0 and \u{..} escapes.
std::string unknown_method_message(std::string_view method);

}  // namespace kx_proto::rpc
