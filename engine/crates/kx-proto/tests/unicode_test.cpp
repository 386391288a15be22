#include "kx_proto/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace u = kx_proto::unicode;

namespace {

std::string utf8(char32_t c) {
    std::string s;
    u::append_utf8(s, c);
    return s;
}

}  // namespace

TEST(Unicode, EncodeAndDecodeRoundTripAtEveryLengthBoundary) {
    for (char32_t c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u,
                       0x10FFFFu}) {
        const std::string s = utf8(c);
        std::size_t pos = 0;
        EXPECT_EQ(u::next_scalar(s, pos), c) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(pos, s.size());
    }
    // Surrogates and values beyond the code space are not scalars.
    EXPECT_EQ(utf8(0xD800), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8(0x110000), "\xEF\xBF\xBD");
}

TEST(Unicode, EachBadByteCountsAsOneReplacementAndNeverSwallowsTheNextCharacter) {
    struct Case {
        std::string text;
        std::size_t scalars;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},               // é
        {"\xF0\x9F\x98\x80", 1},       // an emoji
        {"\xE2\x82" "A", 3},           // cut three-byte sequence, then A
        {"\xED\xA0\x80", 3},           // an encoded surrogate
        {"\xC0\xAF", 2},               // overlong "/"
        {"\xF4\x90\x80\x80", 4},       // beyond U+10FFFF
        {"\x80" "a", 2},               // stray continuation byte
        {"\xF0\x9F\x98", 3},           // truncated at the end
    };
    for (const auto& c : cases) EXPECT_EQ(u::scalar_count(c.text), c.scalars) << c.text;

    std::size_t pos = 0;
    const std::string cut = "\xE2\x82" "A";
    EXPECT_EQ(u::next_scalar(cut, pos), 0xFFFDu);
    EXPECT_EQ(pos, 1u);
}

