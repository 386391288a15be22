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

    // Runs `edit(*this)`, which returns a Result<R, RpcError>. On success:
    // its value and the operations found by diffing the JSON form before and
    // after, without any operation on "/rev" (possibly none). On failure:
    // the edit's error unchanged, and the state put back exactly as it was,
    // whatever the edit had changed before it failed.
    template <class F>
    auto mutate(F&& edit) -> Result<Mutation<typename detail::EditResult<F>::value_type>, rpc::RpcError> {
        using R = typename detail::EditResult<F>::value_type;
        json::Value before = to_json();
        EngineState kept = *this;
        auto result = std::invoke(edit, *this);
        if (!result) {
            *this = std::move(kept);
            return Err(std::move(result).error());
        }
        patch::OpList ops = changes_since(before);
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

    friend bool operator==(const EngineState&, const EngineState&) = default;

private:
    // The diff from `before` to the current JSON form, "/rev" left out.
    patch::OpList changes_since(const json::Value& before) const;
};

}  // namespace kx_proto::state
