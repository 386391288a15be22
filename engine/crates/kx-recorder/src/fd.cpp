/*
 * Closes a descriptor at most once, and builds I/O errors from an errno value or from a plain
 * message.
 */
#include "kx_recorder/fd.hpp"

#include <unistd.h>

#include <system_error>

namespace kx_recorder {

void Fd::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

IoError IoError::from_errno(int e) { return IoError{e, std::system_category().message(e)}; }

IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }

}  // namespace kx_recorder
