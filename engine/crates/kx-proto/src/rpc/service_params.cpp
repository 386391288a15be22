/*
 * Reads RPC method parameters from a json::Value into structs in three namespaces. Each struct has
 * a constexpr table of key-to-member fields, and its from_value passes the value and that table to
 * the generic table reader, which returns a json::De result. The using declarations in the outer
 * unnamed namespace are visible inside rpc, cables and recorder, so all three tables use the same
 * field, table and Value. Fields marked optional() may be missing from the input; as the recorder
 * comment shows for folder, an unmarked key is required even when its value may be null.
 */
#include "kx_proto/rpc/service_params.hpp"

#include "kx_proto/json/table.hpp"

namespace kx_proto {

namespace {

using json::field;
using json::table;
using json::Value;

}  // namespace

namespace rpc {

namespace {

// A table with no fields at all, for parameters that carry nothing.
constexpr auto kEmpty = table<Empty>("Empty");
// Only "name" is required; "overwrite" and "file" may be left out.
constexpr auto kProfile = table<ProfileParams>("ProfileParams", field("name", &ProfileParams::name),
                                               field("overwrite", &ProfileParams::overwrite).optional(),
                                               field("file", &ProfileParams::file).optional());
constexpr auto kHotkeysSet =
    table<HotkeysSetParams>("HotkeysSetParams", field("bindings", &HotkeysSetParams::bindings));
// Both keys are optional, so an empty object is accepted and sets neither.
constexpr auto kSettingsSet =
    table<SettingsSetParams>("SettingsSetParams", field("autostart", &SettingsSetParams::autostart).optional(),
                             field("open_mixer_on_start", &SettingsSetParams::open_mixer_on_start).optional());
// Both keys are required.
constexpr auto kVoiceCapture = table<VoiceCaptureParams>("VoiceCaptureParams",
                                                         field("strip_id", &VoiceCaptureParams::strip_id),
                                                         field("seconds", &VoiceCaptureParams::seconds));
constexpr auto kMetersSubscribe =
    table<MetersSubscribeParams>("MetersSubscribeParams", field("rate_hz", &MetersSubscribeParams::rate_hz));
// "note" is optional, so the params object may be empty.
constexpr auto kDiagMark = table<DiagMarkParams>("DiagMarkParams", field("note", &DiagMarkParams::note).optional());

}  // namespace

// Each from_value passes the value straight to read_table, so every error, such as a missing or
// mistyped key, comes from the table reader.
json::De<Empty> Empty::from_value(const Value& v) { return json::read_table(v, kEmpty); }
json::De<ProfileParams> ProfileParams::from_value(const Value& v) { return json::read_table(v, kProfile); }
json::De<HotkeysSetParams> HotkeysSetParams::from_value(const Value& v) { return json::read_table(v, kHotkeysSet); }
json::De<SettingsSetParams> SettingsSetParams::from_value(const Value& v) { return json::read_table(v, kSettingsSet); }
json::De<VoiceCaptureParams> VoiceCaptureParams::from_value(const Value& v) {
    return json::read_table(v, kVoiceCapture);
}
json::De<MetersSubscribeParams> MetersSubscribeParams::from_value(const Value& v) {
    return json::read_table(v, kMetersSubscribe);
}
json::De<DiagMarkParams> DiagMarkParams::from_value(const Value& v) { return json::read_table(v, kDiagMark); }

}  // namespace rpc

namespace cables {

namespace {

// Only "name" is optional here; "id" is required both for the id-only params and for rename, which
// also requires "name".
constexpr auto kCableAdd = table<CableAddParams>("CableAddParams", field("name", &CableAddParams::name).optional());
constexpr auto kCableId = table<CableIdParams>("CableIdParams", field("id", &CableIdParams::id));
constexpr auto kCableRename = table<CableRenameParams>("CableRenameParams", field("id", &CableRenameParams::id),
                                                       field("name", &CableRenameParams::name));

}  // namespace

json::De<CableAddParams> CableAddParams::from_value(const Value& v) { return json::read_table(v, kCableAdd); }
json::De<CableIdParams> CableIdParams::from_value(const Value& v) { return json::read_table(v, kCableId); }
json::De<CableRenameParams> CableRenameParams::from_value(const Value& v) { return json::read_table(v, kCableRename); }

}  // namespace cables

namespace recorder {

namespace {

// The key is required, but null resets the folder.
constexpr auto kSetFolder =
    table<RecorderSetFolderParams>("RecorderSetFolderParams", field("folder", &RecorderSetFolderParams::folder));

}  // namespace

// Reads through the same table reader, so a request without a "folder" key fails, while a null
// value is accepted.
json::De<RecorderSetFolderParams> RecorderSetFolderParams::from_value(const Value& v) {
    return json::read_table(v, kSetFolder);
}

}  // namespace recorder

}  // namespace kx_proto
