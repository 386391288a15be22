// The field-table machinery on a small record of its own: one table gives
// the strict reader (object and positional form), the value tree and the
// field-order tree.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace {

using namespace kx_proto::json;

// The enumerator values index kModes, so the order of the names must match.
enum class Mode : std::uint8_t { Soft, Hard };
constexpr std::array<std::string_view, 2> kModes{"soft", "hard"};
std::string_view wire_name(Mode m) { return kModes[static_cast<std::size_t>(m)]; }
// Gives read_unit_variant's index the Mode type so the table can use it as the field's reader. The
// cast stays in range because the read only succeeds for a name in kModes.
De<Mode> read_mode(const Value& v) {
    auto i = read_unit_variant(v, kModes);
    if (!i) return kx_proto::Err(std::move(i.error()));
    return static_cast<Mode>(*i);
}

// All three hooks delegate to kInner. The tests read it both as an object and as [on, gain].
struct Inner {
    bool on = false;
    float gain = 0.0f;

    static De<Inner> from_value(const Value& v);
    Value to_value() const;
    OrderedValue to_ordered_value() const;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// Every member is listed in kRec, and the table's order is the positional order and the
// field-order output order.
struct Rec {
    std::string name;
    std::uint16_t count = 0;
    Mode mode = Mode::Soft;
    Inner inner;
    std::optional<std::string> note;       // null when absent
    std::optional<std::uint32_t> limit;    // left out when absent
    std::vector<std::uint8_t> groups;
    std::map<std::uint32_t, Inner> by_id;  // an id map
    friend bool operator==(const Rec&, const Rec&) = default;
};

// This field order fixes Inner's positional form as [on, gain], used by the inner and by_id cases.
constexpr auto kInner = table<Inner>("Inner", field("on", &Inner::on), field("gain", &Inner::gain));
De<Inner> Inner::from_value(const Value& v) { return read_table(v, kInner); }
Value Inner::to_value() const { return write_table<Value>(*this, kInner); }
OrderedValue Inner::to_ordered_value() const { return write_table<OrderedValue>(*this, kInner); }

// A field without a marker is required. optional() lets a field be missing from an object or left
// off the end of an array. optional_by_name() allows only the object case, so an array needs at
// least five elements. omit_absent() drops an empty limit from the output, while an empty note is
// written as null.
constexpr auto kRec = table<Rec>("Rec",
                                 field("name", &Rec::name),
                                 field("count", &Rec::count),
                                 field("mode", &Rec::mode, read_mode),
                                 field("inner", &Rec::inner),
                                 field("note", &Rec::note).optional_by_name(),
                                 field("limit", &Rec::limit).optional().omit_absent(),
                                 field("groups", &Rec::groups).optional(),
                                 field("by_id", &Rec::by_id).optional());

// The ids 2 and 10 order differently by bytes and by number, which the writer tests rely on.
Rec sample() {
    Rec r;
    r.name = "a";
    r.count = 3;
    r.mode = Mode::Hard;
    r.inner = {true, 0.7f};
    r.note = "n";
    r.limit = 9;
    r.groups = {1, 4};
    r.by_id = {{2, Inner{true, 1.0f}}, {10, Inner{}}};
    return r;
}

// Dereferences the parse result without checking, so the text must be valid JSON.
Value J(std::string_view text) { return *parse(text); }

std::string read_error(std::string_view text) {
    auto r = read_table(J(text), kRec);
    return r ? std::string("ok") : r.error().message;
}

TEST(FieldTable, ObjectFormReadsEveryFieldAndKeepsDefaultsOfMissingOptionalOnes) {
    auto r = read_table(J(R"({"name":"a","count":3,"mode":"hard","inner":{"on":true,"gain":0.7},"note":"n",)"
                          R"("limit":9,"groups":[1,4],"by_id":{"10":{"on":false,"gain":0},"2":[true,1]}})"),
                        kRec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, sample());

    // mode is given as a single-key object and inner positionally. The absent optional fields keep
    // their defaults.
    auto minimal = read_table(J(R"({"name":"b","count":0,"mode":{"soft":null},"inner":[false,0.5]})"), kRec);
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->note, std::nullopt);
    EXPECT_EQ(minimal->limit, std::nullopt);
    EXPECT_TRUE(minimal->groups.empty());
    EXPECT_EQ(minimal->inner, (Inner{false, 0.5f}));
}

