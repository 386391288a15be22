/*
 * Maps the settings file's JSON onto EngineSettings, DevicePrefs, CableConfig and Settings, using
 * one field table per type. It also checks the loaded values against fixed ranges. Each type's
 * to_ordered_value, to_value and from_value pass the same table to json::write_table or
 * json::read_table, so editing a table changes writing and reading together. Reading checks only
 * the shape of the data. The range and uniqueness rules live in Settings::validate and
 * validate_cables, which run separately from from_value.
 */
#include "kx_config/files/settings.hpp"

#include "kx_proto/cables.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_config::files {
namespace {

namespace json = kx_proto::json;
namespace state = kx_proto::state;
using json::De;
using json::field;
using json::table;
using json::Value;
using Ordered = json::OrderedValue;

// Only latency_catch_up carries .optional() here. The ranges of sample_rate and block_frames, and
// the key form of master, are checked later by Settings::validate, not by reading.
constexpr auto kEngine = table<EngineSettings>("EngineSettings",
                                               field("sample_rate", &EngineSettings::sample_rate),
                                               field("block_frames", &EngineSettings::block_frames),
                                               field("master", &EngineSettings::master),
                                               field("latency_catch_up", &EngineSettings::latency_catch_up).optional());

// A missing period is left out when written, not written as null.
constexpr auto kDevice =
    table<DevicePrefs>("DevicePrefs", field("mode", &DevicePrefs::mode, state::read_device_mode),
                       field("period_frames", &DevicePrefs::period_frames).optional().omit_absent());

// This table reads cables without checking their values. The id, name, serial and slot rules,
// including uniqueness across the whole list, are applied by validate_cables.
constexpr auto kCable = table<CableConfig>("CableConfig", field("id", &CableConfig::id),
                                           field("name", &CableConfig::name), field("serial", &CableConfig::serial),
                                           field("slot", &CableConfig::slot));

// The recorder section is read leniently: it never fails the settings.
constexpr auto read_recorder = [](const Value& v) -> De<RecorderSettings> { return RecorderSettings::from_value(v); };

// Of these keys, only devices, open_mixer_on_start, cables and recorder are marked optional.
// recorder goes through read_recorder instead of the default reader for its field.
constexpr auto kSettings = table<Settings>("Settings",
                                           field("schema_version", &Settings::schema_version),
                                           field("kind", &Settings::kind),
                                           field("app_version", &Settings::app_version),
                                           field("saved_at", &Settings::saved_at),
                                           field("engine", &Settings::engine),
                                           field("devices", &Settings::devices).optional(),
                                           field("meter_rate_hz", &Settings::meter_rate_hz),
                                           field("autostart", &Settings::autostart),
                                           field("open_mixer_on_start", &Settings::open_mixer_on_start).optional(),
                                           field("cables", &Settings::cables).optional(),
                                           field("recorder", &Settings::recorder, read_recorder).optional());

// Renders s as a quoted JSON string through json::append_quoted. An odd kind value therefore shows
// up in the error message delimited and escaped the way the writer escapes strings.
std::string quote_text(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

// Wraps a message as the error side of Valid. Most failures here carry a field-path text such as
// "engine.block_frames", sometimes followed by a reason.
Valid fail(std::string text) { return kx_proto::Err(std::move(text)); }

}  // namespace

Ordered EngineSettings::to_ordered_value() const { return json::write_table<Ordered>(*this, kEngine); }
Value EngineSettings::to_value() const { return json::write_table<Value>(*this, kEngine); }
De<EngineSettings> EngineSettings::from_value(const Value& v) { return json::read_table(v, kEngine); }

Ordered DevicePrefs::to_ordered_value() const { return json::write_table<Ordered>(*this, kDevice); }
Value DevicePrefs::to_value() const { return json::write_table<Value>(*this, kDevice); }
De<DevicePrefs> DevicePrefs::from_value(const Value& v) { return json::read_table(v, kDevice); }

Ordered CableConfig::to_ordered_value() const { return json::write_table<Ordered>(*this, kCable); }
Value CableConfig::to_value() const { return json::write_table<Value>(*this, kCable); }
De<CableConfig> CableConfig::from_value(const Value& v) { return json::read_table(v, kCable); }

Ordered Settings::to_ordered_value() const { return json::write_table<Ordered>(*this, kSettings); }
Value Settings::to_value() const { return json::write_table<Value>(*this, kSettings); }
De<Settings> Settings::from_value(const Value& v) { return json::read_table(v, kSettings); }

// Checks run in a fixed order and return at the first failure, so the message names only the first
// bad field. Example: sample_rate 22050 together with block_frames 32 reports "engine.sample_rate"
// alone. An empty master or "internal" skips the device-key check. Cable rules come last, through
// validate_cables.
Valid Settings::validate() const {
    if (kind != "kx-settings") return fail("kind " + quote_text(kind) + " is not kx-settings");
    if (engine.sample_rate != 44100 && engine.sample_rate != 48000 && engine.sample_rate != 96000)
        return fail("engine.sample_rate");
    if (engine.block_frames < 64 || engine.block_frames > 2048) return fail("engine.block_frames");
    if (!engine.master.empty() && engine.master != "internal") {
        if (auto ok = state::validate_device_key(engine.master, "/engine/master"); !ok) return fail(ok.error().message);
    }
    // The entry count is checked before any key, so an oversized map fails without its entries
    // being walked.
    if (devices.size() > kMaxDeviceEntries) return fail("too many device entries");
    for (const auto& [key, prefs] : devices) {
        if (auto ok = state::validate_device_key(key, "/devices"); !ok) return fail(key + ": " + ok.error().message);
        // period_frames is checked only when set, and must lie in 16..4096 inclusive.
        if (prefs.period_frames && (*prefs.period_frames < 16 || *prefs.period_frames > 4096))
            return fail(key + ": period_frames");
    }
    if (meter_rate_hz != 15 && meter_rate_hz != 30 && meter_rate_hz != 60) return fail("meter_rate_hz");
    return validate_cables(cables);
}

// Checks each cable against the kx_proto::cables rules, then compares it with every earlier entry.
// A duplicate is therefore reported at its second index: ids 1, 2, 1 fail at "cables[2]". The
// pairwise loop costs n(n-1)/2 comparisons, with n bounded by kMaxCables. Names are compared
// through same_cable_name rather than ==.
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
    // An empty list passes.
    return {};
}

}  // namespace kx_config::files
