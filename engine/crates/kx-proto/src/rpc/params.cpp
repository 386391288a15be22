#include "kx_proto/rpc/params.hpp"

#include <array>

namespace kx_proto::rpc {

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

json::De<HelloParams> HelloParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 3> fields{{{"protocol", Req}, {"client", Req}, {"client_version", Req}}};
    HelloParams p;
    auto r = json::read_struct(v, {"HelloParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(p.protocol, json::read_u32(f));
            case 1: return json::assign(p.client, json::read_string(f));
            default: return json::assign(p.client_version, json::read_string(f));
        }
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<PatchParams> PatchParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"ops", Req}}};
    PatchParams p;
    auto r = json::read_struct(v, {"PatchParams", fields},
                               [&](std::size_t, const Value& f) { return json::assign(p.ops, patch::read_ops(f)); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<StripAddParams> StripAddParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 2> fields{{{"source", Req}, {"name", Opt}}};
    StripAddParams p;
    auto r = json::read_struct(v, {"StripAddParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(p.source, state::Source::from_value(f));
        return set_optional(p.name, f, json::read_string);
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<StripRemoveParams> StripRemoveParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"strip_id", Req}}};
    StripRemoveParams p;
    auto r = json::read_struct(v, {"StripRemoveParams", fields},
                               [&](std::size_t, const Value& f) { return json::assign(p.strip_id, json::read_u32(f)); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<StripSetSourceParams> StripSetSourceParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 2> fields{{{"strip_id", Req}, {"source", Req}}};
    StripSetSourceParams p;
    auto r = json::read_struct(v, {"StripSetSourceParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(p.strip_id, json::read_u32(f));
        return json::assign(p.source, state::Source::from_value(f));
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<BusAddParams> BusAddParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 2> fields{{{"channels", Req}, {"name", Opt}}};
    BusAddParams p;
    auto r = json::read_struct(v, {"BusAddParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(p.channels, json::read_u16(f));
        return set_optional(p.name, f, json::read_string);
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<BusRemoveParams> BusRemoveParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 1> fields{{{"bus_id", Req}}};
    BusRemoveParams p;
    auto r = json::read_struct(v, {"BusRemoveParams", fields},
                               [&](std::size_t, const Value& f) { return json::assign(p.bus_id, json::read_u32(f)); });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<BusSetOutputsParams> BusSetOutputsParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 2> fields{{{"bus_id", Req}, {"outputs", Req}}};
    BusSetOutputsParams p;
    auto r = json::read_struct(v, {"BusSetOutputsParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(p.bus_id, json::read_u32(f));
        return json::assign(p.outputs, state::read_bus_outputs(f));
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<DeviceConfigureParams> DeviceConfigureParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 3> fields{{{"device", Req}, {"mode", Req}, {"period_frames", Opt}}};
    DeviceConfigureParams p;
    auto r = json::read_struct(v, {"DeviceConfigureParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(p.device, json::read_string(f));
            case 1: return json::assign(p.mode, state::read_device_mode(f));
            default: return set_optional(p.period_frames, f, json::read_u32);
        }
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<EngineConfigureParams> EngineConfigureParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 4> fields{
        {{"sample_rate", Opt}, {"block_frames", Opt}, {"master", Opt}, {"latency_catch_up", Opt}}};
    EngineConfigureParams p;
    auto r = json::read_struct(v, {"EngineConfigureParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        switch (i) {
            case 0: return set_optional(p.sample_rate, f, json::read_u32);
            case 1: return set_optional(p.block_frames, f, json::read_u32);
            case 2: return set_optional(p.master, f, json::read_string);
            default: return set_optional(p.latency_catch_up, f, json::read_bool);
        }
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

json::De<VirtualApplyParams> VirtualApplyParams::from_value(const Value& v) {
    static constexpr std::array<FieldDesc, 3> fields{{{"render", Req}, {"capture", Req}, {"attach_policy", Opt}}};
    VirtualApplyParams p;
    auto r = json::read_struct(v, {"VirtualApplyParams", fields}, [&](std::size_t i, const Value& f) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(p.render, json::read_seq(f, state::VEndpoint::from_value));
            case 1: return json::assign(p.capture, json::read_seq(f, state::VEndpoint::from_value));
            default: return set_optional(p.attach_policy, f, json::read_u32);
        }
    });
    if (!r) return Err(std::move(r.error()));
    return p;
}

}  // namespace kx_proto::rpc
