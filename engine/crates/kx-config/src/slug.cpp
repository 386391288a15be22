/*
 * Turns a profile name into a file stem of lowercase ASCII letters, digits, '_' and single '-'
 * separators, at most kMaxSlugChars long. with_suffix adds "-n" within the same limit, and
 * suffix_of uses it to recognise numbered files.
 */
#include "kx_config/slug.hpp"

#include <array>

#include "kx_proto/unicode.hpp"

namespace kx_config::slug {
namespace {

namespace uni = kx_proto::unicode;

bool slug_char(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view trim_dashes_end(std::string_view s) {
    while (!s.empty() && s.back() == '-') s.remove_suffix(1);
    return s;
}

// "con" becomes "con-p" and "com1" becomes "com1-p", while "com0" and "console" pass unchanged.
bool reserved(std::string_view s) {
    static constexpr std::array<std::string_view, 4> kWords{"con", "prn", "aux", "nul"};
    for (auto w : kWords)
        if (s == w) return true;
    return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9';
}

}  // namespace

// Each scalar is fully lowercased, and each run of results outside the slug set becomes a single
// dash. For example, "Live: Mic & Keys" gives "live-mic-keys". A name made only of such
// characters, like "!!!", gives "profile".
std::string slug(std::string_view name) {
    std::string out;
    for (std::size_t pos = 0; pos < name.size();) {
        const std::string lower = uni::lower_full(uni::next_scalar(name, pos));
        for (std::size_t lp = 0; lp < lower.size();) {
            const char32_t c = uni::next_scalar(lower, lp);
            if (slug_char(c))
                out.push_back(static_cast<char>(c));
            else if (out.empty() || out.back() != '-')
                out.push_back('-');
        }
    }
    std::string_view s = out;
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    s = trim_dashes_end(s);
    // Only ASCII is left, so bytes are characters.
    s = trim_dashes_end(s.substr(0, kMaxSlugChars));
    std::string result = s.empty() ? std::string("profile") : std::string(s);
    if (reserved(result)) result += "-p";
    return result;
}

// The slug is cut so that it plus the tail fits in kMaxSlugChars, and dashes left at the cut are
// dropped. For example, "my-mix" with 3 gives "my-mix-3".
std::string with_suffix(std::string_view slug, std::uint32_t n) {
    const std::string tail = "-" + std::to_string(n);
    std::string out(trim_dashes_end(uni::first_scalars(slug, kMaxSlugChars - tail.size())));
    out += tail;
    return out;
}

}  // namespace kx_config::slug
