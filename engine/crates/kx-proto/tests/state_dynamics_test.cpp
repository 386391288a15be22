/*
 * Tests the strip and bus dynamics records Gate, Comp and Denoise, plus the denoise strength
 * range. Validation checks fields in declaration order and reports only the first out-of-range
 * one, whether or not the processor is enabled. Reading accepts a keyed object or a positional
 * array, requires every key and refuses extras and wrong types. Writing is checked both as a
 * sorted value tree and as pretty text in field order, with round trips back through reading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/state/dynamics.hpp"

#include "test_util.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

namespace {
using kx_proto::testing::J;
using kx_proto::testing::check_text;
using kx_proto::testing::read_text;
}  // namespace

// Aggregate order is enabled, threshold, range, attack, hold, release. Bounds are inclusive:
// threshold 0, hold 0, and the full minimum and maximum sets pass, while 0.1 above or below fails.
TEST(GateValidation, RangesAndOrder) {
    struct Case {
        std::function<void(Gate&)> edit;
        const char* expected;
    };
    const Case cases[] = {
        {[](Gate&) {}, "ok"},
        {[](Gate& g) { g.threshold_db = 0; }, "ok"},
        {[](Gate& g) { g.hold_ms = 0; }, "ok"},
        {[](Gate& g) { g = {true, -80, 80, 50, 500, 2000}; }, "ok"},
        {[](Gate& g) { g = {false, 0, 0, 0.1f, 0, 10}; }, "ok"},
        {[](Gate& g) { g.threshold_db = 0.5f; }, "0.5 out of range -80..0 at /strips/1/gate/threshold_db"},
        {[](Gate& g) { g.range_db = -1; }, "-1 out of range 0..80 at /strips/1/gate/range_db"},
        {[](Gate& g) { g.attack_ms = 0; }, "0 out of range 0.1..50 at /strips/1/gate/attack_ms"},
        {[](Gate& g) { g.attack_ms = 150; }, "150 out of range 0.1..50 at /strips/1/gate/attack_ms"},
        {[](Gate& g) { g.hold_ms = 501; }, "501 out of range 0..500 at /strips/1/gate/hold_ms"},
        {[](Gate& g) { g.release_ms = INFINITY; }, "inf out of range 10..2000 at /strips/1/gate/release_ms"},
        // switched off is checked the same; the earliest field wins
        {[](Gate& g) { g = {false, 1, 90, 0, -1, 0}; }, "1 out of range -80..0 at /strips/1/gate/threshold_db"},
        {[](Gate& g) { g = {false, -10, NAN, 0, -1, 0}; }, "NaN out of range 0..80 at /strips/1/gate/range_db"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Gate g;
        cases[i].edit(g);
        EXPECT_EQ(check_text(g.validate("/strips/1/gate")), cases[i].expected) << "case " << i;
    }
}

// Aggregate order is enabled, threshold, ratio, attack, release, knee, makeup. Compressor attack
// allows up to 200 ms, so 150 passes here although the gate refuses it.
TEST(CompValidation, RangesAndOrder) {
    struct Case {
        std::function<void(Comp&)> edit;
        const char* expected;
    };
    const Case cases[] = {
        {[](Comp&) {}, "ok"},
        {[](Comp& c) { c.ratio = 1; }, "ok"},
        {[](Comp& c) { c.attack_ms = 150; }, "ok"},
        {[](Comp& c) { c = {true, -60, 20, 200, 2000, 12, 24}; }, "ok"},
        {[](Comp& c) { c = {false, 0, 1, 0.1f, 10, 0, 0}; }, "ok"},
        {[](Comp& c) { c.ratio = 0.5f; }, "0.5 out of range 1..20 at /buses/2/comp/ratio"},
        {[](Comp& c) { c.threshold_db = -61; }, "-61 out of range -60..0 at /buses/2/comp/threshold_db"},
        {[](Comp& c) { c.attack_ms = 201; }, "201 out of range 0.1..200 at /buses/2/comp/attack_ms"},
        {[](Comp& c) { c.release_ms = 9; }, "9 out of range 10..2000 at /buses/2/comp/release_ms"},
        {[](Comp& c) { c.knee_db = 12.5f; }, "12.5 out of range 0..12 at /buses/2/comp/knee_db"},
        {[](Comp& c) { c.makeup_db = -0.1f; }, "-0.1 out of range 0..24 at /buses/2/comp/makeup_db"},
        {[](Comp& c) {
             // Threshold and makeup are both bad here, and threshold comes first in declaration
             // order, so it is the one reported.
             c.threshold_db = 5;
             c.makeup_db = 30;
         },
         "5 out of range -60..0 at /buses/2/comp/threshold_db"},
        {[](Comp& c) {
             c.enabled = false;
             // Disabling does not skip validation, and negative infinity is reported as "-inf".
             c.knee_db = -INFINITY;
         },
         "-inf out of range 0..12 at /buses/2/comp/knee_db"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Comp c;
        cases[i].edit(c);
        EXPECT_EQ(check_text(c.validate("/buses/2/comp")), cases[i].expected) << "case " << i;
    }
}

// The range object returns success inside 0..1 inclusive, or an error text that carries the path
// it is given.
TEST(DenoiseStrength, RangeUsedByTheStripCheck) {
    EXPECT_TRUE(kDenoiseStrengthRange.check("/strips/2/denoise/strength", 0));
    EXPECT_TRUE(kDenoiseStrengthRange.check("/strips/2/denoise/strength", 1));
    EXPECT_EQ(check_text(kDenoiseStrengthRange.check("/strips/2/denoise/strength", 1.5f)),
              "1.5 out of range 0..1 at /strips/2/denoise/strength");
}

// Every default is disabled and passes its own validation, so new strips and buses start valid.
TEST(DynamicsDefaults, EveryProcessorStartsOff) {
    EXPECT_EQ(Gate{}, (Gate{false, -50, 40, 1, 50, 200}));
    EXPECT_EQ(Comp{}, (Comp{false, -20, 3, 10, 150, 6, 0}));
    EXPECT_EQ(Denoise{}, (Denoise{false, 1}));
    EXPECT_TRUE(Gate{}.validate("/g"));
    EXPECT_TRUE(Comp{}.validate("/c"));
}

// Each reader is wrapped to return "ok" or the error message, so one table covers all three types.
// Positional arrays must match the field count exactly, every key is required, and unknown keys,
// strings for numbers or booleans, and null are refused.
TEST(DynamicsReading, AllKeysRequiredAndArraysOfExactLength) {
    struct Case {
        std::function<std::string(const json::Value&)> read;
        const char* text;
        const char* error;
    };
    auto gate = [](const json::Value& v) { return read_text(Gate::from_value(v)); };
    auto comp = [](const json::Value& v) { return read_text(Comp::from_value(v)); };
    auto denoise = [](const json::Value& v) { return read_text(Denoise::from_value(v)); };
    const Case cases[] = {
        {gate, R"({"enabled":true,"threshold_db":-50,"range_db":40,"attack_ms":1,"hold_ms":50,"release_ms":200})", "ok"},
        {gate, R"([true,-50,40,1,50,200])", "ok"},
        {gate, R"({"enabled":true,"threshold_db":-50,"range_db":40,"attack_ms":1,"hold_ms":50,"release_ms":200,"knee_db":1})",
         "unknown field `knee_db`, expected one of `enabled`, `threshold_db`, `range_db`, `attack_ms`, `hold_ms`, "
         "`release_ms`"},
        {gate, R"({"enabled":true,"threshold_db":-50,"range_db":40,"attack_ms":1,"hold_ms":50})",
         "missing field `release_ms`"},
        {gate, R"([true,-50,40,1,50,200,0])", "invalid length 7, expected fewer elements in array"},
        {gate, R"({"enabled":"yes","threshold_db":-50,"range_db":40,"attack_ms":1,"hold_ms":50,"release_ms":200})",
         "invalid type: string \"yes\", expected a boolean"},
        {comp, R"([true,-20,3,10,150,6,0])", "ok"},
        {comp, R"([true,-20,3,10,150,6])", "invalid length 6, expected struct Comp with 7 elements"},
        {comp, R"({"enabled":true,"threshold_db":-20,"ratio":3,"attack_ms":10,"release_ms":150,"makeup_db":0})",
         "missing field `knee_db`"},
        {comp, R"({"enabled":true,"threshold_db":-20,"ratio":"3","attack_ms":10,"release_ms":150,"knee_db":6,"makeup_db":0})",
         "invalid type: string \"3\", expected f32"},
        {denoise, R"({"enabled":false,"strength":0.5})", "ok"},
        {denoise, R"([true])", "invalid length 1, expected struct Denoise with 2 elements"},
        {denoise, R"({"enabled":false})", "missing field `strength`"},
        {denoise, R"(null)", "invalid type: null, expected struct Denoise"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(J(c.text)), c.error) << c.text;

    // Positional values fill fields in aggregate order, and the integer 4 reads as ratio 4.0.
    auto comp7 = Comp::from_value(J("[true,-10,4,5,100,3,2.5]"));
    EXPECT_EQ(*comp7, (Comp{true, -10, 4, 5, 100, 3, 2.5f}));

    // 1e39 overflows f32 to infinity on read; only validation rejects it.
    auto big = Gate::from_value(J("[true,-50,40,1,50,1e39]"));
    ASSERT_TRUE(big);
    EXPECT_EQ(check_text(big->validate("/strips/1/gate")), "inf out of range 10..2000 at /strips/1/gate/release_ms");
}

// Compact output widens f32 to double, so 0.7f shows as 0.699999988079071, and NaN is written as
// null. Pretty output prints the short f32 form, 0.7, in field order.
TEST(DynamicsWriting, SortedTreeAndFieldOrderFile) {
    EXPECT_EQ(json::to_compact(Gate{}.to_value()),
              R"({"attack_ms":1.0,"enabled":false,"hold_ms":50.0,"range_db":40.0,"release_ms":200.0,"threshold_db":-50.0})");
    EXPECT_EQ(json::to_compact(Comp{}.to_value()),
              R"({"attack_ms":10.0,"enabled":false,"knee_db":6.0,"makeup_db":0.0,"ratio":3.0,"release_ms":150.0,"threshold_db":-20.0})");
    EXPECT_EQ(json::to_compact((Denoise{true, 0.7f}.to_value())), R"({"enabled":true,"strength":0.699999988079071})");
    EXPECT_EQ(json::to_compact((Denoise{true, NAN}.to_value())), R"({"enabled":true,"strength":null})");

    EXPECT_EQ((Denoise{true, 0.7f}.to_pretty()), "{\n  \"enabled\": true,\n  \"strength\": 0.7\n}");
    EXPECT_EQ(Comp{}.to_pretty(),
              "{\n  \"enabled\": false,\n  \"threshold_db\": -20.0,\n  \"ratio\": 3.0,\n  \"attack_ms\": 10.0,\n"
              "  \"release_ms\": 150.0,\n  \"knee_db\": 6.0,\n  \"makeup_db\": 0.0\n}");

    const Gate g{true, -33.3f, 12, 0.1f, 0, 1999};
    // Edge values such as hold 0 and attack 0.1 survive both the pretty-text and the value-tree
    // round trips exactly.
    EXPECT_EQ(*Gate::from_value(*json::parse(g.to_pretty())), g);
    EXPECT_EQ(*Gate::from_value(g.to_value()), g);
}
