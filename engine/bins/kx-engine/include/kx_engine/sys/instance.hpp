#pragma once
// The single-instance lock: an exclusive flock on a lock file in the
// default configuration folder, held for the life of the process. Nothing
// is written into the file and it is never deleted. Main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kx_proto/result.hpp"

namespace kx_engine::sys {

// The untagged lock name; a tag is appended after a full stop.
inline constexpr std::string_view LOCK_NAME = "Local\\KX.Engine";

// The lock file's name: every character but ASCII letters, digits, "-",
// "." and "_" made "-" (one per character), then ".lock"
// ("Local-KX.Engine.lock").
std::string lock_file_name(std::string_view lock_name);

class SingleInstance {
public:
    // Takes the lock in the default configuration folder (created when
    // missing): the held lock, none when another process holds it, or the
    // error.
    static kx_proto::Result<std::optional<SingleInstance>, std::error_code> acquire(std::string_view lock_name);
    // The same in a given folder.
    static kx_proto::Result<std::optional<SingleInstance>, std::error_code> acquire_in(
        const std::filesystem::path& folder, std::string_view lock_name);

    SingleInstance(SingleInstance&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    SingleInstance& operator=(SingleInstance&& o) noexcept;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // Closing the descriptor releases the lock.
    ~SingleInstance();

    int fd() const { return fd_; }

private:
    explicit SingleInstance(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kx_engine::sys
