#include "kx_engine/sys/folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "kx_proto/unicode.hpp"

namespace kx_engine::sys {
namespace {

namespace fs = std::filesystem;

fs::path config_under(const fs::path& home) { return home / "Library" / "Application Support" / "Lumentaris"; }
fs::path log_under(const fs::path& home) { return home / "Library" / "Logs" / "Lumentaris"; }
fs::path legacy_under(const fs::path& home) { return home / "Library" / "Application Support" / "KX"; }

bool valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        char32_t c = kx_proto::unicode::next_scalar(s, pos);
        // A U+FFFD that was not spelled as its three bytes marks a bad byte.
        if (c == 0xFFFD && s.substr(at, pos - at) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

// The home folder the user database names for the real user id, else HOME,
// else ".".
fs::path real_home() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0' && valid_utf8(found->pw_dir))
        return found->pw_dir;
    return home_dir();
}

}  // namespace

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path(".");
}

Dirs default_dirs() {
    fs::path home = home_dir();
    return {config_under(home), log_under(home)};
}

fs::path legacy_config_dir() { return legacy_under(home_dir()); }

bool is_config_file(std::string_view name) {
    return name == "settings.json" || name == "state.json" || name.starts_with("settings.json.") ||
           name.starts_with("state.json.");
}

std::string norm_path(const fs::path& path) {
    // The existing part is resolved, so a home folder spelled through a link
    // or with ".." compares equal to its real place even where the folder
    // below it does not exist yet.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec || resolved.empty()) resolved = path;
    std::string text = kx_proto::unicode::to_lower_full(resolved.native());
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool is_within(const fs::path& path, const fs::path& base) {
    std::string b = norm_path(base);
    if (b.empty()) return false;
    std::string p = norm_path(path);
    return p == b || (p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/');
}

std::optional<fs::path> real_profile_use_under(const fs::path& home, std::span<const fs::path> folders) {
    const fs::path roots[] = {config_under(home), legacy_under(home), log_under(home)};
    for (const auto& folder : folders)
        for (const auto& root : roots)
            if (is_within(folder, root)) return folder;
    return std::nullopt;
}

std::optional<fs::path> real_profile_use(std::span<const fs::path> folders) {
    return real_profile_use_under(real_home(), folders);
}

}  // namespace kx_engine::sys
