/*
 * Lets only one process hold a given lock name at a time. acquire_in creates the folder, opens a
 * lock file named from the cleaned lock name and takes a non-blocking exclusive flock on it. A
 * lock already held elsewhere yields an empty optional rather than an error, so callers can tell
 * another instance from a failure. The lock lasts as long as a SingleInstance owns the descriptor:
 * a move hands it over and leaves -1 behind, and the destructor closes it.
 */
#include "kx_engine/sys/instance.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kx_engine/sys/folders.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_engine::sys {

// Each scalar other than an ASCII letter, digit, '-', '.' or '_' becomes one '-', even a
// multi-byte one, so "my app/1" gives "my-app-1.lock".
std::string lock_file_name(std::string_view lock_name) {
    std::string out;
    out.reserve(lock_name.size() + 5);
    for (std::size_t pos = 0; pos < lock_name.size();) {
        char32_t c = kx_proto::unicode::next_scalar(lock_name, pos);
        bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
                    c == U'.' || c == U'_';
        out += keep ? char(c) : '-';
    }
    return out + ".lock";
}

kx_proto::Result<std::optional<SingleInstance>, std::error_code> SingleInstance::acquire(std::string_view lock_name) {
    return acquire_in(default_dirs().config, lock_name);
}

kx_proto::Result<std::optional<SingleInstance>, std::error_code> SingleInstance::acquire_in(
    const std::filesystem::path& folder, std::string_view lock_name) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return kx_proto::Err(ec);
    const auto path = folder / lock_file_name(lock_name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return kx_proto::Err(std::error_code(errno, std::generic_category()));
    int rc;
    // A signal arriving during flock is retried rather than reported as a failure.
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<SingleInstance>{};
        return kx_proto::Err(std::error_code(err, std::generic_category()));
    }
    return std::optional<SingleInstance>(SingleInstance(fd));
}

SingleInstance& SingleInstance::operator=(SingleInstance&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kx_engine::sys
