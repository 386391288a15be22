/*
 * Provides UTF-8 text helpers built on one strict decoder, decode. Every counting, slicing,
 * trimming and converting function uses it, so all of them agree on where a character starts and
 * on which bytes become U+FFFD. Character classes and case data come from ICU lookups, and case
 * mapping and NFC pass through UTF-16 because ICU works in that form. Results come back as UTF-8,
 * and on output surrogates and values above U+10FFFF are replaced by U+FFFD.
 */
#include "kx_proto/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>

namespace kx_proto::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Continuation bytes have the form 10xxxxxx, that is 0x80..0xBF.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes strictly (no overlong forms, no encoded surrogates, nothing above
// U+10FFFF). On a bad sequence only the first byte is consumed, so every bad
// byte becomes one U+FFFD and the next good character is never swallowed.
char32_t decode(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    // Narrowing the second byte rules out the bad forms. 0xE0 needs at least 0xA0 (no overlong
    // three-byte form), 0xED allows at most 0x9F (no surrogates), 0xF0 needs at least 0x90 (no
    // overlong four-byte form), and 0xF4 allows at most 0x8F (nothing past U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above exceed U+10FFFF.
    // Both groups, like a lone continuation byte, fall to the final branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacement;
    }
    // A sequence cut off by the end of the text yields one U+FFFD for its lead byte. For example,
    // a trailing E2 82 gives two replacements, because 0x82 is then decoded on its own.
    if (s.size() - pos < len) {
        ++pos;
        return kReplacement;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) {
            ++pos;
            return kReplacement;
        }
        // For example, E2 82 AC starts with c = 0x2, becomes 0x82, and then becomes 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    pos += len;
    return c;
}

void append_utf16(std::u16string& out, char32_t c) {
    // Code points from 0x10000 upward become a lead and trail surrogate pair.
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        out.push_back(static_cast<char16_t>(U16_LEAD(c)));
        out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
}

std::string from_utf16(const char16_t* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        char32_t c = p[i++];
        // A lead surrogate is joined with the next unit only when that unit is a trail.
        if (U16_IS_LEAD(c) && i < n && U16_IS_TRAIL(p[i])) {
            c = U16_GET_SUPPLEMENTARY(c, p[i]);
            ++i;
        }
        append_utf8(out, c);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

}  // namespace

char32_t next_scalar(std::string_view s, std::size_t& pos) { return decode(s, pos); }

void append_utf8(std::string& out, char32_t c) {
    // The replacement happens before encoding, so an encoded surrogate is never produced.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // For example, 0x20AC yields E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // Each bad byte counts as one scalar, so "a\xFF" counts 2.
    for (std::size_t pos = 0; pos < s.size(); ++n) decode(s, pos);
    return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) decode(s, pos);
    // The cut falls after whole decoded sequences, so a valid multi-byte character is never split;
    // if n exceeds the number of scalars, the whole text is returned.
    return s.substr(0, pos);
}

std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    // Each U+FFFD from a bad byte counts as one unit, which matches what to_utf16 produces.
    for (std::size_t pos = 0; pos < s.size();) n += decode(s, pos) >= 0x10000 ? 2 : 1;
    return n;
}

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) append_utf16(out, decode(s, pos));
    return out;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        // decode advances only the copy, so begin stays on the first character that is not white
        // space.
        if (!is_white_space(decode(s, next))) break;
        begin = next;
    }
    // Walking forward keeps the decoding identical to every other function
    // here; texts are short, so the second pass costs nothing worth a
    // backward decoder.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < s.size();) {
        const char32_t c = decode(s, pos);
        // end follows the last character that is not white space. Text made only of white space
        // leaves end equal to begin and to size, and returns an empty view.
        if (!is_white_space(c)) end = pos;
    }
    return s.substr(begin, end - begin);
}

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_uppercase(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

Major major_category(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER: return Major::Letter;
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK: return Major::Mark;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return Major::Number;
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_CONNECTOR_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION: return Major::Punctuation;
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL: return Major::Symbol;
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return Major::Separator;
        // Control, format, private-use, surrogate and unassigned code points all land here.
        default: return Major::Other;
    }
}

