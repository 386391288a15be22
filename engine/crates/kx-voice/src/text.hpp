#pragma once
// Numbers inside user texts: a fixed count of decimals, an exact half going
// to the even digit (1.25 with one decimal is "1.2", 62.5 with none is "62").
#include <charconv>
#include <cmath>
#include <string>

namespace kx_voice::text {

inline std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// Every occurrence of `from` replaced by `to`.
inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace kx_voice::text
