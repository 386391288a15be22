/*
 * Reads and writes the recorder section of settings. Reading never fails: each member is checked
 * on its own, and a bad value leaves the default in place and adds a warning to the result, so one
 * broken member does not reset the others. Writing uses the kRecorder table, which also defines
 * which members count as known.
 */
#include "kx_config/files/recorder_settings.hpp"

#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_config::files {
namespace {

namespace json = kx_proto::json;
namespace rec = kx_proto::recorder;
using kx_proto::state::Target;

// Written in full: an unset folder as null.
constexpr auto kRecorder = json::table<RecorderSettings>("RecorderSettings",
                                                         json::field("folder", &RecorderSettings::folder),
                                                         json::field("sources", &RecorderSettings::sources),
                                                         json::field("mode", &RecorderSettings::mode),
                                                         json::field("tap", &RecorderSettings::tap));

// A member is known when kRecorder has a field of that name, so adding a field to the table also
// silences its warning.
bool known(std::string_view key) {
    for (const auto& f : kRecorder.descs)
        if (f.name == key) return true;
    return false;
}

std::string quote_text(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

}  // namespace

// make pairs a selection with a folder and selection drops the folder again, so the sources, mode
// and tap round-trip between the two.
RecorderSettings RecorderSettings::make(std::optional<std::string> folder, const rec::RecorderSelection& selection) {
    RecorderSettings s;
    s.folder = std::move(folder);
    s.sources = selection.sources;
    s.mode = selection.mode;
    s.tap = selection.tap;
    return s;
}

rec::RecorderSelection RecorderSettings::selection() const { return {sources, mode, tap}; }

RecorderSettings RecorderSettings::from_value(const json::Value& v) {
    RecorderSettings s;
    auto& warn = s.warnings;
    // A value that is not an object gives empty settings with a single warning.
    if (!v.is_object()) {
        warn.emplace_back("recorder: not an object; recorder settings reset");
        return s;
    }
    // The tree keeps keys in byte order, which is the order of the warnings.
    for (const auto& [key, value] : v.items())
        if (!known(key)) warn.push_back("recorder: unknown member " + quote_text(key) + " ignored");

    // A null folder reads like a missing one and leaves the folder unset. A string that fails the
    // syntax check also leaves it unset, with a warning.
    if (auto it = v.find("folder"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) {
            warn.emplace_back("recorder.folder: not a string; using the default folder");
        } else {
            const auto& text = it->get_ref<const std::string&>();
            if (auto ok = rec::validate_folder_syntax(text); ok)
                s.folder = text;
            else
                warn.push_back("recorder.folder: " + std::string(ok.error()) + "; using the default folder");
        }
    }

    if (auto it = v.find("sources"); it != v.end()) {
        if (!it->is_array()) {
            warn.emplace_back("recorder.sources: not a list; nothing ticked");
        } else {
            std::size_t dropped = 0;
            // Each invalid entry is dropped and counted rather than failing the whole list, so
            // three bad entries give one warning that says 3.
            for (const auto& e : *it) {
                if (auto t = Target::from_value(e))
                    s.sources.push_back(*t);
                else
                    ++dropped;
            }
            if (dropped > 0) warn.push_back("recorder.sources: " + std::to_string(dropped) + " invalid entries dropped");
            // Sorting happens before the cut, so which sources survive depends on the sort order,
            // not the file order.
            rec::sort_sources(s.sources);
            if (s.sources.size() > rec::kMaxSources) {
                s.sources.resize(rec::kMaxSources);
                warn.push_back("recorder.sources: cut to " + std::to_string(rec::kMaxSources) + " lines");
            }
        }
    }

    if (auto it = v.find("mode"); it != v.end()) {
        // An unknown mode keeps the field's default value.
        if (auto m = rec::read_recorder_mode(*it))
            s.mode = *m;
        else
            warn.emplace_back("recorder.mode: unknown; using \"separate\"");
    }
    if (auto it = v.find("tap"); it != v.end()) {
        if (auto t = rec::read_recorder_tap(*it))
            s.tap = *t;
        else
            warn.emplace_back("recorder.tap: unknown; using \"post\"");
    }
    return s;
}

json::OrderedValue RecorderSettings::to_ordered_value() const {
    return json::write_table<json::OrderedValue>(*this, kRecorder);
}
json::Value RecorderSettings::to_value() const { return json::write_table<json::Value>(*this, kRecorder); }

}  // namespace kx_config::files
