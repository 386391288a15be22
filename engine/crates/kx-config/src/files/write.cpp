/*
 * Turns a JSON tree into file text and puts it on disk, so that a reader sees either the old file
 * or the whole new one. write_atomic writes to path plus ".tmp", fsyncs and closes that file,
 * renames it over path, then fsyncs the folder. Any failure returns errno as a std::error_code.
 * saved_form stamps saved_at with the UTC text from rfc3339 before pretty-printing. rfc3339 builds
 * that text through civil_from_days rather than the C library's time conversion functions.
 */
#include "kx_config/files/write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kx_config::files {
namespace {

// Must be called before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), after
// the well-known era decomposition: eras of 400 years starting on 1 March.
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
// Worked example: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10. That yields day 1 and
// month 1, and since the month is <= 2 the year moves from 1969 to 1970. The z - 146096 branch
// makes the division round down for days before the epoch.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {m <= 2 ? y + 1 : y, m, d};
}

// close may overwrite errno. Restoring it lets the caller's last_error() still report the failed
// write or fsync.
int close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// The rename is durable only once the folder's entry list is on disk.
// A file system that cannot flush a folder says so with EINVAL or ENOTSUP;
// there is nothing more to do on it.
kx_proto::Result<void, std::error_code> flush_folder(const std::filesystem::path& file) {
    // A bare file name has an empty parent, so the current folder is flushed instead.
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return kx_proto::Err(last_error());
    int rc;
    // fsync is retried for as long as a signal interrupts it.
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINVAL && errno != ENOTSUP) {
        auto ec = last_error();
        ::close(fd);
        return kx_proto::Err(ec);
    }
    ::close(fd);
    return {};
}

}  // namespace

// Times before the epoch clamp to 0 instead of wrapping in the unsigned result.
std::uint64_t unix_seconds(WallClock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now() { return unix_seconds(WallClock::now()); }

// Splits the seconds into whole days and seconds of the day. For example, 90061 gives day 1 and
// 3661 s, so the result is "1970-01-02T01:01:01Z". The output is always UTC with a Z suffix.
std::string rfc3339(std::uint64_t unix_secs) {
    const auto days = static_cast<std::int64_t>(unix_secs / 86400);
    const auto sod = static_cast<unsigned>(unix_secs % 86400);
    const Civil c = civil_from_days(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year), c.month,
                  c.day, sod / 3600, sod / 60 % 60, sod % 60);
    return buf;
}

std::string rfc3339_now() { return rfc3339(unix_now()); }

// Appends to the native string instead of replacing the extension, so "mix.json" becomes
// "mix.json.tmp". This keeps the temporary file in the same folder as path, so rename stays within
// one file system.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path::string_type s = path.native();
    s.append(suffix);
    return std::filesystem::path(std::move(s));
}

// A tree that is not an object is printed unchanged, with no saved_at added.
std::string saved_form(kx_proto::json::Value tree, WallClock::time_point now) {
    if (tree.is_object()) tree["saved_at"] = rfc3339(unix_seconds(now));
    std::string text = kx_proto::json::to_pretty(tree);
    text.push_back('\n');
    return text;
}

// The data fsync comes before rename so the bytes are on disk before the name points at them.
// flush_folder after rename makes the new folder entry itself durable.
kx_proto::Result<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                     std::string_view bytes) {
    const std::filesystem::path tmp = with_suffix(path, ".tmp");
    // O_NOFOLLOW: a link planted at the temporary name must not redirect the
    // write to another file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return kx_proto::Err(last_error());

    std::size_t done = 0;
    // write may accept fewer bytes than asked, so done advances until every byte is out. EINTR
    // retries the same call.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            close_keeping_errno(fd);
            return kx_proto::Err(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close_keeping_errno(fd);
        return kx_proto::Err(last_error());
    }
    // close can report a deferred write error, so its failure fails the whole write.
    if (::close(fd) != 0) return kx_proto::Err(last_error());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return kx_proto::Err(last_error());
    return flush_folder(path);
}

}  // namespace kx_config::files
