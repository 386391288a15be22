/*
 * Maps each RPC result struct to a json::Value. Every struct gets a constexpr table that pairs
 * JSON keys with member pointers, and its to_value passes that table to the generic table writer.
 * Fields marked omit_absent are dropped when absent, while other optional fields are still
 * written. Outcome enums get their wire names from switches with a fixed fallback. HelloResult has
 * a move path that takes the state out before writing, and VoiceCaptureResult flattens its variant
 * into one object tagged with "status".
 */
#include "kx_proto/rpc/results.hpp"

#include "kx_proto/json/table.hpp"

namespace kx_proto::rpc {

namespace {

using json::field;
using json::table;
using json::Value;

// Each field() pairs a JSON key with the member it reads. The leading string names the table
// itself.
constexpr auto kHello = table<HelloResult>("HelloResult", field("protocol", &HelloResult::protocol),
                                           field("engine_version", &HelloResult::engine_version),
                                           field("state", &HelloResult::state));
constexpr auto kRev = table<RevResult>("RevResult", field("rev", &RevResult::rev));
constexpr auto kStripAdd = table<StripAddResult>("StripAddResult", field("strip_id", &StripAddResult::strip_id));
constexpr auto kBusAdd = table<BusAddResult>("BusAddResult", field("bus_id", &BusAddResult::bus_id));
// Only message can be left out, so an outcome with no message writes just the "outcome" key.
constexpr auto kVirtualApply = table<VirtualApplyResult>("VirtualApplyResult",
                                                         field("outcome", &VirtualApplyResult::outcome),
                                                         field("message", &VirtualApplyResult::message).omit_absent());
// Of these fields only "invalid" can be left out; every other key is written for every profile.
constexpr auto kProfile = table<ProfileInfo>("ProfileInfo",
                                             field("name", &ProfileInfo::name),
                                             field("file", &ProfileInfo::file),
                                             field("saved_at", &ProfileInfo::saved_at),
                                             field("strips", &ProfileInfo::strips),
                                             field("buses", &ProfileInfo::buses),
                                             field("routes", &ProfileInfo::routes),
                                             field("dsp", &ProfileInfo::dsp),
                                             field("hotkeys", &ProfileInfo::hotkeys),
                                             field("missing_devices", &ProfileInfo::missing_devices),
                                             field("levels", &ProfileInfo::levels),
                                             field("invalid", &ProfileInfo::invalid).omit_absent());
// "error" is omit_absent, so a hotkey result without one carries only "id" and "ok".
constexpr auto kHotkey = table<HotkeyResult>("HotkeyResult", field("id", &HotkeyResult::id),
                                             field("ok", &HotkeyResult::ok),
                                             field("error", &HotkeyResult::error).omit_absent());
constexpr auto kHotkeysSet = table<HotkeysSetResult>("HotkeysSetResult", field("status", &HotkeysSetResult::status));
constexpr auto kSettingsSet = table<SettingsSetResult>("SettingsSetResult",
                                                       field("settings", &SettingsSetResult::settings),
                                                       field("run_value", &SettingsSetResult::run_value));
using VoiceOk = VoiceCaptureResult::Ok;
using VoiceFailed = VoiceCaptureResult::Failed;
// Ok and Failed share sample_rate and seconds. Neither table has a status key, because
// VoiceCaptureResult::to_value adds it.
constexpr auto kVoiceOk = table<VoiceOk>("Ok", field("sample_rate", &VoiceOk::sample_rate),
                                         field("seconds", &VoiceOk::seconds),
                                         field("suggestion", &VoiceOk::suggestion));
constexpr auto kVoiceFailed = table<VoiceFailed>("Failed", field("sample_rate", &VoiceFailed::sample_rate),
                                                 field("seconds", &VoiceFailed::seconds),
                                                 field("error", &VoiceFailed::error));
// fill_frames is written as null when absent; the other optional fields are
// left out.
constexpr auto kDiagDevice = table<DiagDevice>("DiagDevice",
                                               field("key", &DiagDevice::key),
                                               field("name", &DiagDevice::name),
                                               field("underrun_frames", &DiagDevice::underrun_frames),
                                               field("dropped_frames", &DiagDevice::dropped_frames),
                                               field("resyncs", &DiagDevice::resyncs),
                                               field("device_xruns", &DiagDevice::device_xruns),
                                               field("fill_frames", &DiagDevice::fill_frames),
                                               field("state", &DiagDevice::state).omit_absent(),
                                               field("target_frames", &DiagDevice::target_frames).omit_absent(),
                                               field("ppm", &DiagDevice::ppm).omit_absent(),
                                               field("drift_ppm", &DiagDevice::drift_ppm).omit_absent());
// Every DiagGain key is always written, since no field here is omit_absent.
constexpr auto kDiagGain = table<DiagGain>("DiagGain", field("kind", &DiagGain::kind), field("id", &DiagGain::id),
                                           field("db", &DiagGain::db));
// No field in this table is omit_absent, so each snapshot carries every one of these keys.
constexpr auto kDiagSnapshot = table<DiagSnapshot>("DiagSnapshot",
                                                   field("uptime_s", &DiagSnapshot::uptime_s),
                                                   field("window_s", &DiagSnapshot::window_s),
                                                   field("sample_rate", &DiagSnapshot::sample_rate),
                                                   field("block_frames", &DiagSnapshot::block_frames),
                                                   field("master", &DiagSnapshot::master),
                                                   field("internal_clock", &DiagSnapshot::internal_clock),
                                                   field("audio_cpu_percent", &DiagSnapshot::audio_cpu_percent),
                                                   field("cycle_us_p50", &DiagSnapshot::cycle_us_p50),
                                                   field("cycle_us_p99", &DiagSnapshot::cycle_us_p99),
                                                   field("cycle_us_max", &DiagSnapshot::cycle_us_max),
                                                   field("cycles", &DiagSnapshot::cycles),
                                                   field("xruns", &DiagSnapshot::xruns),
                                                   field("master_stalls", &DiagSnapshot::master_stalls),
                                                   field("devices", &DiagSnapshot::devices),
                                                   field("gain_reduction", &DiagSnapshot::gain_reduction));
// Unlike DiagDevice, fill_frames here is omit_absent, so a per-second port row drops the key while
// a snapshot device writes it as null. This table also has no "name" key.
constexpr auto kDiagPortSecond =
    table<DiagPortSecond>("DiagPortSecond",
                          field("key", &DiagPortSecond::key),
                          field("underrun_frames", &DiagPortSecond::underrun_frames),
                          field("dropped_frames", &DiagPortSecond::dropped_frames),
                          field("resyncs", &DiagPortSecond::resyncs),
                          field("device_xruns", &DiagPortSecond::device_xruns),
                          field("state", &DiagPortSecond::state).omit_absent(),
                          field("fill_frames", &DiagPortSecond::fill_frames).omit_absent(),
                          field("target_frames", &DiagPortSecond::target_frames).omit_absent(),
                          field("ppm", &DiagPortSecond::ppm).omit_absent(),
                          field("drift_ppm", &DiagPortSecond::drift_ppm).omit_absent());
// The per-second history row. No field is omit_absent, so all five keys are written.
constexpr auto kDiagSecond = table<DiagSecond>("DiagSecond",
                                               field("age_s", &DiagSecond::age_s),
                                               field("xruns", &DiagSecond::xruns),
                                               field("master_stalls", &DiagSecond::master_stalls),
                                               field("internal_clock", &DiagSecond::internal_clock),
                                               field("ports", &DiagSecond::ports));
// A table with no omit_absent fields, so all four keys are written.
constexpr auto kDiagMark = table<DiagMarkResult>("DiagMarkResult",
                                                 field("history_s", &DiagMarkResult::history_s),
                                                 field("snapshot", &DiagMarkResult::snapshot),
                                                 field("note", &DiagMarkResult::note),
                                                 field("history", &DiagMarkResult::history));

}  // namespace

// Leaves this object untouched and runs the whole struct, state included, through the table
// writer.
Value HelloResult::to_value() const& { return json::write_table<Value>(*this, kHello); }
// Taking state out first means the table writer handles only a null under "state" instead of the
// whole state value. The taken state is then placed into the finished object.
Value HelloResult::to_value() && {
    Value taken = std::move(state);
    // Gives the moved-from member a defined, cheap value, so the writer never reads whatever the
    // move left behind.
    state = nullptr;
    Value v = json::write_table<Value>(*this, kHello);
    // Overwrites the null written by the table with the original state, so the output has the same
    // keys as the const& overload.
    v["state"] = std::move(taken);
    return v;
}
Value RevResult::to_value() const { return json::write_table<Value>(*this, kRev); }
Value StripAddResult::to_value() const { return json::write_table<Value>(*this, kStripAdd); }
Value BusAddResult::to_value() const { return json::write_table<Value>(*this, kBusAdd); }

std::string_view wire_name(ApplyOutcome o) {
    switch (o) {
        case ApplyOutcome::Applied: return "applied";
        case ApplyOutcome::Unchanged: return "unchanged";
        case ApplyOutcome::ElevationDeclined: return "elevation_declined";
        case ApplyOutcome::Failed: return "failed";
    }
    // Reached only for a value outside the listed enumerators; such a value is reported as
    // "failed".
    return "failed";
}

Value VirtualApplyResult::to_value() const { return json::write_table<Value>(*this, kVirtualApply); }
Value ProfileInfo::to_value() const { return json::write_table<Value>(*this, kProfile); }

// The list goes through the generic write_as rather than a table of its own.
Value to_value(std::span<const ProfileInfo> profiles) { return json::write_as<Value>(profiles); }

Value HotkeyResult::to_value() const { return json::write_table<Value>(*this, kHotkey); }
Value HotkeysSetResult::to_value() const { return json::write_table<Value>(*this, kHotkeysSet); }

std::string_view wire_name(RunValueOutcome o) {
    switch (o) {
        case RunValueOutcome::Unchanged: return "unchanged";
        case RunValueOutcome::Written: return "written";
        case RunValueOutcome::Removed: return "removed";
        case RunValueOutcome::SkippedDevBuild: return "skipped_dev_build";
    }
    // Reached only for a value outside the listed enumerators; it falls back to "unchanged".
    return "unchanged";
}

// The names here match the enumerator spellings, unlike the snake_case wire names above. The same
// fallback applies to unknown values.
std::string_view debug_name(RunValueOutcome o) {
    switch (o) {
        case RunValueOutcome::Unchanged: return "Unchanged";
        case RunValueOutcome::Written: return "Written";
        case RunValueOutcome::Removed: return "Removed";
        case RunValueOutcome::SkippedDevBuild: return "SkippedDevBuild";
    }
    return "Unchanged";
}

Value SettingsSetResult::to_value() const { return json::write_table<Value>(*this, kSettingsSet); }

// The variant becomes one flat object: "status" is "ok" or "failed", and the chosen alternative's
// fields sit beside it, as in {"status":"ok","sample_rate":...,"seconds":...,"suggestion":...}.
Value VoiceCaptureResult::to_value() const {
    Value o = Value::object();
    if (const auto* ok = std::get_if<VoiceOk>(&outcome)) {
        o["status"] = "ok";
        json::write_fields(o, *ok, kVoiceOk);
    } else {
        o["status"] = "failed";
        // This relies on Failed being the only other alternative. With a third one, std::get would
        // throw std::bad_variant_access here.
        json::write_fields(o, std::get<VoiceFailed>(outcome), kVoiceFailed);
    }
    return o;
}

// Each diagnostics struct is converted only through its own table, so adding or dropping a key
// means editing the table above.
Value DiagDevice::to_value() const { return json::write_table<Value>(*this, kDiagDevice); }
Value DiagGain::to_value() const { return json::write_table<Value>(*this, kDiagGain); }
Value DiagSnapshot::to_value() const { return json::write_table<Value>(*this, kDiagSnapshot); }
Value DiagPortSecond::to_value() const { return json::write_table<Value>(*this, kDiagPortSecond); }
Value DiagSecond::to_value() const { return json::write_table<Value>(*this, kDiagSecond); }
Value DiagMarkResult::to_value() const { return json::write_table<Value>(*this, kDiagMark); }

}  // namespace kx_proto::rpc
