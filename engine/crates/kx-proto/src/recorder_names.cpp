/*
 * Turns a line's display name into text that can go into a recording's file name, and joins a
 * stamp, that text and a counter into a .flac name. sanitize_line_name replaces risky characters
 * with '_', folds each run of whitespace into one space, trims leading dots and spaces, and uses
 * the fallback if nothing is left. It then cuts the result to 64 UTF-16 units and trims trailing
 * dots and spaces. fallback_line_name gives "Strip N" or "Bus N" from a target's kind and id.
 */
#include "kx_proto/recorder_names.hpp"

#include "kx_proto/unicode.hpp"

namespace kx_proto::recorder {

namespace {

// Characters that some common file system refuses, or that could make a
// name look different from what it is (controls, direction overrides,
// invisible marks).
bool replaced(char32_t c) {
    switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
        case U'\uFEFF':
            return true;
        default:
            break;
    }
    // Beyond the listed characters: C0 and C1 controls, the bidirectional embedding and override
    // marks 0x202A–0x202E, the isolates 0x2066–0x2069, and the zero-width and direction marks
    // 0x200B–0x200F.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           (c >= 0x200B && c <= 0x200F);
}

// Trailing dots and spaces are always trimmed; leading ones only when front is true.
std::string_view trim_dots_and_spaces(std::string_view s, bool front) {
    auto edge = [](char c) { return c == '.' || c == ' '; };
    while (front && !s.empty() && edge(s.front())) s.remove_prefix(1);
    while (!s.empty() && edge(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string fallback_line_name(const state::Target& target) {
    return (target.is_strip() ? "Strip " : "Bus ") + std::to_string(target.id);
}

// pending_space delays each whitespace run until the next kept character, and drops it while
// cleaned is still empty, so leading and trailing whitespace vanish. Example: "  a \t b:" becomes
// "a b_".
std::string sanitize_line_name(std::string_view name, std::string_view fallback) {
    std::string cleaned;
    bool pending_space = false;
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = unicode::next_scalar(name, pos);
        if (replaced(c)) {
            if (pending_space && !cleaned.empty()) cleaned.push_back(' ');
            pending_space = false;
            cleaned.push_back('_');
        } else if (unicode::is_white_space(c)) {
            pending_space = true;
        } else {
            if (pending_space && !cleaned.empty()) cleaned.push_back(' ');
            pending_space = false;
            unicode::append_utf8(cleaned, c);
        }
    }
    // Leading dots go too, so ".cfg" becomes "cfg".
    std::string_view kept = trim_dots_and_spaces(cleaned, true);
    // The fallback is used as given: it is not sanitised, but it is still cut to length and
    // trimmed below.
    if (kept.empty()) kept = fallback;

    // Counts UTF-16 units, two for a scalar above U+FFFF. end is the byte offset just past the
    // last scalar that fits, so the cut never splits a UTF-8 sequence.
    std::size_t units = 0;
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < kept.size();) {
        const char32_t c = unicode::next_scalar(kept, pos);
        units += c > 0xFFFF ? 2 : 1;
        if (units > 64) break;
        end = pos;
    }
    // Trimmed again because the cut can leave a trailing space or dot.
    return std::string(trim_dots_and_spaces(kept.substr(0, end), false));
}

// Example: line "Mic" with n 1 gives "<stamp> Mic.flac", and n 3 gives "<stamp> Mic (3).flac"; n
// of 0 or 1 adds no counter.
std::string file_name(std::string_view stamp, std::string_view line, std::uint32_t n) {
    std::string s;
    s.append(stamp).append(" ").append(line);
    if (n >= 2) s.append(" (").append(std::to_string(n)).append(")");
    return s.append(".flac");
}

}  // namespace kx_proto::recorder
