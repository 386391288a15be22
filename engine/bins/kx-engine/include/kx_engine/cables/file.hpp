#pragma once
// The cable file that tells the cable plug-in which loop-back devices to
// publish, and the plug-in's version as its installed Info.plist states it.
// The cable-lifecycle thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kx_config/files/settings.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::cables::mac {

inline constexpr const char* kCableFile = "/Library/Application Support/Lumentaris/cables.json";
inline constexpr const char* kPluginBundle = "/Library/Audio/Plug-Ins/HAL/LumentarisCables.driver";

// The file's text for the cables in list order: "[]\n" for none, else one
// entry a line, {"index": slot, "name": "..."}, with only backslash and
// double quote escaped in the name.
std::string cable_file_text(const std::vector<kx_config::files::CableConfig>& cables);

// Replaces `path` atomically by `bytes`, with permission bits 0644. The
// temporary file beside it is created afresh, never through a link, and
// flushed before the rename, since the folder is shared with other users.
// The folder is never created. On failure the temporary file is removed and
// the first error returned.
kx_proto::Result<void, std::error_code> write_configuration(const std::filesystem::path& path,
                                                            std::string_view bytes);

// The trimmed text of the first <string> after the first
// "CFBundleShortVersionString" in an Info.plist's text; none when a marker is
// missing or the text is not UTF-8.
std::optional<std::string> version_in_plist(std::string_view text);
// The same, read from the bundle's "Contents/Info.plist"; none when the file
// cannot be read.
std::optional<std::string> plugin_version(const std::filesystem::path& bundle);
// Whether the bundle's "Contents/Info.plist" is a regular file.
bool plugin_present(const std::filesystem::path& bundle);

}  // namespace kx_engine::cables::mac
