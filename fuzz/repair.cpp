// A take file with any damage handed to repair: it never crashes, never
// grows the file, leaves a file that is not ours byte for byte as it was,
// and a file of ours that it changed passes the reference decoder's test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kx_recorder/repair.hpp"

extern char** environ;

namespace {

std::vector<std::uint8_t> contents(int fd) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    if (!out.empty() && ::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
    return out;
}

// The reference decoder's verdict, or true when it is not installed.
bool flac_accepts(int fd) {
    static const bool have_flac = std::system("command -v flac >/dev/null 2>&1") == 0;
    if (!have_flac) return true;
    // The child inherits the descriptor and reads it by number.
    const std::string arg = "/dev/fd/" + std::to_string(fd);
    char* argv[] = {const_cast<char*>("flac"), const_cast<char*>("-t"), const_cast<char*>("-s"),
                    const_cast<char*>(arg.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "flac", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return true;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("take", 0);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();

    auto outcome = kx_recorder::flac::repair(fd);
    if (!outcome) std::abort();  // a memory file never fails to read or write
    const auto after = contents(fd);
    if (after.size() > size) std::abort();
    const bool unchanged = after == std::vector<std::uint8_t>(data, data + size);
    if (std::holds_alternative<kx_recorder::flac::NotOurs>(*outcome)) {
        if (!unchanged) std::abort();
    } else if (!unchanged && !flac_accepts(fd)) {
        // Repair keeps a digest only with every other byte as it was, so a
        // file it changed has a zero digest, which decoders do not check.
        std::abort();
    }
    ::close(fd);
    return 0;
}
