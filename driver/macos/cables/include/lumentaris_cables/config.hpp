#pragma once
// The cable file that the engine writes: which slots are live and their
// names. Read with a small tolerant scanner that accepts the engine's output
// and falls back to two default cables when the file is missing or cut short.
#include <time.h>

#include <chrono>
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

// One read of the file: its bytes and the stamp of the very file they came
// from, so that the two always describe the same version.
struct CableFile {
    std::string stamp;     // as configuration_stamp gives it
    timespec modified{};   // the modification time; meaningful when the stamp is not empty
    std::string text;      // what was read, at most max_cable_file_bytes + 1 bytes
    bool whole = false;    // a regular file within the cap, read to its end
};

// Opens the file once, without blocking on a FIFO, and reads it when it is
// a regular file within the cap.
CableFile read_cable_file(const std::filesystem::path& file);

// The entries of a read; a missing, unreadable, non-regular or oversized
// file, or text that is not UTF-8, gives the defaults.
std::vector<Entry> configuration_entries(const CableFile& read);

// read_cable_file and configuration_entries in one.
std::vector<Entry> read_configuration(const std::filesystem::path& file);

// What tells one version of the file from the next: its device, inode,
// size and modification time at full precision
// ("{device}:{inode}:{size}:{seconds}.{nanoseconds}"), or the empty text when
// they cannot be read.
std::string configuration_stamp(const std::filesystem::path& file);

// File times advance in steps: a clock tick on most systems, a second on
// HFS+, two seconds on FAT. Within one step a rename can free an inode, the
// next temporary file take it, and the rewrite land with the same size and
// time: a stamp that repeats for another content.
inline constexpr std::chrono::nanoseconds file_time_granularity = std::chrono::seconds(2);

// Whether a version modified at `modified` and read at `read_at` could be
// replaced after the read by one with the same stamp: the file is not older
// than the read by more than the granularity (a time after the read counts
// as recent too).
bool stamp_may_repeat(const timespec& modified, std::chrono::system_clock::time_point read_at);

}  // namespace lumentaris_cables
