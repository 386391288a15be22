#pragma once
// Parameter records of the service methods (profiles, hot keys, start-up
// settings, voice capture, meters, diagnostics marks, cables, the recording
// folder) and `Empty`, which every method without parameters decodes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/hotkey.hpp"

namespace kx_proto::rpc {

// No fields: accepts null, {} and []; any key is "unknown field `k`, there
// are no fields".
struct Empty {
    static json::De<Empty> from_value(const json::Value& v);
    friend bool operator==(const Empty&, const Empty&) = default;
};

// "profile.save", "profile.load", "profile.delete". Which method may take
// `overwrite` and `file` is decided when the call runs.
struct ProfileParams {
    std::string name;
    std::optional<bool> overwrite;
    std::optional<std::string> file;

    static json::De<ProfileParams> from_value(const json::Value& v);
    friend bool operator==(const ProfileParams&, const ProfileParams&) = default;
};

struct HotkeysSetParams {
    std::vector<state::HotkeyBinding> bindings;  // the complete new list

    static json::De<HotkeysSetParams> from_value(const json::Value& v);
    friend bool operator==(const HotkeysSetParams&, const HotkeysSetParams&) = default;
};

// An absent field leaves that setting unchanged.
struct SettingsSetParams {
    std::optional<bool> autostart;
    std::optional<bool> open_mixer_on_start;

    static json::De<SettingsSetParams> from_value(const json::Value& v);
    friend bool operator==(const SettingsSetParams&, const SettingsSetParams&) = default;
};

struct VoiceCaptureParams {
    std::uint32_t strip_id = 0;
    std::uint32_t seconds = 0;  // 3..10, checked while the call is decoded

    static json::De<VoiceCaptureParams> from_value(const json::Value& v);
    friend bool operator==(const VoiceCaptureParams&, const VoiceCaptureParams&) = default;
};

struct MetersSubscribeParams {
    std::uint32_t rate_hz = 0;  // 15, 30 or 60, checked while the call is decoded

    static json::De<MetersSubscribeParams> from_value(const json::Value& v);
    friend bool operator==(const MetersSubscribeParams&, const MetersSubscribeParams&) = default;
};

struct DiagMarkParams {
    std::optional<std::string> note;  // at most 200 characters

    static json::De<DiagMarkParams> from_value(const json::Value& v);
    friend bool operator==(const DiagMarkParams&, const DiagMarkParams&) = default;
};

}  // namespace kx_proto::rpc

namespace kx_proto::cables {

struct CableAddParams {
    std::optional<std::string> name;

    static json::De<CableAddParams> from_value(const json::Value& v);
    friend bool operator==(const CableAddParams&, const CableAddParams&) = default;
};

// "cable.remove" and "cable.retry".
struct CableIdParams {
    std::string id;

    static json::De<CableIdParams> from_value(const json::Value& v);
    friend bool operator==(const CableIdParams&, const CableIdParams&) = default;
};

struct CableRenameParams {
    std::string id;
    std::string name;

    static json::De<CableRenameParams> from_value(const json::Value& v);
    friend bool operator==(const CableRenameParams&, const CableRenameParams&) = default;
};

}  // namespace kx_proto::cables

namespace kx_proto::recorder {

struct RecorderSetFolderParams {
    std::optional<std::string> folder;  // the key is required; null resets to the default folder

    static json::De<RecorderSetFolderParams> from_value(const json::Value& v);
    friend bool operator==(const RecorderSetFolderParams&, const RecorderSetFolderParams&) = default;
};

}  // namespace kx_proto::recorder