TEST(Unicode, FirstScalarsCutsOnCharacterBoundaries) {
    const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80" "b";  // a é 😀 b
    EXPECT_EQ(u::first_scalars(s, 0), "");
    EXPECT_EQ(u::first_scalars(s, 2), "a\xC3\xA9");
    EXPECT_EQ(u::first_scalars(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(u::first_scalars(s, 4), s);
    EXPECT_EQ(u::first_scalars(s, 100), s);
}

TEST(Unicode, Utf16UnitsCountCharactersBeyondTheBmpTwice) {
    EXPECT_EQ(u::utf16_units(""), 0u);
    EXPECT_EQ(u::utf16_units("a\xC3\xA9"), 2u);
    EXPECT_EQ(u::utf16_units("a\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(u::to_utf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
    EXPECT_EQ(u::to_utf16("\xFF"), std::u16string(1, char16_t{0xFFFD}));
}

TEST(Unicode, TrimRemovesOnlyWhiteSpaceProperty) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\n\r\v\f a", "a"},
        {"\xC2\xA0" "a" "\xE3\x80\x80", "a"},      // NBSP, ideographic space
        {"\xE2\x80\xA8" "a" "\xC2\x85", "a"},      // line separator, NEL
        {"   ", ""},
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not White_Space
        {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},  // nor is U+180E since Unicode 6.3
        {"a\xFF ", "a\xFF"},                        // a bad byte is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(u::trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, UppercasePropertyCoversMoreThanLetters) {
    EXPECT_TRUE(u::is_uppercase(U'A'));
    EXPECT_TRUE(u::is_uppercase(0xC9));     // É
    EXPECT_TRUE(u::is_uppercase(0x2160));   // Roman numeral one (Nl)
    EXPECT_TRUE(u::is_uppercase(0x24B6));   // circled A (So)
    EXPECT_FALSE(u::is_uppercase(U'a'));
    EXPECT_FALSE(u::is_uppercase(U'1'));
    EXPECT_FALSE(u::is_uppercase(0x01C5));  // titlecase Dž
}

TEST(Unicode, GeneralCategoriesFollowUnicode15) {
    struct Case {
        char32_t c;
        const char* code;
        u::Major major;
    };
    const std::vector<Case> cases = {
        {U'A', "Lu", u::Major::Letter},       {U'a', "Ll", u::Major::Letter},
        {U'5', "Nd", u::Major::Number},       {U'$', "Sc", u::Major::Symbol},
        {U'!', "Po", u::Major::Punctuation},  {U' ', "Zs", u::Major::Separator},
        {0x2028, "Zl", u::Major::Separator},  {0x0301, "Mn", u::Major::Mark},
        {0x0007, "Cc", u::Major::Other},      {0x200B, "Cf", u::Major::Other},
        {0xE000, "Co", u::Major::Other},      {0xD800, "Cs", u::Major::Other},
        {0x0378, "Cn", u::Major::Other},      {0x2800, "So", u::Major::Symbol},
        // Added in Unicode 15.0: CJK extension H and Nag Mundari.
        {0x31350, "Lo", u::Major::Letter},    {0x323AF, "Lo", u::Major::Letter},
        {0x323B0, "Cn", u::Major::Other},     {0x1E4D0, "Lo", u::Major::Letter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::category_code(c.c), c.code) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(u::major_category(c.c), c.major) << std::hex << static_cast<unsigned>(c.c);
    }
}

TEST(Unicode, LowerCaseIsTheFullContextFreeRootMapping) {
    struct Case {
        char32_t c;
        std::string lower;
    };
    const std::vector<Case> cases = {
        {U'A', "a"},
        {U'I', "i"},                        // no Turkish dotless i
        {0x0130, "i\xCC\x87"},              // İ gives i + combining dot above
        {0x212A, "k"},                      // Kelvin sign
        {0x03A3, "\xCF\x83"},               // Σ gives σ, never final ς
        {0x1E9E, "\xC3\x9F"},               // capital sharp s
        {0xDF, "\xC3\x9F"},                 // ß stays
        {0x10400, "\xF0\x90\x90\xA8"},      // Deseret, beyond the BMP
        {U'1', "1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(u::lower_full(c.c), c.lower) << std::hex << static_cast<unsigned>(c.c);

    EXPECT_EQ(u::to_lower_full("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x83");  // ΣΑΣ
    EXPECT_EQ(u::to_lower_full("\xC4\xB0stanbul (Lumentaris)"), "i\xCC\x87stanbul (lumentaris)");
    EXPECT_EQ(u::to_lower_full(""), "");
}

TEST(Unicode, NfcComposes) {
    EXPECT_EQ(u::nfc(""), "");
    EXPECT_EQ(u::nfc("Cafe\xCC\x81"), "Caf\xC3\xA9");                  // e + acute
    EXPECT_EQ(u::nfc("Caf\xC3\xA9"), "Caf\xC3\xA9");
    EXPECT_EQ(u::nfc("\xE2\x84\xAB"), "\xC3\x85");                      // Angstrom sign
    EXPECT_EQ(u::nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");      // Hangul jamo
    EXPECT_EQ(u::scalar_count(u::nfc("Cafe\xCC\x81")), 4u);
    EXPECT_EQ(u::nfc("a\xFF"), "a\xEF\xBF\xBD");
}

// The cable-name visibility table is derived from exactly this data; a
// different Unicode version in the linked ICU changes the count.
TEST(Unicode, LettersNumbersPunctuationAndSymbolsFormTheUnicode15Ranges) {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool inside = false;
    for (char32_t c = 0; c <= 0x110000; ++c) {
        const u::Major m = c <= 0x10FFFF ? u::major_category(c) : u::Major::Other;
        const bool visible = m == u::Major::Letter || m == u::Major::Number ||
                             m == u::Major::Punctuation || m == u::Major::Symbol;
        if (visible && !inside) ranges.emplace_back(c, c);
        if (visible) ranges.back().second = c;
        inside = visible;
    }
    ASSERT_EQ(ranges.size(), 769u);
    EXPECT_EQ(ranges[0], (std::pair<char32_t, char32_t>{0x21, 0x7E}));
    EXPECT_EQ(ranges[1], (std::pair<char32_t, char32_t>{0xA1, 0xAC}));
    EXPECT_EQ(ranges[2], (std::pair<char32_t, char32_t>{0xAE, 0x2FF}));
    EXPECT_EQ(ranges.back(), (std::pair<char32_t, char32_t>{0x31350, 0x323AF}));
}
