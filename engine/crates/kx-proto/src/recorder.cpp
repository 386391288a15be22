#include "kx_proto/recorder.hpp"

#include <cstdio>

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <type_traits>

#include "kx_proto/unicode.hpp"

namespace kx_proto::recorder {
namespace {

constexpr std::array<std::string_view, 3> kModes{"separate", "combined", "both"};
constexpr std::array<std::string_view, 2> kTaps{"post", "pre"};
constexpr std::array<std::string_view, 4> kStatuses{"idle", "recording", "stopping", "error"};
constexpr std::array<std::string_view, 14> kErrorCodes{
    "no_sources",          "too_many_sources",  "too_many_channels", "folder_invalid",
    "folder_unavailable",  "folder_not_writable", "disk_full",       "name_collision",
    "io_error",            "encoder_error",     "audio_stopped",     "sample_rate_changed",
    "max_length",          "file_size_limit"};
constexpr std::array<std::string_view, 8> kStopReasons{
    "user",          "engine_exit",         "disk_full",  "io_error",
    "encoder_error", "sample_rate_changed", "max_length", "file_size_limit"};
constexpr std::array<std::string_view, 8> kStopReasonDebug{
    "User",         "EngineExit",        "DiskFull",  "IoError",
    "EncoderError", "SampleRateChanged", "MaxLength", "FileSizeLimit"};

constexpr std::size_t kMaxFolderChars = 1024;

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

template <class T>
json::Value optional_value(const std::optional<T>& v) {
    if (!v) return json::Value(nullptr);
    if constexpr (std::is_enum_v<T>) return json::Value(wire_name(*v));
    else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) return json::Value(*v);
    else return v->to_value();
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view wire_name(RecorderMode v) { return name_of(kModes, v); }
std::string_view wire_name(RecorderTap v) { return name_of(kTaps, v); }
std::string_view wire_name(RecorderStatus v) { return name_of(kStatuses, v); }
std::string_view wire_name(RecorderErrorCode v) { return name_of(kErrorCodes, v); }
std::string_view wire_name(RecorderStopReason v) { return name_of(kStopReasons, v); }

std::string_view debug_name(RecorderTap v) { return v == RecorderTap::Post ? "Post" : "Pre"; }
std::string_view debug_name(RecorderStopReason v) { return name_of(kStopReasonDebug, v); }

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

json::Value RecorderSelection::to_value() const {
    json::Value v = json::Value::object();
    v["sources"] = state::to_value(std::span<const Target>(sources));
    v["mode"] = wire_name(mode);
    v["tap"] = wire_name(tap);
    return v;
}

json::Value RecorderDisk::to_value() const {
    json::Value v = json::Value::object();
    v["free_bytes"] = optional_value(free_bytes);
    v["minutes_left"] = optional_value(minutes_left);
    v["low"] = low;
    return v;
}

json::Value RecorderFile::to_value() const {
    json::Value v = json::Value::object();
    v["name"] = name;
    v["source"] = state::to_value(source);
    v["channels"] = channels;
    v["bytes"] = bytes;
    v["clipped_samples"] = clipped_samples;
    v["source_lost"] = source_lost;
    v["error"] = optional_value(error);
    return v;
}

json::Value RecorderTake::to_value() const {
    json::Value v = json::Value::object();
    v["started_at"] = started_at;
    v["sample_rate"] = sample_rate;
    v["mode"] = wire_name(mode);
    v["tap"] = wire_name(tap);
    v["frames"] = frames;
    v["dropped_frames"] = dropped_frames;
    v["gaps"] = gaps;
    v["clipped"] = clipped;
    json::Value list = json::Value::array();
    for (const RecorderFile& f : files) list.push_back(f.to_value());
    v["files"] = std::move(list);
    v["stop_reason"] = optional_value(stop_reason);
    return v;
}

json::Value RecorderError::to_value() const {
    json::Value v = json::Value::object();
    v["code"] = wire_name(code);
    v["message"] = message;
    return v;
}

json::Value RecorderInfo::to_value() const {
    json::Value v = json::Value::object();
    v["folder"] = optional_value(folder);
    v["folder_default"] = folder_default;
    v["folder_error"] = optional_value(folder_error);
    v["selection"] = selection.to_value();
    v["status"] = wire_name(status);
    v["disk"] = disk.to_value();
    v["take"] = optional_value(take);
    v["last_error"] = optional_value(last_error);
    return v;
}

json::Value RecorderStartResult::to_value() const {
    json::Value v = json::Value::object();
    v["take"] = take.to_value();
    return v;
}

json::Value RecorderSetFolderResult::to_value() const {
    json::Value v = json::Value::object();
    v["folder"] = folder;
    return v;
}

void sort_sources(std::vector<Target>& sources) {
    if (sources.size() < 2) return;
    auto key = [](const Target& t) { return std::make_tuple(t.is_bus(), t.id); };
    std::sort(sources.begin(), sources.end(), [&](const Target& a, const Target& b) { return key(a) < key(b); });
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
}

Result<void, std::string_view> validate_folder_syntax(std::string_view folder) {
    const std::size_t chars = unicode::scalar_count(folder);
    if (chars < 1 || chars > kMaxFolderChars) return Err(std::string_view("folder must be 1..1024 characters"));
    for (std::size_t pos = 0; pos < folder.size();)
        if (is_control(unicode::next_scalar(folder, pos)))
            return Err(std::string_view("folder contains control characters"));
    if (folder.find(':') != std::string_view::npos) return Err(std::string_view("folder must not contain ':'"));
    if (folder.front() != '/')
        return Err(std::string_view("folder must be an absolute path, like /Users/you/Music/Recordings"));

    // Leading slashes are set aside; a folder of slashes only is the root.
    const std::size_t start = folder.find_first_not_of('/');
    if (start == std::string_view::npos) return {};
    std::string_view rest = folder.substr(start);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece.empty()) return Err(std::string_view("folder has an empty path component"));
        if (piece == "." || piece == "..") return Err(std::string_view("folder must not contain '.' or '..'"));
        if (slash == std::string_view::npos) return {};
        rest = rest.substr(slash + 1);
    }
}

std::string LocalTime::file_stamp() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u-%02u-%02u", unsigned(year), unsigned(month), unsigned(day),
                  unsigned(hour), unsigned(minute), unsigned(second));
    return buf;
}

std::string LocalTime::rfc3339() const {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned(year), unsigned(month),
                          unsigned(day), unsigned(hour), unsigned(minute), unsigned(second));
    std::string s(buf, static_cast<std::size_t>(n));
    if (offset_minutes == 0) return s + "Z";
    int off = offset_minutes;
    s.push_back(off > 0 ? '+' : '-');
    off = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%02d:%02d", off / 60, off % 60);
    return s + buf;
}

}  // namespace kx_proto::recorder
