/*
 * Tests the JSON Patch code. diff compares two JSON values and appends add, remove and replace
 * operations to an OpList; read_op, read_ops, write_op and ops_to_json read and print single
 * operations and whole lists. diff_text runs diff from the root path on two parsed texts and
 * prints the result, so each expectation is exact output text, including key order and number
 * formatting.
 */
#include <gtest/gtest.h>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/patch/json_patch.hpp"

#include "test_util.hpp"

using namespace kx_proto;
using patch::JsonPatchOp;
using patch::OpList;

namespace {
using kx_proto::testing::J;

// Starts from an empty list and the empty root path, so emitted paths begin with "/", except a
// root replace, whose path is "".
std::string diff_text(std::string_view a, std::string_view b) {
    OpList ops;
    patch::diff(J(a), J(b), "", ops);
    return patch::ops_to_json(ops);
}
}  // namespace

// Objects are compared key by key, but arrays are compared whole and replaced as one value (the /c
// case). Integers and floats differ (1 against 1.0), while 0.0 and -0.0 count as equal. Keys are
// visited in plain byte order, so "10" comes before "2".
TEST(Diff, OrderAndShapeOfOperations) {
    struct Case { const char* old_v; const char* new_v; const char* ops; };
    const Case cases[] = {
        {R"({"a":1,"b":{"x":true},"c":[1]})", R"({"b":{"x":false},"c":[1,2],"d":null})",
         R"([{"op":"remove","path":"/a"},{"op":"replace","path":"/b/x","value":false},)"
         R"({"op":"replace","path":"/c","value":[1,2]},{"op":"add","path":"/d","value":null}])"},
        {R"({"x":{"a":1}})", R"({"x":{"a":1}})", "[]"},
        {R"({"2":1})", R"({"10":5,"2":1})", R"([{"op":"add","path":"/10","value":5}])"},
        {R"({"a":1})", R"({"a":1.0})", R"([{"op":"replace","path":"/a","value":1.0}])"},
        {R"({"a":0.0})", R"({"a":-0.0})", "[]"},
        {R"({"a":-1})", R"({"a":-1.0})", R"([{"op":"replace","path":"/a","value":-1.0}])"},
        {R"(1)", R"("x")", R"([{"op":"replace","path":"","value":"x"}])"},
        {R"({"a":null})", R"({"a":3})", R"([{"op":"replace","path":"/a","value":3}])"},
        {R"({"a":[{"k":1}]})", R"({"a":[{"k":1}]})", "[]"},
        {R"({"a":[{"k":1}]})", R"({"a":[{"k":1.0}]})", R"([{"op":"replace","path":"/a","value":[{"k":1.0}]}])"},
        {R"({"10":{"v":1},"2":{"v":1}})", R"({"10":{"v":2},"2":{"v":2}})",
         R"([{"op":"replace","path":"/10/v","value":2},{"op":"replace","path":"/2/v","value":2}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(diff_text(c.old_v, c.new_v), c.ops) << c.old_v << " -> " << c.new_v;
}

// Emitted paths escape key characters, "/" as "~1" and "~" as "~0", so the key "a/b~c" becomes
// "/a~1b~0c".
TEST(Diff, EscapesTokensAndVisitsOldKeysFirst) {
    EXPECT_EQ(diff_text(R"({"a/b~c":1})", R"({"a/b~c":2})"), R"([{"op":"replace","path":"/a~1b~0c","value":2}])");
    // "/" (0x2F) sorts before "~" (0x7E); removals of old keys come before adds.
    EXPECT_EQ(diff_text(R"({"~":1,"b":1})", R"({"/":1,"b":2})"),
              R"([{"op":"replace","path":"/b","value":2},{"op":"remove","path":"/~0"},{"op":"add","path":"/~1","value":1}])");
}

// Signed 3 and unsigned 3u compare equal, so the integer's storage type does not matter, but 3
// against 3.0 still gives a replace. The list is shared across the three calls, so the size is
// cumulative.
TEST(Diff, IntegersCompareByValueWhateverTheirStorage) {
    OpList ops;
    patch::diff(json::Value(3), json::Value(3u), "", ops);
    patch::diff(json::Value(-3), json::Value(-3), "", ops);
    EXPECT_TRUE(ops.empty());
    patch::diff(json::Value(3), json::Value(3.0), "", ops);
    EXPECT_EQ(ops.size(), 1u);
}

// diff only appends: an entry already in the list stays first, and the given prefix "/root" is
// joined with each key to form "/root/a".
TEST(Diff, AppendsWithoutTouchingExistingEntries) {
    OpList ops{JsonPatchOp::remove("/keep")};
    patch::diff(J(R"({"a":1})"), J(R"({"a":2})"), "/root", ops);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0], JsonPatchOp::remove("/keep"));
    EXPECT_EQ(ops[1], JsonPatchOp::replace("/root/a", 2u));
}

