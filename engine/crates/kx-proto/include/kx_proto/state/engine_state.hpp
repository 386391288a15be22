#pragma once
// The whole mixer state as the engine publishes it, and the edit cycle that
// every structural change goes through: `mutate` runs one edit and returns
// the JSON-patch operations that it produced; `commit` turns a non-empty
// list into the next revision's state delta.
//
// Main thread only: the controller owns the one live state; scratch states
// belong to the thread that built them.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx_proto/cables.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/patch/apply.hpp"
#include "kx_proto/patch/json_patch.hpp"
#include "kx_proto/recorder.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/rpc/params.hpp"
#include "kx_proto/rpc/response.hpp"
#include "kx_proto/state/bus.hpp"
#include "kx_proto/state/device.hpp"
#include "kx_proto/state/ducking.hpp"
#include "kx_proto/state/hotkey.hpp"
#include "kx_proto/state/strip.hpp"
#include "kx_proto/state/vendpoint.hpp"

namespace kx_proto::state {

// Devices by device key, in key order.
using Devices = std::map<std::string, Device>;
json::Value to_value(const Devices& devices);

// What a successful `mutate` returns: the edit's own result and the
// operations that turn the state before into the state after.
template <class R>
struct Mutation {
    R value;
    patch::OpList ops;
};
template <>
struct Mutation<void> {
    patch::OpList ops;
};

class EngineState;

namespace detail {
template <class F>
using EditResult = std::remove_cvref_t<std::invoke_result_t<F&, EngineState&>>;
}  // namespace detail

class EngineState {
public:
    std::uint64_t rev = 0;  // revision of the published state
    EngineInfo engine;
    DriverInfo driver;
    Devices devices;
    VirtualEndpoints virtual_endpoints;
    Strips strips;
    Buses buses;
    Matrix matrix;  // one row per strip, one crosspoint per bus in each row
    std::vector<Hotkey> hotkeys;
    Ducking ducking;
    ProfilesInfo profiles;
    cables::VirtualUsbInfo virtual_usb;
    StartupSettings settings;
    recorder::RecorderInfo recorder;

    // The fourteen fields as one value-tree object (keys sorted, ids as
    // decimal keys). Building it cannot fail.
    json::Value to_json() const;
    // The compact text of `to_json()`, byte for byte, written straight from
    // the records.
    void write_json(std::string& out) const;
    // The state as "get_state" and "hello" answer it: the object of
    // `to_json()` whose fourteen values are already written as text
    // (`json::prewritten`), so an answer is written once, not built as a
    // tree first; its compact text is that of `to_json()`.
    json::Value to_answer() const;

    // Runs `edit(*this)`, which returns a Result<R, RpcError>. On success:
    // its value and the operations found by diffing the JSON form before and
    // after, without any operation on "/rev" (possibly none). On failure:
    // the edit's error unchanged, and the state put back exactly as it was,
    // whatever the edit had changed before it failed.
    template <class F>
    auto mutate(F&& edit) -> Result<Mutation<typename detail::EditResult<F>::value_type>, rpc::RpcError> {
        using R = typename detail::EditResult<F>::value_type;
        EngineState kept = *this;
        auto result = std::invoke(edit, *this);
        if (!result) {
            *this = std::move(kept);
            return Err(std::move(result).error());
        }
        patch::OpList ops = changes_since(kept);
        if constexpr (std::is_void_v<R>)
            return Mutation<void>{std::move(ops)};
        else
            return Mutation<R>{std::move(*result), std::move(ops)};
    }

    // An empty list raises no revision and yields nothing; otherwise `rev`
    // rises by one and the delta carries the new revision and the list.
    std::optional<rpc::StateDelta> commit(patch::OpList ops);

    // Live edits from patches and hot keys (src/patch/apply.cpp). Checks
    // every operation first and changes nothing when one is refused; the
    // revision is left to `commit`. The echo repeats each operation as a
    // replace, or, when a ducking kind is involved, is the diff of the whole
    // state (empty when nothing changed).
    Result<patch::PatchResult, rpc::RpcError> apply_patch(const patch::OpList& ops);

