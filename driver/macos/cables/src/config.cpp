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

namespace {
std::string stamp_of(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}
}  // namespace

CableFile read_cable_file(const std::filesystem::path& file) {
    CableFile read;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Unopenable is not the same as missing: keep what stat can still
        // tell, or the watcher would take every look for a change.
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            read.stamp = stamp_of(st);
            read.modified = st.st_mtim;
        }
        return read;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        read.stamp = stamp_of(st);
        read.modified = st.st_mtim;
        if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= max_cable_file_bytes) {
            // Read one byte past the cap so that a file grown since fstat is
            // still refused rather than cut.
            std::string& text = read.text;
            text.resize(max_cable_file_bytes + 1);
            std::size_t got = 0;
            bool ok = true;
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
            text.resize(got);
            // The watcher keeps the last read; it needs the file's size, not the cap.
            text.shrink_to_fit();
            read.whole = ok && got <= max_cable_file_bytes;
        }
    }
    ::close(fd);
    return read;
}

std::vector<Entry> configuration_entries(const CableFile& read) {
    if (!read.whole || !valid_utf8(read.text)) return default_entries();
    return scan_configuration(read.text);
}

std::vector<Entry> read_configuration(const std::filesystem::path& file) {
    return configuration_entries(read_cable_file(file));
}

std::string configuration_stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    // File times can be coarser than the rewrites: a file put in place by
    // rename is mostly another inode, and one rewritten in place mostly
    // another length, even when the time reads the same.
    return stamp_of(st);
}

bool stamp_may_repeat(const timespec& modified, std::chrono::system_clock::time_point read_at) {
    using namespace std::chrono;
    // modified >= read_at - granularity, compared as seconds and nanoseconds
    // so that no file time, however far off, overflows a count.
    const nanoseconds limit = duration_cast<nanoseconds>(read_at.time_since_epoch()) - file_time_granularity;
    const seconds limit_s = floor<seconds>(limit);
    if (modified.tv_sec != limit_s.count()) return modified.tv_sec > limit_s.count();
    return modified.tv_nsec >= (limit - limit_s).count();
}

}  // namespace lumentaris_cables
