#pragma once
// The folder of saved mixes, one JSON file per profile. A name belongs to
// the file whose stored name matches it, never to a file name alone: file
// names come from the slug of the name, with numbered variants when names
// share a slug, and files that cannot be used are listed with the reason
// instead of hidden. Nothing is cached; every call lists the folder afresh.
//
// Main thread for save, load and delete; a copy of the store lists on the
// profile-list thread. No lock: atomic replacement keeps a listing
// consistent with a concurrent save.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kx_config/files/mix.hpp"
#include "kx_config/profiles/error.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/results.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_config::profiles {

inline constexpr std::string_view kProfileExt = ".kxprofile.json";
// Profiles summarised per listing.
inline constexpr std::size_t kMaxListed = 256;
// Numbered variants of a slug run from 2 to this.
inline constexpr std::uint32_t kMaxSuffix = 999;

// One profile file found in the folder.
struct Entry {
    std::string stem;  // the file name without ".kxprofile.json"
    std::filesystem::path path;
    std::chrono::system_clock::time_point modified;  // the epoch when unknown
    std::uint64_t size = 0;

    std::string file_name() const { return stem + std::string(kProfileExt); }
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Listing {
    std::vector<kx_proto::rpc::ProfileInfo> summaries;
    std::size_t not_listed = 0;  // profile files beyond the listed ones
};

class ProfileStore {
public:
    explicit ProfileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }

    // Regular files (links not followed) named "<stem>.kxprofile.json" with
    // a stem of 1..64 characters from a-z, 0-9, "_", "-"; newest first, ties
    // by stem. A missing folder gives none.
    kx_proto::Result<std::vector<Entry>, std::error_code> entries() const;

    // The entries of at most 1 MiB whose stem is the name's slug or one of
    // its numbered variants, with that number, bare slug first.
    static std::vector<std::pair<std::uint32_t, const Entry*>> candidates(const std::vector<Entry>& entries,
                                                                          std::string_view name);
    // The entry that holds the (canonical) name: the first candidate that
    // reads and stores the name; failing that, the first damaged candidate
    // whose raw JSON still carries the name.
    static const Entry* owner(const std::vector<Entry>& entries, std::string_view name);
    // The entry's mix, which must carry a canonical name; or why not.
    static kx_proto::Result<files::Mix, std::string> read(const Entry& entry);
    // As `read`, and the file must belong to its stored name: its stem fits
    // the name's slug, and no lower candidate holds the same name.
    static kx_proto::Result<files::Mix, std::string> status(const std::vector<Entry>& entries, const Entry& entry);

    // Summaries of the first 256 entries; unusable files listed with their
    // reason. Never fails.
    Listing list(const kx_proto::state::Devices& devices) const;
    kx_proto::Result<files::Mix, ProfileError> load(std::string_view name) const;
    // Writes the mix under the canonical name and summarises the file as
    // written. `now` stamps "saved_at".
    kx_proto::Result<kx_proto::rpc::ProfileInfo, ProfileError> save(
        std::string_view name, const files::Mix& mix, bool overwrite, const kx_proto::state::Devices& devices,
        files::WallClock::time_point now = files::WallClock::now()) const;
    // Removes the owner of the name, or, with a file name, only the listed
    // entry of that name, when it holds the name or is a damaged file whose
    // stem is the name. The client's file text is only ever compared with
    // listed names, never used as a path.
    kx_proto::Result<void, ProfileError> remove(std::string_view name,
                                                std::optional<std::string_view> file = std::nullopt) const;

private:
    std::filesystem::path dir_;
};

}  // namespace kx_config::profiles
