#pragma once
// The journal of the running take.
//
// While a take runs, "recorder-journal.json" in the configuration folder
// names the take's folder and identifies each of its files by file-system
// identity (device number and inode), so that a later start can find the
// very files the take wrote even if names were reused meanwhile. A take that
// ends normally removes the journal; after a crash `recover` repairs the
// files it names and removes it. A journal that fails its checks is renamed
// aside and never acted on. One kept because its take's folder could not be
// reached waits under a pending name once a new take needs the journal's
// name, and is tried again at every start.
//
// A plain value: written by the recorder on the main thread, read back by
// the recovery thread (recovery.hpp).
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"

namespace kx_recorder::journal {

// The journal's file name inside the configuration folder.
inline constexpr std::string_view kJournalFileName = "recorder-journal.json";
// Largest journal that is read back, in bytes.
inline constexpr std::uint64_t kMaxJournalBytes = 65536;
// Files one take can have: up to 16 lines and the mix.
inline constexpr std::size_t kMaxJournalFiles = 17;
inline constexpr std::size_t kMaxNameBytes = 512;

// "<config folder>/recorder-journal.json".
std::filesystem::path journal_path(const std::filesystem::path& config_folder);

// A file's device number as the journal stores it: a 32-bit signed device
// field is sign-extended; a wider one is kept whole.
std::uint64_t volume_of(const struct ::stat& st);
// The 32 lower-case hex digits of an inode: 8 bytes little-endian, then 8 zero bytes.
std::string id_of(std::uint64_t inode);
// The 16 bytes of an id of 32 hex digits in either case; none for anything else.
std::optional<std::array<std::uint8_t, 16>> decode_id(std::string_view id);

// One file of the take.
struct JournalFile {
    std::string name;          // inside the folder, no path
    std::uint64_t volume = 0;  // `volume_of` the open file
    std::string id;            // `id_of` its inode

    kx_proto::json::OrderedValue to_ordered_value() const;
    friend bool operator==(const JournalFile&, const JournalFile&) = default;
};

// An open file of a new take and its name.
struct OpenTakeFile {
    std::string name;
    int fd = -1;
};

struct Journal {
    std::uint32_t version = 1;
    std::string folder;      // the take's folder as the recorder opened it
    std::string started_at;  // RFC 3339 local time
    std::vector<JournalFile> files;

    // `Journal::new`: version 1 and one record per open file, in order, from
    // each descriptor's status. A status that cannot be read fails the call.
    static kx_proto::Result<Journal, std::error_code> make(std::string folder, std::string started_at,
                                                           std::span<const OpenTakeFile> files);

    // Pretty text (two-space indent, keys in field order, final line feed).
    std::string to_text() const;
    kx_proto::json::OrderedValue to_ordered_value() const;

    // Replaces the journal at `path` atomically (temporary file flushed to
    // disk and renamed over it).
    kx_proto::Result<void, std::error_code> write(const std::filesystem::path& path) const;

    // Strict reading: the object in any key order or the positional array;
    // unknown, missing and repeated keys and anything but white space after
    // the value are refused with the JSON reader's texts.
    static kx_proto::Result<Journal, std::string> parse(std::string_view text);

    // The limits a journal read back must meet (version, file count, names,
    // ids); the first failure's text.
    kx_proto::Result<void, std::string> check() const;

    friend bool operator==(const Journal&, const Journal&) = default;
};

// "<journal path>.corrupt-<unix seconds>" (0 for a clock before 1970).
std::filesystem::path corrupt_path(const std::filesystem::path& journal,
                                   std::chrono::system_clock::time_point now);

// "<journal path>.pending-<n>": where the journal of a take still to be
// repaired waits while a new take needs the journal's own name.
std::filesystem::path pending_path(const std::filesystem::path& journal, std::uint32_t n);

// The journals set aside beside `journal`, by number.
std::vector<std::filesystem::path> pending_journals(const std::filesystem::path& journal);

// Moves the journal at `journal`, when a file is there, to the first free
// pending name and returns that name; never replaces an existing file.
// Main thread, while no recovery runs.
kx_proto::Result<std::optional<std::filesystem::path>, std::error_code> set_aside(
    const std::filesystem::path& journal);

// Reads the journal at `path` with the size cap and all checks. The error is
// a text for the log; the recovery keeps none of it.
kx_proto::Result<Journal, std::string> read_journal(const std::filesystem::path& path);

}  // namespace kx_recorder::journal
