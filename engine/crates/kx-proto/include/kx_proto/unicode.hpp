#pragma once
// Unicode text helpers over ICU (Unicode 15.0). Texts are UTF-8 that the JSON
// reader has already checked; the functions stay safe on invalid bytes (each
// bad byte counts as one U+FFFD) but never repair them in place.
#include <cstddef>
#include <string>
#include <string_view>

namespace kx_proto::unicode {

// Decodes the scalar value at `pos` and advances `pos` past it.
char32_t next_scalar(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values (characters, not bytes).
std::size_t scalar_count(std::string_view s);
// The first `n` scalar values, cut on a character boundary.
std::string_view first_scalars(std::string_view s, std::size_t n);

// Number of UTF-16 code units (a character beyond the BMP counts 2).
std::size_t utf16_units(std::string_view s);
std::u16string to_utf16(std::string_view s);

// Leading and trailing characters with the White_Space property removed.
std::string_view trim_white_space(std::string_view s);

bool is_white_space(char32_t c);
bool is_uppercase(char32_t c);  // the Uppercase property

// General category of a code point, by major class.
enum class Major { Letter, Mark, Number, Punctuation, Symbol, Separator, Other };
Major major_category(char32_t c);
// Two-letter category such as "Lu", "Nd", "Co", "Cn".
std::string_view category_code(char32_t c);

// Full lower-case mapping of one code point (U+0130 gives "i" + U+0307).
std::string lower_full(char32_t c);
// Full lower-case mapping of every code point, context-free.
std::string to_lower_full(std::string_view s);

// Canonical composition (NFC).
std::string nfc(std::string_view s);

}  // namespace kx_proto::unicode
