#include "kx_proto/rpc/results.hpp"

namespace kx_proto::rpc {

namespace {

using json::Value;

template <class T>
Value list(const std::vector<T>& items) {
    Value a = Value::array();
    for (const auto& i : items) a.push_back(i.to_value());
    return a;
}

// Sets the member only when the value is present.
template <class T, class F>
void put_if(Value& o, const char* key, const std::optional<T>& v, F&& convert) {
    if (v) o[key] = convert(*v);
}

Value as_value(const std::string& s) { return Value(s); }
Value as_value(std::uint32_t n) { return Value(n); }
Value as_value(double d) { return json::from_f64(d); }

}  // namespace

Value HelloResult::to_value() const {
    Value o = Value::object();
    o["protocol"] = protocol;
    o["engine_version"] = engine_version;
    o["state"] = state;
    return o;
}

Value RevResult::to_value() const { return Value::object({{"rev", rev}}); }
Value StripAddResult::to_value() const { return Value::object({{"strip_id", strip_id}}); }
Value BusAddResult::to_value() const { return Value::object({{"bus_id", bus_id}}); }

std::string_view wire_name(ApplyOutcome o) {
    switch (o) {
        case ApplyOutcome::Applied: return "applied";
        case ApplyOutcome::Unchanged: return "unchanged";
        case ApplyOutcome::ElevationDeclined: return "elevation_declined";
        case ApplyOutcome::Failed: return "failed";
    }
    return "failed";
}

Value VirtualApplyResult::to_value() const {
    Value o = Value::object();
    o["outcome"] = std::string(wire_name(outcome));
    put_if(o, "message", message, [](const std::string& s) { return as_value(s); });
    return o;
}

Value ProfileInfo::to_value() const {
    Value o = Value::object();
    o["name"] = name;
    o["file"] = file;
    o["saved_at"] = saved_at;
    o["strips"] = strips;
    o["buses"] = buses;
    o["routes"] = routes;
    o["dsp"] = dsp;
    o["hotkeys"] = hotkeys;
    o["missing_devices"] = missing_devices;
    Value lv = Value::array();
    for (float l : levels) lv.push_back(json::from_f32(l));
    o["levels"] = std::move(lv);
    put_if(o, "invalid", invalid, [](const std::string& s) { return as_value(s); });
    return o;
}

Value to_value(std::span<const ProfileInfo> profiles) {
    Value a = Value::array();
    for (const auto& p : profiles) a.push_back(p.to_value());
    return a;
}

Value HotkeyResult::to_value() const {
    Value o = Value::object();
    o["id"] = id;
    o["ok"] = ok;
    put_if(o, "error", error, [](const std::string& s) { return as_value(s); });
    return o;
}

Value HotkeysSetResult::to_value() const { return Value::object({{"status", list(status)}}); }

std::string_view wire_name(RunValueOutcome o) {
    switch (o) {
        case RunValueOutcome::Unchanged: return "unchanged";
        case RunValueOutcome::Written: return "written";
        case RunValueOutcome::Removed: return "removed";
        case RunValueOutcome::SkippedDevBuild: return "skipped_dev_build";
    }
    return "unchanged";
}

std::string_view debug_name(RunValueOutcome o) {
    switch (o) {
        case RunValueOutcome::Unchanged: return "Unchanged";
        case RunValueOutcome::Written: return "Written";
        case RunValueOutcome::Removed: return "Removed";
        case RunValueOutcome::SkippedDevBuild: return "SkippedDevBuild";
    }
    return "Unchanged";
}

Value SettingsSetResult::to_value() const {
    Value o = Value::object();
    o["settings"] = settings.to_value();
    o["run_value"] = std::string(wire_name(run_value));
    return o;
}

Value VoiceCaptureResult::to_value() const {
    Value o = Value::object();
    if (const auto* ok = std::get_if<Ok>(&outcome)) {
        o["status"] = "ok";
        o["sample_rate"] = ok->sample_rate;
        o["seconds"] = json::from_f32(ok->seconds);
        o["suggestion"] = ok->suggestion;
    } else {
        const auto& failed = std::get<Failed>(outcome);
        o["status"] = "failed";
        o["sample_rate"] = failed.sample_rate;
        o["seconds"] = json::from_f32(failed.seconds);
        o["error"] = failed.error;
    }
    return o;
}

Value DiagDevice::to_value() const {
    Value o = Value::object();
    o["key"] = key;
    o["name"] = name;
    o["underrun_frames"] = underrun_frames;
    o["dropped_frames"] = dropped_frames;
    o["resyncs"] = resyncs;
    o["device_xruns"] = device_xruns;
    o["fill_frames"] = fill_frames ? Value(*fill_frames) : Value();
    put_if(o, "state", state, [](const std::string& s) { return as_value(s); });
    put_if(o, "target_frames", target_frames, [](std::uint32_t n) { return as_value(n); });
    put_if(o, "ppm", ppm, [](double d) { return as_value(d); });
    put_if(o, "drift_ppm", drift_ppm, [](double d) { return as_value(d); });
    return o;
}

Value DiagGain::to_value() const {
    Value o = Value::object();
    o["kind"] = kind;
    o["id"] = id;
    o["db"] = json::from_f32(db);
    return o;
}

Value DiagSnapshot::to_value() const {
    Value o = Value::object();
    o["uptime_s"] = uptime_s;
    o["window_s"] = json::from_f64(window_s);
    o["sample_rate"] = sample_rate;
    o["block_frames"] = block_frames;
    o["master"] = master;
    o["internal_clock"] = internal_clock;
    o["audio_cpu_percent"] = json::from_f64(audio_cpu_percent);
    o["cycle_us_p50"] = cycle_us_p50;
    o["cycle_us_p99"] = cycle_us_p99;
    o["cycle_us_max"] = cycle_us_max;
    o["cycles"] = cycles;
    o["xruns"] = xruns;
    o["master_stalls"] = master_stalls;
    o["devices"] = list(devices);
    o["gain_reduction"] = list(gain_reduction);
    return o;
}

Value DiagPortSecond::to_value() const {
    Value o = Value::object();
    o["key"] = key;
    o["underrun_frames"] = underrun_frames;
    o["dropped_frames"] = dropped_frames;
    o["resyncs"] = resyncs;
    o["device_xruns"] = device_xruns;
    put_if(o, "state", state, [](const std::string& s) { return as_value(s); });
    put_if(o, "fill_frames", fill_frames, [](std::uint32_t n) { return as_value(n); });
    put_if(o, "target_frames", target_frames, [](std::uint32_t n) { return as_value(n); });
    put_if(o, "ppm", ppm, [](double d) { return as_value(d); });
    put_if(o, "drift_ppm", drift_ppm, [](double d) { return as_value(d); });
    return o;
}

Value DiagSecond::to_value() const {
    Value o = Value::object();
    o["age_s"] = age_s;
    o["xruns"] = xruns;
    o["master_stalls"] = master_stalls;
    o["internal_clock"] = internal_clock;
    o["ports"] = list(ports);
    return o;
}

Value DiagMarkResult::to_value() const {
    Value o = Value::object();
    o["history_s"] = history_s;
    o["snapshot"] = snapshot.to_value();
    o["note"] = note ? Value(*note) : Value();
    o["history"] = list(history);
    return o;
}

}  // namespace kx_proto::rpc
