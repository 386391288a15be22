#include "kx_proto/recorder_names.hpp"

namespace kx_proto::recorder {

std::string fallback_line_name(const state::Target& target) {
    return (target.is_strip() ? "Strip " : "Bus ") + std::to_string(target.id);
}

std::string sanitize_line_name(std::string_view name, std::string_view fallback) {
    (void)fallback;
    return std::string(name);
}

std::string file_name(std::string_view stamp, std::string_view line, std::uint32_t n) {
    std::string s;
    s.append(stamp).append(" ").append(line);
    if (n >= 2) s.append(" (").append(std::to_string(n)).append(")");
    return s.append(".flac");
}

}  // namespace kx_proto::recorder
