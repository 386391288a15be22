#include "lumentaris_cables/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "lumentaris_cables/cable.hpp"

namespace lumentaris_cables {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = [&](std::size_t k) { return std::uint8_t(s[i + k]); };
        std::uint32_t c = b(0);
        std::size_t len;
        std::uint32_t min;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; c &= 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; c &= 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; c &= 0x07; }
        else return false;
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b(k) & 0xC0) != 0x80) return false;
            c = (c << 6) | (b(k) & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<Entry> default_entries() { return {{0, "Lumentaris Cable 1"}, {1, "Lumentaris Cable 2"}}; }

std::vector<Entry> scan_configuration(std::string_view text) {
    std::vector<Entry> entries;
    bool array_seen = false;
    bool in_object = false;
    std::optional<std::string> key;
    std::optional<std::string> name;
    // No index, or one too large to read: never below the cable count.
    constexpr std::uint64_t no_index = UINT64_MAX;
    std::uint64_t index = no_index;

    // Every character with a meaning here is ASCII, and no byte of a
    // multi-byte UTF-8 sequence is, so the scan can go byte by byte.
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '[') {
            array_seen = true;
            ++i;
        } else if (c == '{') {
            in_object = true;
            key.reset();
            name.reset();
            index = no_index;
            ++i;
        } else if (c == '}') {
            if (in_object) {
                if (index < cable_count && name && !name->empty()) entries.push_back({index, *name});
                in_object = false;
            }
            ++i;
        } else if (c == '"') {
            std::string s;
            ++i;
            bool closed = false;
            while (i < n) {
                char d = text[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    if (i == n) break;
                    d = text[i++];  // taken as it is; no escape is translated
                }
                s.push_back(d);
            }
            if (!closed) return default_entries();
            while (i < n && is_blank(text[i])) ++i;
            if (i < n && text[i] == ':') {
                key = std::move(s);
                ++i;
            } else if (in_object && key == "name") {
                name = std::move(s);
            }
        } else if (is_digit(c) && key == "index") {
            std::size_t start = i;
            while (i < n && is_digit(text[i])) ++i;
            if (in_object) {
                std::uint64_t v = 0;
                bool overflow = false;
                for (std::size_t k = start; k < i && !overflow; ++k) {
                    std::uint64_t d = std::uint64_t(text[k] - '0');
                    if (v > (UINT64_MAX - d) / 10) overflow = true;
                    else v = v * 10 + d;
                }
                index = overflow ? no_index : v;
            }
        } else {
            ++i;
        }
    }
    if (array_seen && !entries.empty()) return entries;
    if (array_seen && !in_object) return {};
    return default_entries();
}

std::vector<Entry> read_configuration(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return default_entries();
    std::string text;
    bool ok = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= max_cable_file_bytes) {
        // Read one byte past the cap so that a file grown since fstat is
        // still refused rather than cut.
        text.resize(max_cable_file_bytes + 1);
        std::size_t got = 0;
        ok = true;
        while (got < text.size()) {
            ssize_t r = ::read(fd, text.data() + got, text.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                ok = false;
                break;
            }
            if (r == 0) break;
            got += std::size_t(r);
        }
        if (got > max_cable_file_bytes) ok = false;
        text.resize(got);
    }
    ::close(fd);
    if (!ok || !valid_utf8(text)) return default_entries();
    return scan_configuration(text);
}

std::string configuration_stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    // File times can be coarser than the rewrites: a file put in place by
    // rename is another inode, and one rewritten in place mostly another
    // length, even when the time reads the same.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace lumentaris_cables
