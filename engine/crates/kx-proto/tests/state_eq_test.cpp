/*
 * Covers the equaliser model: validating an Eq of six bands, EqType wire names, reading EqBand and
 * Eq from object or array JSON, writing them back, and the built-in preset table. validate reports
 * only the first fault it finds. It checks the band count first, then scans bands in index order
 * against frequency 20..20000, gain -18..18 and q 0.1..18. Reading errors are compared as display
 * text through the shared test helpers. The writer tests pin two forms: the value tree with sorted
 * keys and floats widened to double, and to_pretty, which keeps field order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/presets.hpp"
#include "kx_proto/state/eq.hpp"

#include "test_util.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

namespace {
using kx_proto::testing::J;
using kx_proto::testing::check_text;
using kx_proto::testing::read_text;
}  // namespace

TEST(EqValidation, FirstFaultInFixedOrder) {
    struct Case {
        const char* what;
        std::function<void(Eq&)> edit;
        const char* expected;
    };
    const float inf = INFINITY;
    // The default equaliser passes. With seven bands, the count is reported ahead of the bad band
    // 0. Band 2 is reported ahead of band 4, and within a band, frequency and gain are each
    // reported ahead of q. Infinity and NaN are refused and printed as "inf" and "NaN", the bounds
    // are inclusive, and disabled flags exempt nothing.
    const Case cases[] = {
        {"default", [](Eq&) {}, "ok"},
        {"five bands", [](Eq& e) { e.bands.pop_back(); }, "exactly 6 bands required at /strips/5/eq/bands"},
        {"seven bands, the extra one bad",
         [](Eq& e) {
             e.bands.push_back(EqBand{});
             e.bands[0].freq_hz = 1;
         },
         "exactly 6 bands required at /strips/5/eq/bands"},
        {"lowest band first",
         [](Eq& e) {
             e.bands[4].gain_db = 30;
             e.bands[2].freq_hz = 10;
             e.bands[2].q = 30;
         },
         "10 out of range 20..20000 at /strips/5/eq/bands/2/freq_hz"},
        {"gain before q",
         [](Eq& e) {
             e.bands[1].gain_db = -18.5f;
             e.bands[1].q = 0;
         },
         "-18.5 out of range -18..18 at /strips/5/eq/bands/1/gain_db"},
        {"q low", [](Eq& e) { e.bands[5].q = 0.05f; }, "0.05 out of range 0.1..18 at /strips/5/eq/bands/5/q"},
        {"frequency high", [](Eq& e) { e.bands[0].freq_hz = 25000; },
         "25000 out of range 20..20000 at /strips/5/eq/bands/0/freq_hz"},
        {"infinity", [&](Eq& e) { e.bands[3].freq_hz = inf; }, "inf out of range 20..20000 at /strips/5/eq/bands/3/freq_hz"},
        {"NaN", [](Eq& e) { e.bands[3].q = NAN; }, "NaN out of range 0.1..18 at /strips/5/eq/bands/3/q"},
        {"bounds pass",
         [](Eq& e) {
             e.bands[0] = {false, EqType::Notch, 20, -18, 0.1f};
             e.bands[1] = {true, EqType::LowPass, 20000, 18, 18};
         },
         "ok"},
        {"disabled band and equaliser still checked",
         [](Eq& e) {
             e.enabled = false;
             e.bands[2].enabled = false;
             e.bands[2].gain_db = 19;
         },
         "19 out of range -18..18 at /strips/5/eq/bands/2/gain_db"},
    };
    for (const auto& c : cases) {
        Eq eq;
        c.edit(eq);
        EXPECT_EQ(check_text(eq.validate("/strips/5/eq")), c.expected) << c.what;
    }
}

TEST(EqType, IndexOrderIsFixed) {
    const char* names[] = {"high_pass_12", "high_pass_24", "low_shelf", "bell", "high_shelf", "low_pass", "notch"};
    for (std::uint8_t i = 0; i < 7; ++i) {
        // Enum values 0..6 map to these names in this order, in both directions.
        EXPECT_EQ(wire_name(static_cast<EqType>(i)), names[i]);
        EXPECT_EQ(*read_eq_type(json::Value(names[i])), static_cast<EqType>(i));
    }
    // The object form is accepted only as a single known name whose value is null. A non-null
    // value, an empty object, two keys, an unknown name, a number or null is refused.
    EXPECT_EQ(*read_eq_type(J(R"({"notch":null})")), EqType::Notch);
    for (auto bad : {R"({"notch":1})", R"({})", R"("peak")", R"({"bell":null,"notch":null})", "3", "null"})
        EXPECT_FALSE(read_eq_type(J(bad))) << bad;
}

TEST(EqReading, ObjectAndArrayForms) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A band reads from an object with its five keys in any order, or from a five-element array.
    // The message names the first problem found: wrong length, missing field, unknown field, wrong
    // type or unknown variant.
    const Case bands[] = {
        {R"({"enabled":true,"type":"bell","freq_hz":1000,"gain_db":0,"q":1})", "ok"},
        {R"({"q":1,"gain_db":0.5,"freq_hz":1000.5,"type":{"notch":null},"enabled":false})", "ok"},
        {R"([true,"bell",1000,0,1])", "ok"},
        {R"([true,"bell",1000,0])", "invalid length 4, expected struct EqBand with 5 elements"},
        {R"([true,"bell",1000,0,1,2])", "invalid length 6, expected fewer elements in array"},
        {R"({"enabled":true,"type":"bell","freq_hz":1000,"gain_db":0})", "missing field `q`"},
        {R"({"enabled":true,"type":"bell","frequency":1,"freq_hz":1000,"gain_db":0,"q":1})",
         "unknown field `frequency`, expected one of `enabled`, `type`, `freq_hz`, `gain_db`, `q`"},
        {R"({"enabled":1,"type":"bell","freq_hz":1000,"gain_db":0,"q":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"enabled":true,"type":"peak","freq_hz":1000,"gain_db":0,"q":1})",
         "unknown variant `peak`, expected one of `high_pass_12`, `high_pass_24`, `low_shelf`, `bell`, "
         "`high_shelf`, `low_pass`, `notch`"},
    };
    for (const auto& c : bands) EXPECT_EQ(read_text(EqBand::from_value(J(c.text))), c.error) << c.text;
    // Array elements map by position to enabled, type, freq_hz, gain_db and q.
    EXPECT_EQ(*EqBand::from_value(J(R"([true,"bell",1000,0,1])")), (EqBand{true, EqType::Bell, 1000, 0, 1}));

    // Beyond f32 range reads as infinity and is then refused by the check.
    auto big = EqBand::from_value(J(R"([true,"bell",1e39,0,1])"));
    ASSERT_TRUE(big);
    EXPECT_EQ(check_text(big->validate("/b")), "inf out of range 20..20000 at /b/freq_hz");

    // An empty band list reads without error: the six-band rule belongs to validate, not to
    // reading. Errors in a nested band come out with the band's own message.
    const Case eqs[] = {
        {R"({"enabled":true,"bands":[]})", "ok"},
        {R"([false,[[true,"bell",1000,0,1]]])", "ok"},
        {R"([false])", "invalid length 1, expected struct Eq with 2 elements"},
        {R"({"bands":[]})", "missing field `enabled`"},
        {R"({"enabled":true,"bands":[],"preset":"flat"})", "unknown field `preset`, expected `enabled` or `bands`"},
        {R"({"enabled":true,"bands":[[true]]})", "invalid length 1, expected struct EqBand with 5 elements"},
    };
    for (const auto& c : eqs) EXPECT_EQ(read_text(Eq::from_value(J(c.text))), c.error) << c.text;
}

TEST(EqWriting, ValueTreeWidensAndFileTextKeepsFieldOrder) {
    Eq eq;
    eq.bands[0].freq_hz = INFINITY;
    // The value tree sorts keys and widens floats, so 0.7f prints as its double expansion.
    EXPECT_EQ(json::to_compact(eq.bands[1].to_value()),
              R"({"enabled":false,"freq_hz":250.0,"gain_db":0.0,"q":0.699999988079071,"type":"bell"})");
    // A non-finite frequency is written as null.
    EXPECT_TRUE(eq.to_value()["bands"][0]["freq_hz"].is_null());
    EXPECT_EQ(json::to_compact(eq.to_value()).substr(0, 10), R"({"bands":[)");

    Eq one;
    one.enabled = true;
    one.bands = {EqBand{true, EqType::HighShelf, 10000, 2, 0.7f}};
    // to_pretty keeps field order, enabled before bands, prints floats short and gives whole
    // numbers a trailing .0.
    EXPECT_EQ(one.to_pretty(),
              "{\n"
              "  \"enabled\": true,\n"
              "  \"bands\": [\n"
              "    {\n"
              "      \"enabled\": true,\n"
              "      \"type\": \"high_shelf\",\n"
              "      \"freq_hz\": 10000.0,\n"
              "      \"gain_db\": 2.0,\n"
              "      \"q\": 0.7\n"
              "    }\n"
              "  ]\n"
              "}");

    Eq def;
    // The default equaliser survives a round trip through both the pretty text and the value tree.
    EXPECT_EQ(*Eq::from_value(*json::parse(def.to_pretty())), def);
    EXPECT_EQ(*Eq::from_value(def.to_value()), def);
}

TEST(EqPresets, TableAsListed) {
    using presets::EqPresetCategory;
    // There are eight presets in a fixed order under version 1. Each preset's bands pass validate
    // once wrapped in an Eq, which also means each has exactly six bands.
    const auto r = presets::eq_presets();
    EXPECT_EQ(r.version, 1u);
    struct Row {
        const char* id;
        const char* name;
        EqPresetCategory category;
    };
    const Row rows[] = {
        {"voice_clear", "Voice \xe2\x80\x93 clear", EqPresetCategory::Voice},
        {"voice_warm", "Voice \xe2\x80\x93 warm", EqPresetCategory::Voice},
        {"podcast_radio", "Podcast / radio", EqPresetCategory::Voice},
        {"low_cut", "Low cut (rumble)", EqPresetCategory::Utility},
        {"bass_boost", "Bass boost", EqPresetCategory::Music},
        {"music_loudness", "Music \xe2\x80\x93 loudness", EqPresetCategory::Music},
        {"game_footsteps", "Game \xe2\x80\x93 footsteps", EqPresetCategory::Game},
        {"flat", "Flat", EqPresetCategory::Utility},
    };
    ASSERT_EQ(r.presets.size(), std::size(rows));
    for (std::size_t i = 0; i < r.presets.size(); ++i) {
        const auto& p = r.presets[i];
        EXPECT_EQ(p.id, rows[i].id);
        EXPECT_EQ(p.name, rows[i].name);
        EXPECT_EQ(p.category, rows[i].category);
        Eq eq{false, p.bands};
        EXPECT_TRUE(eq.validate("/p")) << p.id;
    }
    EXPECT_EQ(r.presets.back().bands, Eq{}.bands);  // "flat" is the default equaliser

    // Spot checks of the cells that are easy to mistype.
    const auto& clear = r.presets[0].bands;
    EXPECT_EQ(clear[0], (EqBand{true, EqType::HighPass24, 80, 0, 0.70710677f}));
    EXPECT_EQ(clear[5], (EqBand{false, EqType::Bell, 14000, 0, 0.7f}));
    EXPECT_EQ(r.presets[1].bands[3], (EqBand{true, EqType::Bell, 2500, 1.5f, 0.8f}));
    EXPECT_EQ(r.presets[2].bands[5], (EqBand{true, EqType::LowPass, 15000, 0, 0.70710677f}));
    EXPECT_EQ(r.presets[5].bands[0], (EqBand{false, EqType::Bell, 40, 0, 0.7f}));
    EXPECT_EQ(r.presets[5].bands[2], (EqBand{true, EqType::Bell, 1000, -1, 0.5f}));
    EXPECT_EQ(r.presets[6].bands[4], (EqBand{true, EqType::Bell, 5000, 3, 1.5f}));

    // Calling again returns an equal table.
    EXPECT_EQ(presets::eq_presets(), r);
}

TEST(EqPresets, ReplyFormHasSortedKeys) {
    // The reply's value tree sorts keys, so each preset starts with bands, followed by category,
    // id and name, and version comes last at the top level.
    const std::string text = json::to_compact(presets::eq_presets().to_value());
    EXPECT_EQ(text.substr(0, 21), R"({"presets":[{"bands":)");
    EXPECT_NE(text.find(R"(],"category":"voice","id":"voice_clear","name":"Voice )"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("id":"flat","name":"Flat"}],"version":1})")) << text.substr(text.size() - 40);
}
