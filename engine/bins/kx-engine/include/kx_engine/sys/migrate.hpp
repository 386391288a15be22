#pragma once
// The one-time move of the old configuration folder into the current one.
// The copies are gathered in a staging folder beside the target (extension
// "migrating"); when the target exists, a marker file "migration-incomplete"
// stands in it while the copies move in, so a move cut short by a crash is
// taken up again at the next start. The old folder is never changed. Main
// thread, at start-up.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace kx_engine::sys {

inline constexpr std::string_view MIGRATION_MARKER = "migration-incomplete";
inline constexpr std::string_view MIGRATION_MARKER_TEXT = "Lumentaris config migration in progress";

struct Migration {
    struct NotNeeded {
        friend bool operator==(const NotNeeded&, const NotNeeded&) = default;
    };
    struct Moved {
        std::uint64_t files = 0;
        friend bool operator==(const Moved&, const Moved&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<NotNeeded, Moved, Failed> outcome;
    friend bool operator==(const Migration&, const Migration&) = default;
};

// The staging folder: the configuration folder's path with the extension
// "migrating".
std::filesystem::path staging_dir(const std::filesystem::path& config_dir);

Migration migrate_config(const std::filesystem::path& old_dir, const std::filesystem::path& config_dir);

namespace detail {
// The points at which a move can be cut short; the hook returns false to
// stop there as a crash would, leaving everything on disk as it is.
enum class Step { StagingCreated, FileCopied, MarkerWritten, EntryMoved, StagingRemoved };
using StepHook = std::function<bool(Step)>;
Migration migrate_config(const std::filesystem::path& old_dir, const std::filesystem::path& config_dir,
                         const StepHook& hook);
}  // namespace detail

}  // namespace kx_engine::sys
