#pragma once
// The recorder's part of settings.json: the chosen folder, the ticked lines,
// the mode and the tap. Unlike the rest of the settings it is read leniently:
// whatever the value holds, reading gives a usable record, with every part
// that could not be used replaced by its default and described by a warning,
// so a damaged recorder section never costs the user the other settings.
#include <optional>
#include <string>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_proto/recorder.hpp"
#include "kx_proto/state/target.hpp"

namespace kx_config::files {

struct RecorderSettings {
    std::optional<std::string> folder;         // none: the default folder
    std::vector<kx_proto::state::Target> sources;  // sorted, unique, at most 16 after a read
    kx_proto::recorder::RecorderMode mode = kx_proto::recorder::RecorderMode::Separate;
    kx_proto::recorder::RecorderTap tap = kx_proto::recorder::RecorderTap::Post;
    std::vector<std::string> warnings;  // of the read that made this record; never written

    // `RecorderSettings::new`: the live folder and selection, no warnings.
    static RecorderSettings make(std::optional<std::string> folder,
                                 const kx_proto::recorder::RecorderSelection& selection);
    // Never fails; warnings in the order: unknown keys (sorted), folder,
    // sources (dropped entries, then the cut), mode, tap.
    static RecorderSettings from_value(const kx_proto::json::Value& v);

    kx_proto::recorder::RecorderSelection selection() const;

    // {"folder": text or null, "sources": [...], "mode": ..., "tap": ...}
    kx_proto::json::OrderedValue to_ordered_value() const;
    kx_proto::json::Value to_value() const;

    friend bool operator==(const RecorderSettings&, const RecorderSettings&) = default;
};

}  // namespace kx_config::files
