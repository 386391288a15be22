#pragma once
// The cable file that the engine writes: which slots are live and their
// names. Read with a small tolerant scanner that accepts the engine's output
// and falls back to two default cables when the file is missing or cut short.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumentaris_cables {

inline constexpr const char* default_cable_file = "/Library/Application Support/Lumentaris/cables.json";
// The file comes from outside the audio server; anything larger is not ours.
inline constexpr std::size_t max_cable_file_bytes = 1u << 20;

struct Entry {
    std::uint64_t index;
    std::string name;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// (0, "Lumentaris Cable 1") and (1, "Lumentaris Cable 2").
std::vector<Entry> default_entries();

// The entries of the file's text (UTF-8), or the defaults when the text is
// cut off inside a string or holds no array.
std::vector<Entry> scan_configuration(std::string_view text);

// Reads and scans the file; a missing, unreadable, non-regular or oversized
// file, or text that is not UTF-8, gives the defaults. Never blocks on a
// FIFO.
std::vector<Entry> read_configuration(const std::filesystem::path& file);

// What tells one version of the file from the next: its device, inode,
// size and modification time at full precision
// ("{device}:{inode}:{size}:{seconds}.{nanoseconds}"), or the empty text when
// they cannot be read.
std::string configuration_stamp(const std::filesystem::path& file);

}  // namespace lumentaris_cables
