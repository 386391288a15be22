/*
 * Exercises the Settings record end to end: its two text forms, strict reading with
 * Settings::from_value, validate, and validate_cables. to_file_json writes keys sorted at every
 * level, with a fresh saved_at stamp and a closing line feed. to_field_order_json keeps
 * declaration order and the record's own saved_at, and both read back to the same record. Reading
 * refuses unknown keys and wrong shapes with one exact message, while validation checks values in
 * a fixed order and names only the first fault. The helpers reduce each result to a string so
 * table cases compare directly.
 */
#include <gtest/gtest.h>

#include "kx_config/files/settings.hpp"
#include "kx_config/files/write.hpp"
#include "kx_proto/json/reader.hpp"

using namespace kx_config::files;
using kx_proto::json::Value;

namespace {

Value J(std::string_view text) { return *kx_proto::json::parse(text); }

// A small settings file with every required key.
Value minimal() {
    // Its values equal a default Settings, so reading it must give exactly Settings{}. Devices,
    // cables, recorder, open_mixer_on_start and latency_catch_up are left out so that their
    // defaults are tested.
    return J(R"({"schema_version":5,"kind":"kx-settings","app_version":"0.3.2","saved_at":"",
                 "engine":{"sample_rate":48000,"block_frames":256,"master":""},
                 "meter_rate_hz":30,"autostart":true})");
}

// Returns "ok" on success and otherwise the error's message, so one string comparison covers both
// outcomes.
std::string read_error(const Value& v) {
    auto r = Settings::from_value(v);
    return r ? "ok" : r.error().message;
}

// validate's error is already a string, unlike from_value's error, which carries a message field.
std::string validation(const Settings& s) {
    auto r = s.validate();
    return r ? "ok" : r.error();
}

// The id is eight copies of id_digit followed by a fixed tail, so '1' gives
// 11111111-aaaa-4aaa-8aaa-aaaaaaaaaaaa. The serial is ABCDEFGHIJK plus serial_last, 12 characters.
// Two cables share an id only when their id_digit matches, and a serial only when serial_last
// matches, which lets the clash tests choose exactly which field collides.
CableConfig cable(char id_digit, std::string name, char serial_last, std::uint8_t slot) {
    CableConfig c;
    c.id = std::string(8, id_digit) + "-aaaa-4aaa-8aaa-" + std::string(12, 'a');
    c.name = std::move(name);
    c.serial = std::string("ABCDEFGHIJK") + serial_last;
    c.slot = slot;
    return c;
}

}  // namespace

TEST(SettingsFile, DefaultSavedFormByteForByte) {
    const Settings s;
    // A fixed seconds count makes the stamped saved_at reproducible.
    const auto when = WallClock::time_point(std::chrono::seconds(1796976309));
    EXPECT_EQ(to_file_json(s, when),
              "{\n"
              "  \"app_version\": \"0.3.2\",\n"
              "  \"autostart\": true,\n"
              "  \"cables\": [],\n"
              "  \"devices\": {},\n"
              "  \"engine\": {\n"
              "    \"block_frames\": 256,\n"
              "    \"latency_catch_up\": true,\n"
              "    \"master\": \"\",\n"
              "    \"sample_rate\": 48000\n"
              "  },\n"
              "  \"kind\": \"kx-settings\",\n"
              "  \"meter_rate_hz\": 30,\n"
              "  \"open_mixer_on_start\": true,\n"
              "  \"recorder\": {\n"
              "    \"folder\": null,\n"
              "    \"mode\": \"separate\",\n"
              "    \"sources\": [],\n"
              "    \"tap\": \"post\"\n"
              "  },\n"
              "  \"saved_at\": \"2026-12-11T08:05:09Z\",\n"
              "  \"schema_version\": 5\n"
              "}\n");
    // Only the written text is stamped; the record's own saved_at stays empty.
    EXPECT_EQ(s.saved_at, "");
}

