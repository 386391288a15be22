#pragma once
// confstr with the key that names the per-user temporary folder. On this
// platform that folder is the user's private runtime folder
// (/run/user/<uid>), reported only when it exists, belongs to the effective
// user and has mode 0700; otherwise the key is unsupported (0, EINVAL), as
// on a system that has no such folder. Every other key goes to the C library.
#include <cstddef>
#include <filesystem>

#ifndef _CS_DARWIN_USER_TEMP_DIR
#define _CS_DARWIN_USER_TEMP_DIR 65537
#endif

namespace kx_platform::unistd {

// Writes the value, cut to `len` - 1 bytes and zero-terminated, into `buf`
// when `len` > 0; returns the size of the whole value including its
// terminating zero, or 0 with errno set.
std::size_t confstr(int name, char* buf, std::size_t len);

// Tests: the folder under which "<uid>" is looked up ("/run/user" when
// empty). Not thread-safe; set it before any call.
void set_runtime_root(std::filesystem::path root);

}  // namespace kx_platform::unistd
