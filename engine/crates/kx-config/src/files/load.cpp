#include "kx_config/files/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>

#include "kx_proto/unicode.hpp"

namespace kx_config::files {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

class FileErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kx_config.file"; }
    std::string message(int e) const override {
        return e == static_cast<int>(FileError::NotRegular) ? "not a regular file" : "file larger than 1 MiB";
    }
};

// Closes the descriptor on every path out of `read_capped`.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) kx_proto::unicode::append_utf8(out, kx_proto::unicode::next_scalar(s, pos));
    return out;
}

// "<n>" or "+<n>" as an unsigned 64-bit number; anything else (a sign
// alone, other characters, an overflow) does not read.
std::optional<std::uint64_t> parse_counter(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// A quarantine copy's "<seconds>" or "<seconds>.<k>" (a later copy of the
// same second), ordered by both.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_copy_number(std::string_view s) {
    const std::size_t dot = s.find('.');
    auto secs = parse_counter(s.substr(0, dot));
    if (!secs) return std::nullopt;
    if (dot == std::string_view::npos) return std::pair{*secs, std::uint64_t{0}};
    auto k = parse_counter(s.substr(dot + 1));
    if (!k) return std::nullopt;
    return std::pair{*secs, *k};
}

// Renames without replacing an existing target.
int rename_exclusive(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

const std::error_category& file_error_category() {
    static const FileErrorCategory category;
    return category;
}

std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_error_category()}; }

std::string error_text(const std::error_code& ec) {
    if (ec.category() == file_error_category()) return ec.message();
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

kx_proto::Result<std::string, std::error_code> read_capped(const fs::path& path) {
    // Opening a FIFO for reading would wait for a writer: open without
    // waiting, then insist on a regular file before reading.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return kx_proto::Err(last_error());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return kx_proto::Err(last_error());
    if (S_ISDIR(st.st_mode)) return kx_proto::Err(std::error_code(EISDIR, std::generic_category()));
    if (!S_ISREG(st.st_mode)) return kx_proto::Err(make_error_code(FileError::NotRegular));
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
        return kx_proto::Err(make_error_code(FileError::TooLarge));

    // One byte over the limit tells a file that grew after the size check.
    constexpr std::size_t cap = kMaxFileBytes + 1;
    std::string bytes;
    bytes.resize(std::min<std::size_t>(cap, static_cast<std::size_t>(st.st_size) + 1));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() >= cap) break;
            bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
        }
        const ssize_t n = ::read(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kx_proto::Err(last_error());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done >= cap) return kx_proto::Err(make_error_code(FileError::TooLarge));
    bytes.resize(done);
    return bytes;
}

std::string_view skip_bom(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return bytes;
}

std::string file_name_text(const fs::path& path) {
    if (!path.has_filename()) return {};
    return lossy_utf8(path.filename().native());
}

void prune_corrupt(const fs::path& path) {
    if (!path.has_filename()) return;
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = file_name_text(path) + ".corrupt-";

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, fs::path>> copies;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = lossy_utf8(it->path().filename().native());
        if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
        if (auto n = parse_copy_number(std::string_view(name).substr(prefix.size()))) copies.emplace_back(*n, it->path());
    }
    if (copies.size() <= kKeepCorrupt) return;
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + kKeepCorrupt < copies.size(); ++i) {
        std::error_code ignored;
        fs::remove(copies[i].second, ignored);
    }
}

namespace detail {

void Steps::quarantine(std::vector<std::string>& log) const {
    // A copy made earlier in the same second keeps its name: a later one
    // takes the next free "<seconds>.<k>", so no damaged file is lost.
    const std::string stem = ".corrupt-" + std::to_string(now_secs);
    int rc = rename_exclusive(path, with_suffix(path, stem));
    for (unsigned k = 1; rc != 0 && errno == EEXIST && k < 1000; ++k)
        rc = rename_exclusive(path, with_suffix(path, stem + "." + std::to_string(k)));
    if (rc != 0 && errno != ENOENT) log.push_back(file + ": could not be moved aside: " + error_text(last_error()));
    prune_corrupt(path);
}

bool Steps::backup(std::string_view bytes, std::uint64_t from, std::vector<std::string>& log) const {
    // The bytes as read are the file as it was on disk; writing them through
    // the atomic writer makes the copy durable before the original changes.
    auto ok = write_atomic(with_suffix(path, ".v" + std::to_string(from) + ".bak"), bytes);
    if (ok) return true;
    log.push_back(file + ": the backup of the version " + std::to_string(from) +
                  " file failed, so it is left as it is: " + error_text(ok.error()));
    return false;
}

void Steps::write_back(std::string_view text, std::vector<std::string>& log) const {
    if (auto ok = write_atomic(path, text); !ok)
        log.push_back(file + ": could not be written back: " + error_text(ok.error()));
}

std::string Steps::recovered(std::string_view reason, bool from_bak) const {
    return file + " could not be loaded (" + std::string(reason) + "); using " +
           (from_bak ? "the last good copy" : "defaults");
}

std::string Steps::newer() const {
    return file + " was written by a newer version of Lumentaris; it will not be changed";
}

std::string Steps::unreadable(const std::error_code& ec) const {
    return file + " could not be read (" + error_text(ec) + "); it is left as it is and not written during this run";
}

}  // namespace detail

LoadOutcome<Settings> load_settings(const fs::path& path, std::uint64_t now_secs) {
    return load<Settings>(
        path, [](const Settings& s) { return s.validate(); }, [] { return Settings{}; }, now_secs);
}

ParseOutcome<Settings> parse_settings(std::string_view bytes) {
    return parse<Settings>(bytes, [](const Settings& s) { return s.validate(); });
}

}  // namespace kx_config::files
