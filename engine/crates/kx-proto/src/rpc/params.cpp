/*
 * Declares the field tables for RPC method params, and the from_value readers that decode a JSON
 * value through them with json::read_table. Each table names its record and pairs JSON keys with
 * members. Some fields are marked optional(), and two fields use their own readers
 * (patch::read_ops for patch ops and state::read_device_mode for a device mode) in place of the
 * default decoding. Every from_value here is a one-line call into read_table with its table, so
 * changing what a method accepts means editing only its table.
 */
#include "kx_proto/rpc/params.hpp"

#include "kx_proto/json/table.hpp"

namespace kx_proto::rpc {

namespace {

using json::field;
using json::table;
using json::Value;

// The client's hello: protocol, client and client_version, read with no optional() marker.
constexpr auto kHello = table<HelloParams>("HelloParams", field("protocol", &HelloParams::protocol),
                                           field("client", &HelloParams::client),
                                           field("client_version", &HelloParams::client_version));
// Ops are decoded by patch::read_ops; the raw count limit is applied earlier, by the call check
// that runs before decoding.
constexpr auto kPatch = table<PatchParams>("PatchParams", field("ops", &PatchParams::ops, patch::read_ops));
// name carries optional(); source does not.
constexpr auto kStripAdd = table<StripAddParams>("StripAddParams", field("source", &StripAddParams::source),
                                                 field("name", &StripAddParams::name).optional());
constexpr auto kStripRemove =
    table<StripRemoveParams>("StripRemoveParams", field("strip_id", &StripRemoveParams::strip_id));
constexpr auto kStripSetSource = table<StripSetSourceParams>("StripSetSourceParams",
                                                             field("strip_id", &StripSetSourceParams::strip_id),
                                                             field("source", &StripSetSourceParams::source));
// channels has no optional() marker, while name does.
constexpr auto kBusAdd = table<BusAddParams>("BusAddParams", field("channels", &BusAddParams::channels),
                                             field("name", &BusAddParams::name).optional());
constexpr auto kBusRemove = table<BusRemoveParams>("BusRemoveParams", field("bus_id", &BusRemoveParams::bus_id));
constexpr auto kBusSetOutputs = table<BusSetOutputsParams>("BusSetOutputsParams",
                                                           field("bus_id", &BusSetOutputsParams::bus_id),
                                                           field("outputs", &BusSetOutputsParams::outputs));
// mode is read with state::read_device_mode; period_frames is marked optional().
constexpr auto kDeviceConfigure =
    table<DeviceConfigureParams>("DeviceConfigureParams", field("device", &DeviceConfigureParams::device),
                                 field("mode", &DeviceConfigureParams::mode, state::read_device_mode),
                                 field("period_frames", &DeviceConfigureParams::period_frames).optional());
// Every field here carries optional().
constexpr auto kEngineConfigure =
    table<EngineConfigureParams>("EngineConfigureParams",
                                 field("sample_rate", &EngineConfigureParams::sample_rate).optional(),
                                 field("block_frames", &EngineConfigureParams::block_frames).optional(),
                                 field("master", &EngineConfigureParams::master).optional(),
                                 field("latency_catch_up", &EngineConfigureParams::latency_catch_up).optional());
// render and capture have no optional() marker, while attach_policy does.
constexpr auto kVirtualApply =
    table<VirtualApplyParams>("VirtualApplyParams", field("render", &VirtualApplyParams::render),
                              field("capture", &VirtualApplyParams::capture),
                              field("attach_policy", &VirtualApplyParams::attach_policy).optional());

}  // namespace

// Each reader hands the value and its table to json::read_table and returns that result.
json::De<HelloParams> HelloParams::from_value(const Value& v) { return json::read_table(v, kHello); }
json::De<PatchParams> PatchParams::from_value(const Value& v) { return json::read_table(v, kPatch); }
json::De<StripAddParams> StripAddParams::from_value(const Value& v) { return json::read_table(v, kStripAdd); }
json::De<StripRemoveParams> StripRemoveParams::from_value(const Value& v) { return json::read_table(v, kStripRemove); }
json::De<StripSetSourceParams> StripSetSourceParams::from_value(const Value& v) {
    return json::read_table(v, kStripSetSource);
}
json::De<BusAddParams> BusAddParams::from_value(const Value& v) { return json::read_table(v, kBusAdd); }
json::De<BusRemoveParams> BusRemoveParams::from_value(const Value& v) { return json::read_table(v, kBusRemove); }
json::De<BusSetOutputsParams> BusSetOutputsParams::from_value(const Value& v) {
    return json::read_table(v, kBusSetOutputs);
}
json::De<DeviceConfigureParams> DeviceConfigureParams::from_value(const Value& v) {
    return json::read_table(v, kDeviceConfigure);
}
json::De<EngineConfigureParams> EngineConfigureParams::from_value(const Value& v) {
    return json::read_table(v, kEngineConfigure);
}
json::De<VirtualApplyParams> VirtualApplyParams::from_value(const Value& v) {
    return json::read_table(v, kVirtualApply);
}

}  // namespace kx_proto::rpc
