#pragma once
// Writing configuration files. Two text forms share the pretty layout of the
// project's writer (two spaces per level, one member per line):
//  - the saved form (`to_file_json`): the record through the value tree, so
//    keys come out sorted, floats widened to 64 bits, "saved_at" stamped with
//    the current time, one final line feed;
//  - the field-order form (`to_field_order_json`): the record's own field
//    order, floats with their 32-bit digits, "saved_at" as it is, no final
//    line feed. The loader writes a file back in this form right after
//    reading it.
// Files are replaced atomically by `write_atomic`. Main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kx_proto/json/value.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/result.hpp"

namespace kx_config::files {

using WallClock = std::chrono::system_clock;

// Whole seconds since 1970-01-01T00:00:00Z; a clock before 1970 gives 0.
std::uint64_t unix_seconds(WallClock::time_point t);
std::uint64_t unix_now();

// "2026-12-11T08:05:09Z": UTC, whole seconds, proleptic Gregorian calendar.
std::string rfc3339(std::uint64_t unix_secs);
std::string rfc3339_now();

// The path's bytes followed by the suffix's: "state.json" + ".bak" gives
// "state.json.bak" (never a new path component).
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The saved form of a value tree: "saved_at" of an object replaced by the
// time stamp of `now`, pretty layout, one final line feed.
std::string saved_form(kx_proto::json::Value tree, WallClock::time_point now);

// The saved form of a record with `to_value()`. The record keeps its own
// "saved_at".
template <class Record>
std::string to_file_json(const Record& rec, WallClock::time_point now) {
    return saved_form(rec.to_value(), now);
}
template <class Record>
std::string to_file_json(const Record& rec) {
    return to_file_json(rec, WallClock::now());
}

// The field-order form of a record with `to_ordered_value()`.
template <class Record>
std::string to_field_order_json(const Record& rec) {
    return kx_proto::json::to_pretty(rec.to_ordered_value());
}

// Replaces `path` by `bytes` through "<path>.tmp" in the same folder: the
// temporary file is written, flushed to stable storage and renamed over the
// target, then the folder is flushed, so a crash or power loss leaves the old
// or the new file, never a torn one. The folder is never created. On failure
// the target is untouched; the temporary file may remain and the next write
// truncates and reuses it. Returns the operating system's error unchanged.
kx_proto::Result<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                     std::string_view bytes);

}  // namespace kx_config::files
