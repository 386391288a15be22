#pragma once
// The engine's log file: "engine.log" in the log folder, renamed into the
// numbered copies "engine.1.log" .. "engine.{keep-1}.log" when the next line
// would take it past the size limit. Log writer thread only.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "kx_proto/result.hpp"

namespace kx_engine::diag {

// The error of a write that the file accepted none of: "failed to write
// whole buffer".
std::error_code write_zero_error();

class RotatingFile {
public:
    // Creates the folder, deletes the dated files of an earlier naming
    // ("engine.2024-01-31.log") and opens "engine.log" for appending. `keep`
    // counts every file, "engine.log" included, and is raised to 1.
    static kx_proto::Result<RotatingFile, std::error_code> open(const std::filesystem::path& folder,
                                                                std::uint64_t max_bytes, std::uint64_t keep);

    RotatingFile(RotatingFile&& o) noexcept;
    RotatingFile& operator=(RotatingFile&& o) noexcept;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;
    ~RotatingFile();

    // Writes every byte, rotating first when a non-empty file would pass the
    // limit; a line longer than the limit goes whole into an empty file.
    kx_proto::Result<void, std::error_code> write_all(std::string_view bytes);

    std::uint64_t size() const { return size_; }  // bytes in the current "engine.log"

private:
    RotatingFile(std::filesystem::path folder, int fd, std::uint64_t size, std::uint64_t max_bytes,
                 std::uint64_t keep)
        : folder_(std::move(folder)), fd_(fd), size_(size), max_bytes_(max_bytes), keep_(keep) {}

    kx_proto::Result<void, std::error_code> rotate();
    // Rotation when "engine.log" cannot be renamed: copy, truncate, and the
    // one-time note at the start of the emptied file.
    kx_proto::Result<void, std::error_code> rotate_by_truncating();
    std::filesystem::path numbered(std::uint64_t i) const;

    std::filesystem::path folder_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t max_bytes_ = 0;
    std::uint64_t keep_ = 1;
    bool note_written_ = false;
};

}  // namespace kx_engine::diag
