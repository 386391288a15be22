/*
 * Decides whether typed text can be a profile name, and returns the form in which it is stored.
 * That form is well-formed UTF-8, trimmed of white space, NFC-normalised and 1..kMaxNameChars
 * scalars long, with no forbidden character and at least one visible one. suffix_of reads a file
 * stem back as a name's slug plus an optional -k suffix; the store uses it to find the files a
 * name may live in.
 */
#include "kx_config/profiles/names.hpp"

#include <array>
#include <charconv>

#include "kx_config/slug.hpp"
#include "kx_proto/cables.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_config::profiles {
namespace {

namespace uni = kx_proto::unicode;

// Caps the input before NFC, so normalisation never runs on more than 256 scalars. A longer text
// fails even if normalising would have shortened it.
constexpr std::size_t kMaxTypedChars = 256;

struct Span {
    char32_t lo;
    char32_t hi;
};
// Control and format characters, private-use areas, line and paragraph
// separators and the Hangul fillers: none of them may stand in a name.
constexpr std::array<Span, 28> kForbidden{{
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x115F, 0x1160},
    {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
    {0x3164, 0x3164}, {0xE000, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

// A linear scan over the table's inclusive ranges.
bool forbidden(char32_t c) {
    for (const auto& s : kForbidden)
        if (c >= s.lo && c <= s.hi) return true;
    return false;
}

// The unicode helpers read a bad byte as U+FFFD without complaint; a name
// must be well-formed UTF-8 to be stored at all.
bool valid_utf8(std::string_view s) {
    std::string again;
    again.reserve(s.size());
    // Re-encodes every decoded scalar; any byte read as U+FFFD makes the copy differ from s.
    for (std::size_t pos = 0; pos < s.size();) uni::append_utf8(again, uni::next_scalar(s, pos));
    return again == s;
}

}  // namespace

// Length is counted twice: the trimmed input against kMaxTypedChars, then the NFC result against
// kMaxNameChars, since NFC can change the scalar count. The scan returns on the first forbidden
// scalar. The returned string is the stored form that ProfileStore::read compares a file's name
// against.
kx_proto::Result<std::string, ProfileError> check_name(std::string_view text) {
    const auto invalid = [] { return kx_proto::Err(ProfileError::of(ProfileError::Kind::InvalidName)); };
    if (!valid_utf8(text)) return invalid();
    const std::string_view trimmed = uni::trim_white_space(text);
    if (uni::scalar_count(trimmed) > kMaxTypedChars) return invalid();
    std::string name = uni::nfc(trimmed);
    const std::size_t n = uni::scalar_count(name);
    if (n < 1 || n > kMaxNameChars) return invalid();
    bool any_visible = false;
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = uni::next_scalar(name, pos);
        if (forbidden(c)) return invalid();
        any_visible = any_visible || kx_proto::cables::visible(c);
    }
    if (!any_visible) return invalid();
    return name;
}

// Returns 1 for the bare slug and k for slug-k, where k lies in 2..999. With slug "my-mix":
// "my-mix" gives 1 and "my-mix-3" gives 3, while "my-mix-1" and "my-mix-03" give nothing. The
// final check rebuilds the stem with slug::with_suffix, which rejects leading zeros and a prefix
// that does not match, including the shortened form a long slug takes.
std::optional<std::uint32_t> suffix_of(std::string_view stem, std::string_view slug) {
    if (stem == slug) return 1u;
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = stem.substr(dash + 1);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    if (n < 2 || n > 999) return std::nullopt;
    if (slug::with_suffix(slug, n) != stem) return std::nullopt;
    return n;
}

}  // namespace kx_config::profiles
