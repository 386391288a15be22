#pragma once
// Loading settings.json and state.json at start-up. Loading never fails: a
// missing file gives the defaults silently; content that cannot be used is
// moved aside as a quarantine copy ("<file>.corrupt-<seconds>", five kept),
// the last good copy "<file>.bak" is tried, and otherwise the defaults are
// used, with a notice. A file from a newer version is used but never
// written. A good file is written back at once in field order, so an old
// schema is replaced on disk (after a backup "<file>.v<old>.bak").
//
// A file that exists but cannot be read (permission, I/O error, too many
// open files) is not damage: it is neither moved nor written during this
// run, the engine runs on the defaults, and the error is handed back for
// the log.
//
// Main thread at start-up; `read_capped` is also used by the profile
// listing thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kx_config/files/migrate.hpp"
#include "kx_config/files/settings.hpp"
#include "kx_config/files/write.hpp"
#include "kx_proto/json/de.hpp"
#include "kx_proto/json/reader.hpp"
#include "kx_proto/result.hpp"

namespace kx_config::files {
enum class FileError {
    TooLarge = 1,  // "file larger than 1 MiB"
    NotRegular,    // "not a regular file"
};
}  // namespace kx_config::files

template <>
struct std::is_error_code_enum<kx_config::files::FileError> : std::true_type {};

namespace kx_config::files {

// Every configuration file is read through one reader of at most 1 MiB.
inline constexpr std::uint64_t kMaxFileBytes = 1048576;
// Quarantine copies kept per file.
inline constexpr std::size_t kKeepCorrupt = 5;

// The one error of the capped reader that is not the system's.
const std::error_category& file_error_category();
std::error_code make_error_code(FileError e);

// "file larger than 1 MiB", or the system's description followed by
// " (os error N)".
std::string error_text(const std::error_code& ec);

// The file's bytes, or the system's error unchanged, or FileError::TooLarge
// when the opened file is, or grows to, more than 1 MiB. Never reads more
// than one byte over the limit, and never blocks: a FIFO, socket or device
// at the path is FileError::NotRegular (a folder keeps the system's error).
kx_proto::Result<std::string, std::error_code> read_capped(const std::filesystem::path& path);

// The bytes after a UTF-8 byte-order mark, if there is one.
std::string_view skip_bom(std::string_view bytes);

// The last component of a path as text (invalid UTF-8 replaced by U+FFFD),
// empty when there is none.
std::string file_name_text(const std::filesystem::path& path);

// Removes all but the five newest quarantine copies ("<file>.corrupt-<n>",
// n an unsigned decimal with an optional leading "+"; ordered by n, ties by
// path). Reports nothing.
void prune_corrupt(const std::filesystem::path& path);

// A record's check: success or the first fault as text.
template <class Record>
using Validator = std::function<Valid(const Record&)>;

template <class Record>
struct ParseOutcome {
    enum class Kind { Current, Migrated, Newer, Failed };
    Kind kind = Kind::Failed;
    std::optional<Record> value;  // Current, Migrated; Newer when it read and passed
    std::uint64_t from = 0;       // Migrated: the file's old schema version
    std::string message;          // Failed: why the file is unusable

