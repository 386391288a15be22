/*
 * Test helpers for the host-service tests: TempDir makes a unique folder with mkdtemp and removes
 * it recursively on destruction, and ScopedEnv sets or unsets one environment variable and
 * restores the earlier value. slurp and put read and write whole files in binary mode, and put
 * creates missing parent folders first, which the tests rely on for nested paths.
 */
#pragma once
// Temporary folders and a scoped HOME for the host-service tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kx_sys_test {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kx-sys-XXXXXX").string();
        // mkdtemp replaces the Xs in place, so it gets a writable copy of the template.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        fs::remove_all(path, ec);
    }
};

// Sets (or, with none, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a std::string, since the pointer from getenv can be
        // invalidated by the setenv or unsetenv that follows.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name passed in must outlive the object, as string literals
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string slurp(const fs::path& p) {
    // A missing or unreadable file gives an empty string, which wait_for and process_state rely
    // on.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace kx_sys_test
