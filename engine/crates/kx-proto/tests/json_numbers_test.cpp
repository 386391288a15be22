/*
 * Tests the number-to-text forms and the tree writers. message_number writes short text without an
 * exponent. format_f64 keeps the double digits of a widened f32 and a ".0" on whole numbers.
 * debug_number keeps ".0" but switches to an exponent at extremes. The compact and pretty writers
 * sort object keys by bytes and write NaN as null. saturate_cast and narrow_f32 clamp out-of-range
 * or NaN doubles. OrderedValue keeps insertion order until sorted() turns it into a byte-sorted
 * tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kx_proto/json/numbers.hpp"
#include "kx_proto/json/writer.hpp"

using namespace kx_proto::json;

namespace {
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
}  // namespace

// This form never uses an exponent, so 1e-7 becomes 0.0000001 and 1e30 becomes 31 digits; NaN and
// the infinities are written as words.
TEST(NumberText, MessageFormHasNoExponentNoTrailingPoint) {
    struct Case { float v; const char* text; };
    const Case cases[] = {
        {12.0f, "12"},         {-60.0f, "-60"},    {0.7f, "0.7"},        {1e-7f, "0.0000001"},
        {-0.0f, "-0"},         {0.0f, "0"},        {12.5f, "12.5"},      {kNaN, "NaN"},
        {kInf, "inf"},         {-kInf, "-inf"},    {1e30f, "1000000000000000000000000000000"},
        {-0.5f, "-0.5"},       {23520.0f, "23520"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_number(c.v), c.text) << c.text;
}

// 0.7f widened to double is 0.699999988079071, so this form shows the stored float. The exponent
// starts at 1e16 and at 1e-6, so 1e15 and 0.00001 stay plain.
TEST(NumberText, ValueTreeFormWidensFloatsAndKeepsPointZero) {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {static_cast<double>(0.7f), "0.699999988079071"},
        {static_cast<double>(0.707f), "0.7070000171661377"},
        {80.0, "80.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-1234.5, "-1234.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(NumberText, DebugFormKeepsPointZeroAndUsesExponentAtExtremes) {
    EXPECT_EQ(debug_number(1.0f), "1.0");
    EXPECT_EQ(debug_number(0.7f), "0.7");
    EXPECT_EQ(debug_number(-0.0f), "-0.0");
    EXPECT_EQ(debug_number(1e-7f), "1e-7");
    EXPECT_EQ(debug_number(1e16f), "1e16");
    EXPECT_EQ(debug_number(kNaN), "NaN");
    EXPECT_EQ(debug_number(0.25), "0.25");
}

TEST(NumberText, PrettySavedFormKeepsDoubleDigitsAndSortedKeys) {
    Value v = Value::object();
    v["gain"] = from_f32(0.7f);
    v["whole"] = from_f32(80.0f);
    v["plain"] = 0.1;  // not a widened f32: shortest double digits
    v["n"] = 3u;
    v["neg"] = -4;
    // NaN has no JSON form, so the writer emits null in both outputs.
    v["bad"] = from_f32(kNaN);
    v["list"] = Value::array({1u, Value::object()});
    EXPECT_EQ(to_pretty(v),
              "{\n  \"bad\": null,\n  \"gain\": 0.699999988079071,\n  \"list\": [\n    1,\n    {}\n  ],\n  \"n\": 3,\n"
              "  \"neg\": -4,\n  \"plain\": 0.1,\n  \"whole\": 80.0\n}");
    EXPECT_EQ(to_compact(v),
              "{\"bad\":null,\"gain\":0.699999988079071,\"list\":[1,{}],\"n\":3,\"neg\":-4,\"plain\":0.1,"
              "\"whole\":80.0}");
}

TEST(NumberText, CompactStringEscapes) {
    EXPECT_EQ(to_compact(Value("a\"b\\c\n\t\x01/é")), "\"a\\\"b\\\\c\\n\\t\\u0001/é\"");
}

// Keys sort by byte order, not by number: "10" comes before "2", and the multibyte é comes after
// ASCII z.
TEST(NumberText, KeysSortByBytes) {
    Value v = Value::object();
    v["2"] = 1u;
    v["10"] = 2u;
    v["é"] = 3u;
    v["z"] = 4u;
    EXPECT_EQ(to_compact(v), "{\"10\":2,\"2\":1,\"z\":4,\"é\":3}");
}

// Out-of-range doubles clamp to the type's limits, and negatives and NaN give zero for unsigned
// types. In-range values truncate toward zero, so -2.9 gives -2. 3.4028235e38 narrows to float
// max, not to infinity.
TEST(Conversions, SaturateInsteadOfUndefinedBehaviour) {
    EXPECT_EQ(saturate_cast<std::int32_t>(1e20), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturate_cast<std::int32_t>(-1e20), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturate_cast<std::uint32_t>(-5.0), 0u);
    EXPECT_EQ(saturate_cast<std::uint32_t>(std::nan("")), 0u);
    EXPECT_EQ(saturate_cast<std::uint64_t>(1.8446744073709552e19), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturate_cast<std::int32_t>(-2.9), -2);
    EXPECT_EQ(narrow_f32(1e300), kInf);
    EXPECT_EQ(narrow_f32(-1e39), -kInf);
    EXPECT_EQ(narrow_f32(3.4028235e38), std::numeric_limits<float>::max());
    EXPECT_EQ(narrow_f32(0.5), 0.5f);
}

// The field-order writer prints the widened 0.7f with f32 digits as 0.7. sorted() turns it into a
// value tree, which prints the double digits.
TEST(NumberText, FieldOrderTreeKeepsInsertionOrder) {
    OrderedValue o = OrderedValue::object();
    o["schema_version"] = 5u;
    o["kind"] = "settings";
    o["gain"] = static_cast<double>(0.7f);
    EXPECT_EQ(to_pretty(o), "{\n  \"schema_version\": 5,\n  \"kind\": \"settings\",\n  \"gain\": 0.7\n}");
    EXPECT_EQ(to_compact(sorted(o)), "{\"gain\":0.699999988079071,\"kind\":\"settings\",\"schema_version\":5}");
}