    bool usable() const { return kind == Kind::Current || kind == Kind::Migrated; }
};

// How a record is read from a configuration file's tree; `text` is the JSON
// text the tree came from (a record may look at it for what the tree cannot
// keep, such as a key given twice). Records may overload this.
template <class Record>
kx_proto::json::De<Record> read_file_record(const kx_proto::json::Value& tree, std::string_view /*text*/,
                                            const Record* /*tag*/) {
    return Record::from_value(tree);
}

// BOM, JSON, "schema_version", migration, record, validator, in that order:
// "not JSON: {}", "missing schema_version", "no migration from v{}",
// "schema: {}", "invalid: {}". A newer file yields no error text.
template <class Record>
ParseOutcome<Record> parse(std::string_view bytes, const Validator<Record>& validate) {
    using Out = ParseOutcome<Record>;
    const std::string_view text = skip_bom(bytes);
    auto tree = kx_proto::json::parse(text);
    if (!tree) return Out{Out::Kind::Failed, std::nullopt, 0, "not JSON: " + tree.error().text()};
    const std::uint64_t version = schema_version_of(*tree).value_or(0);
    const Record* tag = nullptr;
    if (version > kSchemaVersion) {
        auto rec = read_file_record(*tree, text, tag);
        if (rec && validate(*rec)) return Out{Out::Kind::Newer, std::move(*rec), 0, {}};
        return Out{Out::Kind::Newer, std::nullopt, 0, {}};
    }
    auto migrated = migrate(std::move(*tree));
    if (!migrated) return Out{Out::Kind::Failed, std::nullopt, 0, std::move(migrated.error())};
    auto rec = read_file_record(migrated->tree, text, tag);
    if (!rec) return Out{Out::Kind::Failed, std::nullopt, 0, "schema: " + rec.error().message};
    if (auto ok = validate(*rec); !ok) return Out{Out::Kind::Failed, std::nullopt, 0, "invalid: " + ok.error()};
    if (version < kSchemaVersion) return Out{Out::Kind::Migrated, std::move(*rec), version, {}};
    return Out{Out::Kind::Current, std::move(*rec), 0, {}};
}

// A user-visible notice: the wire code and the message.
struct LoadNotice {
    std::string code;  // "config_recovered" or "config_newer_version"
    std::string message;
    friend bool operator==(const LoadNotice&, const LoadNotice&) = default;
};

template <class Record>
struct LoadOutcome {
    Record value;
    std::optional<LoadNotice> notice;
    // Never write this file during this run: it came from a newer version,
    // or it exists but could not be read.
    bool read_only = false;
    // The read error that left the file alone (empty when none).
    std::error_code read_error;
    // Side operations that failed and were skipped, for the log.
    std::vector<std::string> log;
};

namespace detail {

// What `load` does around `parse`, shared by every record type.
struct Steps {
    std::filesystem::path path;
    std::string file;  // the file name for messages
    std::uint64_t now_secs;

    // Moves the file to its quarantine copy and prunes old copies.
    void quarantine(std::vector<std::string>& log) const;
    // Copies the file's bytes to "<file>.v<from>.bak"; the write-back may
    // follow only when this succeeded.
    bool backup(std::string_view bytes, std::uint64_t from, std::vector<std::string>& log) const;
    void write_back(std::string_view text, std::vector<std::string>& log) const;
    std::string recovered(std::string_view reason, bool from_bak) const;
    std::string newer() const;
    std::string unreadable(const std::error_code& ec) const;
};

}  // namespace detail

// Loads one configuration file; see the top of this file. `now_secs` names
// a quarantine copy.
template <class Record>
LoadOutcome<Record> load(const std::filesystem::path& path, const Validator<Record>& validate,
                         const std::function<Record()>& make_default, std::uint64_t now_secs = unix_now()) {
    using Kind = typename ParseOutcome<Record>::Kind;
    const detail::Steps steps{path, file_name_text(path), now_secs};
    LoadOutcome<Record> out{make_default(), std::nullopt, false, {}, {}};

    std::string reason;
    auto bytes = read_capped(path);
    if (!bytes) {
        const std::error_code ec = bytes.error();
        if (ec == std::errc::no_such_file_or_directory) return out;
        if (ec != make_error_code(FileError::TooLarge)) {
            out.read_only = true;
            out.read_error = ec;
            out.notice = LoadNotice{"config_recovered", steps.recovered(error_text(ec), false)};
            out.log.push_back(steps.unreadable(ec));
            return out;
        }
        reason = error_text(ec);
    } else {
        auto parsed = parse<Record>(*bytes, validate);
        switch (parsed.kind) {
            case Kind::Current:
            case Kind::Migrated:
                if (parsed.kind == Kind::Current || steps.backup(*bytes, parsed.from, out.log))
                    steps.write_back(to_field_order_json(*parsed.value), out.log);
                out.value = std::move(*parsed.value);
                return out;
            case Kind::Newer:
                if (parsed.value) out.value = std::move(*parsed.value);
                out.notice = LoadNotice{"config_newer_version", steps.newer()};
                out.read_only = true;
                return out;
            case Kind::Failed:
                reason = std::move(parsed.message);
                break;
        }
    }

    steps.quarantine(out.log);
    bool from_bak = false;
    if (auto bak = read_capped(with_suffix(path, ".bak"))) {
        auto parsed = parse<Record>(*bak, validate);
        if (parsed.usable()) {
            out.value = std::move(*parsed.value);
            from_bak = true;
        }
    }
    out.notice = LoadNotice{"config_recovered", steps.recovered(reason, from_bak)};
    return out;
}

// settings.json with `Settings::validate` and `Settings` defaults.
LoadOutcome<Settings> load_settings(const std::filesystem::path& path, std::uint64_t now_secs = unix_now());
ParseOutcome<Settings> parse_settings(std::string_view bytes);

}  // namespace kx_config::files