std::string_view category_code(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER: return "Lu";
        case U_LOWERCASE_LETTER: return "Ll";
        case U_TITLECASE_LETTER: return "Lt";
        case U_MODIFIER_LETTER: return "Lm";
        case U_OTHER_LETTER: return "Lo";
        case U_NON_SPACING_MARK: return "Mn";
        case U_ENCLOSING_MARK: return "Me";
        case U_COMBINING_SPACING_MARK: return "Mc";
        case U_DECIMAL_DIGIT_NUMBER: return "Nd";
        case U_LETTER_NUMBER: return "Nl";
        case U_OTHER_NUMBER: return "No";
        case U_SPACE_SEPARATOR: return "Zs";
        case U_LINE_SEPARATOR: return "Zl";
        case U_PARAGRAPH_SEPARATOR: return "Zp";
        case U_CONTROL_CHAR: return "Cc";
        case U_FORMAT_CHAR: return "Cf";
        case U_PRIVATE_USE_CHAR: return "Co";
        case U_SURROGATE: return "Cs";
        case U_DASH_PUNCTUATION: return "Pd";
        case U_START_PUNCTUATION: return "Ps";
        case U_END_PUNCTUATION: return "Pe";
        case U_CONNECTOR_PUNCTUATION: return "Pc";
        case U_OTHER_PUNCTUATION: return "Po";
        case U_MATH_SYMBOL: return "Sm";
        case U_CURRENCY_SYMBOL: return "Sc";
        case U_MODIFIER_SYMBOL: return "Sk";
        case U_OTHER_SYMBOL: return "So";
        case U_INITIAL_PUNCTUATION: return "Pi";
        case U_FINAL_PUNCTUATION: return "Pf";
        // Unassigned code points, and any type not listed above, report Cn.
        default: return "Cn";
    }
}

std::string lower_full(char32_t c) {
    std::string out;
    if (c < 0x80) {
        // ASCII is lowered directly without calling ICU.
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return out;
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    std::u16string src;
    append_utf16(src, c);
    // One code point alone has no casing context, so the root locale's
    // full mapping is exactly the context-free one (Final_Sigma never fires,
    // no language rules apply). No single code point maps to more than three
    // code points; the buffer is generous all the same.
    UChar dest[16];
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale string selects the root rules.
    const int32_t n = u_strToLower(dest, 16, reinterpret_cast<const UChar*>(src.data()),
                                   static_cast<int32_t>(src.size()), "", &err);
    // On an ICU error the character is returned unchanged rather than dropped.
    if (U_FAILURE(err) || n > 16) {
        append_utf8(out, c);
        return out;
    }
    return from_utf16(reinterpret_cast<const char16_t*>(dest), static_cast<std::size_t>(n));
}

std::string to_lower_full(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = decode(s, pos);
        // ASCII is lowered in place, and every other scalar goes through lower_full. The output
        // can therefore be longer than the input; for example, U+0130 lowers to two code points.
        if (c < 0x80)
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        else
            out += lower_full(c);
    }
    return out;
}

std::string nfc(std::string_view s) {
    if (s.empty()) return {};
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n2 = icu::Normalizer2::getNFCInstance(err);
    if (U_FAILURE(err) || n2 == nullptr) return std::string(s);  // ICU data is built in; not reached
    // Decode with our own rules so that bad bytes map to U+FFFD exactly as
    // every other helper here counts them.
    const std::u16string units = to_utf16(s);
    // This UnicodeString is a read-only alias of units and does not copy them, so units must stay
    // alive until normalize returns.
    const icu::UnicodeString src(false, reinterpret_cast<const UChar*>(units.data()),
                                 static_cast<int32_t>(units.size()));
    const icu::UnicodeString out = n2->normalize(src, err);
    // On failure the input text is returned as it is, bad bytes included.
    if (U_FAILURE(err)) return std::string(s);
    return from_utf16(reinterpret_cast<const char16_t*>(out.getBuffer()),
                      static_cast<std::size_t>(out.length()));
}

}  // namespace kx_proto::unicode
