#pragma once
// An owned POSIX file descriptor and the I/O error record of the recorder's
// file operations. Any thread; an `Fd` belongs to one holder at a time.
#include <cerrno>
#include <string>
#include <utility>

namespace kx_recorder {

// Closes its descriptor when it goes away. -1 means "none".
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes now; errors of close are not reported (the data is flushed, or
    // not, by whoever cared before).
    void close();

private:
    int fd_ = -1;
};

// A failed file operation: the system's error number (0 for a failure this
// code detected itself) and the text shown to the user.
struct IoError {
    int code = 0;
    std::string message;

    // The system's own text for errno `e`, e.g. "No such file or directory".
    static IoError from_errno(int e);
    // A failure found by our own checks, e.g. "not a plain file with one link".
    static IoError other(std::string message);

    // Exclusive creation found the name taken.
    bool already_exists() const { return code == EEXIST; }
    // The volume (or the user's quota) ran out of space.
    bool no_space() const { return code == ENOSPC || code == EDQUOT; }

    friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace kx_recorder
