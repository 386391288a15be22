#pragma once
// Runs a command line for a test and collects what it printed, for the
// reference tools (flac, metaflac, md5sum) that check our files.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kx_test {

struct Run {
    int status = -1;
    std::string output;
};

// A shell command, standard error folded into the output.
inline Run run(const std::string& cmd) {
    Run r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    r.status = ::pclose(p);
    return r;
}

// A path as one shell word.
inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace kx_test
