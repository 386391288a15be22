/*
 * Tests Request::decode, which reads one request envelope into an id, a method name and raw
 * params, and checks the text of its errors. The envelope is either an object with the keys id,
 * method and params, or an array of id, method and params. When params are left out they read as
 * null. Error texts end with a line and column, and the tests pin both. Faults inside params must
 * read exactly as json::parse reports them for the whole text. The nesting limit includes the
 * envelope's own level.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/rpc/request.hpp"

using kx_proto::json::Value;
using kx_proto::rpc::Request;

namespace {

std::string error_of(std::string_view text) {
    // Returns "decoded" on success, or the error's full text with its position.
    auto r = Request::decode(text);
    if (r) return "decoded";
    return r.error().text();
}

// Gives depth nested empty arrays; nested(0) is empty.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(RequestEnvelope, ObjectAndArrayForms) {
    // Whitespace may surround the text and keys may come in any order. The id reaches 4294967295,
    // the largest u32.
    auto a = Request::decode(R"( {"params": {"x": 1}, "method": "strip.remove", "id": 4294967295} )");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->id, 4294967295u);
    EXPECT_EQ(a->method, "strip.remove");
    EXPECT_EQ(a->params, Value::parse(R"({"x":1})"));

    auto b = Request::decode(R"([7, "ping"])");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, 7u);
    EXPECT_EQ(b->method, "ping");
    EXPECT_TRUE(b->params.is_null());

    auto c = Request::decode("\t{\"id\":0,\"method\":\"ping\"}\r\n");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->params.is_null());

    // The nested array is kept as the params value itself, not spread into fields.
    auto d = Request::decode(R"([1, "patch", [[]]])");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->params, Value::parse("[[]]"));
}

TEST(RequestEnvelope, KeyRepeatedInsideParamsKeepsItsLastValue) {
    // Inside the envelope a repeated key is refused, but inside params the last value wins.
    auto r = Request::decode(R"({"id":1,"method":"m","params":{"a":1,"a":2}})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->params, Value::parse(R"({"a":2})"));
}

TEST(RequestEnvelope, RefusedEnvelopes) {
    // The column is that of the last character read, and it is 0 for empty input. For example, a
    // missing field is reported at the closing brace: 17 for {"method":"ping"}. A duplicate id is
    // reported right after the second "id" key, at 12. A float id is refused even when whole, and
    // 1e2 is shown as 100.0. The array form needs at least two elements and refuses a fourth.
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"id":1,"id":2,"method":"m"})", "duplicate field `id` at line 1 column 12"},
        {"{\n  \"id\": 1,\n  \"id\": 2}", "duplicate field `id` at line 3 column 6"},
        {R"({"id":1,"method":"m","extra":0})", "unknown field `extra`, expected one of `id`, `method`, `params` at line 1 column 28"},
        {R"({"method":"ping"})", "missing field `id` at line 1 column 17"},
        {R"({"id":1})", "missing field `method` at line 1 column 8"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"params":null})", "missing field `id` at line 1 column 15"},
        {R"([])", "invalid length 0, expected struct Request with 3 elements at line 1 column 2"},
        {R"([1])", "invalid length 1, expected struct Request with 3 elements at line 1 column 3"},
        {R"([1,"m",null,4])", "trailing characters at line 1 column 13"},
        {R"("ping")", "invalid type: string \"ping\", expected struct Request at line 1 column 6"},
        {R"(5)", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
        {R"({"id":-1,"method":"m"})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
        {R"({"id":4294967296,"method":"m"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
        {R"({"id":1.0,"method":"m"})", "invalid type: floating point `1.0`, expected u32 at line 1 column 9"},
        {R"({"id":1e2,"method":"m"})", "invalid type: floating point `100.0`, expected u32 at line 1 column 9"},
        {R"({"id":"1","method":"m"})", "invalid type: string \"1\", expected u32 at line 1 column 9"},
        {R"({"id":1,"method":5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
        {R"([1,null])", "invalid type: null, expected a string at line 1 column 7"},
        {R"({"id":1,"method":"m"} x)", "trailing characters at line 1 column 23"},
        {R"({"id":1,"method":"m"}{})", "trailing characters at line 1 column 22"},
        {R"({"id":1,})", "trailing comma at line 1 column 9"},
        {R"({"id":1 "method":"m"})", "expected `,` or `}` at line 1 column 9"},
        {R"({"id" 1})", "expected `:` at line 1 column 7"},
        {R"({id:1})", "key must be a string at line 1 column 2"},
        {R"([1,"m",])", "trailing comma at line 1 column 8"},
        {R"([1 "m"])", "expected `,` or `]` at line 1 column 4"},
        {R"({"id":1,"method":"m")", "EOF while parsing an object at line 1 column 20"},
        {R"([1,"m")", "EOF while parsing a list at line 1 column 6"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

TEST(RequestEnvelope, ErrorsInsideValuesAreThoseOfTheWholeText) {
    // A broken member value fails exactly where a plain read of the text would.
    const char* cases[] = {
        R"({"id":1,"method":"m","params":{"a":tru}})",
        R"({"id":1,"method":"m","params":[1,2,]})",
        "{\"id\":1,\n\"method\":\"m\",\n  \"params\": {\"a\":\n [1 2]}}",
        R"({"id":1,"method":"m","params":"\ud800"})",
        R"({"id":1,"method":"m","params":{"a":"\u"]}})",
        R"({"id":1,"method":"m","params":[)",
        R"({"id":1,"method":"m","params":"abc)",
        R"({"id":01,"method":"m"})",
        R"([1, "m", {"a": nul}])",
        "{\"id\":1,\"method\":\"m\",\"params\":\"\x01\"}",
        "{\"id\":1,\"method\":\"\xff\"}",
    };
    for (const char* text : cases) {
        // Each text is invalid JSON, so the test first asserts that a plain parse fails, then
        // compares both messages with their positions. The cases cover bad literals, a trailing
        // comma, a lone surrogate, a bad escape, early end of text, a leading zero, a raw control
        // character and an invalid UTF-8 byte.
        auto whole = kx_proto::json::parse(text);
        ASSERT_FALSE(whole) << text;
        EXPECT_EQ(error_of(text), whole.error().text()) << text;
    }
}

TEST(RequestEnvelope, NestingLimitCountsTheEnvelope) {
    // The envelope is one level, so params may nest 126 deep.
    EXPECT_EQ(error_of(R"({"id":1,"method":"m","params":)" + nested(126) + "}"), "decoded");
    // Column 157 is the 30 characters before the params plus 127 opening brackets. So the error
    // falls on the 127th bracket, the 128th level counting the envelope.
    EXPECT_EQ(error_of(R"({"id":1,"method":"m","params":)" + nested(127) + "}"),
              "recursion limit exceeded at line 1 column 157");
    EXPECT_EQ(error_of(R"([1,"m",)" + nested(126) + "]"), "decoded");
    EXPECT_NE(error_of(R"([1,"m",)" + nested(127) + "]").find("recursion limit exceeded"), std::string::npos);
    // Plain nesting with no envelope also hits the limit before its type is checked.
    EXPECT_NE(error_of(nested(200)).find("recursion limit exceeded"), std::string::npos);
}
