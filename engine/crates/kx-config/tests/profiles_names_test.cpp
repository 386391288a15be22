/*
 * Tests check_name, which trims white space, composes characters and accepts 1 to 64 visible
 * characters counted after composing, refusing everything else with one message. It then tests
 * suffix_of and slug::with_suffix, which decide which file stems count as numbered variants of a
 * slug.
 */
#include <gtest/gtest.h>

#include "kx_config/profiles/names.hpp"
#include "kx_config/slug.hpp"

using namespace kx_config::profiles;

namespace {
// Wraps a refusal in angle brackets so the canonical name and the error compare as one string.
std::string check(std::string_view text) {
    auto r = check_name(text);
    return r ? *r : "<" + r.error().display() + ">";
}
const std::string kRefused =
    "<a profile name must be 1..64 visible characters, without invisible or control characters>";

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

TEST(ProfileNames, CanonicalFormIsTrimmedAndComposed) {
    EXPECT_EQ(check("  Podcast \t"), "Podcast");
    EXPECT_EQ(check("\xE3\x80\x80Podcast\xC2\xA0"), "Podcast");  // ideographic and no-break spaces
    // e + combining acute becomes one composed character
    EXPECT_EQ(check("Cafe\xCC\x81"), "Caf\xC3\xA9");
    EXPECT_EQ(check(repeat("a", 64)), repeat("a", 64));
    // The limit counts composed characters: 128 typed code points become 64 and pass.
    EXPECT_EQ(check(repeat("e\xCC\x81", 64)), repeat("\xC3\xA9", 64));  // 128 typed, 64 after composing
}

TEST(ProfileNames, RefusedNames) {
    const std::string cases[] = {
        "",
        "  ",
        repeat("a", 65),
        repeat("e\xCC\x81", 65),                // 65 composed characters
        repeat("\xE1\x84\x80\xE1\x85\xA1", 128) + "a",  // 257 typed characters
        "Pod\xE2\x80\x8B" "cast",               // zero-width space
        "Pod\xC2\xAD" "cast",                   // soft hyphen
        "Pod\xE2\x80\x8F" "cast",               // right-to-left mark
        "Pod\xEE\x80\x80" "cast",               // private use
        "Pod\x01" "cast",                       // control character
        "Pod\xE2\x80\xA8" "cast",               // line separator
        "\xE3\x85\xA4",                         // Hangul filler alone
        "\xE2\xA0\x80",                         // blank braille pattern alone
        "Pod\xFF" "cast",                       // not UTF-8
    };
    // Every kind of refusal gives the same single message.
    for (const auto& c : cases) EXPECT_EQ(check(c), kRefused) << c;
    // conjoining jamo compose into syllables: 192 typed, 64 stored
    EXPECT_EQ(check(repeat("\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 64)), repeat("\xEA\xB0\x81", 64));
}

TEST(ProfileNames, StemsBelongToSlugsByTheirSuffix) {
    using Opt = std::optional<std::uint32_t>;
    // The bare stem counts as number 1, and a dash plus a number from 2 to 999 with no leading
    // zero gives that number. Anything else belongs to no slug, including -1, -02, -1000 and a
    // second suffix.
    EXPECT_EQ(suffix_of("my-podcast", "my-podcast"), Opt(1));
    EXPECT_EQ(suffix_of("my-podcast-2", "my-podcast"), Opt(2));
    EXPECT_EQ(suffix_of("my-podcast-999", "my-podcast"), Opt(999));
    for (const char* stem : {"my-podcast-02", "my-podcast-1", "my-podcast-1000", "my-podcast-x", "my-podcast-+2",
                             "my-podcast-", "mypodcast", "other-2", "my-podcast-2-2"})
        EXPECT_EQ(suffix_of(stem, "my-podcast"), std::nullopt) << stem;

    const std::string slug64 = std::string(61, 'a') + "-bb";
    const std::string variant3 = std::string(61, 'a') + "-3";  // cut to 62, the dash dropped
    // slug64 is 61 a's plus -bb, 64 characters, and the result is 61 a's plus -3. Adding a suffix
    // shortens the base instead of growing the name past 64.
    EXPECT_EQ(kx_config::slug::with_suffix(slug64, 3), variant3);
    EXPECT_EQ(suffix_of(variant3, slug64), Opt(3));
    // suffix_of matches the shortened form, so plain concatenation with "-3" does not count as a
    // variant.
    EXPECT_EQ(suffix_of(slug64 + "-3", slug64), std::nullopt);
}
