/*
 * Turns RPC replies and events into JSON text. Response appends its envelope straight into a
 * caller's string, writing the result through the compact JSON writer and the error through its
 * own write_json. StateDelta, Notice and Event each build an object with a FieldWriter and append
 * the finished text. Event first writes its payload into a separate buffer, then embeds that text
 * raw under "data", with an "event" name picked from the alternative the payload holds. Notice
 * codes get their wire and debug names from one table indexed by the enum value, and every to_json
 * just runs write_json into a new string.
 */
#include "kx_proto/rpc/response.hpp"

#include "kx_proto/json/writer.hpp"

namespace kx_proto::rpc {

// Keys come in a fixed order: id, then result if set, then error if set. Both are written when
// both are set, and nothing checks one against the other. For example, id 7 with only a result
// gives {"id":7,"result":...}.
void Response::write_json(std::string& out) const {
    // Straight into `out`: a result can be the whole state, which should be
    // written once and not copied again.
    out += "{\"id\":";
    // std::to_string gives unquoted decimal digits, so id goes out as a JSON number.
    out += std::to_string(id);
    if (result) {
        out += ",\"result\":";
        json::write_compact(out, *result);
    }
    if (error) {
        out += ",\"error\":";
        error->write_json(out);
    }
    out.push_back('}');
}

std::string Response::to_json() const {
    std::string s;
    write_json(s);
    return s;
}

void StateDelta::write_json(std::string& out) const {
    json::FieldWriter w;
    // The ops text goes in through raw(), as already-formed JSON rather than as a string value, so
    // ops_to_json must return complete JSON.
    w.begin_object().key("rev").number(rev).key("ops").raw(patch::ops_to_json(ops)).end_object();
    out += std::move(w).str();
}

std::string StateDelta::to_json() const {
    std::string s;
    write_json(s);
    return s;
}

std::string_view wire_name(NoticeLevel l) {
    switch (l) {
        case NoticeLevel::Info: return "info";
        case NoticeLevel::Warn: return "warn";
        case NoticeLevel::Error: return "error";
    }
    // Reached only for a value outside the listed enumerators, such as a cast integer; it falls
    // back to "info".
    return "info";
}

namespace {

struct CodeNames {
    std::string_view wire;
    std::string_view debug;
};

// Entry i is read for the code whose integer value is i, so this list must stay in the same order
// as NoticeCode and hold exactly NOTICE_CODE_COUNT entries.
constexpr CodeNames kCodes[NOTICE_CODE_COUNT] = {
    {"device_lost", "DeviceLost"},
    {"device_restored", "DeviceRestored"},
    {"master_fallback", "MasterFallback"},
    {"driver_missing", "DriverMissing"},
    {"driver_busy", "DriverBusy"},
    {"driver_access_denied", "DriverAccessDenied"},
    {"driver_preempted", "DriverPreempted"},
    {"driver_version_mismatch", "DriverVersionMismatch"},
    {"driver_detached", "DriverDetached"},
    {"hotkey_conflict", "HotkeyConflict"},
    {"config_recovered", "ConfigRecovered"},
    {"config_newer_version", "ConfigNewerVersion"},
    {"config_rejected", "ConfigRejected"},
    {"config_migrated", "ConfigMigrated"},
    {"engine_shutdown", "EngineShutdown"},
    {"audio_restarted", "AudioRestarted"},
    {"xrun", "Xrun"},
    {"problem_marked", "ProblemMarked"},
    {"recorder_stopped", "RecorderStopped"},
    {"recorder_file_error", "RecorderFileError"},
    {"recorder_disk_low", "RecorderDiskLow"},
    {"recorder_overrun", "RecorderOverrun"},
    {"recorder_recovered", "RecorderRecovered"},
};

}  // namespace

// A code at or past the count returns an empty view instead of reading past kCodes, so such a
// notice is written with an empty "code" string.
std::string_view wire_name(NoticeCode c) {
    auto i = static_cast<std::size_t>(c);
    return i < NOTICE_CODE_COUNT ? kCodes[i].wire : std::string_view{};
}

std::string_view debug_name(NoticeCode c) {
    auto i = static_cast<std::size_t>(c);
    return i < NOTICE_CODE_COUNT ? kCodes[i].debug : std::string_view{};
}

// Copies the view into an owned string and passes it to the rvalue overload, so the notice never
// keeps a view that could outlive its source.
Notice Notice::with(std::string_view key, std::string_view value) && {
    return std::move(*this).with(key, std::string(value));
}

// Rvalue-qualified so calls can chain on a temporary, as in make(...).with("a","1").with("b","2").
// The context is created on the first key, and assigning through [] replaces any earlier value for
// the same key.
Notice Notice::with(std::string_view key, std::string&& value) && {
    if (!context) context.emplace();
    (*context)[std::string(key)] = std::move(value);
    return std::move(*this);
}

void Notice::write_json(std::string& out) const {
    json::FieldWriter w;
    w.begin_object();
    w.key("level").string(wire_name(level));
    w.key("code").string(wire_name(code));
    w.key("message").string(message);
    // With no with() call the "context" key is left out altogether; otherwise its entries are
    // written in the container's iteration order.
    if (context) {
        w.key("context").begin_object();
        for (const auto& [k, v] : *context) w.key(k).string(v);
        w.end_object();
    }
    w.end_object();
    out += std::move(w).str();
}

std::string Notice::to_json() const {
    std::string s;
    write_json(s);
    return s;
}

std::string_view Event::name() const {
    // Any payload that is not a StateDelta is labelled "notice", so a new variant alternative
    // would also get that name.
    return std::holds_alternative<StateDelta>(payload) ? "state_delta" : "notice";
}

void Event::write_json(std::string& out) const {
    // The payload is written into its own buffer first because raw() takes the complete JSON text.
    std::string data;
    std::visit([&](const auto& p) { p.write_json(data); }, payload);
    json::FieldWriter w;
    w.begin_object().key("event").string(name()).key("data").raw(data).end_object();
    out += std::move(w).str();
}

std::string Event::to_json() const {
    std::string s;
    write_json(s);
    return s;
}

}  // namespace kx_proto::rpc
