/*
 * Writes the Virtual Cables configuration file and reads the installed plug-in's version.
 * `cable_file_text` renders the cable list as a JSON array. `write_configuration` puts that text
 * in place through an exclusively created temporary file, which is synced and then renamed over
 * the target. `version_in_plist` pulls CFBundleShortVersionString out of a bundle's Info.plist,
 * but only after checking that the text is valid UTF-8.
 */
#include "kx_engine/cables/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "kx_proto/unicode.hpp"

namespace kx_engine::cables::mac {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        char32_t min, c;
        if (b < 0x80) { ++i; continue; }
        // The lead byte gives the sequence length, the smallest legal value and the payload bits.
        // E.g. C3 A9 starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so it
        // passes; C0 80 decodes to 0 and fails as overlong.
        if ((b & 0xE0) == 0xC0) { len = 2; min = 0x80; c = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; min = 0x800; c = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; min = 0x10000; c = b & 0x07; }
        else return false;
        // A sequence cut off by the end of the text fails.
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = (c << 6) | (t & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::filesystem::path info_plist(const std::filesystem::path& bundle) { return bundle / "Contents" / "Info.plist"; }

// A name beside the target that nobody can have prepared: the process id
// and 64 random bits.
std::filesystem::path fresh_temp_name(const std::filesystem::path& path) {
    // Seeded once per thread from random_device, so no two threads share generator state.
    static thread_local std::mt19937_64 bits{std::random_device{}()};
    char suffix[64];
    // Appends .<pid>.<16 hex digits>.new to the full target path, so the temporary file sits in
    // the same folder and rename stays on one file system.
    std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.new", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(bits()));
    std::filesystem::path tmp = path;
    tmp += suffix;
    return tmp;
}

}  // namespace

std::string cable_file_text(const std::vector<kx_config::files::CableConfig>& cables) {
    // An empty list still yields a valid empty array, which the shut-down path writes.
    if (cables.empty()) return "[]\n";
    std::string out = "[";
    bool first = true;
    for (const auto& cable : cables) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        // The slot is widened so a uint8_t prints as digits; e.g. slot 2 named A gives {"index":
        // 2, "name": "A"}.
        out += "{\"index\": " + std::to_string(unsigned(cable.slot)) + ", \"name\": \"";
        for (char c : cable.name) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += "\"}";
    }
    out += "\n]\n";
    return out;
}

kx_proto::Result<void, std::error_code> write_configuration(const std::filesystem::path& path,
                                                            std::string_view bytes) {
    // O_EXCL and O_NOFOLLOW: whatever another user planted in this shared
    // folder (a link, a file to truncate) is never opened; a taken name only
    // costs another try with new random bits.
    std::filesystem::path tmp;
    int fd = -1;
    // At most eight names are tried. Only EEXIST, meaning the name is already taken, leads to
    // another try; any other open error ends the loop.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = fresh_temp_name(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    // errno still holds the error from the last failed open here.
    if (fd < 0) return kx_proto::Err(last_error());

    auto fail = [&](std::error_code e) -> kx_proto::Result<void, std::error_code> {
        // After the successful close below, fd is -1, so a failing rename does not close the
        // descriptor a second time.
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());  // ours: created exclusively above
        return kx_proto::Err(e);
    };

    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked. The loop resumes at the new offset and restarts
        // calls that a signal interrupted.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    // open created the file as 0600; it is widened to 0644 before the file appears under its real
    // name.
    if (::fchmod(fd, 0644) != 0) return fail(last_error());
    int rc;
    do {
        // The data reaches the disk before the rename, so the target holds either the old file or
        // the complete new one.
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(last_error());
    rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail(last_error());
    // rename replaces any existing file at path in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
    return {};
}

std::optional<std::string> version_in_plist(std::string_view text) {
    if (!valid_utf8(text)) return std::nullopt;
    const std::size_t key = text.find("CFBundleShortVersionString");
    if (key == std::string_view::npos) return std::nullopt;
    // The value is taken from the first <string> element after the key, wherever it sits; e.g.
    // <string> 1.2 </string> yields "1.2" after trimming.
    const std::size_t open = text.find("<string>", key);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t start = open + std::string_view("<string>").size();
    const std::size_t close = text.find("</string>", start);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(kx_proto::unicode::trim_white_space(text.substr(start, close - start)));
}

std::optional<std::string> plugin_version(const std::filesystem::path& bundle) {
    std::ifstream in(info_plist(bundle), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // bad() separates a real read error from simply reaching the end of the file.
    if (in.bad()) return std::nullopt;
    return version_in_plist(text.str());
}

bool plugin_present(const std::filesystem::path& bundle) {
    std::error_code ec;
    // This error_code overload does not throw; any failure counts as absent.
    return std::filesystem::is_regular_file(info_plist(bundle), ec);
}

}  // namespace kx_engine::cables::mac
