/*
 * Moves this product's configuration from an older folder into the current one. Config files, plus
 * the plain files of a profiles folder, are copied into a staging folder beside the target. If the
 * target does not exist yet, staging is renamed onto it; otherwise a marker is written first, each
 * entry is moved in, and then staging and marker are removed. A marker left by an interrupted move
 * makes a later run redo it even though the target already looks configured. Filesystem errors
 * remove staging and come back as Failed, and the step hook can halt the move after each step.
 */
#include "kx_engine/sys/migrate.hpp"

#include <optional>
#include <system_error>

#include "kx_config/files/load.hpp"
#include "kx_config/files/write.hpp"
#include "kx_engine/sys/folders.hpp"
#include "kx_proto/json/reader.hpp"

namespace kx_engine::sys {
namespace {

namespace fs = std::filesystem;
using detail::Step;

// Stops the move where a crash would: nothing is cleaned up.
struct Interrupted {};

// Whether the old folder holds this product's configuration, by the "kind"
// of its settings or, failing that, of its mix.
bool holds_our_config(const fs::path& old_dir) {
    // A file that cannot be read, does not parse, is not an object or lacks a string "kind" counts
    // as not ours.
    auto kind_is = [](const fs::path& file, std::string_view kind) {
        auto bytes = kx_config::files::read_capped(file);
        if (!bytes) return false;
        auto v = kx_proto::json::parse(*bytes);
        if (!v || !v->is_object()) return false;
        auto it = v->find("kind");
        return it != v->end() && it->is_string() && it->get_ref<const std::string&>() == kind;
    };
    return kind_is(old_dir / "settings.json", "kx-settings") || kind_is(old_dir / "state.json", "kx-mix");
}

// The target already holds a configuration of its own.
bool target_configured(const fs::path& config_dir) {
    std::error_code ec;
    // An error while listing ends the scan, so an unreadable target counts as not configured.
    for (fs::directory_iterator it(config_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_config_file(name) || name == "profiles") return true;
    }
    return false;
}

void check(std::error_code ec) {
    if (ec) throw fs::filesystem_error("migration", ec);
}

void step(const detail::StepHook& hook, Step s) {
    if (hook && !hook(s)) throw Interrupted{};
}

// symlink_status does not follow links, so a link to a file is not copied.
bool is_plain_file(const fs::directory_entry& e) {
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::regular;
}

bool is_plain_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

std::uint64_t copy_into_staging(const fs::path& old_dir, const fs::path& staging, const detail::StepHook& hook) {
    std::uint64_t copied = 0;
    auto copy_one = [&](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        check(ec);
        ++copied;
        step(hook, Step::FileCopied);
    };
    std::error_code ec;
    fs::directory_iterator it(old_dir, ec);
    check(ec);
    // Each increment is checked at once, so a listing error aborts the whole move.
    for (fs::directory_iterator end; it != end; it.increment(ec), check(ec)) {
        std::string name = it->path().filename().string();
        if (is_plain_file(*it) && is_config_file(name)) copy_one(it->path(), staging / name);
    }
    const fs::path old_profiles = old_dir / "profiles";
    if (is_plain_dir(old_profiles)) {
        fs::create_directory(staging / "profiles", ec);
        check(ec);
        fs::directory_iterator p(old_profiles, ec);
        check(ec);
        for (fs::directory_iterator end; p != end; p.increment(ec), check(ec))
            if (is_plain_file(*p)) copy_one(p->path(), staging / "profiles" / p->path().filename());
    }
    return copied;
}

void move_entries_in(const fs::path& staging, const fs::path& config_dir, const detail::StepHook& hook) {
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    check(ec);
    for (fs::directory_iterator end; it != end; it.increment(ec), check(ec)) {
        const fs::path target = config_dir / it->path().filename();
        // A folder is merged into the target one entry at a time; rename replaces a same-named
        // file already there.
        if (is_plain_dir(it->path())) {
            fs::create_directories(target, ec);
            check(ec);
            fs::directory_iterator inner(it->path(), ec);
            check(ec);
            for (fs::directory_iterator iend; inner != iend; inner.increment(ec), check(ec)) {
                fs::rename(inner->path(), target / inner->path().filename(), ec);
                check(ec);
                step(hook, Step::EntryMoved);
            }
        } else {
            fs::rename(it->path(), target, ec);
            check(ec);
            step(hook, Step::EntryMoved);
        }
    }
}

}  // namespace

// "/x/Lumentaris/" gives "/x/Lumentaris.migrating"; any existing extension is replaced, so
// "/x/a.b" gives "/x/a.migrating".
fs::path staging_dir(const fs::path& config_dir) {
    fs::path p = config_dir;
    // A trailing slash would put the extension on an empty name.
    if (!p.has_filename()) p = p.parent_path();
    return p.replace_extension("migrating");
}

Migration migrate_config(const fs::path& old_dir, const fs::path& config_dir) {
    return detail::migrate_config(old_dir, config_dir, {});
}

Migration detail::migrate_config(const fs::path& old_dir, const fs::path& config_dir, const StepHook& hook) {
    const fs::path marker = config_dir / MIGRATION_MARKER;
    std::error_code ec;
    // A marker left behind by an interrupted move forces the move even into a target that already
    // holds configuration.
    if (!fs::exists(marker, ec) && target_configured(config_dir)) return {Migration::NotNeeded{}};
    if (!holds_our_config(old_dir)) return {Migration::NotNeeded{}};

    const fs::path staging = staging_dir(config_dir);
    try {
        // Staging left over from an earlier run is cleared first; only the creation error is
        // checked.
        fs::remove_all(staging, ec);
        fs::create_directories(staging, ec);
        check(ec);
        step(hook, Step::StagingCreated);
        std::uint64_t copied = copy_into_staging(old_dir, staging, hook);

        // With no target yet, one rename moves everything, so no marker is needed.
        if (!fs::exists(config_dir, ec)) {
            fs::rename(staging, config_dir, ec);
            check(ec);
            return {Migration::Moved{copied}};
        }
        // The marker goes in before any entry moves, so a crash in the middle is redone on the
        // next start.
        auto written = kx_config::files::write_atomic(marker, MIGRATION_MARKER_TEXT);
        if (!written) check(written.error());
        step(hook, Step::MarkerWritten);
        move_entries_in(staging, config_dir, hook);
        fs::remove_all(staging, ec);
        check(ec);
        step(hook, Step::StagingRemoved);
        fs::remove(marker, ec);
        check(ec);
        return {Migration::Moved{copied}};
    } catch (const Interrupted&) {
        return {Migration::Failed{"interrupted"}};
    } catch (const fs::filesystem_error& e) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return {Migration::Failed{e.code().message()}};
    }
}

}  // namespace kx_engine::sys
