/*
 * Holds recorder protocol pieces: wire and debug names for the recorder enums, reading mode and
 * tap back from JSON, field tables for the recorder records, a source-list normaliser, a syntax
 * check for the recording folder, and timestamp text. Enum names come from arrays indexed by the
 * enum's underlying value, and readers turn the matched array index back into the enum, so one
 * array serves both directions. Records become JSON only through their field tables via to_value.
 * The rpc call checks pass the folder given by a client through validate_folder_syntax and turn
 * its message into an invalid-value error.
 */
#include "kx_proto/recorder.hpp"

#include <cstdio>

#include <algorithm>
#include <array>
#include <span>
#include <tuple>

#include "kx_proto/json/table.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::recorder {
namespace {

// Each array is indexed by the enum's underlying value, so its order must match the enumerator
// order exactly; read_recorder_mode and read_recorder_tap rely on the same arrays when reading.
constexpr std::array<std::string_view, 3> kModes{"separate", "combined", "both"};
constexpr std::array<std::string_view, 2> kTaps{"post", "pre"};
constexpr std::array<std::string_view, 4> kStatuses{"idle", "recording", "stopping", "error"};
// Fourteen codes, in enumerator order; inserting one in the middle shifts every later wire name.
constexpr std::array<std::string_view, 14> kErrorCodes{
    "no_sources",          "too_many_sources",  "too_many_channels", "folder_invalid",
    "folder_unavailable",  "folder_not_writable", "disk_full",       "name_collision",
    "io_error",            "encoder_error",     "audio_stopped",     "sample_rate_changed",
    "max_length",          "file_size_limit"};
// kStopReasons and kStopReasonDebug are both indexed by RecorderStopReason, so the two arrays must
// stay the same length and in the same order.
constexpr std::array<std::string_view, 8> kStopReasons{
    "user",          "engine_exit",         "disk_full",  "io_error",
    "encoder_error", "sample_rate_changed", "max_length", "file_size_limit"};
constexpr std::array<std::string_view, 8> kStopReasonDebug{
    "User",         "EngineExit",        "DiskFull",  "IoError",
    "EncoderError", "SampleRateChanged", "MaxLength", "FileSizeLimit"};

// Counted in Unicode scalars via scalar_count, not bytes, to match the "1..1024 characters"
// message.
constexpr std::size_t kMaxFolderChars = 1024;

// No range check: the enum value is used directly as the index.
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

// Covers the C0 controls 0x00–0x1F, DEL 0x7F and the C1 controls 0x80–0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view wire_name(RecorderMode v) { return name_of(kModes, v); }
std::string_view wire_name(RecorderTap v) { return name_of(kTaps, v); }
std::string_view wire_name(RecorderStatus v) { return name_of(kStatuses, v); }
std::string_view wire_name(RecorderErrorCode v) { return name_of(kErrorCodes, v); }
std::string_view wire_name(RecorderStopReason v) { return name_of(kStopReasons, v); }

// Two-way choice: any value other than Post prints "Pre".
std::string_view debug_name(RecorderTap v) { return v == RecorderTap::Post ? "Post" : "Pre"; }
std::string_view debug_name(RecorderStopReason v) { return name_of(kStopReasonDebug, v); }

// read_unit_variant gives the index of the matching name in kModes, for example "combined" gives
// 1. An error is passed on unchanged; otherwise the index becomes the enum.
json::De<RecorderMode> read_recorder_mode(const json::Value& v) {
    auto i = json::read_unit_variant(v, kModes);
    if (!i) return Err(std::move(i.error()));
    return static_cast<RecorderMode>(*i);
}

json::De<RecorderTap> read_recorder_tap(const json::Value& v) {
    auto i = json::read_unit_variant(v, kTaps);
    if (!i) return Err(std::move(i.error()));
    return static_cast<RecorderTap>(*i);
}

namespace {

using json::field;
using json::table;

// Absent optional fields are written as null.
constexpr auto kSelection = table<RecorderSelection>("RecorderSelection",
                                                     field("sources", &RecorderSelection::sources),
                                                     field("mode", &RecorderSelection::mode),
                                                     field("tap", &RecorderSelection::tap));
// The disk, file, take and info tables nest: an info holds a selection, disk, take and last error,
// and a take holds its files.
constexpr auto kDisk = table<RecorderDisk>("RecorderDisk", field("free_bytes", &RecorderDisk::free_bytes),
                                           field("minutes_left", &RecorderDisk::minutes_left),
                                           field("low", &RecorderDisk::low));
constexpr auto kFile = table<RecorderFile>("RecorderFile",
                                           field("name", &RecorderFile::name),
                                           field("source", &RecorderFile::source),
                                           field("channels", &RecorderFile::channels),
                                           field("bytes", &RecorderFile::bytes),
                                           field("clipped_samples", &RecorderFile::clipped_samples),
                                           field("source_lost", &RecorderFile::source_lost),
                                           field("error", &RecorderFile::error));
constexpr auto kTake = table<RecorderTake>("RecorderTake",
                                           field("started_at", &RecorderTake::started_at),
                                           field("sample_rate", &RecorderTake::sample_rate),
                                           field("mode", &RecorderTake::mode),
                                           field("tap", &RecorderTake::tap),
                                           field("frames", &RecorderTake::frames),
                                           field("dropped_frames", &RecorderTake::dropped_frames),
                                           field("gaps", &RecorderTake::gaps),
                                           field("clipped", &RecorderTake::clipped),
                                           field("files", &RecorderTake::files),
                                           field("stop_reason", &RecorderTake::stop_reason));
constexpr auto kError = table<RecorderError>("RecorderError", field("code", &RecorderError::code),
                                             field("message", &RecorderError::message));
constexpr auto kInfo = table<RecorderInfo>("RecorderInfo",
                                           field("folder", &RecorderInfo::folder),
                                           field("folder_default", &RecorderInfo::folder_default),
                                           field("folder_error", &RecorderInfo::folder_error),
                                           field("selection", &RecorderInfo::selection),
                                           field("status", &RecorderInfo::status),
                                           field("disk", &RecorderInfo::disk),
                                           field("take", &RecorderInfo::take),
                                           field("last_error", &RecorderInfo::last_error));
constexpr auto kStart = table<RecorderStartResult>("RecorderStartResult", field("take", &RecorderStartResult::take));
constexpr auto kSetFolder =
    table<RecorderSetFolderResult>("RecorderSetFolderResult", field("folder", &RecorderSetFolderResult::folder));

}  // namespace

// Every to_value writes its record through the matching table above.
json::Value RecorderSelection::to_value() const { return json::write_table<json::Value>(*this, kSelection); }
json::Value RecorderDisk::to_value() const { return json::write_table<json::Value>(*this, kDisk); }
json::Value RecorderFile::to_value() const { return json::write_table<json::Value>(*this, kFile); }
json::Value RecorderTake::to_value() const { return json::write_table<json::Value>(*this, kTake); }
json::Value RecorderError::to_value() const { return json::write_table<json::Value>(*this, kError); }
json::Value RecorderInfo::to_value() const { return json::write_table<json::Value>(*this, kInfo); }
json::Value RecorderStartResult::to_value() const { return json::write_table<json::Value>(*this, kStart); }
json::Value RecorderSetFolderResult::to_value() const { return json::write_table<json::Value>(*this, kSetFolder); }

// Sorts by (is_bus, id), so strips (is_bus false) come before buses and each group is in id order.
// std::unique then drops neighbours that compare equal under Target's ==. Example: [Bus 2, Strip
// 5, Strip 1, Bus 2] becomes [Strip 1, Strip 5, Bus 2].
void sort_sources(std::vector<Target>& sources) {
    // An empty or one-element list is already sorted and has no duplicates.
    if (sources.size() < 2) return;
    auto key = [](const Target& t) { return std::make_tuple(t.is_bus(), t.id); };
    std::sort(sources.begin(), sources.end(), [&](const Target& a, const Target& b) { return key(a) < key(b); });
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
}

// Runs the checks in a fixed order (length, control characters, ':', leading '/', then each
// component) and returns the first failure's message. Examples: "/" and "//x" pass; "/a//b" and
// "/a/" fail as having an empty component; "/a/../b" fails on "..".
Result<void, std::string_view> validate_folder_syntax(std::string_view folder) {
    const std::size_t chars = unicode::scalar_count(folder);
    // An empty string counts 0 characters and fails here, so folder.front() below is never reached
    // on empty input.
    if (chars < 1 || chars > kMaxFolderChars) return Err(std::string_view("folder must be 1..1024 characters"));
    // next_scalar decodes one scalar and moves pos past it, so the loop steps through whole
    // characters.
    for (std::size_t pos = 0; pos < folder.size();)
        if (is_control(unicode::next_scalar(folder, pos)))
            return Err(std::string_view("folder contains control characters"));
    if (folder.find(':') != std::string_view::npos) return Err(std::string_view("folder must not contain ':'"));
    if (folder.front() != '/')
        return Err(std::string_view("folder must be an absolute path, like /Users/you/Music/Recordings"));

    // Leading slashes are set aside; a folder of slashes only is the root.
    const std::size_t start = folder.find_first_not_of('/');
    // For example "/" or "///" has nothing after the leading slashes and is accepted.
    if (start == std::string_view::npos) return {};
    std::string_view rest = folder.substr(start);
    while (true) {
        // On the last component slash is npos, and substr(0, npos) takes the rest of the string.
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        // A trailing slash leaves an empty remainder, so "/a/" is rejected here.
        if (piece.empty()) return Err(std::string_view("folder has an empty path component"));
        if (piece == "." || piece == "..") return Err(std::string_view("folder must not contain '.' or '..'"));
        if (slash == std::string_view::npos) return {};
        // slash + 1 cannot overflow: the npos case has already returned just above.
        rest = rest.substr(slash + 1);
    }
}

// Writes "YYYY-MM-DD HH-MM-SS", with hyphens in the time part, so the stamp has no ':'. Each field
// is zero-padded to at least its width.
std::string LocalTime::file_stamp() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u-%02u-%02u", unsigned(year), unsigned(month), unsigned(day),
                  unsigned(hour), unsigned(minute), unsigned(second));
    return buf;
}

// Date and time as "YYYY-MM-DDTHH:MM:SS", then "Z" for a zero offset, or else a sign and hh:mm.
// Example: offset_minutes -330 gives "-05:30", and 90 gives "+01:30".
std::string LocalTime::rfc3339() const {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned(year), unsigned(month),
                          unsigned(day), unsigned(hour), unsigned(minute), unsigned(second));
    // n is the count of characters written, so s is built without a search for the terminator.
    std::string s(buf, static_cast<std::size_t>(n));
    if (offset_minutes == 0) return s + "Z";
    int off = offset_minutes;
    s.push_back(off > 0 ? '+' : '-');
    // The offset is made positive so that / and % give the hour and minute parts; for 330 they are
    // 5 and 30.
    off = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%02d:%02d", off / 60, off % 60);
    return s + buf;
}

}  // namespace kx_proto::recorder
