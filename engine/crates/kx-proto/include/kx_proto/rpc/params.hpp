#pragma once
// Parameter records of "hello", "patch" and the methods that change the
// structure and devices of the mix, and the generic decoding of a request's
// params into any parameter record. Decoding checks the shape only (keys,
// JSON kinds, required fields); values are judged when the call runs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/patch/json_patch.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/state/bus.hpp"
#include "kx_proto/state/device.hpp"
#include "kx_proto/state/source.hpp"
#include "kx_proto/state/vendpoint.hpp"

namespace kx_proto::rpc {

// Reads a request's params (consumed) into record T through T::from_value:
// null counts as an empty object, and any failure becomes "invalid_params"
// with the reader's message and no path.
template <class T>
Result<T, RpcError> params(json::Value v) {
    if (v.is_null()) v = json::Value::object();
    auto r = T::from_value(v);
    if (!r) return Err(RpcError::invalid_params(std::move(r.error().message)));
    return std::move(*r);
}

// Every record below refuses unknown keys and reads from an object or from a
// positional array of its fields in declaration order. Optional fields are
// absent when left out or given as null.

struct HelloParams {
    std::uint32_t protocol = 0;
    std::string client;
    std::string client_version;

    static json::De<HelloParams> from_value(const json::Value& v);
    friend bool operator==(const HelloParams&, const HelloParams&) = default;
};

struct PatchParams {
    patch::OpList ops;

    static json::De<PatchParams> from_value(const json::Value& v);
    friend bool operator==(const PatchParams&, const PatchParams&) = default;
};

struct StripAddParams {
    state::Source source;
    std::optional<std::string> name;

    static json::De<StripAddParams> from_value(const json::Value& v);
    friend bool operator==(const StripAddParams&, const StripAddParams&) = default;
};

struct StripRemoveParams {
    std::uint32_t strip_id = 0;

    static json::De<StripRemoveParams> from_value(const json::Value& v);
    friend bool operator==(const StripRemoveParams&, const StripRemoveParams&) = default;
};

struct StripSetSourceParams {
    std::uint32_t strip_id = 0;
    state::Source source;

    static json::De<StripSetSourceParams> from_value(const json::Value& v);
    friend bool operator==(const StripSetSourceParams&, const StripSetSourceParams&) = default;
};

struct BusAddParams {
    std::uint16_t channels = 0;
    std::optional<std::string> name;

    static json::De<BusAddParams> from_value(const json::Value& v);
    friend bool operator==(const BusAddParams&, const BusAddParams&) = default;
};

struct BusRemoveParams {
    std::uint32_t bus_id = 0;

    static json::De<BusRemoveParams> from_value(const json::Value& v);
    friend bool operator==(const BusRemoveParams&, const BusRemoveParams&) = default;
};

struct BusSetOutputsParams {
    std::uint32_t bus_id = 0;
    std::vector<state::BusOutput> outputs;  // may be empty

    static json::De<BusSetOutputsParams> from_value(const json::Value& v);
    friend bool operator==(const BusSetOutputsParams&, const BusSetOutputsParams&) = default;
};

struct DeviceConfigureParams {
    std::string device;  // device key; its form is judged when the call runs
    state::DeviceMode mode = state::DeviceMode::Shared;
    std::optional<std::uint32_t> period_frames;

    static json::De<DeviceConfigureParams> from_value(const json::Value& v);
    friend bool operator==(const DeviceConfigureParams&, const DeviceConfigureParams&) = default;
};

// Every field optional: an absent one leaves that engine setting unchanged.
struct EngineConfigureParams {
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> block_frames;
    std::optional<std::string> master;  // a device key or "internal"
    std::optional<bool> latency_catch_up;

    static json::De<EngineConfigureParams> from_value(const json::Value& v);
    friend bool operator==(const EngineConfigureParams&, const EngineConfigureParams&) = default;
};

struct VirtualApplyParams {
    std::vector<state::VEndpoint> render;
    std::vector<state::VEndpoint> capture;
    std::optional<std::uint32_t> attach_policy;  // 0, 1 or 2, judged later

    static json::De<VirtualApplyParams> from_value(const json::Value& v);
    friend bool operator==(const VirtualApplyParams&, const VirtualApplyParams&) = default;
};

}  // namespace kx_proto::rpc
