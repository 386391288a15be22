/*
 * Checks the hotkey records against their JSON forms: reading line targets and actions from object
 * and positional arrays, writing them back with the type first and fields in declared order,
 * validating bindings with error paths, list equality and the lines each action names. Fixtures go
 * through json::parse into a value tree and then a from_value reader. Written text is read again
 * to prove the round trip. The helpers turn a read result or a check into one short string, so
 * each table row compares a single text. Reader and validator messages are compared word for word,
 * so any change to their wording fails these tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/state/hotkey.hpp"

using namespace kx_proto::state;
namespace json = kx_proto::json;

namespace {

// The parse result is dereferenced without a check, so every fixture passed here must be valid
// JSON.
json::Value J(std::string_view text) { return *json::parse(text); }

// The debug text of a read action, or the reader's refusal prefixed by "!".
std::string read_action(std::string_view text) {
    auto a = HotkeyAction::from_value(J(text));
    // Either outcome fits one table column: an accepted read gives its debug text, and a refusal
    // gives "!" and the message, e.g. {"type":"toggle_mute"} gives "!missing field `target`".
    return a ? a->debug() : "!" + a.error().message;
}

std::string outcome(const Check& c) {
    if (c) return "ok";
    // A failed check reads as "message @ path", e.g. "keys must be 1..64 printable characters @
    // /bindings/0/keys"; "(none)" stands in when the error carries no path.
    return c.error().message + " @ " + c.error().path.value_or("(none)");
}

// Builds long fixtures by concatenation; repeat of a three-byte character 64 times gives 192 bytes
// but 64 characters, which is how the length limits below are shown to count characters.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// A target is an object with exactly one key, strip or bus, holding a whole number in u32 range:
// 4294967295 is accepted, 4294967296 and 1.0 are not, and neither are an empty object, two keys, a
// string or an array.
TEST(LineTarget, ReadOnlyFromASingleKeyObject) {
    struct Case {
        const char* text;
        // A bare "!" means only that the read is refused; this table does not compare refusal
        // messages.
        const char* expected;  // debug text, or "!" for a refusal
    };
    const Case cases[] = {
        {R"({"strip":3})", "Strip(3)"},
        {R"({"bus":4294967295})", "Bus(4294967295)"},
        {R"({})", "!"},
        {R"({"strip":1,"bus":2})", "!"},
        {R"("strip")", "!"},
        {R"({"strip":-1})", "!"},
        {R"({"strip":1.0})", "!"},
        {R"({"bus":"2"})", "!"},
        {R"({"bus":4294967296})", "!"},
        {R"([1])", "!"},
    };
    for (const auto& c : cases) {
        auto t = Target::from_value(J(c.text));
        EXPECT_EQ(t ? t->debug() : "!", c.expected) << c.text;
    }
    // An unknown key is refused with a message naming both accepted variants.
    EXPECT_EQ(Target::from_value(J(R"({"line":1})")).error().message,
              "unknown variant `line`, expected `strip` or `bus`");
    // The writer gives the same single-key object form that the reader takes.
    EXPECT_EQ(json::to_compact(Target::bus(7).to_value()), R"({"bus":7})");
    // Equality compares the kind as well as the number, so strip 7 and bus 7 differ.
    EXPECT_NE(Target::strip(7), Target::bus(7));

    // An absent optional target is written as null, and null reads back as nullopt rather than as
    // an error.
    EXPECT_TRUE(to_value(std::optional<Target>{}).is_null());
    EXPECT_EQ(read_optional_target(J("null")).value(), std::nullopt);
    EXPECT_EQ(read_optional_target(J(R"({"strip":2})")).value(), Target::strip(2));
    const std::vector<Target> list{Target::strip(1), Target::bus(2)};
    // A list keeps its order in both directions: the span writes an array of single-key objects
    // and read_targets rebuilds the same vector.
    EXPECT_EQ(json::to_compact(to_value(std::span<const Target>(list))), R"([{"strip":1},{"bus":2}])");
    EXPECT_EQ(read_targets(J(R"([{"strip":1},{"bus":2}])")).value(), list);
}

// In the object form the "type" tag may appear in any position (the set_mute row puts it last).
// Variants without fields ignore extra keys, as mute_all with a target and toggle_ducking with
// "whatever" show. step_db given as the integer 3 is accepted and printed as 3.0.
TEST(HotkeyActionReader, ObjectForm) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"type":"toggle_mute","target":{"bus":2}})", "ToggleMute { target: Bus(2) }"},
        {R"({"value":true,"target":{"strip":1},"type":"set_mute"})", "SetMute { target: Strip(1), value: true }"},
        {R"({"type":"toggle_solo","strip":4})", "ToggleSolo { strip: 4 }"},
        {R"({"type":"fader_step","target":{"strip":1},"step_db":3})", "FaderStep { target: Strip(1), step_db: 3.0 }"},
        {R"({"type":"fader_step","target":{"strip":1},"step_db":-1.5})",
         "FaderStep { target: Strip(1), step_db: -1.5 }"},
        {R"({"type":"toggle_crosspoint","strip":1,"bus":2})", "ToggleCrosspoint { strip: 1, bus: 2 }"},
        {R"({"type":"load_profile","name":"Live \"A\""})", R"(LoadProfile { name: "Live \"A\"" })"},
        {R"({"type":"mute_all","target":{"strip":1}})", "MuteAll"},
        {R"({"type":"toggle_ducking","whatever":[]})", "ToggleDucking"},
        {R"({"type":"set_ducking","value":false})", "SetDucking { value: false }"},
        {R"({"type":"toggle_mute"})", "!missing field `target`"},
        {R"({"target":{"bus":2}})", "!missing field `type`"},
        {R"({"type":5})", "!invalid type: integer `5`, expected a string"},
        {R"({"type":"set_mute","target":{"strip":1},"value":"true"})", "!invalid type: string \"true\", expected a boolean"},
        {R"({"type":"toggle_solo","strip":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"toggle_solo","strip":{"strip":1}})", "!invalid type: map, expected u32"},
        {R"({"type":"load_profile","name":7})", "!invalid type: integer `7`, expected a string"},
        {R"({"type":"toggle_mute","target":{"strip":1,"bus":2}})", "!invalid value: map, expected map with a single key"},
        {R"("mute_all")", "!invalid type: string \"mute_all\", expected internally tagged enum HotkeyAction"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_action(c.text), c.expected) << c.text;

    // Variant names are case sensitive, and the refusal lists all nine names in declared order.
    EXPECT_EQ(read_action(R"({"type":"Mute_All"})"),
              "!unknown variant `Mute_All`, expected one of `toggle_mute`, `set_mute`, `toggle_solo`, `fader_step`, "
              "`toggle_crosspoint`, `load_profile`, `mute_all`, `toggle_ducking`, `set_ducking`");
    // a second "type" never reaches the record reader
    EXPECT_FALSE(json::parse(R"({"type":"mute_all","type":"toggle_ducking"})", {json::DuplicateKeys::Refuse}));
}

// The positional form is an array whose first element is the type string and whose remaining
// elements are the fields in declared order. An array that is too long gets "fewer elements" and
// one that is too short gets the struct's arity, e.g. set_mute with only a target gets "expected
// struct SetMute with 2 elements".
TEST(HotkeyActionReader, PositionalForm) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"(["fader_step",{"bus":2},-1.5])", "FaderStep { target: Bus(2), step_db: -1.5 }"},
        {R"(["toggle_crosspoint",1,2])", "ToggleCrosspoint { strip: 1, bus: 2 }"},
        {R"(["load_profile","Live"])", R"(LoadProfile { name: "Live" })"},
        {R"(["mute_all"])", "MuteAll"},
        {R"(["set_ducking",true])", "SetDucking { value: true }"},
        {R"([])", "!missing field `type`"},
        {R"([{"type":"mute_all"}])", "!invalid type: map, expected a string"},
        {R"(["mute_all",1])", "!invalid length 1, expected fewer elements in array"},
        {R"(["set_mute",{"strip":1}])", "!invalid length 1, expected struct SetMute with 2 elements"},
        {R"(["toggle_solo",1,2])", "!invalid length 2, expected fewer elements in array"},
        {R"(["nope"])", "!"},
    };
    for (const auto& c : cases) {
        const std::string got = read_action(c.text);
        // Rows expecting a bare "!" check only the prefix, because the message for an unknown
        // positional type is not pinned here.
        if (std::string_view(c.expected) == "!") EXPECT_EQ(got.substr(0, 1), "!") << c.text;
        else EXPECT_EQ(got, c.expected) << c.text;
    }
    // 1e300 is beyond float range, and this row shows it is not refused: the narrowed step reads
    // as infinity.
    EXPECT_TRUE(std::isinf(HotkeyAction::from_value(J(R"(["fader_step",{"bus":2},1e300])")) ->get_if<HotkeyAction::FaderStep>()->step_db));
}

// Writes each variant and reads it back equal. The step is a float written as a double, so the
// written number shows all the digits of the widened value.
TEST(HotkeyActionWriter, EveryVariantReadsBackWithWidenedNumbers) {
    using A = HotkeyAction;
    const A all[] = {
        A::ToggleMute{Target::bus(2)}, A::SetMute{Target::strip(1), true}, A::ToggleSolo{4},
        A::FaderStep{Target::strip(3), 0.1f}, A::ToggleCrosspoint{1, 2}, A::LoadProfile{"Gaming"},
        A::MuteAll{}, A::ToggleDucking{}, A::SetDucking{false},
    };
    for (std::size_t i = 0; i < std::size(all); ++i) {
        // The variant index follows declared order and matches the name at the same position in
        // hotkey_action_types, which the type check on the next lines relies on.
        EXPECT_EQ(all[i].index(), i);
        const json::Value v = all[i].to_value();
        EXPECT_EQ(v["type"], std::string(hotkey_action_types()[i]));
        auto back = A::from_value(v);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, all[i]) << all[i].debug();
    }
    const json::Value step = all[3].to_value();
    // Compact text of the value tree sorts keys (step_db, target, type), and 0.1f appears widened
    // as 0.10000000149011612.
    EXPECT_EQ(json::to_compact(step), R"({"step_db":0.10000000149011612,"target":{"strip":3},"type":"fader_step"})");
    // The saved file form passes through the value tree: double digits too.
    EXPECT_NE(json::to_pretty(step).find("\"step_db\": 0.10000000149011612,"), std::string::npos)
        << json::to_pretty(step);
    // NaN cannot be written as a JSON number, so the step is written as null.
    EXPECT_TRUE(A(A::FaderStep{Target::strip(1), std::numeric_limits<float>::quiet_NaN()}).to_value()["step_db"].is_null());
}

// The pretty text with its layout white space removed (the fixtures hold no
// spaces inside strings), so the key order shows on one line.
std::string squeeze(std::string_view pretty) {
    std::string out;
    for (char c : pretty)
        if (c != ' ' && c != '\n') out.push_back(c);
    return out;
}

// The action's own pretty writer puts "type" first and the fields in declared order, unlike the
// sorted value tree. It writes 0.1f in its shortest form 0.1, whereas the value tree text above
// gives the double digits.
TEST(HotkeyActionWriter, PrettyTextPutsTypeFirstThenFieldsInDeclaredOrder) {
    using A = HotkeyAction;
    struct Case {
        A action;
        const char* text;
    };
    const Case cases[] = {
        {A::ToggleMute{Target::bus(2)}, R"({"type":"toggle_mute","target":{"bus":2}})"},
        {A::SetMute{Target::strip(1), true}, R"({"type":"set_mute","target":{"strip":1},"value":true})"},
        {A::ToggleSolo{4}, R"({"type":"toggle_solo","strip":4})"},
        {A::FaderStep{Target::strip(3), 0.1f}, R"({"type":"fader_step","target":{"strip":3},"step_db":0.1})"},
        {A::ToggleCrosspoint{1, 2}, R"({"type":"toggle_crosspoint","strip":1,"bus":2})"},
        {A::LoadProfile{"Gaming"}, R"({"type":"load_profile","name":"Gaming"})"},
        {A::MuteAll{}, R"({"type":"mute_all"})"},
        {A::ToggleDucking{}, R"({"type":"toggle_ducking"})"},
        {A::SetDucking{false}, R"({"type":"set_ducking","value":false})"},
    };
    for (const auto& c : cases) {
        const std::string text = c.action.to_pretty();
        EXPECT_EQ(squeeze(text), c.text);
        // Reading the pretty text back must give an equal action, so the shortest float text has
        // to parse to the same float.
        auto back = A::from_value(J(text));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.action) << text;
    }
    // Layout is two spaces per level, and a whole-number step keeps its decimal point, as in -3.0.
    EXPECT_EQ(A(A::FaderStep{Target::bus(1), -3.0f}).to_pretty(),
              "{\n  \"type\": \"fader_step\",\n  \"target\": {\n    \"bus\": 1\n  },\n  \"step_db\": -3.0\n}");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(squeeze(A(A::FaderStep{Target::strip(1), nan}).to_pretty()),
              R"({"type":"fader_step","target":{"strip":1},"step_db":null})");
}

// A hotkey list is written with the fields id, keys, action and status in that order, and it reads
// back equal.
TEST(HotkeyRecords, PrettyTextKeepsDeclaredOrderAndReadsBack) {
    const std::vector<Hotkey> keys{
        {7, "Ctrl+F", HotkeyAction::FaderStep{Target::strip(2), 1.5f}, HotkeyStatus::Conflict},
        {9, "Ctrl+M", HotkeyAction::MuteAll{}, HotkeyStatus::Ok},
    };
    std::string text;
    // The last argument is the nesting depth: at depth 1, elements open at four spaces, their
    // fields sit at six and the closing bracket at two.
    write_pretty(text, keys, 1);
    EXPECT_EQ(squeeze(text),
              R"([{"id":7,"keys":"Ctrl+F","action":{"type":"fader_step","target":{"strip":2},"step_db":1.5},)"
              R"("status":"conflict"},{"id":9,"keys":"Ctrl+M","action":{"type":"mute_all"},"status":"ok"}])");
    // Nested one level down: inner lines are indented past the caller's.
    EXPECT_NE(text.find("\n    {\n      \"id\": 7,"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n  ]")) << text;
    EXPECT_EQ(read_hotkeys(J(text)).value(), keys);
    std::string empty;
    // An empty list is written as "[]" with no line breaks, using the default depth.
    write_pretty(empty, std::span<const Hotkey>{});
    EXPECT_EQ(empty, "[]");

    // A binding has the same fields as a hotkey but no status.
    const HotkeyBinding b{3, "Ctrl+P", HotkeyAction::LoadProfile{"Night"}};
    EXPECT_EQ(squeeze(b.to_pretty()), R"({"id":3,"keys":"Ctrl+P","action":{"type":"load_profile","name":"Night"}})");
    EXPECT_EQ(HotkeyBinding::from_value(J(b.to_pretty())).value(), b);
}

// validate checks keys first and then the action, and it reports only the first failure: empty
// keys with a 30 dB step reports the keys. Lengths count characters (64 three-byte characters
// pass, 65 fail). Tab, DEL and U+0085 are not printable, but spaces are. The keys text is not
// parsed as a combination, and target ids are not checked against any state (bus 99 passes). The
// step range -24..24 is inclusive, and NaN and inf are refused with their own names in the
// message.
TEST(HotkeyBindingValidate, KeysStepAndProfileNameInOrder) {
    using A = HotkeyAction;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string keys;
        A action;
        const char* expected;
    };
    const std::string three_bytes = "\xE2\x82\xAC";  // U+20AC
    const Case cases[] = {
        {repeat(three_bytes, 64), A::MuteAll{}, "ok"},
        {repeat(three_bytes, 65), A::MuteAll{}, "keys must be 1..64 printable characters @ /bindings/0/keys"},
        {"", A::MuteAll{}, "keys must be 1..64 printable characters @ /bindings/0/keys"},
        {"Ctrl+\tA", A::MuteAll{}, "keys must be 1..64 printable characters @ /bindings/0/keys"},
        {"Ctrl+\x7F", A::MuteAll{}, "keys must be 1..64 printable characters @ /bindings/0/keys"},
        {"Ctrl+\xC2\x85", A::MuteAll{}, "keys must be 1..64 printable characters @ /bindings/0/keys"},
        {"   ", A::MuteAll{}, "ok"},
        {"not a combo", A::ToggleMute{Target::bus(99)}, "ok"},
        {"Ctrl+1", A::FaderStep{Target::strip(1), 24.0f}, "ok"},
        {"Ctrl+1", A::FaderStep{Target::strip(1), -24.0f}, "ok"},
        {"Ctrl+1", A::FaderStep{Target::strip(1), 24.5f}, "24.5 out of range -24..24 @ /bindings/0/action/step_db"},
        {"Ctrl+1", A::FaderStep{Target::strip(1), nan}, "NaN out of range -24..24 @ /bindings/0/action/step_db"},
        {"Ctrl+1", A::FaderStep{Target::strip(1), inf}, "inf out of range -24..24 @ /bindings/0/action/step_db"},
        {"", A::FaderStep{Target::strip(1), 30.0f}, "keys must be 1..64 printable characters @ /bindings/0/keys"},
        {"Ctrl+2", A::LoadProfile{""}, "profile name must be 1..64 printable characters @ /bindings/0/action/name"},
        {"Ctrl+2", A::LoadProfile{"a\nb"}, "profile name must be 1..64 printable characters @ /bindings/0/action/name"},
        {"Ctrl+2", A::LoadProfile{repeat("p", 65)},
         "profile name must be 1..64 printable characters @ /bindings/0/action/name"},
        {"Ctrl+2", A::LoadProfile{repeat(three_bytes, 64)}, "ok"},
    };
    for (const auto& c : cases) {
        const HotkeyBinding b{7, c.keys, c.action};
        // The path given to validate is the prefix; the validator appends the failing field, e.g.
        // /bindings/0 becomes /bindings/0/action/step_db.
        EXPECT_EQ(outcome(b.validate("/bindings/0")), c.expected) << c.keys << " " << c.action.debug();
    }
}

// A binding refuses unknown fields such as status, while a hotkey skips them. Both accept the
// positional array form and refuse records with a field missing; a hotkey needs its status in
// either form.
TEST(HotkeyRecords, BindingRefusesUnknownKeysAndHotkeyIgnoresThem) {
    const char* action = R"({"type":"toggle_solo","strip":1})";
    auto b = HotkeyBinding::from_value(J(std::string(R"({"id":1,"keys":"Ctrl+S","action":)") + action + "}"));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (HotkeyBinding{1, "Ctrl+S", HotkeyAction::ToggleSolo{1}}));
    EXPECT_EQ(HotkeyBinding::from_value(J(R"({"id":1,"keys":"Ctrl+S","action":["mute_all"],"status":"ok"})"))
                  .error()
                  .message,
              "unknown field `status`, expected one of `id`, `keys`, `action`");
    EXPECT_TRUE(HotkeyBinding::from_value(J(R"([1,"Ctrl+S",["mute_all"]])")));
    EXPECT_FALSE(HotkeyBinding::from_value(J(R"([1,"Ctrl+S"])")));
    EXPECT_FALSE(HotkeyBinding::from_value(J(R"({"id":1,"keys":"Ctrl+S"})")));

    auto h = Hotkey::from_value(J(R"({"id":2,"keys":"Ctrl+M","action":["mute_all"],"status":"conflict","x":1})"));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (Hotkey{2, "Ctrl+M", HotkeyAction::MuteAll{}, HotkeyStatus::Conflict}));
    // to_value gives sorted keys in compact text, with the action in its object form even though
    // it was read from an array.
    EXPECT_EQ(json::to_compact(h->to_value()),
              R"({"action":{"type":"mute_all"},"id":2,"keys":"Ctrl+M","status":"conflict"})");
    // In the positional form the status may also be a one-key object with a null value.
    EXPECT_TRUE(Hotkey::from_value(J(R"([2,"Ctrl+M",["mute_all"],{"invalid":null}])")));
    EXPECT_FALSE(Hotkey::from_value(J(R"({"id":2,"keys":"Ctrl+M","action":["mute_all"]})")));
    EXPECT_FALSE(Hotkey::from_value(J(R"([2,"Ctrl+M",["mute_all"]])")));

    EXPECT_EQ(read_hotkey_status(J(R"("invalid")")).value(), HotkeyStatus::Invalid);
    // Refused statuses: the wrong case, a key with a non-null value, two keys and a number.
    for (const char* bad : {R"("OK")", R"({"ok":1})", R"({"ok":null,"conflict":null})", "0"})
        EXPECT_FALSE(read_hotkey_status(J(bad))) << bad;

    auto list = read_hotkeys(J(R"([[1,"A",["mute_all"],"ok"],[2,"B",["toggle_ducking"],"ok"]])"));
    ASSERT_TRUE(list);
    // Lists read from the positional form write back and read again to equal lists.
    auto again = read_hotkeys(to_value(std::span<const Hotkey>(*list)));
    EXPECT_EQ(again.value(), *list);
    EXPECT_EQ(read_bindings(J(R"([[1,"A",["mute_all"]]])")).value().size(), 1u);
}

// Steps compare as floats, so 0.0 equals -0.0 and a NaN step makes a list unequal to itself. Any
// other field, the target kind, the status or the list length also breaks equality.
TEST(HotkeyRecords, ListEqualityComparesEveryFieldAndStepsAsFloats) {
    using A = HotkeyAction;
    auto key = [](A action, HotkeyStatus s = HotkeyStatus::Ok) { return Hotkey{1, "Ctrl+F", std::move(action), s}; };
    const std::vector<Hotkey> base{key(A::FaderStep{Target::strip(1), 0.0f})};
    EXPECT_EQ(base, (std::vector<Hotkey>{key(A::FaderStep{Target::strip(1), -0.0f})}));
    EXPECT_NE(base, (std::vector<Hotkey>{key(A::FaderStep{Target::bus(1), 0.0f})}));
    EXPECT_NE(base, (std::vector<Hotkey>{key(A::FaderStep{Target::strip(1), 0.0f}, HotkeyStatus::Conflict)}));
    EXPECT_NE(base, (std::vector<Hotkey>{}));
    const std::vector<Hotkey> nan{key(A::FaderStep{Target::strip(1), std::numeric_limits<float>::quiet_NaN()})};
    EXPECT_NE(nan, nan);
    EXPECT_NE(A(A::SetMute{Target::strip(1), true}), A(A::ToggleMute{Target::strip(1)}));
    // Profile names compare case sensitively.
    EXPECT_NE(A(A::LoadProfile{"live"}), A(A::LoadProfile{"Live"}));
    EXPECT_EQ(A(A::MuteAll{}), A(A::MuteAll{}));
}

// hotkey_refs gives the lines an action names, putting the strip before the bus for a crosspoint
// and giving nothing for actions that name no line.
TEST(HotkeyRecords, LinesNamedByEachAction) {
    using A = HotkeyAction;
    using V = std::vector<Target>;
    struct Case {
        A action;
        V refs;
    };
    const Case cases[] = {
        {A::ToggleMute{Target::bus(2)}, V{Target::bus(2)}},
        {A::SetMute{Target::strip(5), false}, V{Target::strip(5)}},
        {A::ToggleSolo{4}, V{Target::strip(4)}},
        {A::FaderStep{Target::bus(1), -3.0f}, V{Target::bus(1)}},
        {A::ToggleCrosspoint{9, 3}, V{Target::strip(9), Target::bus(3)}},
        {A::LoadProfile{"x"}, V{}},
        {A::MuteAll{}, V{}},
        {A::ToggleDucking{}, V{}},
        {A::SetDucking{true}, V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(kx_proto::model::hotkey_refs(c.action), c.refs) << c.action.debug();
    // Debug text gives a whole float with ".0", as in -3.0.
    EXPECT_EQ(A(A::FaderStep{Target::strip(3), -3.0f}).debug(), "FaderStep { target: Strip(3), step_db: -3.0 }");
}
