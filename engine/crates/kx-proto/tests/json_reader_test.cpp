/*
 * Tests the strict JSON parser. It keeps unsigned, signed and float numbers as separate kinds and
 * reports each error with its line and column. It decodes escapes and surrogate pairs to UTF-8 and
 * caps nesting at 127 levels. By default a repeated key overwrites the earlier one;
 * DuplicateKeys::Refuse makes it an error. error_of turns a result into "ok" or the error's full
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"

using namespace kx_proto::json;

namespace {
std::string error_of(std::string_view text, ParseOptions opt = {}) {
    auto r = parse(text, opt);
    if (r) return "ok";
    return r.error().text();
}
}  // namespace

// Integers that fit u64 stay unsigned, and negatives down to the int64 minimum stay signed. A
// point, an exponent or a value past u64 max makes a float. -0 also becomes a float, so its sign
// survives.
TEST(Reader, KeepsNumberKindsApart) {
    auto v = parse(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":1.0,"e":1e2,"big":18446744073709551616})");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_TRUE((*v)["i"].is_number_integer() && !(*v)["i"].is_number_unsigned());
    EXPECT_TRUE((*v)["f"].is_number_float());
    EXPECT_TRUE((*v)["e"].is_number_float());
    EXPECT_TRUE((*v)["big"].is_number_float());
    auto neg_zero = parse("-0");
    ASSERT_TRUE(neg_zero);
    EXPECT_TRUE(neg_zero->is_number_float() && std::signbit(neg_zero->get<double>()));
    // The kinds show in the writer's output: 1e2 comes back as 100.0, and the too-big integer as
    // an exponent float.
    EXPECT_EQ(to_compact(*v), R"({"big":1.8446744073709552e19,"e":100.0,"f":1.0,"i":-9223372036854775808,"u":18446744073709551615})");
}

// The column counts the bytes consumed on the line, so EOF after two spaces is column 2 and the
// empty text is column 0. Invalid UTF-8, including overlong forms and encoded surrogates, is
// reported at the first byte of the sequence.
TEST(Reader, ErrorsCarryTheirPosition) {
    struct Case { std::string text; const char* error; };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"\n\n  nul", "EOF while parsing a value at line 3 column 5"},
        {"nulx", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"?", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Reader, DecodesEscapesAndSurrogatePairs) {
    auto v = parse(R"("\u00e9\ud83d\ude00\/\n")");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get<std::string>(), "é\xF0\x9F\x98\x80/\n");
}

// The 128th bracket is refused at its own column. In the mixed case each six-byte {"a":[ adds two
// levels, so the 128th level is the final [ at column 64 × 6 = 384.
TEST(Reader, NestingLimitIs127) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
    std::string mixed;
    for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
    EXPECT_EQ(error_of(mixed), "recursion limit exceeded at line 1 column 384");
}

// Without options the last value wins. With Refuse the error names the repeated key.
TEST(Reader, DuplicateKeysRefusedOrLastWins) {
    auto last = parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["a"].get<int>(), 2);
    EXPECT_EQ(error_of(R"({"a":1,"a":2})", {DuplicateKeys::Refuse}), "duplicate field `a` at line 1 column 8");
}