// Errors come from the same primitive and struct readers as before. "01" fails as an invalid
// string value because of its leading zero.
TEST(FieldTable, ReaderRefusesWithTheReadersOwnTexts) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"count":0,"mode":"soft","inner":[false,0]})", "missing field `name`"},
        {R"({"name":"a","mode":"soft"})", "missing field `count`"},
        {R"({"name":"a","count":0,"mode":"soft","inner":[false,0],"zz":1})",
         "unknown field `zz`, expected one of `name`, `count`, `mode`, `inner`, `note`, `limit`, `groups`, `by_id`"},
        {R"({"name":"a","count":70000,"mode":"soft","inner":[false,0]})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"name":"a","count":0,"mode":"loud","inner":[false,0]})",
         "unknown variant `loud`, expected `soft` or `hard`"},
        {R"({"name":"a","count":0,"mode":"soft","inner":[false]})", "invalid length 1, expected struct Inner with 2 elements"},
        {R"({"name":"a","count":0,"mode":"soft","inner":[false,0],"by_id":{"01":[true,0]}})",
         "invalid value: string \"01\", expected u32"},
        {R"({"name":"a","count":0,"mode":"soft","inner":[false,0],"by_id":[]})",
         "invalid type: sequence, expected a map"},
        {R"("a")", "invalid type: string \"a\", expected struct Rec"},
        // Positional form: the fields marked optional may be left off the
        // end, a field optional only by name may not.
        {R"(["a",0,"soft",[false,0]])", "invalid length 4, expected struct Rec with 8 elements"},
        {R"(["a",0,"soft",[false,0],null])", "ok"},
        {R"(["a",0,"soft",[false,0],null,1,[],{},5])", "invalid length 9, expected fewer elements in array"},
        {R"(["a",0,"soft",[false,0],null,-1])", "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

// kInner stays strict, as the second read shows.
TEST(FieldTable, UnknownKeysMayBeIgnored) {
    constexpr auto lenient = kInner.ignore_unknown();
    auto r = read_table(J(R"({"on":true,"gain":2,"extra":[1]})"), lenient);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Inner{true, 2.0f}));
    EXPECT_EQ(read_table(J(R"({"on":true,"gain":2,"extra":1})"), kInner).error().message,
              "unknown field `extra`, expected `on` or `gain`");
}

// The value tree sorts keys by bytes everywhere, putting "10" before "2", and shows gain as the
// widened double.
TEST(FieldTable, BothTreesFollowTheTable) {
    Rec r = sample();
    EXPECT_EQ(to_compact(write_table<Value>(r, kRec)),
              R"({"by_id":{"10":{"gain":0.0,"on":false},"2":{"gain":1.0,"on":true}},"count":3,"groups":[1,4],)"
              R"("inner":{"gain":0.699999988079071,"on":true},"limit":9,"mode":"hard","name":"a","note":"n"})");
    // Field order, ids ascending numerically, f32 digits.
    EXPECT_EQ(to_pretty(write_table<OrderedValue>(r, kRec)),
              "{\n  \"name\": \"a\",\n  \"count\": 3,\n  \"mode\": \"hard\",\n"
              "  \"inner\": {\n    \"on\": true,\n    \"gain\": 0.7\n  },\n  \"note\": \"n\",\n  \"limit\": 9,\n"
              "  \"groups\": [\n    1,\n    4\n  ],\n  \"by_id\": {\n    \"2\": {\n      \"on\": true,\n"
              "      \"gain\": 1.0\n    },\n    \"10\": {\n      \"on\": false,\n      \"gain\": 0.0\n    }\n  }\n}");

    // An absent optional is null or left out, as the table says.
    r.note.reset();
    r.limit.reset();
    // NaN gain is written as null. note lacks omit_absent, so it appears as null, while limit
    // disappears.
    r.inner.gain = std::numeric_limits<float>::quiet_NaN();
    std::string compact;
    // write_compact writes into a caller-owned string rather than returning one.
    write_compact(compact, write_table<OrderedValue>(r, kRec));
    EXPECT_EQ(compact,
              R"({"name":"a","count":3,"mode":"hard","inner":{"on":true,"gain":null},"note":null,"groups":[1,4],)"
              R"("by_id":{"2":{"on":true,"gain":1.0},"10":{"on":false,"gain":0.0}}})");
}

// Checks three round trips: the value tree read directly, the pretty field-order text reparsed,
// and the field-order values taken positionally.
TEST(FieldTable, WhatIsWrittenReadsBackInBothForms) {
    const Rec r = sample();
    auto from_tree = read_table(write_table<Value>(r, kRec), kRec);
    ASSERT_TRUE(from_tree) << from_tree.error().message;
    EXPECT_EQ(*from_tree, r);
    auto from_text = read_table(J(to_pretty(write_table<OrderedValue>(r, kRec))), kRec);
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, r);

    // The field-order tree's values, in order, are the positional form.
    const OrderedValue ordered = write_table<OrderedValue>(r, kRec);
    Value positional = Value::array();
    // sorted() turns each nested OrderedValue into a Value for the array. Positions line up only
    // because sample sets limit; an omitted limit would shift the later values left.
    for (const auto& [key, value] : ordered.items()) positional.push_back(sorted(value));
    auto from_array = read_table(positional, kRec);
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(*from_array, r);
}

TEST(FieldTable, NestedFieldOrderTextTakesTheDepth) {
    std::string out = "[";
    // Depth 1 indents the inner lines by four spaces and the closing brace by two, as for an
    // object already one container deep.
    write_pretty(out, Inner{true, 0.5f}.to_ordered_value(), 1);
    EXPECT_EQ(out, "[{\n    \"on\": true,\n    \"gain\": 0.5\n  }");
}

}  // namespace
