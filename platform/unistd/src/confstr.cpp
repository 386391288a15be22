#include "kx_platform/unistd/confstr.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kx_platform::unistd {
namespace {

std::filesystem::path& runtime_root() {
    static std::filesystem::path root;
    return root;
}

std::size_t put(const std::string& value, char* buf, std::size_t len) {
    if (buf != nullptr && len > 0) {
        std::size_t n = std::min(value.size(), len - 1);
        std::memcpy(buf, value.data(), n);
        buf[n] = '\0';
    }
    return value.size() + 1;
}

}  // namespace

void set_runtime_root(std::filesystem::path root) { runtime_root() = std::move(root); }

std::size_t confstr(int name, char* buf, std::size_t len) {
    if (name != _CS_DARWIN_USER_TEMP_DIR) return ::confstr(name, buf, len);

    const uid_t uid = ::geteuid();
    std::filesystem::path root = runtime_root().empty() ? std::filesystem::path("/run/user") : runtime_root();
    std::string folder = (root / std::to_string(uid)).string();
    struct stat st{};
    // A folder that someone else could have made or can enter is no private
    // folder; report none rather than hand it out.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 07777) != 0700) {
        errno = EINVAL;
        return 0;
    }
    // The Darwin answer ends with a slash.
    return put(folder + "/", buf, len);
}

}  // namespace kx_platform::unistd