// An operation may be an object with its fields in any order or a positional array [op, path,
// value]. write_op always prints op, path, value in that order, and omits value for remove. The
// object form ignores extra fields, while the array form refuses extra elements. In the "invalid
// length N" messages, N counts elements after the op name.
TEST(PatchOp, ReadsObjectAndArrayForms) {
    struct Case { const char* text; const char* result; };
    const Case cases[] = {
        {R"({"op":"remove","path":"/a","value":1})", R"({"op":"remove","path":"/a"})"},
        {R"({"value":true,"path":"/a","op":"replace"})", R"({"op":"replace","path":"/a","value":true})"},
        {R"({"op":"add","path":"/a","value":null,"extra":1})", R"({"op":"add","path":"/a","value":null})"},
        {R"(["replace","/p",true])", R"({"op":"replace","path":"/p","value":true})"},
        {R"(["remove","/p"])", R"({"op":"remove","path":"/p"})"},
        {R"({"op":"replace","path":"/a"})", "missing field `value`"},
        {R"({"path":"/a","value":1})", "missing field `op`"},
        {R"({"op":"Replace","path":"/a","value":1})", "unknown variant `Replace`, expected one of `add`, `remove`, `replace`"},
        {R"({"op":"add","value":1})", "missing field `path`"},
        {R"({"op":"add","path":3,"value":1})", "invalid type: integer `3`, expected a string"},
        {R"([])", "missing field `op`"},
        {R"(["add","/a"])", "invalid length 1, expected struct variant JsonPatchOp::Add with 2 elements"},
        {R"(["remove"])", "invalid length 0, expected struct variant JsonPatchOp::Remove with 1 element"},
        {R"(["replace"])", "invalid length 0, expected struct variant JsonPatchOp::Replace with 2 elements"},
        {R"(["remove","/a",1])", "invalid length 2, expected struct variant JsonPatchOp::Remove with 1 element"},
        {R"("add")", "invalid type: string \"add\", expected internally tagged enum JsonPatchOp"},
    };
    // A successful read is printed back with write_op, so success and failure both become
    // comparable text.
    for (const auto& c : cases) {
        auto r = patch::read_op(J(c.text));
        std::string got;
        if (r)
            patch::write_op(got, *r);
        else
            got = r.error().message;
        EXPECT_EQ(got, c.result) << c.text;
    }
}

// read_ops stops at the first bad element, so the error names "move" and never reaches the later
// ["x"]; an input that is not an array is refused as a whole.
TEST(PatchOp, ListFailsOnFirstBadElement) {
    auto ok = patch::read_ops(J(R"([["remove","/a"],{"op":"add","path":"/b","value":[1]}])"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(patch::ops_to_json(*ok), R"([{"op":"remove","path":"/a"},{"op":"add","path":"/b","value":[1]}])");
    auto bad = patch::read_ops(J(R"([["remove","/a"],{"op":"move"},["x"]])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unknown variant `move`, expected one of `add`, `remove`, `replace`");
    EXPECT_EQ(patch::read_ops(J("{}")).error().message, "invalid type: map, expected a sequence");
}
