#include "kx_config/files/settings.hpp"

#include <array>

#include "kx_proto/cables.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_config::files {
namespace {

namespace json = kx_proto::json;
namespace state = kx_proto::state;
using json::De;
using json::DeStatus;
using json::FieldDesc;
using json::Presence;
using json::Value;
using Ordered = json::OrderedValue;

constexpr std::array<FieldDesc, 4> kEngineFields{{
    {"sample_rate", Presence::Required},
    {"block_frames", Presence::Required},
    {"master", Presence::Required},
    {"latency_catch_up", Presence::Optional},
}};

constexpr std::array<FieldDesc, 2> kDeviceFields{{
    {"mode", Presence::Required},
    {"period_frames", Presence::Optional},
}};

constexpr std::array<FieldDesc, 4> kCableFields{{
    {"id", Presence::Required},
    {"name", Presence::Required},
    {"serial", Presence::Required},
    {"slot", Presence::Required},
}};

constexpr std::array<FieldDesc, 11> kSettingsFields{{
    {"schema_version", Presence::Required},
    {"kind", Presence::Required},
    {"app_version", Presence::Required},
    {"saved_at", Presence::Required},
    {"engine", Presence::Required},
    {"devices", Presence::Optional},
    {"meter_rate_hz", Presence::Required},
    {"autostart", Presence::Required},
    {"open_mixer_on_start", Presence::Optional},
    {"cables", Presence::Optional},
    {"recorder", Presence::Optional},
}};

De<std::map<std::string, DevicePrefs>> read_devices(const Value& v) {
    if (!v.is_object()) return kx_proto::Err(json::invalid_type(v, "a map"));
    std::map<std::string, DevicePrefs> out;
    for (const auto& [key, prefs] : v.items()) {
        auto p = DevicePrefs::from_value(prefs);
        if (!p) return kx_proto::Err(std::move(p.error()));
        out.emplace(key, std::move(*p));
    }
    return out;
}

std::string quote_text(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

Valid fail(std::string text) { return kx_proto::Err(std::move(text)); }

}  // namespace

// ---- EngineSettings ----

Ordered EngineSettings::to_ordered_value() const {
    Ordered v = Ordered::object();
    v["sample_rate"] = sample_rate;
    v["block_frames"] = block_frames;
    v["master"] = master;
    v["latency_catch_up"] = latency_catch_up;
    return v;
}

Value EngineSettings::to_value() const { return json::sorted(to_ordered_value()); }

De<EngineSettings> EngineSettings::from_value(const Value& v) {
    EngineSettings e;
    auto st = json::read_struct(v, {"EngineSettings", kEngineFields}, [&](std::size_t i, const Value& f) -> DeStatus {
        switch (i) {
            case 0: return json::assign(e.sample_rate, json::read_u32(f));
            case 1: return json::assign(e.block_frames, json::read_u32(f));
            case 2: return json::assign(e.master, json::read_string(f));
            default: return json::assign(e.latency_catch_up, json::read_bool(f));
        }
    });
    if (!st) return kx_proto::Err(std::move(st.error()));
    return e;
}

// ---- DevicePrefs ----

Ordered DevicePrefs::to_ordered_value() const {
    Ordered v = Ordered::object();
    v["mode"] = std::string(state::wire_name(mode));
    if (period_frames) v["period_frames"] = *period_frames;
    return v;
}

Value DevicePrefs::to_value() const { return json::sorted(to_ordered_value()); }

De<DevicePrefs> DevicePrefs::from_value(const Value& v) {
    DevicePrefs d;
    auto st = json::read_struct(v, {"DevicePrefs", kDeviceFields}, [&](std::size_t i, const Value& f) -> DeStatus {
        if (i == 0) return json::assign(d.mode, state::read_device_mode(f));
        return json::assign(d.period_frames, json::read_option(f, json::read_u32));
    });
    if (!st) return kx_proto::Err(std::move(st.error()));
    return d;
}

// ---- CableConfig ----

Ordered CableConfig::to_ordered_value() const {
    Ordered v = Ordered::object();
    v["id"] = id;
    v["name"] = name;
    v["serial"] = serial;
    v["slot"] = slot;
    return v;
}

Value CableConfig::to_value() const { return json::sorted(to_ordered_value()); }

De<CableConfig> CableConfig::from_value(const Value& v) {
    CableConfig c;
    auto st = json::read_struct(v, {"CableConfig", kCableFields}, [&](std::size_t i, const Value& f) -> DeStatus {
        switch (i) {
            case 0: return json::assign(c.id, json::read_string(f));
            case 1: return json::assign(c.name, json::read_string(f));
            case 2: return json::assign(c.serial, json::read_string(f));
            default: return json::assign(c.slot, json::read_u8(f));
        }
    });
    if (!st) return kx_proto::Err(std::move(st.error()));
    return c;
}

// ---- Settings ----

Ordered Settings::to_ordered_value() const {
    Ordered v = Ordered::object();
    v["schema_version"] = schema_version;
    v["kind"] = kind;
    v["app_version"] = app_version;
    v["saved_at"] = saved_at;
    v["engine"] = engine.to_ordered_value();
    Ordered devs = Ordered::object();
    for (const auto& [key, prefs] : devices) devs[key] = prefs.to_ordered_value();
    v["devices"] = std::move(devs);
    v["meter_rate_hz"] = meter_rate_hz;
    v["autostart"] = autostart;
    v["open_mixer_on_start"] = open_mixer_on_start;
    Ordered list = Ordered::array();
    for (const auto& c : cables) list.push_back(c.to_ordered_value());
    v["cables"] = std::move(list);
    v["recorder"] = recorder.to_ordered_value();
    return v;
}

Value Settings::to_value() const { return json::sorted(to_ordered_value()); }

De<Settings> Settings::from_value(const Value& v) {
    Settings s;
    auto st = json::read_struct(v, {"Settings", kSettingsFields}, [&](std::size_t i, const Value& f) -> DeStatus {
        switch (i) {
            case 0: return json::assign(s.schema_version, json::read_u32(f));
            case 1: return json::assign(s.kind, json::read_string(f));
            case 2: return json::assign(s.app_version, json::read_string(f));
            case 3: return json::assign(s.saved_at, json::read_string(f));
            case 4: return json::assign(s.engine, EngineSettings::from_value(f));
            case 5: return json::assign(s.devices, read_devices(f));
            case 6: return json::assign(s.meter_rate_hz, json::read_u32(f));
            case 7: return json::assign(s.autostart, json::read_bool(f));
            case 8: return json::assign(s.open_mixer_on_start, json::read_bool(f));
            case 9: return json::assign(s.cables, json::read_seq(f, CableConfig::from_value));
            default:
                s.recorder = RecorderSettings::from_value(f);
                return {};
        }
    });
    if (!st) return kx_proto::Err(std::move(st.error()));
    return s;
}

Valid Settings::validate() const {
    if (kind != "kx-settings") return fail("kind " + quote_text(kind) + " is not kx-settings");
    if (engine.sample_rate != 44100 && engine.sample_rate != 48000 && engine.sample_rate != 96000)
        return fail("engine.sample_rate");
    if (engine.block_frames < 64 || engine.block_frames > 2048) return fail("engine.block_frames");
    if (!engine.master.empty() && engine.master != "internal") {
        if (auto ok = state::validate_device_key(engine.master, "/engine/master"); !ok) return fail(ok.error().message);
    }
    if (devices.size() > kMaxDeviceEntries) return fail("too many device entries");
    for (const auto& [key, prefs] : devices) {
        if (auto ok = state::validate_device_key(key, "/devices"); !ok) return fail(key + ": " + ok.error().message);
        if (prefs.period_frames && (*prefs.period_frames < 16 || *prefs.period_frames > 4096))
            return fail(key + ": period_frames");
    }
    if (meter_rate_hz != 15 && meter_rate_hz != 30 && meter_rate_hz != 60) return fail("meter_rate_hz");
    return validate_cables(cables);
}

Valid validate_cables(const std::vector<CableConfig>& cables) {
    namespace cab = kx_proto::cables;
    if (cables.size() > kMaxCables) return fail("more than " + std::to_string(kMaxCables) + " cables");
    for (std::size_t i = 0; i < cables.size(); ++i) {
        const auto& c = cables[i];
        const std::string at = "cables[" + std::to_string(i) + "]";
        if (auto ok = cab::validate_cable_id(c.id, "/cables"); !ok) return fail(at + ".id: " + ok.error().message);
        if (auto ok = cab::validate_cable_name(c.name, "/cables"); !ok)
            return fail(at + ".name: " + ok.error().message);
        if (!cab::valid_cable_serial(c.serial)) return fail(at + ".serial");
        if (c.slot > 29) return fail(at + ".slot");
        for (std::size_t j = 0; j < i; ++j) {
            const auto& e = cables[j];
            if (c.id == e.id || c.serial == e.serial || c.slot == e.slot)
                return fail(at + ": id, serial or slot used twice");
            if (cab::same_cable_name(c.name, e.name)) return fail(at + ": name used twice");
        }
    }
    return {};
}

}  // namespace kx_config::files