    // ---- Structural edits, checks and mix repair (main thread) ----
    // Every edit checks everything before its first change: a refused call
    // returns one error and leaves the state exactly as it was. Paths point
    // into the request's parameters, except a missing strip or bus, which is
    // reported at its state path ("/strips/3", "/buses/2").

    // Most hot keys in a list or a mix.
    static constexpr std::size_t max_hotkeys = 128;

    // A refused recorder selection: the error and the recorder's own code
    // (no_sources, too_many_sources or too_many_channels).
    struct RecorderSelectionError {
        rpc::RpcError error;
        recorder::RecorderErrorCode code = recorder::RecorderErrorCode::NoSources;
        friend bool operator==(const RecorderSelectionError&, const RecorderSelectionError&) = default;
    };

    // The binding list of "hotkeys.set": count, then each binding (its own
    // checks, unique id, unique combination, existing lines) at /bindings/i.
    Check check_hotkeys(std::span<const HotkeyBinding> bindings) const;
    // The rows of "virtual.apply", labels trimmed and checked; reads no state.
    static Result<VirtualEndpoints, rpc::RpcError> check_virtual_apply(const rpc::VirtualApplyParams& params);
    // An empty selection, then too many lines, then too many channels.
    Result<void, RecorderSelectionError> check_recorder_selection() const;
    // Drops selection entries whose strip or bus is gone; order kept.
    void prune_recorder_selection();
    // Name or channel count of a strip or bus; none when it does not exist.
    std::optional<std::string_view> line_name(const Target& line) const;
    std::optional<std::uint16_t> line_channels(const Target& line) const;
    // Bytes per second that a take of the current selection writes.
    std::uint64_t recorder_estimated_rate() const;

    // May a strip take this source? Paths /source/device, /source/channels.
    Check check_source(const Source& source) const;
    Check set_strip_source(std::uint32_t strip_id, const Source& source);
    Check set_strip_source(const rpc::StripSetSourceParams& params);
    Check configure_device(std::string_view device, DeviceMode mode, std::optional<std::uint32_t> period_frames);
    Check configure_device(const rpc::DeviceConfigureParams& params);
    // Only the given values are checked and, when all pass, applied.
    Check configure_engine(std::optional<std::uint32_t> sample_rate, std::optional<std::uint32_t> block_frames,
                           std::optional<std::string_view> master, std::optional<bool> latency_catch_up);
    Check configure_engine(const rpc::EngineConfigureParams& params);

    // New strips and buses take the greatest id + 1 (1 when there is none);
    // with no greater u32 left the call is refused, never wrapped.
    Result<std::uint32_t, rpc::RpcError> add_strip(const rpc::StripAddParams& params);
    Check remove_strip(std::uint32_t strip_id);
    // The source device's name without control characters, at most 32
    // characters; "Input" when that is blank or the device is not listed.
    std::string default_strip_name(const Source& source) const;
    Result<std::uint32_t, rpc::RpcError> add_bus(const rpc::BusAddParams& params);
    Check remove_bus(std::uint32_t bus_id);
    Check set_bus_outputs(const rpc::BusSetOutputsParams& params);
    // Removes every hot key with at least one named line matching `pred`.
    void hotkeys_drop_target(const std::function<bool(const Target&)>& pred);

    // Whether the whole mix is consistent: the first fault in fixed order.
    Check validate_mix() const;

    // Repairs the ducking groups and the strips' group references of a
    // loaded mix; one note per change, in the order raised. Never fails.
    std::vector<std::string> normalize_ducking();
    // The one-group form with 1 to 3 strips that both trigger and are
    // lowered: each such strip gets a group of its own. True when it
    // converted the strips (so flags need no further mapping).
    bool migrate_dk1_both_roles(std::vector<std::string>& notes);

    friend bool operator==(const EngineState&, const EngineState&) = default;

private:
    // The diff from the JSON form of `before` to the current one, "/rev"
    // left out: the operations `patch::diff` finds between the two trees,
    // found without building the trees of the parts that are equal.
    patch::OpList changes_since(const EngineState& before) const;
};

}  // namespace kx_proto::state