// Same defaults as above, but in declaration order, with saved_at left empty as stored and no
// closing line feed.
TEST(SettingsFile, DefaultFieldOrderFormByteForByte) {
    EXPECT_EQ(to_field_order_json(Settings{}),
              "{\n"
              "  \"schema_version\": 5,\n"
              "  \"kind\": \"kx-settings\",\n"
              "  \"app_version\": \"0.3.2\",\n"
              "  \"saved_at\": \"\",\n"
              "  \"engine\": {\n"
              "    \"sample_rate\": 48000,\n"
              "    \"block_frames\": 256,\n"
              "    \"master\": \"\",\n"
              "    \"latency_catch_up\": true\n"
              "  },\n"
              "  \"devices\": {},\n"
              "  \"meter_rate_hz\": 30,\n"
              "  \"autostart\": true,\n"
              "  \"open_mixer_on_start\": true,\n"
              "  \"cables\": [],\n"
              "  \"recorder\": {\n"
              "    \"folder\": null,\n"
              "    \"sources\": [],\n"
              "    \"mode\": \"separate\",\n"
              "    \"tap\": \"post\"\n"
              "  }\n"
              "}");
}

TEST(SettingsFile, BothFormsReadBackToTheSameRecord) {
    Settings s;
    s.saved_at = "2026-01-02T03:04:05Z";
    // The engine fields go in the order sample_rate, block_frames, master, latency_catch_up, and
    // all differ from their defaults.
    s.engine = {96000, 512, "internal", false};
    s.devices["wasapi:render:{x}"] = {kx_proto::state::DeviceMode::Exclusive, 128};
    // A device with no period_frames, checked at the end to be written without that key.
    s.devices["vin:3"] = {kx_proto::state::DeviceMode::Shared, std::nullopt};
    s.meter_rate_hz = 60;
    s.autostart = false;
    s.open_mixer_on_start = false;
    // Names with an embedded quote and a two-byte UTF-8 character show that escaping survives both
    // writers.
    s.cables = {cable('1', "Voice \"1\"", 'A', 0), cable('2', "Caf\xC3\xA9", 'B', 7)};
    s.recorder.folder = "/Users/you/Music";
    s.recorder.sources = {kx_proto::state::Target::strip(2), kx_proto::state::Target::bus(1)};
    s.recorder.mode = kx_proto::recorder::RecorderMode::Both;
    s.recorder.tap = kx_proto::recorder::RecorderTap::Pre;

    // The field-order form keeps saved_at, so it must read back identical.
    auto back = Settings::from_value(J(to_field_order_json(s)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);

    // The one-argument to_file_json stamps its own time, so saved_at differs and is copied back
    // before the whole-record comparison.
    back = Settings::from_value(J(to_file_json(s)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_NE(back->saved_at, s.saved_at);
    back->saved_at = s.saved_at;
    EXPECT_EQ(*back, s);
    // a device without a period leaves the key out
    EXPECT_FALSE(s.to_value()["devices"]["vin:3"].contains("period_frames"));
}

TEST(SettingsFile, MissingOptionalKeysTakeTheirDefaults) {
    auto s = Settings::from_value(minimal());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(*s, Settings{});
    EXPECT_TRUE(s->engine.latency_catch_up);
    EXPECT_TRUE(s->recorder.warnings.empty());

    Value v = minimal();
    // The engine may be a positional array; with only three elements, the missing latency_catch_up
    // defaults to true.
    v["engine"] = J(R"([44100,128,"vin:1"])");
    // A device may be an array that omits period_frames, and an explicit null period reads as
    // none.
    v["devices"] = J(R"({"vin:1":["exclusive"],"vin:2":{"mode":"shared","period_frames":null}})");
    // Cables also accept the positional form id, name, serial, slot.
    v["cables"] = J(R"([["00000000-0000-0000-0000-000000000000","n","ABCDEFGHIJKL",3]])");
    s = Settings::from_value(v);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->engine, (EngineSettings{44100, 128, "vin:1", true}));
    EXPECT_EQ(s->devices.at("vin:1"), (DevicePrefs{kx_proto::state::DeviceMode::Exclusive, std::nullopt}));
    EXPECT_EQ(s->devices.at("vin:2").period_frames, std::nullopt);
    EXPECT_EQ(s->cables.at(0).slot, 3);
}

// Unknown keys are errors at every level here, unlike the lenient recorder section, and the
// messages list the expected field names in declaration order.
TEST(SettingsFile, ReadingRefusesUnknownKeysAndWrongShapes) {
    struct Case { const char* pointer; const char* json; const char* error; };
    const Case cases[] = {
        {"/theme", R"("dark")", "unknown field `theme`, expected one of `schema_version`, `kind`, `app_version`, "
                                "`saved_at`, `engine`, `devices`, `meter_rate_hz`, `autostart`, "
                                "`open_mixer_on_start`, `cables`, `recorder`"},
        {"/engine/extra", "1", "unknown field `extra`, expected one of `sample_rate`, `block_frames`, `master`, "
                               "`latency_catch_up`"},
        {"/devices", R"({"vin:1":{"mode":"shared","x":1}})", "unknown field `x`, expected `mode` or `period_frames`"},
        {"/devices", R"({"vin:1":{"mode":"Shared"}})", "unknown variant `Shared`, expected `shared` or `exclusive`"},
        {"/devices", "[]", "invalid type: sequence, expected a map"},
        {"/cables", R"([{"id":"","name":"","serial":"","slot":300}])", "invalid value: integer `300`, expected u8"},
        {"/cables", R"([{"id":"","name":"","serial":"","slot":1,"y":2}])",
         "unknown field `y`, expected one of `id`, `name`, `serial`, `slot`"},
        {"/cables", "{}", "invalid type: map, expected a sequence"},
        {"/engine", R"("fast")", "invalid type: string \"fast\", expected struct EngineSettings"},
        {"/engine", R"([48000,256,"",true,1])", "invalid length 5, expected fewer elements in array"},
        {"/engine", R"([48000,256])", "invalid length 2, expected struct EngineSettings with 4 elements"},
        {"/meter_rate_hz", "-1", "invalid value: integer `-1`, expected u32"},
        {"/schema_version", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"/autostart", "1", "invalid type: integer `1`, expected a boolean"},
    };
    // Each case starts from minimal and replaces or adds the value at its JSON pointer, so exactly
    // one thing is wrong. The table shows the limits: an engine array needs three or four
    // elements, slot must fit in 8 bits (300 fails), and schema_version and meter_rate_hz must fit
    // an unsigned 32-bit integer, so -1 and 4294967296 fail.
    for (const auto& c : cases) {
        Value v = minimal();
        v[Value::json_pointer(c.pointer)] = J(c.json);
        EXPECT_EQ(read_error(v), c.error) << c.pointer << " " << c.json;
    }
    Value v = minimal();
    // Removing a required key fails the read even though every remaining value is valid.
    v.erase("autostart");
    EXPECT_EQ(read_error(v), "missing field `autostart`");
}

// Limits in the table: block_frames runs from 64 to 2048 inclusive, and period_frames is refused
// at 8 and 4097 but taken at 16 and 4096. meter_rate_hz is refused at 20 and taken at 15, and slot
// 30 is refused. Device keys are case sensitive, so "Internal" fails where "internal" passes. Map
// entries prefix the message with their key, and the kind message escapes quote, backslash and
// newline.
TEST(SettingsFile, ValidationNamesTheFirstFault) {
    struct Case { std::function<void(Settings&)> change; const char* error; };
    const Case cases[] = {
        {[](Settings&) {}, "ok"},
        {[](Settings& s) { s.kind = "kx-mix"; }, "kind \"kx-mix\" is not kx-settings"},
        {[](Settings& s) { s.kind = "a\"b\\\n"; }, "kind \"a\\\"b\\\\\\n\" is not kx-settings"},
        {[](Settings& s) { s.engine.sample_rate = 44101; }, "engine.sample_rate"},
        {[](Settings& s) { s.engine.sample_rate = 96000; }, "ok"},
        {[](Settings& s) { s.engine.block_frames = 63; }, "engine.block_frames"},
        {[](Settings& s) { s.engine.block_frames = 2049; }, "engine.block_frames"},
        {[](Settings& s) { s.engine.block_frames = 64; }, "ok"},
        {[](Settings& s) { s.engine.block_frames = 2048; }, "ok"},
        {[](Settings& s) { s.engine.master = "internal"; }, "ok"},
        {[](Settings& s) { s.engine.master = "Internal"; }, "invalid device key"},
        {[](Settings& s) { s.engine.master = "wasapi:render:abc"; }, "ok"},
        {[](Settings& s) { s.devices["vin:99"] = {}; }, "vin:99: invalid device key"},
        {[](Settings& s) { s.devices["vin:1"] = {kx_proto::state::DeviceMode::Shared, 8}; }, "vin:1: period_frames"},
        {[](Settings& s) { s.devices["vin:1"] = {kx_proto::state::DeviceMode::Exclusive, 4097}; },
         "vin:1: period_frames"},
        {[](Settings& s) { s.devices["vin:1"] = {kx_proto::state::DeviceMode::Shared, 16}; }, "ok"},
        {[](Settings& s) { s.devices["vin:1"] = {kx_proto::state::DeviceMode::Shared, 4096}; }, "ok"},
        {[](Settings& s) { s.meter_rate_hz = 20; }, "meter_rate_hz"},
        {[](Settings& s) { s.meter_rate_hz = 15; }, "ok"},
        {[](Settings& s) { s.cables = {cable('1', "A", 'A', 30)}; }, "cables[0].slot"},
        {[](Settings& s) { s.meter_rate_hz = 20; s.cables = {cable('1', "A", 'A', 30)}; }, "meter_rate_hz"},
    };
    // Each case changes a fresh default record, so only that change is under test. The last case
    // breaks two fields at once to show that meter_rate_hz is checked before cables.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Settings s;
        cases[i].change(s);
        EXPECT_EQ(validation(s), cases[i].error) << i;
    }
}

// 256 entries pass and the 257th is refused; the "app:" keys are valid in themselves, so only the
// count can fail.
TEST(SettingsFile, DeviceEntriesAreLimitedTo256) {
    Settings s;
    for (int i = 0; i < 256; ++i) s.devices["app:" + std::to_string(i)] = {};
    EXPECT_EQ(validation(s), "ok");
    s.devices["app:x"] = {};
    EXPECT_EQ(validation(s), "too many device entries");
}

TEST(CableList, FirstFaultInOrder) {
    // Reduces the result to "ok" or the message.
    auto check = [](std::vector<CableConfig> cables) {
        auto r = validate_cables(cables);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(check({}), "ok");
    EXPECT_EQ(check({cable('1', "Voice", 'A', 0), cable('2', "Music", 'B', 1)}), "ok");

    std::vector<CableConfig> many;
    // Thirty-one identical cables would also clash with each other, yet the count is reported, so
    // the size limit is checked before any single cable.
    for (int i = 0; i < 31; ++i) many.push_back(cable('1', "x", 'A', 0));
    EXPECT_EQ(check(many), "more than 30 cables");

    // A per-cable fault is reported with that cable's index, here the second one.
    auto bad_id = cable('1', "A", 'A', 0);
    bad_id.id = "not-an-id";
    EXPECT_EQ(check({cable('1', "A", 'A', 0), bad_id}), "cables[1].id: not a cable id");
    EXPECT_EQ(check({cable('1', " A", 'A', 0)}), "cables[0].name: no leading or trailing white space");
    EXPECT_EQ(check({cable('1', "", 'A', 0)}), "cables[0].name: enter a name");
    auto bad_serial = cable('1', "A", 'A', 0);
    // A lowercase serial is refused, and the message names only the field.
    bad_serial.serial = "abcdefghijkl";
    EXPECT_EQ(check({bad_serial}), "cables[0].serial");
    // Slot 29 passes and 30 fails.
    EXPECT_EQ(check({cable('1', "A", 'A', 29), cable('2', "B", 'B', 30)}), "cables[1].slot");

    // Names clash regardless of letter case.
    EXPECT_EQ(check({cable('1', "Voice", 'A', 0), cable('2', "voice", 'B', 1)}), "cables[1]: name used twice");
    // The same slot 3, then the same id digit, then the same serial letter: all three give one
    // shared message.
    EXPECT_EQ(check({cable('1', "Voice", 'A', 3), cable('2', "Music", 'B', 3)}),
              "cables[1]: id, serial or slot used twice");
    EXPECT_EQ(check({cable('1', "Voice", 'A', 0), cable('1', "Music", 'B', 1)}),
              "cables[1]: id, serial or slot used twice");
    EXPECT_EQ(check({cable('1', "Voice", 'A', 0), cable('2', "Music", 'A', 1)}),
              "cables[1]: id, serial or slot used twice");
    // the first earlier cable that clashes decides the message
    EXPECT_EQ(check({cable('1', "Voice", 'A', 0), cable('2', "Music", 'B', 1), cable('3', "VOICE", 'C', 1)}),
              "cables[2]: name used twice");
}
