/*
 * Tests VirtualEndpoints, two rows of 16 driver slots (render and capture), each with an enabled
 * flag, a channel count and a label. The tests cover the default rows, validate's per-slot and
 * per-row checks, the trimmed copy, and the JSON and pretty forms. Labels are trimmed of white
 * space and measured in UTF-16 units. They are compared case-insensitively within one row, after
 * generic labels are replaced by the slot's default. outcome joins message and path with " @ " so
 * that each table row holds both.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_proto/consts.hpp"
#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/state/vendpoint.hpp"

using kx_proto::state::Check;
using kx_proto::state::VEndpoint;
using kx_proto::state::VirtualEndpoints;
namespace json = kx_proto::json;

namespace {

// Dereferences the parse result without checking it, so it suits only text known to be valid.
json::Value J(std::string_view text) { return *json::parse(text); }

// "ok" or "message @ path", so a table states both in one string.
std::string outcome(const Check& c) {
    if (c) return "ok";
    return c.error().message + " @ " + c.error().path.value_or("(none)");
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// By default render labels read "Input N" and capture labels "Output N", and only the first two
// slots of each row are enabled.
TEST(VirtualEndpoints, DefaultRowsAreLabelledByDriverSlotAndValid) {
    const VirtualEndpoints d{};
    ASSERT_EQ(d.render.size(), 16u);
    ASSERT_EQ(d.capture.size(), 16u);
    EXPECT_EQ(d.render[0].label, "Input 1");
    EXPECT_EQ(d.render[15].label, "Input 16");
    EXPECT_EQ(d.capture[0].label, "Output 1");
    EXPECT_EQ(d.capture[15].label, "Output 16");
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(d.render[i].channels, 2u);
        EXPECT_EQ(d.capture[i].channels, 2u);
        EXPECT_EQ(d.render[i].enabled, i < 2) << i;
        EXPECT_EQ(d.capture[i].enabled, i < 2) << i;
    }
    EXPECT_EQ(outcome(d.validate("/virtual_endpoints")), "ok");
}

// Each case edits render slot 4 of fresh defaults; the index in the path is zero-based. With {0,
// ""} only the channel fault is reported, so channels are checked before the label.
TEST(VirtualEndpoints, SlotFaultsReportTheFirstCheckAtTheSlotPath) {
    struct Case {
        std::uint16_t channels;
        std::string label;
        const char* expected;
    };
    // 63 one-byte characters are 63 UTF-16 units, which is the largest length allowed.
    const std::string units63 = repeat("a", 63);
    const std::string astral = "\xF0\x9F\x8E\xA4";  // U+1F3A4, two UTF-16 units
    // Some worked cases: a tab plus an ideographic space trims to nothing; 31 astral characters
    // (62 units) plus "a" make 63 and pass, while 32 make 64 and fail; DEL is found at scalar
    // position 2. The suffix check ignores letter case, a missing space before the parenthesis,
    // and trailing white space, but only at the end of the label.
    const Case cases[] = {
        {3, "Mic", "channels must be 1, 2, 4, 6 or 8 @ /virtual_endpoints/render/4/channels"},
        {0, "", "channels must be 1, 2, 4, 6 or 8 @ /virtual_endpoints/render/4/channels"},
        {8, "Mic", "ok"},
        {2, "   ", "invalid label: label is empty @ /virtual_endpoints/render/4/label"},
        {2, "\t\xE3\x80\x80", "invalid label: label is empty @ /virtual_endpoints/render/4/label"},
        {2, units63, "ok"},
        {2, units63 + "a",
         "invalid label: label has 64 UTF-16 units, maximum is 63 @ /virtual_endpoints/render/4/label"},
        // white space around the label is not counted
        {2, "  " + units63 + "\xC2\xA0", "ok"},
        {2, repeat(astral, 31) + "a", "ok"},
        {2, repeat(astral, 32),
         "invalid label: label has 64 UTF-16 units, maximum is 63 @ /virtual_endpoints/render/4/label"},
        {2, "ab\x7F" "c",
         "invalid label: label contains a control or noncharacter at position 2 @ /virtual_endpoints/render/4/label"},
        {2, "Mic (Lumentaris)",
         "the label must not end in \"(Lumentaris)\": Windows adds it @ /virtual_endpoints/render/4/label"},
        {2, "Mic (LUMENTARIS)",
         "the label must not end in \"(Lumentaris)\": Windows adds it @ /virtual_endpoints/render/4/label"},
        {2, "Mic(lumentaris)   ",
         "the label must not end in \"(Lumentaris)\": Windows adds it @ /virtual_endpoints/render/4/label"},
        // U+0130 lower-cases to "i" plus a combining dot, so this does not end in "(lumentaris)"
        {2, "Mic (LUMENTAR\xC4\xB0S)", "ok"},
        {2, "(Lumentaris) Mic", "ok"},
    };
    for (const auto& c : cases) {
        VirtualEndpoints v{};
        v.render[4].channels = c.channels;
        v.render[4].label = c.label;
        EXPECT_EQ(outcome(v.validate("/virtual_endpoints")), c.expected) << c.label;
    }
}

// Paths here start from an empty prefix. The second label of a clashing pair is the one reported.
TEST(VirtualEndpoints, LabelsAreUniquePerRowAsTheDriverReadsThem) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::string>> render;
        std::vector<std::pair<std::size_t, std::string>> capture;
        const char* expected;
    };
    // A generic label becomes its slot's default first. Two "Virtual Input" labels at slots 0 and
    // 1 become "Input 1" and "Input 2" and do not clash. "Input 2" at slot 0 clashes with the
    // default of slot 1. Generic texts match byte for byte, so lower-case "virtual input" stays as
    // written and clashes with itself. The capture row has its own generic text, which becomes
    // "Output 4" at slot 3.
    const Case cases[] = {
        {"letter case ignored", {{2, "Chat"}, {5, "chat"}}, {}, "labels must be unique per direction @ /render/5/label"},
        {"full Unicode case", {{2, "\xC3\x84RGER"}, {3, "\xC3\xA4rger"}}, {},
         "labels must be unique per direction @ /render/3/label"},
        {"trimmed before comparing", {{2, "Chat"}, {5, " chat\t"}}, {},
         "labels must be unique per direction @ /render/5/label"},
        {"rows apart", {{2, "Chat"}}, {{2, "Chat"}}, "ok"},
        {"generic labels become the slot default", {{0, "Virtual Input"}, {1, "Virtual Input"}}, {}, "ok"},
        {"generic label meets its slot default", {{0, "Input 2"}, {1, "Virtual Input"}}, {},
         "labels must be unique per direction @ /render/1/label"},
        {"generic texts compared byte for byte", {{0, "virtual input"}, {1, "virtual input"}}, {},
         "labels must be unique per direction @ /render/1/label"},
        {"generic label in the capture row", {}, {{3, "KX Virtual Audio"}, {4, "Output 4"}},
         "labels must be unique per direction @ /capture/4/label"},
    };
    for (const auto& c : cases) {
        VirtualEndpoints v{};
        for (const auto& [i, label] : c.render) v.render[i].label = label;
        for (const auto& [i, label] : c.capture) v.capture[i].label = label;
        EXPECT_EQ(outcome(v.validate("")), c.expected) << c.name;
    }
}

// Uniqueness also covers disabled slots: slots 10 and 12 are off by default and still clash.
TEST(VirtualEndpoints, DisabledSlotsTakePartInUniqueness) {
    VirtualEndpoints v{};
    v.render[10].label = "Game";
    v.render[12].label = "GAME";
    ASSERT_FALSE(v.render[10].enabled || v.render[12].enabled);
    EXPECT_EQ(outcome(v.validate("/virtual_endpoints")),
              "labels must be unique per direction @ /virtual_endpoints/render/12/label");
}

// The render clash is reported although capture slot 0 has a bad channel count, so the whole
// render row, its uniqueness included, is checked before any capture slot.
TEST(VirtualEndpoints, RenderRowIsCheckedCompletelyBeforeCapture) {
    VirtualEndpoints v{};
    v.capture[0].channels = 3;
    v.render[14].label = "Dup";
    v.render[15].label = "dup";
    EXPECT_EQ(outcome(v.validate("/virtual_endpoints")),
              "labels must be unique per direction @ /virtual_endpoints/render/15/label");

    // A row of the wrong length fails at the row path before anything else in that row. The empty
    // capture row is not reached.
    VirtualEndpoints short_render{};
    short_render.render.pop_back();
    short_render.capture.clear();
    EXPECT_EQ(outcome(short_render.validate("/virtual_endpoints")),
              "exactly 16 slots required @ /virtual_endpoints/render");

    VirtualEndpoints long_capture{};
    long_capture.capture.push_back({});
    EXPECT_EQ(outcome(long_capture.validate("")), "exactly 16 slots required @ /capture");
}

// trimmed returns copies with each label trimmed; flags and channel counts stay as they were.
TEST(VirtualEndpoints, TrimmedKeepsFlagsAndTrimsOnlyLabels) {
    VirtualEndpoints v{};
    v.render[3] = {true, 8, "\xC2\xA0 Stream \xE2\x80\xA8"};     // NBSP, space, LINE SEPARATOR
    v.capture[1] = {false, 1, "\xE2\x80\x8BZero"};               // U+200B is not white space
    const auto t = VirtualEndpoints::trimmed(v.render, v.capture);
    EXPECT_EQ(t.render[3], (VEndpoint{true, 8, "Stream"}));
    EXPECT_EQ(t.capture[1], (VEndpoint{false, 1, "\xE2\x80\x8BZero"}));
    EXPECT_EQ(t.render[0], v.render[0]);
    // the check trims its own copy only
    EXPECT_EQ(outcome(v.validate("")), "ok");
    EXPECT_EQ(v.render[3].label, "\xC2\xA0 Stream \xE2\x80\xA8");
}

TEST(VirtualEndpoints, JsonFormsAndRefusals) {
    const VirtualEndpoints d{};
    const json::Value v = d.to_value();
    // The compact tree lists a slot's keys in sorted order: channels, enabled, label.
    EXPECT_EQ(json::to_compact(v["render"][0]), R"({"channels":2,"enabled":true,"label":"Input 1"})");
    auto back = VirtualEndpoints::from_value(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);

    // A slot also reads from a three-element array of enabled, channels and label.
    auto slot = VEndpoint::from_value(J(R"([false, 6, "Aux"])"));
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, (VEndpoint{false, 6, "Aux"}));
    // channel counts are refused by validation, not by the reader
    EXPECT_EQ(VEndpoint::from_value(J(R"({"enabled":true,"channels":3,"label":"x"})"))->channels, 3u);
    // The reader does not check row lengths; rows of 0 and 1 slots load, and the 16-slot rule is
    // left to validate.
    auto rows = VirtualEndpoints::from_value(J(R"({"render":[],"capture":[[true,2,"x"]]})"));
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->render.empty());
    EXPECT_EQ(rows->capture.size(), 1u);

    // Refused: a missing label, an extra key, a count above the 16-bit range, a float count, a
    // number for the flag, and arrays of 2 or 4 elements.
    for (const char* bad : {
             R"({"enabled":true,"channels":2})",
             R"({"enabled":true,"channels":2,"label":"x","extra":1})",
             R"({"enabled":true,"channels":65536,"label":"x"})",
             R"({"enabled":true,"channels":2.0,"label":"x"})",
             R"({"enabled":1,"channels":2,"label":"x"})",
             R"([true,2])",
             R"([true,2,"x",1])",
         })
        EXPECT_FALSE(VEndpoint::from_value(J(bad))) << bad;
    // Both rows are required as arrays, an outer array is refused, and so is any extra key.
    for (const char* bad : {R"({"render":[]})", R"({"render":[],"capture":{}})", R"([[]])", R"({"render":[],"capture":[],"x":0})"})
        EXPECT_FALSE(VirtualEndpoints::from_value(J(bad))) << bad;
    // Duplicate keys are refused by the parser when this option is given, not by the slot reader.
    EXPECT_FALSE(json::parse(R"({"enabled":true,"enabled":true,"channels":2,"label":"x"})",
                             {json::DuplicateKeys::Refuse}));
}

TEST(VirtualEndpoints, PrettyTextKeepsDeclaredOrderAndReadsBack) {
    // Pretty text keeps the declared order enabled, channels, label, and escapes quotes inside the
    // label.
    EXPECT_EQ((VEndpoint{false, 6, "Aux \"1\""}.to_pretty()),
              "{\n  \"enabled\": false,\n  \"channels\": 6,\n  \"label\": \"Aux \\\"1\\\"\"\n}");

    VirtualEndpoints d{};
    d.capture[15] = {true, 8, "Stream"};
    std::string text;
    // Level 1 shifts the whole text right by two spaces: keys sit at four spaces and the closing
    // brace at two.
    d.write_pretty(text, 1);
    // "render" before "capture", and every slot "enabled", "channels", "label".
    EXPECT_TRUE(text.starts_with("{\n    \"render\": [\n      {\n        \"enabled\": true,\n"
                                 "        \"channels\": 2,\n        \"label\": \"Input 1\"\n      },"))
        << text;
    const auto capture = text.find("\"capture\": [");
    ASSERT_NE(capture, std::string::npos);
    EXPECT_GT(capture, text.find("\"Input 16\""));
    EXPECT_TRUE(text.ends_with("\"enabled\": true,\n        \"channels\": 8,\n        \"label\": \"Stream\"\n"
                               "      }\n    ]\n  }"))
        << text;
    EXPECT_EQ(VirtualEndpoints::from_value(J(text)).value(), d);
    EXPECT_EQ(VirtualEndpoints::from_value(J(d.to_pretty())).value(), d);
    // Empty rows are written as [] on a single line.
    EXPECT_EQ((VirtualEndpoints{{}, {}}.to_pretty()), "{\n  \"render\": [],\n  \"capture\": []\n}");
}

TEST(VirtualEndpoints, EndpointNameCarriesTheProductName) {
    // The suffix is appended with a leading space, even to an empty label. The label check refuses
    // labels that already end in it, so the suffix never appears twice.
    EXPECT_EQ(kx_proto::consts::virtual_endpoint_name("Input 1"), "Input 1 (Lumentaris)");
    EXPECT_EQ(kx_proto::consts::virtual_endpoint_name(""), " (Lumentaris)");
}
