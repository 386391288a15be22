#pragma once
// The recording folder: checked once, opened as a directory descriptor, and
// every take file created relative to that descriptor, so that a folder
// swapped for a symbolic link or moved after it was chosen cannot redirect a
// recording. Also the questions asked about its volume (local? free space?
// FAT?). Keeps no state of its own: any thread may call the free functions;
// a `Folder` belongs to one holder at a time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kx_proto/recorder.hpp"
#include "kx_proto/result.hpp"
#include "kx_recorder/fd.hpp"

namespace kx_recorder::folder {

inline constexpr std::string_view kDefaultFolderName = "Lumentaris Recordings";

// Why a folder cannot be used, in this order: as chosen (not a folder, a
// link, not absolute, on a network volume, changed, bad syntax), not there,
// not writable.
enum class FolderErrorKind : std::uint8_t { Invalid, Unavailable, NotWritable };

struct FolderError {
    std::string message;
    FolderErrorKind kind = FolderErrorKind::Invalid;

    // folder_invalid, folder_unavailable or folder_not_writable.
    kx_proto::recorder::RecorderErrorCode code() const;

    friend bool operator==(const FolderError&, const FolderError&) = default;
};

enum class DriveKind : std::uint8_t { Unavailable, Local, Network };

// How the recorder asks for the kind of a path's volume (tests inject one).
using DriveKindFn = std::function<DriveKind(std::string_view path)>;

// The file-system status of a path.
struct VolumeInfo {
    // Set for a volume on a local device; kept above the system's own
    // mount flags, which fill the low 32 bits.
    static constexpr std::uint64_t kLocal = std::uint64_t(1) << 32;

    std::string type_name;        // e.g. "ext4", "vfat"; at most 16 bytes
    std::uint64_t free_bytes = 0; // available to the user; saturated
    std::uint64_t flags = 0;      // kLocal and the volume's mount flags

    bool is_local() const { return (flags & kLocal) != 0; }
};

class Folder {
public:
    // Opens a folder read-only without following a link in its last
    // component and checks that it is a folder with an absolute real path.
    static kx_proto::Result<Folder, FolderError> open(std::string_view path);
    // `open`, then the real path must still equal `path` (ignoring case).
    static kx_proto::Result<Folder, FolderError> reopen(std::string_view path);

    // Creates a new file "name" in the folder (exclusive, no link followed,
    // 0644, read-write). A taken name is the error whose `already_exists()`
    // is true; a name that is not one file name is refused with "not a
    // single file name"; anything but a regular file with one link with
    // "not a plain file with one link".
    kx_proto::Result<Fd, IoError> create_file(std::string_view name) const;

    // Opens an existing regular file with one link on the folder's volume
    // by its file number (inode), read-write, never creating. The look-up
    // runs inside the folder.
    kx_proto::Result<Fd, IoError> open_by_id(std::uint64_t file_number) const;

    // True when the folder holds an entry `name` (a link is not followed)
    // that is the file numbered `file_number` on the folder's volume.
    bool has_entry(std::string_view name, std::uint64_t file_number) const;

    // The folder's volume is FAT; false when its type cannot be read.
    bool is_fat() const;

    const std::string& path() const { return path_; }  // the real path
    std::int64_t dev() const { return dev_; }
    std::uint64_t ino() const { return ino_; }
    int fd() const { return fd_.get(); }

private:
    Folder(std::string path, std::int64_t dev, std::uint64_t ino, Fd fd)
        : path_(std::move(path)), dev_(dev), ino_(ino), fd_(std::move(fd)) {}

    std::string path_;
    std::int64_t dev_ = 0;
    std::uint64_t ino_ = 0;
    Fd fd_;
};

// The whole check of a folder that a user chooses: syntax, volume kind,
// opening. Returns the real path.
kx_proto::Result<std::string, FolderError> validate(std::string_view path, const DriveKindFn& drive_kind);

// Local passes; unavailable and network volumes are refused.
kx_proto::Result<void, FolderError> check_drive(std::string_view path, const DriveKindFn& drive_kind);

// The kind of the volume that holds `path`.
DriveKind drive_type(std::string_view path);

// Free bytes available to the user on the volume of `path`.
kx_proto::Result<std::uint64_t, std::error_code> free_bytes(std::string_view path);

// The volume's type, free space and flags; none for a path with a NUL byte
// or when the status cannot be read.
std::optional<VolumeInfo> volume_info(std::string_view path);

// The path the system reports for an open descriptor.
kx_proto::Result<std::string, IoError> final_path(int fd);

// "$HOME/Music/Lumentaris Recordings"; none without a usable HOME.
std::optional<std::string> default_folder();
// The same from a given HOME value (null = unset).
std::optional<std::string> default_folder_for(const char* home);

// Creates the folder itself (not its parents), 0777 before the umask; an
// existing folder is fine.
kx_proto::Result<void, std::error_code> create_default(std::string_view path);

// Equal after both are lower-cased.
bool same_path(std::string_view a, std::string_view b);

// A system error of opening the folder `path` as the user should read it.
FolderError map_open_error(int err, std::string_view path);

// Block size times available blocks, held at the largest 64-bit value.
std::uint64_t saturating_free_bytes(std::uint64_t block_size, std::uint64_t blocks);
// "msdos" (any case) and Linux's "vfat" and "fat" are FAT; exFAT is not.
bool is_fat_type(std::string_view type_name);

}  // namespace kx_recorder::folder
