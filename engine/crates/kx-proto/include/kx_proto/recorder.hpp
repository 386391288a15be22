#pragma once
// The recorder's records: what to record (the selection), the status that the
// recorder publishes in the engine state's "recorder" field, and the results
// of "recorder.start" and "recorder.set_folder". Also the order of recorder
// lines and the syntax check of a recording folder. Plain values and pure
// functions, used on the caller's thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/state/target.hpp"

namespace kx_proto::recorder {

using state::Target;

// Which files a take writes.
enum class RecorderMode : std::uint8_t {
    Separate,  // one file per selected line
    Combined,  // one 2-channel mix file only
    Both,      // one file per line and the mix file
};

// Where the lines are tapped.
enum class RecorderTap : std::uint8_t {
    Post,  // after the fader
    Pre,   // before the fader
};

enum class RecorderStatus : std::uint8_t { Idle, Recording, Stopping, Error };

enum class RecorderErrorCode : std::uint8_t {
    NoSources,
    TooManySources,
    TooManyChannels,
    FolderInvalid,
    FolderUnavailable,
    FolderNotWritable,
    DiskFull,
    NameCollision,
    IoError,
    EncoderError,
    AudioStopped,
    SampleRateChanged,
    MaxLength,
    FileSizeLimit,
};

enum class RecorderStopReason : std::uint8_t {
    User,
    EngineExit,
    DiskFull,
    IoError,
    EncoderError,
    SampleRateChanged,
    MaxLength,
    FileSizeLimit,
};

// snake_case texts, as the records write them.
std::string_view wire_name(RecorderMode v);
std::string_view wire_name(RecorderTap v);
std::string_view wire_name(RecorderStatus v);
std::string_view wire_name(RecorderErrorCode v);
std::string_view wire_name(RecorderStopReason v);

// "Post", "Pre"; "User", "EngineExit", ...: the names in log lines.
std::string_view debug_name(RecorderTap v);
std::string_view debug_name(RecorderStopReason v);

// From the string, or from {"<name>": null}; other texts are unknown variants.
json::De<RecorderMode> read_recorder_mode(const json::Value& v);
json::De<RecorderTap> read_recorder_tap(const json::Value& v);

// Most lines and channels that one take records.
inline constexpr std::size_t kMaxSources = 16;
inline constexpr std::size_t kMaxChannels = 64;

struct RecorderSelection {
    std::vector<Target> sources;  // the lines to record, in list order
    RecorderMode mode = RecorderMode::Separate;
    RecorderTap tap = RecorderTap::Post;

    json::Value to_value() const;
    friend bool operator==(const RecorderSelection&, const RecorderSelection&) = default;
};

struct RecorderDisk {
    std::optional<std::uint64_t> free_bytes;    // free space on the recording drive
    std::optional<std::uint32_t> minutes_left;  // estimated recording time that fits
    bool low = false;                           // the low-space warning

    json::Value to_value() const;
    friend bool operator==(const RecorderDisk&, const RecorderDisk&) = default;
};

struct RecorderFile {
    std::string name;               // file name
    std::optional<Target> source;   // the recorded line; none for the mix file
    std::uint16_t channels = 0;
    std::uint64_t bytes = 0;            // written so far
    std::uint64_t clipped_samples = 0;
    bool source_lost = false;           // the line was removed during the take
    std::optional<RecorderErrorCode> error;  // write failure of this file

    json::Value to_value() const;
    friend bool operator==(const RecorderFile&, const RecorderFile&) = default;
};

struct RecorderTake {
    std::string started_at;  // local time, RFC 3339
    std::uint32_t sample_rate = 0;
    RecorderMode mode = RecorderMode::Separate;
    RecorderTap tap = RecorderTap::Post;
    std::uint64_t frames = 0;
    std::uint64_t dropped_frames = 0;  // lost and replaced by silence
    std::uint32_t gaps = 0;            // gaps filled with silence
    bool clipped = false;
    std::vector<RecorderFile> files;
    std::optional<RecorderStopReason> stop_reason;  // none while the take runs

    json::Value to_value() const;
    friend bool operator==(const RecorderTake&, const RecorderTake&) = default;
};

struct RecorderError {
    RecorderErrorCode code = RecorderErrorCode::IoError;
    std::string message;

    json::Value to_value() const;
    friend bool operator==(const RecorderError&, const RecorderError&) = default;
};

// The engine state's "recorder".
struct RecorderInfo {
    std::optional<std::string> folder;  // chosen by the user; none = the default folder
    bool folder_default = true;         // the default folder is in use
    std::optional<RecorderErrorCode> folder_error;  // none while the folder is usable
    RecorderSelection selection;
    RecorderStatus status = RecorderStatus::Idle;
    RecorderDisk disk;
    std::optional<RecorderTake> take;  // the running or just-ended take
    std::optional<RecorderError> last_error;

    json::Value to_value() const;
    friend bool operator==(const RecorderInfo&, const RecorderInfo&) = default;
};

// The result of "recorder.start".
struct RecorderStartResult {
    RecorderTake take;

    json::Value to_value() const;
    friend bool operator==(const RecorderStartResult&, const RecorderStartResult&) = default;
};

// The result of "recorder.set_folder": the folder now in use.
struct RecorderSetFolderResult {
    std::string folder;

    json::Value to_value() const;
    friend bool operator==(const RecorderSetFolderResult&, const RecorderSetFolderResult&) = default;
};

// Strips before buses, each by ascending id; duplicates removed.
void sort_sources(std::vector<Target>& sources);

// The first fault of the folder's text, one of six fixed messages; callers
// wrap it into their own error. Never looks at the file system.
Result<void, std::string_view> validate_folder_syntax(std::string_view folder);

// A local date and time with its offset from UTC, as the recorder stamps a
// take. Every field is kept within its calendar range by whoever fills it,
// so both texts have fixed widths.
struct LocalTime {
    std::uint16_t year = 0;
    std::int16_t offset_minutes = 0;  // -840..840
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;

    // "2025-03-07 09-05-01": the stamp in take file names.
    std::string file_stamp() const;
    // "2025-03-07T09:05:01+05:30", or "...Z" at offset 0.
    std::string rfc3339() const;

    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

}  // namespace kx_proto::recorder
