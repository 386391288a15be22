/*
 * Tests the typed reading layer that runs over already-parsed JSON values. It covers primitive
 * readers that refuse a value by kind or range, a record reader driven by a field table,
 * unit-variant lookup, the expected-names list in unknown-field messages, and the strict decimal
 * parser for id keys. Every test parses its text with J first, so only reading errors reach the
 * assertions. read_pair shows the callback pattern: read_struct hands over each field's table
 * index and value, and assign stores a successful read into the member.
 */
#include <gtest/gtest.h>

#include <array>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/reader.hpp"

using namespace kx_proto::json;

namespace {
// Dereferences the parse result without checking, so every text given here must be valid JSON.
Value J(std::string_view text) { return *parse(text); }

// The member initialisers are what a read keeps when an optional field is absent: name stays
// "default" and gain stays empty.
struct Pair {
    std::uint32_t id = 0;
    std::string name = "default";
    std::optional<float> gain;
};

// The index given to the callback, the positional array order and the names in unknown-field
// messages all follow this order. Because gain is OptionalByName and sits last, the array form
// still needs all three positions, as the 2-element case shows.
constexpr std::array<FieldDesc, 3> kPairFields{{
    {"id", Presence::Required},
    {"name", Presence::Optional},
    {"gain", Presence::OptionalByName},
}};

// The switch below must stay in step with kPairFields. Refuse makes keys outside the table an
// error, and Ignore skips them.
De<Pair> read_pair(const Value& v, UnknownKeys unknown = UnknownKeys::Refuse) {
    Pair p;
    auto st = read_struct(v, {"Pair", kPairFields, unknown}, [&](std::size_t i, const Value& f) -> DeStatus {
        switch (i) {
            case 0: return assign(p.id, read_u32(f));
            case 1: return assign(p.name, read_string(f));
            // read_option lets JSON null leave gain empty, as the case with "gain":null reading ok
            // shows.
            default: return assign(p.gain, read_option(f, read_f32));
        }
    });
    // st carries only a status, so its error is rewrapped into a De<Pair>.
    if (!st) return kx_proto::Err(st.error());
    return p;
}

// Maps a result to "ok" or its message, so the table cases compare plain strings.
std::string err(const De<Pair>& r) { return r ? "ok" : r.error().message; }
}  // namespace

// Integer readers report negative and out-of-range integers as invalid values, but any float, even
// a whole one, as an invalid type. 1e2 is echoed as 100.0 because it was parsed as a float.
TEST(TypedReading, PrimitiveErrorsNameTheValueAndTheType) {
    EXPECT_EQ(read_u32(J("-1")).error().message, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_u32(J("4294967296")).error().message, "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_u32(J("1.0")).error().message, "invalid type: floating point `1.0`, expected u32");
    EXPECT_EQ(read_u32(J("1e2")).error().message, "invalid type: floating point `100.0`, expected u32");
    EXPECT_EQ(read_u16(J("\"7\"")).error().message, "invalid type: string \"7\", expected u16");
    EXPECT_EQ(read_string(J("null")).error().message, "invalid type: null, expected a string");
    EXPECT_EQ(read_bool(J("[]")).error().message, "invalid type: sequence, expected a boolean");
    EXPECT_EQ(read_f32(J("{}")).error().message, "invalid type: map, expected f32");
    EXPECT_EQ(read_i32(J("-5")).value(), -5);
    // 1e300 does not fit a float, so narrowing gives infinity rather than an error.
    EXPECT_EQ(read_f32(J("1e300")).value(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(read_f32(J("3")).value(), 3.0f);
}

// Objects are matched by key and arrays by position. A short array names the expected count, a
// long one asks for fewer elements, and a scalar names the struct.
TEST(TypedReading, RecordFromObjectOrArray) {
    struct Case { const char* text; const char* error; };
    const Case cases[] = {
        {R"({"id":1})", "ok"},
        {R"({"id":1,"name":"x","gain":null})", "ok"},
        {R"({"name":"x"})", "missing field `id`"},
        {R"({"id":1,"zz":0})", "unknown field `zz`, expected one of `id`, `name`, `gain`"},
        // keys are visited in byte order: "gain" fails before "id" is missed
        {R"({"gain":"x"})", "invalid type: string \"x\", expected f32"},
        {R"([1,"x",2.5])", "ok"},
        {R"([1,"x"])", "invalid length 2, expected struct Pair with 3 elements"},
        {R"([1])", "invalid length 1, expected struct Pair with 3 elements"},
        {R"([])", "invalid length 0, expected struct Pair with 3 elements"},
        {R"([1,"x",null,4])", "invalid length 4, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct Pair"},
        {R"(7)", "invalid type: integer `7`, expected struct Pair"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(read_pair(J(c.text))), c.error) << c.text;
    // The same unknown key passes once Ignore is chosen.
    EXPECT_EQ(err(read_pair(J(R"({"id":1,"zz":0})"), UnknownKeys::Ignore)), "ok");
    // The array form assigns by position: 5 to id, "n" to name and 0.5 to gain.
    auto p = read_pair(J(R"([5,"n",0.5])"));
    EXPECT_EQ(p->id, 5u);
    EXPECT_EQ(p->name, "n");
    EXPECT_EQ(p->gain, 0.5f);
}

// One name is quoted alone, two are joined by "or", and none gives a fixed phrase. Three or more
// use the "one of" list seen in the record test.
TEST(TypedReading, ListsOfExpectedNames) {
    std::array<std::string_view, 1> one{"a"};
    std::array<std::string_view, 2> two{"a", "b"};
    std::array<std::string_view, 0> none{};
    EXPECT_EQ(unknown_field("x", one).message, "unknown field `x`, expected `a`");
    EXPECT_EQ(unknown_field("x", two).message, "unknown field `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_field("x", none).message, "unknown field `x`, there are no fields");
}

// A variant is read from its bare name, or from an object with exactly one key whose value is
// null, and yields its index in the list. Matching is case-sensitive.
TEST(TypedReading, UnitVariantsFromNameOrSingleKeyObject) {
    std::array<std::string_view, 2> modes{"shared", "exclusive"};
    EXPECT_EQ(read_unit_variant(J(R"("exclusive")"), modes).value(), 1u);
    EXPECT_EQ(read_unit_variant(J(R"({"shared":null})"), modes).value(), 0u);
    EXPECT_EQ(read_unit_variant(J(R"("Shared")"), modes).error().message,
              "unknown variant `Shared`, expected `shared` or `exclusive`");
    EXPECT_EQ(read_unit_variant(J("3"), modes).error().message, "invalid type: integer `3`, expected string or map");
    EXPECT_FALSE(read_unit_variant(J(R"({"shared":1})"), modes));
    EXPECT_FALSE(read_unit_variant(J(R"({"shared":null,"exclusive":null})"), modes));
}

// Keys must be canonical decimal: no sign, no leading zero except "0" itself, no spaces or
// fraction, and at most 4294967295.
TEST(TypedReading, IdKeysArePlainDecimalU32) {
    EXPECT_EQ(parse_u32_key("0"), 0u);
    EXPECT_EQ(parse_u32_key("4294967295"), 4294967295u);
    for (auto bad : {"", "01", "-1", "+1", "4294967296", "1.0", " 1", "a"})
        EXPECT_FALSE(parse_u32_key(bad)) << bad;
}
