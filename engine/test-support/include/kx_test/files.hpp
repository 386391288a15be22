#pragma once
// Whole-file reads and writes for tests that check bytes on disk.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kx_test {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

}  // namespace kx_test
