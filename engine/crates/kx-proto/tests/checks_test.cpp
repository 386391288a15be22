/*
 * Table-driven tests of the field checks in kx_proto::state: names, colours, labels, the optional
 * limit and a fader Range. Each helper captures one value and returns a function of the error
 * path. run_cases calls every check with the same path and verifies that a refusal has code
 * InvalidValue, the expected message and exactly that path.
 */
#include "kx_proto/state/checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using kx_proto::rpc::ErrorCode;
namespace st = kx_proto::state;

namespace {

// Empty `message` means the check must pass.
struct Case {
    const char* what;
    std::function<st::Check(std::string_view path)> run;
    std::string message;
};

// Concatenates n copies of s, for inputs whose size is counted in characters or UTF-16 units.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

void run_cases(const std::vector<Case>& cases) {
    const std::string path = "/strips/3/field";
    for (const auto& c : cases) {
        // SCOPED_TRACE labels any failure inside this iteration with the case name.
        SCOPED_TRACE(c.what);
        const st::Check r = c.run(path);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error();
            continue;
        }
        // ASSERT ends the test at a wrongly accepted value, so error() below is never read from a
        // success.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, ErrorCode::InvalidValue);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().path, path);
    }
}

// Each factory copies its argument into the lambda, because the returned function is called after
// the temporary passed in is gone.
auto name(std::string s) {
    return [s](std::string_view p) { return st::validate_name(s, p); };
}
auto color(std::string s) {
    return [s](std::string_view p) { return st::validate_color(s, p); };
}
auto label(std::string s) {
    return [s](std::string_view p) { return st::validate_label(s, p); };
}
auto limit(std::optional<float> v) {
    return [v](std::string_view p) { return st::validate_limit(v, p); };
}
auto fader(float v) {
    return [v](std::string_view p) { return st::Range{-120.0f, 12.0f}.check(p, v); };
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// A name is 1..32 characters counted by code point, not by byte, so 32 emoji pass. Length is
// checked before content. C0 controls, DEL and C1 controls are refused, spaces and U+00A0 are not,
// and nothing is trimmed.
TEST(ValueChecks, Names) {
    const std::string length = "name must be 1..32 characters";
    const std::string control = "name contains control characters";
    run_cases({
        {"32 two-byte characters", name(repeat("\xC3\xA9", 32)), ""},
        {"33 characters, one a control: length first", name(repeat("a", 32) + "\t"), length},
        {"empty", name(""), length},
        {"a single space, not trimmed", name(" "), ""},
        {"a tab", name("a\tb"), control},
        {"NEL (C1)", name("a\xC2\x85"), control},
        {"DEL", name("\x7F"), control},
        {"U+00A0 is not a control", name("a\xC2\xA0" "b"), ""},
        {"32 emoji are 32 characters", name(repeat("\xF0\x9F\x98\x80", 32)), ""},
    });
}

TEST(ValueChecks, Colors) {
    const std::string bad = "color must be #RRGGBB";
    run_cases({
        {"mixed case", color("#a1B2c3"), ""},
        {"no #", color("a1B2c3"), bad},
        {"five digits", color("#a1B2c"), bad},
        {"seven digits", color("#a1B2c3d"), bad},
        {"a g", color("#a1g2c3"), bad},
        {"empty", color(""), bad},
    });
}

// Labels are limited to 63 UTF-16 code units. So 32 characters beyond the BMP (64 units) fail,
// while 31 of them plus one ASCII letter (63 units) pass. The reported position is also in UTF-16
// units: after one four-byte character, DEL sits at position 2. Unlike names, labels let C1
// controls through but refuse noncharacters.
TEST(ValueChecks, Labels) {
    const std::string too_long_64 = "invalid label: label has 64 UTF-16 units, maximum is 63";
    run_cases({
        {"63 ASCII characters", label(repeat("a", 63)), ""},
        {"64 ASCII characters", label(repeat("a", 64)), too_long_64},
        {"32 characters beyond the BMP", label(repeat("\xF0\x9F\x98\x80", 32)), too_long_64},
        {"31 characters beyond the BMP and one ASCII", label(repeat("\xF0\x9F\x98\x80", 31) + "a"), ""},
        {"empty", label(""), "invalid label: label is empty"},
        {"U+FFFE as fourth unit", label("abc\xEF\xBF\xBE"),
         "invalid label: label contains a control or noncharacter at position 3"},
        {"position counts UTF-16 units", label("\xF0\x9F\x98\x80\x7F"),
         "invalid label: label contains a control or noncharacter at position 2"},
        {"U+FFFF", label("\xEF\xBF\xBF"),
         "invalid label: label contains a control or noncharacter at position 0"},
        {"a line feed", label("a\n"),
         "invalid label: label contains a control or noncharacter at position 1"},
        {"C1 controls pass", label("a\xC2\x85"), ""},
        {"length comes before content", label(repeat("\x01", 64)), too_long_64},
    });
}

TEST(ValueChecks, RangesAndLimits) {
    run_cases({
        {"limit absent", limit(std::nullopt), ""},
        {"limit 0", limit(0.0f), ""},
        {"limit -0", limit(-0.0f), ""},
        {"limit -60", limit(-60.0f), ""},
        {"limit 0.5", limit(0.5f), "0.5 out of range -60..0"},
        {"limit -61", limit(-61.0f), "-61 out of range -60..0"},
        {"limit NaN", limit(kNaN), "NaN out of range -60..0"},
        {"fader lower bound", fader(-120.0f), ""},
        {"fader upper bound", fader(12.0f), ""},
        {"fader 12.5", fader(12.5f), "12.5 out of range -120..12"},
        {"fader inf", fader(kInf), "inf out of range -120..12"},
        {"fader -inf", fader(-kInf), "-inf out of range -120..12"},
        {"shortest f32 digits", fader(-120.7f), "-120.7 out of range -120..12"},
        {"no exponent", [](std::string_view p) { return st::Range{0.0f, 1.0f}.check(p, 1e-7f - 1.0f); },
         "-0.9999999 out of range 0..1"},
    });
    // An infinite range does not make infinity acceptable.
    const st::Range all{-kInf, kInf};
    const st::Check r = all.check("/x", kInf);
    ASSERT_FALSE(r.has_value());
    // Infinite bounds also print as inf and -inf inside the message.
    EXPECT_EQ(r.error().message, "inf out of range -inf..inf");
}
