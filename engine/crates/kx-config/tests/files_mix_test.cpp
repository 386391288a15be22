/*
 * Tests the Mix record, a snapshot of the mix parts of an engine state plus the names of the
 * devices it uses. The tests cover writing it as a JSON tree or as field-ordered pretty text, and
 * reading it back from the object or positional array form. They also check applying it to a state
 * and how `parse_mix` and `load<Mix>` treat mix files. Both written forms must read back as an
 * equal Mix. A refused apply leaves the target state equal to what it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kx_config/files/load.hpp"
#include "kx_config/files/mix.hpp"
#include "kx_proto/json/reader.hpp"
#include "kx_proto/model.hpp"
#include "kx_test/temp_dir.hpp"
#include "kx_test/files.hpp"

namespace fs = std::filesystem;
namespace state = kx_proto::state;
using namespace kx_config::files;
using kx_proto::json::Value;

namespace {

using kx_test::slurp;
using kx_test::spit;

// A snapshot of the shared demo state, giving a realistic mix with strips, buses, hotkeys and
// endpoints.
Mix demo_mix() { return Mix::from_state(kx_proto::model::demo_state()); }

Value tree_of(const Mix& m) { return m.to_value(); }

std::string text_of(const Value& v) { return kx_proto::json::to_compact(v); }

// A small state to apply mixes to: no strips or buses, one known device.
state::EngineState empty_state() {
    // Starts from the demo state so its devices stay listed, then clears the strips, buses,
    // matrix, hotkeys and recorder sources, so a later comparison shows what the mix wrote.
    state::EngineState s = kx_proto::model::demo_state();
    s.strips.clear();
    s.buses.clear();
    s.matrix.clear();
    s.hotkeys.clear();
    s.recorder.selection.sources.clear();
    return s;
}

}  // namespace

// device_names holds a name for each used device listed in `devices`, even one marked Missing. A
// device key absent from that list gets no entry, so the map is one smaller than `used_devices()`.
TEST(MixSnapshot, TakesTheMixAndTheNamesOfListedDevices) {
    state::EngineState st = kx_proto::model::demo_state();
    const std::string mic = st.strips.at(2).source.device;
    st.devices.at(mic).state = state::DeviceState::Missing;  // still named
    st.strips.at(3).source.device = "app:gone.exe";          // not listed: no name
    const Mix m = Mix::from_state(st);

    // The snapshot carries fixed header values: version 5, kind kx-mix, an empty saved_at and no
    // name.
    EXPECT_EQ(m.schema_version, 5u);
    EXPECT_EQ(m.kind, "kx-mix");
    EXPECT_EQ(m.app_version, "0.3.2");
    EXPECT_EQ(m.saved_at, "");
    EXPECT_FALSE(m.name);
    EXPECT_EQ(m.strips, st.strips);
    EXPECT_EQ(m.buses, st.buses);
    EXPECT_EQ(m.matrix, st.matrix);
    EXPECT_EQ(m.hotkeys, st.hotkeys);
    EXPECT_EQ(m.ducking, st.ducking);
    EXPECT_EQ(m.virtual_endpoints, st.virtual_endpoints);

    EXPECT_EQ(m.device_names.at(mic), st.devices.at(mic).name);
    EXPECT_FALSE(m.device_names.contains("app:gone.exe"));
    EXPECT_EQ(m.device_names.size(), m.used_devices().size() - 1);
    for (const auto& [key, name] : m.device_names) EXPECT_EQ(name, st.devices.at(key).name);
}

// The same Mix must come back both from the in-memory tree and from the pretty text after it is
// parsed.
TEST(MixJson, BothFormsReadBackAsTheSameMix) {
    Mix m = demo_mix();
    m.name = "Podcast";
    m.saved_at = "2026-01-02T03:04:05Z";

    auto from_tree = Mix::from_value(tree_of(m));
    ASSERT_TRUE(from_tree) << from_tree.error().message;
    EXPECT_EQ(*from_tree, m);

    const std::string text = to_field_order_json(m);
    EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 5,\n  \"kind\": \"kx-mix\",\n  \"app_version\": \"0.3.2\",\n"
                                 "  \"saved_at\": \"2026-01-02T03:04:05Z\",\n  \"name\": \"Podcast\",\n  \"strips\": {"))
        << text.substr(0, 200);
    EXPECT_EQ(text.back(), '}');
    // Top-level keys in field order.
    std::size_t at = 0;
    // Each key is searched for from the previous key's position, so a key placed before its
    // predecessor would not be found and the assertion fails.
    for (const char* key : {"\n  \"strips\"", "\n  \"buses\"", "\n  \"matrix\"", "\n  \"hotkeys\"", "\n  \"ducking\"",
                            "\n  \"virtual_endpoints\"", "\n  \"device_names\""}) {
        const std::size_t next = text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
    // Floats keep their 32-bit digits.
    EXPECT_NE(text.find("\"pan\": -0.15"), std::string::npos);
    auto reread = kx_proto::json::parse(text);
    ASSERT_TRUE(reread) << reread.error().text();
    auto from_text = Mix::from_value(*reread);
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, m);
}

// Nested objects are indented two more spaces per level and keep their declared field order; the
// capture endpoints come after the render list, whose entries run up to "Input 16".
TEST(MixJson, FieldOrderTextNestsHotkeysAndEndpointsInDeclaredOrder) {
    Mix m = demo_mix();
    ASSERT_EQ(m.hotkeys.size(), 1u);
    const std::string text = to_field_order_json(m);
    EXPECT_NE(text.find("\n  \"hotkeys\": [\n"
                        "    {\n"
                        "      \"id\": 1,\n"
                        "      \"keys\": \"Ctrl+Alt+M\",\n"
                        "      \"action\": {\n"
                        "        \"type\": \"toggle_mute\",\n"
                        "        \"target\": {\n"
                        "          \"strip\": 1\n"
                        "        }\n"
                        "      },\n"
                        "      \"status\": \"ok\"\n"
                        "    }\n"
                        "  ],\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  \"virtual_endpoints\": {\n"
                        "    \"render\": [\n"
                        "      {\n"
                        "        \"enabled\": true,\n"
                        "        \"channels\": 2,\n"
                        "        \"label\": \"System\"\n"
                        "      },\n"),
              std::string::npos)
        << text;
    const std::size_t capture = text.find("\n    \"capture\": [\n      {\n        \"enabled\": true,\n"
                                          "        \"channels\": 2,\n        \"label\": \"Stream\"\n");
    ASSERT_NE(capture, std::string::npos) << text;
    EXPECT_GT(capture, text.find("\"label\": \"Input 16\""));

    // A fader step keeps its shortest 32-bit digits and its fields' order.
    m.hotkeys[0].action = state::HotkeyAction::FaderStep{state::Target::bus(1), 0.1f};
    // A fader-step action is written with type first, then target, then step_db, and it reads back
    // to an equal Mix.
    const std::string step = to_field_order_json(m);
    EXPECT_NE(step.find("\"type\": \"fader_step\",\n        \"target\": {\n          \"bus\": 1\n        },\n"
                        "        \"step_db\": 0.1\n"),
              std::string::npos)
        << step;
    auto back = Mix::from_value(*kx_proto::json::parse(step));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m);
}

// A default Mix leaves name out entirely instead of writing null, while device_names is written
// even when empty, as the last key.
TEST(MixJson, NameLeftOutWhenAbsentAndDeviceNamesAlwaysWritten) {
    Mix m;
    const Value v = tree_of(m);
    EXPECT_FALSE(v.contains("name"));
    EXPECT_EQ(v.at("device_names"), Value::object());
    const std::string text = to_field_order_json(m);
    EXPECT_EQ(text.find("\n  \"name\""), std::string::npos);
    EXPECT_NE(text.find("\"device_names\": {}\n}"), std::string::npos);
}

// The reader fills defaults for an absent ducking or device_names, but refuses unknown keys and a
// missing hotkeys; a null name reads as no name.
TEST(MixJson, ReaderRules) {
    const Value full = tree_of(demo_mix());
    Value minimal = full;
    minimal.erase("ducking");
    minimal.erase("device_names");
    auto m = Mix::from_value(minimal);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->ducking, state::Ducking{});
    EXPECT_TRUE(m->device_names.empty());

    Value extra = full;
    extra["theme"] = 1;
    auto refused = Mix::from_value(extra);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("unknown field `theme`, expected one of `schema_version`"))
        << refused.error().message;

    Value no_hotkeys = full;
    no_hotkeys.erase("hotkeys");
    EXPECT_EQ(Mix::from_value(no_hotkeys).error().message, "missing field `hotkeys`");

    Value null_name = full;
    null_name["name"] = nullptr;
    EXPECT_FALSE(Mix::from_value(null_name)->name);

    // Positional form: 11 or 12 values.
    const Mix d = demo_mix();
    // The array form lists the fields in declaration order and may leave off device_names. Fewer
    // than 11 or more than 12 values are refused, each with its own message.
    Value arr = Value::array({5u, "kx-mix", "0.3.2", "", nullptr, full.at("strips"), full.at("buses"), full.at("matrix"),
                              full.at("hotkeys"), full.at("ducking"), full.at("virtual_endpoints")});
    auto eleven = Mix::from_value(arr);
    ASSERT_TRUE(eleven) << eleven.error().message;
    EXPECT_EQ(eleven->strips, d.strips);
    EXPECT_TRUE(eleven->device_names.empty());
    Value twelve = arr;
    twelve.push_back(full.at("device_names"));
    EXPECT_EQ(*Mix::from_value(twelve), d);
    Value ten = arr;
    ten.erase(ten.end() - 1);
    EXPECT_EQ(Mix::from_value(ten).error().message, "invalid length 10, expected struct Mix with 12 elements");
    Value thirteen = twelve;
    thirteen.push_back(1);
    EXPECT_EQ(Mix::from_value(thirteen).error().message, "invalid length 13, expected fewer elements in array");
}

TEST(MixJson, TopLevelKeyGivenTwiceIsRefusedInFiles) {
    std::string text = text_of(tree_of(demo_mix()));
    text.insert(1, R"("kind": "kx-mix", )");
    auto p = parse_mix(text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "schema: duplicate field `kind`");
    std::string escaped = text_of(tree_of(demo_mix()));
    escaped.insert(1, R"("na\u006de": "a", "name": "b", )");
    EXPECT_EQ(parse_mix(escaped).error(), "schema: duplicate field `name`");
    // A nested repeat follows the nested record's own rule.
    std::string nested = text_of(tree_of(demo_mix()));
    const std::size_t at = nested.find("\"name\":\"SM7B\"");
    ASSERT_NE(at, std::string::npos);
    // A repeat inside a nested record is left to that record's own reader, which accepts it here.
    nested.insert(at, R"("name":"first",)");
    EXPECT_TRUE(parse_mix(nested)) << parse_mix(nested).error();
}

// A wrong kind is refused with its value quoted in the message, and the state stays equal to its
// copy taken before.
TEST(MixApply, KindMustBeMix) {
    Mix m = demo_mix();
    m.kind = "kx-settings";
    state::EngineState st = empty_state();
    const state::EngineState before = st;
    auto r = m.apply_to_repaired(st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "kind \"kx-settings\" is not kx-mix");
    EXPECT_EQ(st, before);
}

// Only the mix parts are replaced, so engine settings such as sample_rate keep the target's value.
// A demo mix needs no repairs, so the list of notes is empty.
TEST(MixApply, ReplacesTheMixPartsOnly) {
    const Mix m = demo_mix();
    state::EngineState st = empty_state();
    st.engine.sample_rate = 44100;
    auto r = m.apply_to_repaired(st);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(st.strips, m.strips);
    EXPECT_EQ(st.buses, m.buses);
    EXPECT_EQ(st.engine.sample_rate, 44100u);
    EXPECT_TRUE(m.validate());
}

// A matrix gain outside -120..12 is refused with the JSON path of the bad value. `validate`, which
// needs no target state, reports the identical text.
TEST(MixApply, StateModelRefusalLeavesTheStateAsItWas) {
    Mix m = demo_mix();
    m.matrix.at(2).at(4).gain_db = 13.0f;
    state::EngineState st = empty_state();
    const state::EngineState before = st;
    auto r = m.apply_to_repaired(st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "InvalidValue: 13 out of range -120..12 at /matrix/2/4/gain_db");
    EXPECT_EQ(st, before);
    EXPECT_EQ(m.validate().error(), r.error());
}

TEST(MixApply, DeviceNameLimits) {
    // Up to 1024 names of up to 256 characters each are accepted, counted in characters, not
    // bytes, so the 512-byte names pass.
    const std::string wide(256, 'x');
    std::string multibyte;
    for (int i = 0; i < 256; ++i) multibyte += "\xC3\xA9";  // 256 characters, 512 bytes
    Mix ok = demo_mix();
    ok.device_names.clear();
    for (int i = 0; i < 1024; ++i) ok.device_names["app:" + std::to_string(i)] = i % 2 ? wide : multibyte;
    state::EngineState st = empty_state();
    ASSERT_TRUE(ok.apply_to(st));

    // One entry more (1025) or one character more (257) is refused with the same message, and the
    // state stays unchanged even though the state model's own checks passed.
    Mix too_many = ok;
    too_many.device_names["app:x"] = "x";
    Mix too_long = demo_mix();
    too_long.device_names["app:x"] = multibyte + "\xC3\xA9";
    for (const Mix* m : {&too_many, &too_long}) {
        state::EngineState s2 = empty_state();
        const state::EngineState before = s2;
        EXPECT_EQ(m->apply_to(s2).error(), "device_names too large");
        EXPECT_EQ(s2, before);  // although the state model's checks passed
    }
}

// A duck group id outside 1..4 is removed with a note. `apply_to_repaired` returns that note,
// `apply_to` makes the same change without it, and the two states end equal.
TEST(MixApply, DuckingRepairNotesReachTheCaller) {
    Mix m = demo_mix();
    m.ducking.groups.push_back(state::DuckGroup{7, ""});
    state::EngineState a = empty_state();
    auto r = m.apply_to_repaired(a);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front(), "ducking: group id 7 is not 1..4; group removed");
    state::EngineState b = empty_state();
    EXPECT_TRUE(m.apply_to(b));
    EXPECT_EQ(a, b);
}

// `parse_mix` skips a byte order mark and accepts a higher version, flagged `newer`, only when
// every field is known. Each error is prefixed by the stage that failed: "not JSON", "schema" or
// "invalid".
TEST(ParseMix, Outcomes) {
    Mix m = demo_mix();
    m.name = "Podcast";
    const std::string text = text_of(tree_of(m));
    auto plain = parse_mix(text);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->newer);
    EXPECT_EQ(plain->mix, m);

    auto bom = parse_mix("\xEF\xBB\xBF" + text);
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom->mix, m);

    Value six = tree_of(m);
    six["schema_version"] = 6;
    auto newer = parse_mix(text_of(six));
    ASSERT_TRUE(newer) << newer.error();
    EXPECT_TRUE(newer->newer);

    six["colour_theme"] = "dark";
    EXPECT_EQ(parse_mix(text_of(six)).error(), "written by a newer version of Lumentaris");

    Value fractional = tree_of(m);
    // A fractional 6.0 is not read as a version at all, so it reports the version as missing
    // rather than newer.
    fractional["schema_version"] = 6.0;
    EXPECT_EQ(parse_mix(text_of(fractional)).error(), "missing schema_version");

    EXPECT_TRUE(parse_mix("[1,").error().starts_with("not JSON: "));
    EXPECT_TRUE(parse_mix("7").error() == "missing schema_version");

    Value wrong_type = tree_of(m);
    wrong_type["hotkeys"] = "none";
    EXPECT_EQ(parse_mix(text_of(wrong_type)).error(), "schema: invalid type: string \"none\", expected a sequence");

    Value invalid = tree_of(m);
    invalid["kind"] = "kx-settings";
    EXPECT_EQ(parse_mix(text_of(invalid)).error(), "invalid: kind \"kx-settings\" is not kx-mix");
}

TEST(MixLoad, OlderStateFileIsBackedUpAndWrittenBackInFieldOrder) {
    kx_test::TempDir dir;
    Mix m = demo_mix();
    m.saved_at = "2025-05-06T07:08:09Z";
    Value v3 = tree_of(m);
    v3["schema_version"] = 3;
    const std::string old = kx_proto::json::to_pretty(v3) + "\n";
    spit(dir / "state.json", old);

    // The validator applies each mix to a fresh demo state, so checks such as kind run as part of
    // loading.
    const Validator<Mix> check = [](const Mix& mix) {
        state::EngineState st = kx_proto::model::demo_state();
        return mix.apply_to(st);
    };
    // A version-3 file is backed up as `.v3.bak` and rewritten at 5 in field order, with its
    // saved_at carried over.
    auto out = load<Mix>(dir / "state.json", check, [] { return Mix{}; });
    EXPECT_FALSE(out.notice);
    EXPECT_EQ(out.value.schema_version, 5u);
    EXPECT_EQ(out.value.strips, m.strips);
    EXPECT_EQ(slurp(dir / "state.json.v3.bak"), old);
    const std::string back = slurp(dir / "state.json");
    EXPECT_EQ(back, to_field_order_json(out.value));
    EXPECT_TRUE(back.starts_with("{\n  \"schema_version\": 5,\n  \"kind\": \"kx-mix\""));
    EXPECT_NE(back.find("\"saved_at\": \"2025-05-06T07:08:09Z\""), std::string::npos);
    EXPECT_EQ(back.back(), '}');

    // A mix the controller's check refuses is quarantined.
    Value bad = tree_of(m);
    bad["kind"] = "kx-other";
    spit(dir / "state.json", text_of(bad));
    // With now set to 42, the refused file is quarantined as `state.json.corrupt-42`, and the
    // notice gives the validator's reason after "invalid:".
    auto refused = load<Mix>(dir / "state.json", check, [] { return Mix{}; }, 42);
    ASSERT_TRUE(refused.notice);
    EXPECT_EQ(refused.notice->message,
              "state.json could not be loaded (invalid: kind \"kx-other\" is not kx-mix); using defaults");
    EXPECT_TRUE(fs::exists(dir / "state.json.corrupt-42"));
}
