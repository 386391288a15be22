#include "kx_proto/rpc/service_params.hpp"

#include <array>

namespace kx_proto {

namespace {

using json::FieldDesc;
using json::Presence;
using json::Value;

constexpr auto Req = Presence::Required;
constexpr auto Opt = Presence::Optional;

template <class F>
json::DeStatus set_optional(auto& field, const Value& v, F&& read) {
    return json::assign(field, json::read_option(v, read));
}

}  // namespace

namespace rpc {

json::De<Empty> Empty::from_value(const Value& v) {
    auto r = json::read_struct(v, {"Empty", {}}, [](std::size_t, const Value&) -> json::DeStatus { return {}; });
    if (!r) return Err(std::move(r.error()));
    return Empty{};
}

json::De<ProfileParams> ProfileParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 3> fields{{{"name", Req}, {"overwrite", Opt}, {"file", Opt}}};
    ProfileParams p;
    auto r = json::read_struct(v, {"ProfileParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(p.name, json::read_string(f));
            case 1: return set_optional(p.overwrite, f, json::read_bool);
            default: return set_optional(p.file, f, json::read_string);
        }
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<HotkeysSetParams> HotkeysSetParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"bindings", Req}}};
    HotkeysSetParams p;
    auto r = json::read_struct(v, {"HotkeysSetParams", fields},
                               [&](std::size_t, const Value& f) { return json::assign(p.bindings, state::read_bindings(f)); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<SettingsSetParams> SettingsSetParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 2> fields{{{"autostart", Opt}, {"open_mixer_on_start", Opt}}};
    SettingsSetParams p;
    auto r = json::read_struct(v, {"SettingsSetParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        if (i == 0) return set_optional(p.autostart, f, json::read_bool);
        return set_optional(p.open_mixer_on_start, f, json::read_bool);
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<VoiceCaptureParams> VoiceCaptureParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 2> fields{{{"strip_id", Req}, {"seconds", Req}}};
    VoiceCaptureParams p;
    auto r = json::read_struct(v, {"VoiceCaptureParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(p.strip_id, json::read_u32(f));
        return json::assign(p.seconds, json::read_u32(f));
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<MetersSubscribeParams> MetersSubscribeParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"rate_hz", Req}}};
    MetersSubscribeParams p;
    auto r = json::read_struct(v, {"MetersSubscribeParams", fields},
                               [&](std::size_t, const Value& f) { return json::assign(p.rate_hz, json::read_u32(f)); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<DiagMarkParams> DiagMarkParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"note", Opt}}};
    DiagMarkParams p;
    auto r = json::read_struct(v, {"DiagMarkParams", fields},
                               [&](std::size_t, const Value& f) { return set_optional(p.note, f, json::read_string); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

}  // namespace rpc

namespace cables {

json::De<CableAddParams> CableAddParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"name", Opt}}};
    CableAddParams p;
    auto r = json::read_struct(v, {"CableAddParams", fields},
                               [&](std::size_t, const Value& f) { return set_optional(p.name, f, json::read_string); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<CableIdParams> CableIdParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"id", Req}}};
    CableIdParams p;
    auto r = json::read_struct(v, {"CableIdParams", fields},
                               [&](std::size_t, const Value& f) { return json::assign(p.id, json::read_string(f)); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<CableRenameParams> CableRenameParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 2> fields{{{"id", Req}, {"name", Req}}};
    CableRenameParams p;
    auto r = json::read_struct(v, {"CableRenameParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(p.id, json::read_string(f));
        return json::assign(p.name, json::read_string(f));
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

}  // namespace cables

namespace recorder {

json::De<RecorderSetFolderParams> RecorderSetFolderParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"folder", Req}}};
    RecorderSetFolderParams p;
    auto r = json::read_struct(v, {"RecorderSetFolderParams", fields},
                               [&](std::size_t, const Value& f) { return set_optional(p.folder, f, json::read_string); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

}  // namespace recorder

}  // namespace kx_proto
