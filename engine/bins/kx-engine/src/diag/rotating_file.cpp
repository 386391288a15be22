/*
 * Writes log bytes to engine.log in one folder and rotates it by size. A write that would take a
 * non-empty file past max_bytes first rotates it: the file becomes engine.1.log and older numbered
 * copies move up, keeping keep_ files in all. When the rename fails, the content is copied to
 * engine.1.log instead and the open file is truncated in place, with a note written once. open
 * creates the folder, deletes dated logs and appends to any existing engine.log, counting its size
 * from the current length.
 */
#include "kx_engine/diag/rotating_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kx_engine::diag {
namespace {

namespace fs = std::filesystem;
using kx_proto::Err;

constexpr std::string_view LOG_NAME = "engine.log";

class DiagCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kx_engine::diag"; }
    // Used only for the write-that-took-nothing error, so every code gets this one message.
    std::string message(int) const override { return "failed to write whole buffer"; }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

int open_append(const fs::path& p) {
    // With O_APPEND, writes after an ftruncate to zero land at the start of the emptied file; 0666
    // is still reduced by the umask.
    return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Writes all of `bytes` to `fd`; a write that takes nothing is an error.
kx_proto::Result<void, std::error_code> write_fd(int fd, std::string_view bytes, std::uint64_t& size) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(last_error());
        }
        if (n == 0) return Err(write_zero_error());
        bytes.remove_prefix(std::size_t(n));
        // size grows by the bytes actually taken, including those from partial writes.
        size += std::uint64_t(n);
    }
    return {};
}

// The dated files of an earlier naming: "engine." + a ten-character date +
// ".log", told apart from the numbered copies by the dash of the date.
bool is_dated_log(std::string_view name) {
    // 21 = 7 + 10 + 4; index 11 is the fifth character of the date. A numbered copy with a
    // ten-digit number has a digit there, so it is kept.
    return name.size() == 21 && name.starts_with("engine.") && name.ends_with(".log") && name[11] == '-';
}

void delete_dated_logs(const fs::path& folder) {
    std::error_code ec;
    // An error while listing ends the scan quietly; failed removals are ignored.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_dated_log(it->path().filename().native())) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

bool copy_content(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    std::uint64_t ignored = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        // EINTR retries the read; end of file ends the loop as success, and a read error ends it
        // as failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!write_fd(out, std::string_view(buf, std::size_t(n)), ignored)) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // A failed close of the copy makes the whole copy count as failed.
    if (::close(out) != 0) ok = false;
    return ok;
}

}  // namespace

std::error_code write_zero_error() {
    // The function-local category has one stable address, so codes from different calls compare
    // equal.
    static const DiagCategory category;
    return {1, category};
}

kx_proto::Result<RotatingFile, std::error_code> RotatingFile::open(const fs::path& folder, std::uint64_t max_bytes,
                                                                   std::uint64_t keep) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err(ec);
    delete_dated_logs(folder);
    int fd = open_append(folder / LOG_NAME);
    if (fd < 0) return Err(last_error());
    struct stat st {};
    // If fstat fails, size starts at 0 and the first rotation comes later than max_bytes.
    std::uint64_t size = ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    // keep 0 is raised to 1, meaning only engine.log, which is emptied on rotation.
    return RotatingFile(folder, fd, size, max_bytes, keep < 1 ? 1 : keep);
}

RotatingFile::RotatingFile(RotatingFile&& o) noexcept
    : folder_(std::move(o.folder_)), fd_(std::exchange(o.fd_, -1)), size_(o.size_), max_bytes_(o.max_bytes_),
      keep_(o.keep_), note_written_(o.note_written_) {}

RotatingFile& RotatingFile::operator=(RotatingFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        folder_ = std::move(o.folder_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
        max_bytes_ = o.max_bytes_;
        keep_ = o.keep_;
        note_written_ = o.note_written_;
    }
    return *this;
}

RotatingFile::~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingFile::numbered(std::uint64_t i) const {
    return folder_ / ("engine." + std::to_string(i) + ".log");
}

kx_proto::Result<void, std::error_code> RotatingFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // The size_ > 0 check lets one oversized write into an empty file go through whole instead
        // of rotating forever. Example: with max_bytes 100, 150 bytes into an empty file are
        // written, and the next write rotates.
        if (size_ > 0 && size_ + bytes.size() > max_bytes_) {
            if (auto r = rotate(); !r) return r;
        }
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(last_error());
        }
        if (n == 0) return Err(write_zero_error());
        bytes.remove_prefix(std::size_t(n));
        size_ += std::uint64_t(n);
    }
    return {};
}

kx_proto::Result<void, std::error_code> RotatingFile::rotate() {
    // With no numbered copies kept, the file is emptied in place.
    if (keep_ == 1) {
        if (::ftruncate(fd_, 0) != 0) return Err(last_error());
        size_ = 0;
        return {};
    }
    std::error_code ignored;
    // Example with keep 3: engine.2.log is removed, engine.1.log becomes engine.2.log, then
    // engine.log becomes engine.1.log. Missing files are normal here, so errors are ignored.
    fs::remove(numbered(keep_ - 1), ignored);
    for (std::uint64_t i = keep_ - 1; i >= 2; --i) fs::rename(numbered(i - 1), numbered(i), ignored);

    const fs::path current = folder_ / LOG_NAME;
    // fd_ stays open across the rename and follows the file to engine.1.log until the fresh
    // descriptor replaces it.
    if (::rename(current.c_str(), numbered(1).c_str()) != 0) return rotate_by_truncating();
    int fresh = open_append(current);
    // If the new file cannot be opened, fd_ still writes to engine.1.log and size_ is unchanged.
    if (fresh < 0) return Err(last_error());
    ::close(fd_);
    fd_ = fresh;
    size_ = 0;
    return {};
}

kx_proto::Result<void, std::error_code> RotatingFile::rotate_by_truncating() {
    const fs::path current = folder_ / LOG_NAME;
    bool copied = copy_content(current, numbered(1));
    // Truncation happens even when the copy failed, so the content is lost; the note says so.
    if (::ftruncate(fd_, 0) != 0) return Err(last_error());
    size_ = 0;
    // The note is written once per object, and moves carry the flag over.
    if (note_written_) return {};
    note_written_ = true;
    std::string note =
        "log rotation: engine.log is held open by another program, so it cannot be renamed; rotated by truncating it (";
    note += copied ? "copied to engine.1.log" : "and could not be copied; its content was dropped";
    note += ")\n";
    // The note is added to size_ like any other write.
    return write_fd(fd_, note, size_);
}

}  // namespace kx_engine::diag
