/*
 * Keeps profiles as files named <stem><kProfileExt> in dir_, where the stem is a name's slug,
 * optionally followed by a -k suffix. Every public call rereads the folder through entries(). It
 * then finds the file for a name with owner(), which tries candidates in suffix order, and reads
 * that file with read(). status decides whether a file is the one that owns its stored name, and
 * list uses it to mark every other file as invalid.
 */
#include "kx_config/profiles/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kx_config/files/load.hpp"
#include "kx_config/profiles/names.hpp"
#include "kx_config/profiles/summary.hpp"
#include "kx_config/slug.hpp"
#include "kx_proto/json/reader.hpp"

namespace kx_config::profiles {
namespace {

namespace fs = std::filesystem;
namespace json = kx_proto::json;
using Kind = ProfileError::Kind;
using Clock = std::chrono::system_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Accepts only names made of the characters slug produces, so other files in the folder are never
// listed, read or removed.
bool is_stem(std::string_view s) {
    if (s.empty() || s.size() > slug::kMaxSlugChars) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Uses the nanosecond mtime, so two saves within the same second still sort newest first.
Clock::time_point modified_of(const struct stat& st) {
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

// The raw tree of a file that may not read as a mix: BOM skipped, any JSON.
std::optional<json::Value> raw_tree(const fs::path& path) {
    auto bytes = files::read_capped(path);
    if (!bytes) return std::nullopt;
    auto tree = json::parse(files::skip_bom(*bytes));
    if (!tree) return std::nullopt;
    return std::move(*tree);
}

// Lets owner claim a file that read() refuses, as long as its top-level "name" string equals name
// exactly.
bool raw_name_is(const Entry& e, std::string_view name) {
    auto tree = raw_tree(e.path);
    if (!tree || !tree->is_object()) return false;
    auto it = tree->find("name");
    return it != tree->end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// An unreadable or unparseable file counts as not newer, so save may replace it.
bool raw_is_newer(const fs::path& path) {
    auto tree = raw_tree(path);
    if (!tree) return false;
    auto v = files::schema_version_of(*tree);
    return v && *v > files::kSchemaVersion;
}

// Whether anything at all has this name, a dangling link included.
bool taken(const fs::path& p) {
    // An lstat error other than ENOENT, such as a permission failure, also counts as taken, so
    // save moves on to the next suffix rather than writing there.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Builds a listing row for a file that fails status. The row's name is the file's stem, and why is
// given as the reason.
kx_proto::rpc::ProfileInfo invalid_row(const Entry& e, std::string why) {
    kx_proto::rpc::ProfileInfo info;
    info.name = e.stem;
    info.file = e.file_name();
    info.invalid = std::move(why);
    return info;
}

}  // namespace

// A missing folder means no profiles yet and gives an empty list; any other opendir error is
// returned. Each kept entry ends in kProfileExt, has a valid stem and is a regular file according
// to fstatat without following links, so symlinks and folders are skipped. The list is sorted
// newest first, with equal times ordered by stem, and list shows it in that order.
kx_proto::Result<std::vector<Entry>, std::error_code> ProfileStore::entries() const {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) return std::vector<Entry>{};
        return kx_proto::Err(last_error());
    }
    std::vector<Entry> out;
    const int dfd = ::dirfd(d);
    while (const dirent* de = ::readdir(d)) {
        const std::string_view name = de->d_name;
        if (!name.ends_with(kProfileExt)) continue;
        const std::string_view stem = name.substr(0, name.size() - kProfileExt.size());
        if (!is_stem(stem)) continue;
        struct stat st {};
        if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(Entry{std::string(stem), dir_ / std::string(name), modified_of(st),
                            static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.stem < b.stem;
    });
    return out;
}

// Files over kMaxFileBytes are skipped. Any other file is kept when suffix_of ties its stem to
// name's slug. Example: "My Mix" slugs to "my-mix", so my-mix (1) and my-mix-2 (2) come back in
// that order whatever the folder order.
std::vector<std::pair<std::uint32_t, const Entry*>> ProfileStore::candidates(const std::vector<Entry>& entries,
                                                                             std::string_view name) {
    const std::string s = slug::slug(name);
    std::vector<std::pair<std::uint32_t, const Entry*>> out;
    for (const auto& e : entries) {
        if (e.size > files::kMaxFileBytes) continue;
        if (auto k = suffix_of(e.stem, s)) out.emplace_back(*k, &e);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Rejects a stored name that differs from its check_name form, for example one with surrounding
// spaces or not in NFC. A name read successfully therefore always equals its own canonical form.
kx_proto::Result<files::Mix, std::string> ProfileStore::read(const Entry& entry) {
    if (entry.size > files::kMaxFileBytes) return kx_proto::Err(std::string("larger than 1 MiB"));
    auto bytes = files::read_capped(entry.path);
    if (!bytes) return kx_proto::Err(files::error_text(bytes.error()));
    // A profile from a newer version is used as it stands.
    auto parsed = files::parse_mix(*bytes);
    if (!parsed) return kx_proto::Err(std::move(parsed.error()));
    files::Mix mix = std::move(parsed->mix);
    if (!mix.name) return kx_proto::Err(std::string("no profile name"));
    auto canonical = check_name(*mix.name);
    if (!canonical || *canonical != *mix.name) return kx_proto::Err(std::string("invalid profile name"));
    return mix;
}

// A readable file whose name matches wins at any suffix. A damaged file whose raw "name" matches
// is returned only when no readable one does, and the lowest such suffix is taken first. Returns
// null when neither exists.
const Entry* ProfileStore::owner(const std::vector<Entry>& entries, std::string_view name) {
    const Entry* damaged = nullptr;
    for (const auto& [k, e] : candidates(entries, name)) {
        if (auto mix = read(*e)) {
            if (*mix->name == name) return e;
        } else if (damaged == nullptr && raw_name_is(*e, name)) {
            damaged = e;
        }
    }
    return damaged;
}

// A readable file counts only if its stem belongs to its stored name and no lower-suffix file
// holds a readable profile with that name. Example: if my-mix and my-mix-2 are both named "My
// Mix", my-mix stays valid and my-mix-2 is flagged. The loop stops at the entry's own suffix,
// since candidates come sorted.
kx_proto::Result<files::Mix, std::string> ProfileStore::status(const std::vector<Entry>& entries, const Entry& entry) {
    auto mix = read(entry);
    if (!mix) return mix;
    const std::string& name = *mix->name;
    auto k = suffix_of(entry.stem, slug::slug(name));
    if (!k) return kx_proto::Err(std::string("the file name does not belong to the profile name"));
    for (const auto& [n, e] : candidates(entries, name)) {
        if (n >= *k) break;
        if (auto other = read(*e); other && *other->name == name)
            return kx_proto::Err(std::string("another file holds a profile with this name"));
    }
    return mix;
}

// An unreadable folder gives an empty listing. Only the kMaxListed newest files get a row, valid
// or not, and not_listed counts the rest.
Listing ProfileStore::list(const kx_proto::state::Devices& devices) const {
    Listing listing;
    auto all = entries();
    if (!all) return listing;
    const std::size_t n = std::min(all->size(), kMaxListed);
    listing.summaries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = (*all)[i];
        if (auto mix = status(*all, e))
            listing.summaries.push_back(summarize(*mix, e.file_name(), devices));
        else
            listing.summaries.push_back(invalid_row(e, std::move(mix.error())));
    }
    listing.not_listed = all->size() - n;
    return listing;
}

// The owning file is read again, so a damaged owner ends as Unusable rather than NoSuchProfile.
kx_proto::Result<files::Mix, ProfileError> ProfileStore::load(std::string_view name) const {
    auto canonical = check_name(name);
    if (!canonical) return kx_proto::Err(std::move(canonical.error()));
    auto all = entries();
    if (!all) return kx_proto::Err(ProfileError::access_failed(all.error()));
    const Entry* e = owner(*all, *canonical);
    if (e == nullptr) return kx_proto::Err(ProfileError::of(Kind::NoSuchProfile));
    auto mix = read(*e);
    if (!mix) return kx_proto::Err(ProfileError::unusable(std::move(mix.error())));
    return std::move(*mix);
}

// An existing owner becomes the target only when overwrite is set and the file is not newer.
// Otherwise the first untaken stem among slug, slug-2 and so on up to kMaxSuffix is used. The
// profile limit counts every listed file, damaged ones included. The canonical name is written
// into a copy, and that copy is validated before anything touches the disk.
kx_proto::Result<kx_proto::rpc::ProfileInfo, ProfileError> ProfileStore::save(
    std::string_view name, const files::Mix& mix, bool overwrite, const kx_proto::state::Devices& devices,
    files::WallClock::time_point now) const {
    auto canonical = check_name(name);
    if (!canonical) return kx_proto::Err(std::move(canonical.error()));
    auto all = entries();
    if (!all) return kx_proto::Err(ProfileError::access_failed(all.error()));

    fs::path target;
    if (const Entry* e = owner(*all, *canonical)) {
        if (!overwrite) return kx_proto::Err(ProfileError::of(Kind::AlreadyExists));
        // A file that cannot be read or parsed is replaced; a newer one never.
        if (raw_is_newer(e->path)) return kx_proto::Err(ProfileError::of(Kind::NewerVersion));
        target = e->path;
    } else {
        if (all->size() >= kMaxProfiles) return kx_proto::Err(ProfileError::of(Kind::TooMany));
        std::error_code ec;
        fs::create_directories(dir_, ec);
        if (ec) return kx_proto::Err(ProfileError::access_failed(ec));
        const std::string s = slug::slug(*canonical);
        for (std::uint32_t k = 1; k <= kMaxSuffix && target.empty(); ++k) {
            const std::string stem = k == 1 ? s : slug::with_suffix(s, k);
            fs::path p = dir_ / (stem + std::string(kProfileExt));
            if (!taken(p)) target = std::move(p);
        }
        if (target.empty()) return kx_proto::Err(ProfileError::of(Kind::TooMany));
    }

    files::Mix copy = mix;
    copy.name = *canonical;
    if (auto ok = copy.validate(); !ok) return kx_proto::Err(ProfileError::unusable(std::move(ok.error())));
    if (auto ok = files::write_atomic(target, files::to_file_json(copy, now)); !ok)
        return kx_proto::Err(ProfileError::access_failed(ok.error()));

    // The returned row comes from reading the written file back, so it matches what a later list
    // would show. If that read fails, the in-memory copy is summarised instead.
    const std::string file = files::file_name_text(target);
    if (auto bytes = files::read_capped(target))
        if (auto back = files::parse_mix(*bytes)) return summarize(back->mix, file, devices);
    return summarize(copy, file, devices);
}

// With file, only that listed file can be removed. It must hold this canonical name or, when
// status fails, its stem must equal the canonical name. A file that is not listed gives
// NoSuchProfile. Without file, the owner is removed.
kx_proto::Result<void, ProfileError> ProfileStore::remove(std::string_view name,
                                                          std::optional<std::string_view> file) const {
    auto canonical = check_name(name);
    if (!canonical) return kx_proto::Err(std::move(canonical.error()));
    auto all = entries();
    if (!all) return kx_proto::Err(ProfileError::access_failed(all.error()));

    const Entry* victim = nullptr;
    if (file) {
        auto it = std::find_if(all->begin(), all->end(), [&](const Entry& e) { return e.file_name() == *file; });
        if (it != all->end()) {
            auto st = status(*all, *it);
            if (st ? *st->name == *canonical : it->stem == *canonical) victim = &*it;
        }
    } else {
        victim = owner(*all, *canonical);
    }
    if (victim == nullptr) return kx_proto::Err(ProfileError::of(Kind::NoSuchProfile));
    // The path comes from the listing; unlink never follows a link.
    if (::unlink(victim->path.c_str()) != 0) return kx_proto::Err(ProfileError::access_failed(last_error()));
    return {};
}

}  // namespace kx_config::profiles
