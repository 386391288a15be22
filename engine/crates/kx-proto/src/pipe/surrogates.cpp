#include <optional>
#include <span>
#include <string>

#include "kx_proto/pipe/connection.hpp"

namespace kx_proto::pipe::server {
namespace {

int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX escape at `p`, or -1.
long escape_at(std::span<const std::uint8_t> s, std::size_t p) {
    if (p + 6 > s.size() || s[p] != '\\' || s[p + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        int d = hex_digit(s[p + k]);
        if (d < 0) return -1;
        unit = unit << 4 | d;
    }
    return unit;
}

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::span<const std::uint8_t> payload) {
    std::string out;
    out.reserve(payload.size());
    bool changed = false;
    std::size_t p = 0;
    while (p < payload.size()) {
        if (payload[p] != '\\') {
            out.push_back(static_cast<char>(payload[p++]));
            continue;
        }
        long unit = escape_at(payload, p);
        if (unit < 0xD800 || unit >= 0xE000) {
            // Not a surrogate escape: the backslash and the byte after it go
            // through as a pair, so an escaped backslash never starts one.
            out.push_back('\\');
            if (p + 1 < payload.size()) out.push_back(static_cast<char>(payload[p + 1]));
            p += 2;
            continue;
        }
        if (unit <= 0xDBFF) {
            long low = escape_at(payload, p + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(reinterpret_cast<const char*>(payload.data() + p), 12);
                p += 12;
                continue;
            }
        }
        out += "\\uFFFD";
        changed = true;
        p += 6;
    }
    if (!changed) return std::nullopt;
    return out;
}

}  // namespace kx_proto::pipe::server
