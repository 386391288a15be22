#pragma once
// The mix: everything a user builds in the mixer (strips, buses, the
// crosspoint matrix, hot keys, ducking, virtual endpoint labels) plus the
// display names of the devices it uses. It is the content of state.json and
// of every profile file. A snapshot is taken from the live state with
// `from_state`; a mix enters a state only through `apply_to_repaired`, which
// repairs the ducking references, runs the state model's mix check and
// leaves the state untouched on any failure.
//
// Runs on the caller's thread: the controller's main thread, or the
// profile-list thread (which only reads and validates).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kx_config/files/load.hpp"
#include "kx_config/files/version.hpp"
#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_config::files {

// Limits on `device_names` checked when a mix is applied.
inline constexpr std::size_t kMaxDeviceNames = 1024;
inline constexpr std::size_t kMaxDeviceNameChars = 256;  // Unicode scalar values

struct Mix {
    std::uint32_t schema_version = kSchemaVersion;
    std::string kind = "kx-mix";
    std::string app_version = std::string(kAppVersion);
    std::string saved_at;             // empty in a fresh snapshot; stamped when written
    std::optional<std::string> name;  // the profile's name; in state.json the current profile
    kx_proto::state::Strips strips;
    kx_proto::state::Buses buses;
    kx_proto::state::Matrix matrix;
    std::vector<kx_proto::state::Hotkey> hotkeys;
    kx_proto::state::Ducking ducking;
    kx_proto::state::VirtualEndpoints virtual_endpoints;
    std::map<std::string, std::string> device_names;  // device key -> display name at snapshot time

    // A snapshot of the state's mix, with the names of the used devices
    // that the device map lists (whatever their state). No name.
    static Mix from_state(const kx_proto::state::EngineState& state);

    // Lays the mix over a copy of `state`, repairs the ducking references,
    // checks the whole mix, prunes the recorder selection and checks
    // `device_names`; only then replaces `state`. Returns the repair notes,
    // or the first fault as text with `state` unchanged.
    kx_proto::Result<std::vector<std::string>, std::string> apply_to_repaired(
        kx_proto::state::EngineState& state) const;
    // The same with the notes dropped.
    Valid apply_to(kx_proto::state::EngineState& state) const;
    // Whether the mix applies to a fresh demo state; no live state is touched.
    Valid validate() const;

    // The device keys the mix uses: every strip's source device and every
    // bus output's device, each once, in byte order.
    std::set<std::string> used_devices() const;

    // The value tree (the saved form: keys sorted); "name" only when set.
    kx_proto::json::Value to_value() const;
    // The same in field order: the mix's own key order and that of every
    // record in it; strip, bus and matrix ids in ascending numeric order.
    kx_proto::json::OrderedValue to_ordered_value() const;
    // The twelve keys (the name optional) in any order, nothing else; or the
    // positional form of 11 or 12 values (the name present, maybe null).
    static kx_proto::json::De<Mix> from_value(const kx_proto::json::Value& v);

    friend bool operator==(const Mix&, const Mix&) = default;
};

// The field-order text for the write-back of state.json: the pretty text of
// `to_ordered_value()`. No final line feed.
std::string to_field_order_json(const Mix& mix);

// The reader used for configuration files: as `Mix::from_value`, but a
// top-level key given twice in `text` is refused ("duplicate field `{}`").
kx_proto::json::De<Mix> read_file_record(const kx_proto::json::Value& tree, std::string_view text, const Mix*);

struct ParsedMix {
    Mix mix;
    bool newer = false;  // written by a newer version
};

// A profile file's text: byte-order mark, JSON, newer version, migration,
// record, `Mix::validate`. Errors: "not JSON: {}", "written by a newer
// version of Lumentaris", the migration's text, "schema: {}", "invalid: {}".
kx_proto::Result<ParsedMix, std::string> parse_mix(std::string_view bytes);

}  // namespace kx_config::files
