/*
 * Opens and checks a user-chosen recording folder on Linux and reports facts about the volume it
 * lives on. Folder::open pins the directory with an open descriptor, resolves its real path
 * through /proc/self/fd, and records its device and inode; create_file, open_by_id and has_entry
 * then work relative to that opened directory rather than re-walking the path. volume_info
 * combines statfs, statvfs and /proc/self/mountinfo to name the file-system type, report free
 * space and mark whether the volume is local. validate chains the syntax check, the drive check
 * and Folder::open. The default folder is derived from HOME.
 */
#include "kx_recorder/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "kx_proto/unicode.hpp"

namespace kx_recorder::folder {

using kx_proto::Err;

namespace {

// Besides bad lead and continuation bytes, this rejects overlong forms, surrogates and values
// above U+10FFFF. Example: E2 82 AC builds cp = 0x2 → 0x82 → 0x20AC, which is at least 0x800, so
// it passes; C0 80 decodes to 0, below kMin[2] = 0x80, so it fails.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // A multibyte sequence cut off by the end of the string is invalid.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // Indexed by sequence length; entries 0 and 1 are never used because single bytes take the
        // early branch.
        static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string sys_text(int err) { return std::system_category().message(err); }

// The text up to the first invalid byte sequence replaced, at most 16 bytes.
std::string type_text(std::string_view raw) {
    // Cutting at 16 bytes can split a multibyte character, which then fails the check and goes
    // through the re-encoding loop below.
    raw = raw.substr(0, 16);
    if (valid_utf8(raw)) return std::string(raw);
    std::string out;
    for (std::size_t pos = 0; pos < raw.size();) kx_proto::unicode::append_utf8(out, kx_proto::unicode::next_scalar(raw, pos));
    return out;
}

// The file-system type that /proc/self/mountinfo names for the device
// `dev`; empty when it is not listed.
std::string mount_type(dev_t dev) {
    std::string table;
    // If mountinfo cannot be opened, the table stays empty and the result is empty, so the caller
    // falls back to the statfs magic.
    if (Fd in{::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)}) {
        std::array<char, 8192> buf{};
        for (;;) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            table.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    std::istringstream lines(table);
    std::string line;
    // mountinfo's third field is the device as "major:minor", for example "8:1".
    const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string id, parent, devno;
        f >> id >> parent >> devno;
        if (devno != want) continue;
        // Optional fields of variable count come before the " - " separator; the file-system type
        // is the first word after it.
        const std::size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream rest(line.substr(sep + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return {};
}

// The type name of a file-system magic, for a device the mount table does
// not list (a nested btrfs subvolume, a hidden mount namespace).
std::string_view magic_name(long magic) {
    // Only the low 32 bits are compared, so a magic whose top bit is set still matches even if it
    // arrives sign-extended in a 64-bit long.
    switch (static_cast<unsigned long>(magic) & 0xFFFFFFFFul) {
        case 0xEF53: return "ext4";
        case 0x4D44: return "msdos";
        case 0x2011BAB0: return "exfat";
        case 0x5346544E: return "ntfs";
        case 0x9123683E: return "btrfs";
        case 0x58465342: return "xfs";
        case 0xF2F52010: return "f2fs";
        case 0x01021994: return "tmpfs";
        case 0x794C7630: return "overlay";
        case 0x6969: return "nfs";
        case 0xFF534D42: return "cifs";
        case 0xFE534D42: return "smb2";
        default: return {};
    }
}

// Volumes whose data travels over a network, by the magic of statfs and by
// the type names the mount table uses.
bool network_volume(long magic, std::string_view type) {
    switch (static_cast<unsigned long>(magic) & 0xFFFFFFFFul) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFE534D42:  // SMB2
        case 0xFF534D42:  // CIFS
        case 0x73757245:  // Coda
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x564C:      // NCP
        case 0x01021997:  // 9P
        case 0x00C36400:  // Ceph
            return true;
        default:
            break;
    }
    // The name list is consulted only when the magic did not match. The fuse.* entries are told
    // apart by name alone.
    static constexpr std::string_view kNames[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afs", "9p", "ceph",
                                                   "glusterfs", "lustre", "davfs", "fuse.sshfs", "fuse.rclone",
                                                   "fuse.s3fs", "fuse.glusterfs", "fuse.davfs2"};
    for (std::string_view n : kNames)
        if (type == n) return true;
    return false;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

kx_proto::recorder::RecorderErrorCode FolderError::code() const {
    using C = kx_proto::recorder::RecorderErrorCode;
    switch (kind) {
        case FolderErrorKind::Invalid: return C::FolderInvalid;
        case FolderErrorKind::Unavailable: return C::FolderUnavailable;
        case FolderErrorKind::NotWritable: return C::FolderNotWritable;
    }
    // Reached only if kind holds a value outside the three enumerators.
    return C::FolderInvalid;
}

// Maps an errno from opening to a message and a kind. For example, EACCES gives "<path> is not
// writable (<system text>)" with NotWritable; unlisted codes are treated as Unavailable.
FolderError map_open_error(int err, std::string_view path) {
    const std::string p(path);
    switch (err) {
        case ELOOP: return {p + " is a symbolic link; choose the real folder", FolderErrorKind::Invalid};
        case ENOTDIR: return {p + " is not a folder", FolderErrorKind::Invalid};
        case EACCES:
        case EROFS: return {p + " is not writable (" + sys_text(err) + ")", FolderErrorKind::NotWritable};
        case ENOENT:
        case ENXIO:
        case ENODEV: return {p + " does not exist (" + sys_text(err) + ")", FolderErrorKind::Unavailable};
        default: return {p + " cannot be opened (" + sys_text(err) + ")", FolderErrorKind::Unavailable};
    }
}

kx_proto::Result<std::string, IoError> final_path(int fd) {
    std::array<char, 1024> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating NUL; n is the byte count it stored.
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Err(IoError::from_errno(errno));
    std::string_view text(buf.data(), static_cast<std::size_t>(n));
    text = text.substr(0, text.find('\0'));
    if (!valid_utf8(text)) return Err(IoError::other("path is not UTF-8"));
    return std::string(text);
}

kx_proto::Result<Folder, FolderError> Folder::open(std::string_view path) {
    if (has_nul(path)) return Err(map_open_error(EINVAL, path));
    const std::string p(path);
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_DIRECTORY refuses anything
    // that is not a directory.
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        // Linux reports a link in the last component as "not a directory"
        // when a directory is asked for; the user should hear it is a link.
        struct stat lst {};
        if (err == ENOTDIR && ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) err = ELOOP;
        return Err(map_open_error(err, path));
    }
    struct stat st {};
    // fstat on the descriptor checks the object actually opened, not whatever the path names
    // afterwards.
    if (::fstat(fd.get(), &st) != 0) return Err(map_open_error(errno, path));
    if (!S_ISDIR(st.st_mode)) return Err(FolderError{p + " is not a folder", FolderErrorKind::Invalid});
    auto real = final_path(fd.get());
    if (!real) {
        // A nonzero code is an errno. Zero means a failure without one, such as a path that is not
        // UTF-8, whose message is passed through.
        if (real.error().code != 0) return Err(map_open_error(real.error().code, path));
        return Err(FolderError{p + " cannot be opened (" + real.error().message + ")", FolderErrorKind::Unavailable});
    }
    // An empty or relative result from /proc is refused rather than stored.
    if (real->empty() || real->front() != '/')
        return Err(FolderError{*real + " is not an absolute path", FolderErrorKind::Invalid});
    return Folder(std::move(*real), static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  std::move(fd));
}

// Parent components may still be links, so the resolved path can differ from the requested one.
// For example, if /data links to /mnt/x, then opening /data/Rec resolves to /mnt/x/Rec, which
// fails same_path and yields an Invalid error.
kx_proto::Result<Folder, FolderError> Folder::reopen(std::string_view path) {
    auto f = open(path);
    if (!f) return f;
    if (!same_path(f->path(), path))
        return Err(FolderError{"the folder changed (it now resolves to " + f->path() + "); choose it again",
                               FolderErrorKind::Invalid});
    return f;
}

namespace {

// A regular file with exactly one link; otherwise the descriptor is closed.
kx_proto::Result<Fd, IoError> plain_file(Fd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err(IoError::from_errno(errno));
    // A file that has a second hard link is refused as well as non-regular files.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Err(IoError::other("not a plain file with one link"));
    return fd;
}

}  // namespace

kx_proto::Result<Fd, IoError> Folder::create_file(std::string_view name) const {
    // The explicit length 3 makes the NUL part of the character set. Without it, the literal would
    // stop at its first byte.
    if (name.empty() || name.find_first_of(std::string_view("\0/:", 3)) != std::string_view::npos)
        return Err(IoError::other("not a single file name"));
    const std::string n(name);
    // O_EXCL makes an existing name fail with EEXIST, so an existing file is never reused. The
    // 0644 mode is further reduced by the process umask.
    Fd fd(::openat(fd_.get(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return Err(IoError::from_errno(errno));
    return plain_file(std::move(fd));
}

kx_proto::Result<Fd, IoError> Folder::open_by_id(std::uint64_t file_number) const {
    // The folder is listed through a descriptor of its own, so the folder's
    // descriptor keeps its position and stays open.
    const int list_fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return Err(IoError::from_errno(errno));
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
        const int e = errno;
        ::close(list_fd);
        return Err(IoError::from_errno(e));
    }
    std::string found;
    // Linear scan of the folder; the first entry whose inode number matches wins, and "." and ".."
    // are skipped even if their inode matches.
    while (const dirent* e = ::readdir(dir)) {
        if (static_cast<std::uint64_t>(e->d_ino) == file_number && std::strcmp(e->d_name, ".") != 0 &&
            std::strcmp(e->d_name, "..") != 0) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(dir);
    // No matching inode is reported as ENOENT.
    if (found.empty()) return Err(IoError::from_errno(ENOENT));
    // The file is opened by the name found, without O_CREAT, so a name removed since the scan
    // fails here.
    Fd fd(::openat(fd_.get(), found.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Err(IoError::from_errno(errno));
    return plain_file(std::move(fd));
}

bool Folder::has_entry(std::string_view name, std::uint64_t file_number) const {
    // Unlike create_file, ':' is accepted here.
    if (name.empty() || name.find_first_of(std::string_view("\0/", 2)) != std::string_view::npos) return false;
    const std::string n(name);
    struct stat st {};
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Both inode and device must match, so an equal inode number on another volume does not count.
    return static_cast<std::uint64_t>(st.st_ino) == file_number && static_cast<std::int64_t>(st.st_dev) == dev_;
}

bool Folder::is_fat() const {
    // Queries the stored path rather than the descriptor; if the query fails, the folder is
    // reported as not FAT.
    const auto info = volume_info(path_);
    return info && is_fat_type(info->type_name);
}

bool is_fat_type(std::string_view type_name) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const std::string t = lower(type_name);
    return t == "msdos" || t == "vfat" || t == "fat";
}

std::uint64_t saturating_free_bytes(std::uint64_t block_size, std::uint64_t blocks) {
    // Clamps instead of wrapping. For example, block_size 4096 and blocks 2^60 exceed 2^64, so the
    // result is the maximum. A block size of 0 skips the check and gives 0.
    if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size)
        return std::numeric_limits<std::uint64_t>::max();
    return block_size * blocks;
}

std::optional<VolumeInfo> volume_info(std::string_view path) {
    if (has_nul(path)) return std::nullopt;
    const std::string p(path);
    struct statfs fs {};
    struct statvfs vfs {};
    struct stat st {};
    // All three queries must succeed, otherwise no info is returned.
    if (::statfs(p.c_str(), &fs) != 0 || ::statvfs(p.c_str(), &vfs) != 0 || ::stat(p.c_str(), &st) != 0)
        return std::nullopt;
    VolumeInfo info;
    const std::string listed = mount_type(st.st_dev);
    // The mount table's name is preferred, with the magic's name as fallback; both can be empty,
    // which leaves type_name empty.
    info.type_name = type_text(listed.empty() ? magic_name(static_cast<long>(fs.f_type)) : listed);
    info.free_bytes = saturating_free_bytes(vfs.f_frsize, vfs.f_bavail);
    // Keeps the low 32 bits of the statvfs flags; kLocal is then OR-ed in on top of them.
    info.flags = static_cast<std::uint64_t>(vfs.f_flag) & 0xFFFFFFFFu;
    if (!network_volume(static_cast<long>(fs.f_type), info.type_name)) info.flags |= VolumeInfo::kLocal;
    return info;
}

// Computes the same value as volume_info's free_bytes, but reports the errno on failure.
kx_proto::Result<std::uint64_t, std::error_code> free_bytes(std::string_view path) {
    if (has_nul(path)) return Err(std::error_code(EINVAL, std::system_category()));
    const std::string p(path);
    struct statvfs vfs {};
    if (::statvfs(p.c_str(), &vfs) != 0) return Err(std::error_code(errno, std::system_category()));
    return saturating_free_bytes(vfs.f_frsize, vfs.f_bavail);
}

DriveKind drive_type(std::string_view path) {
    const auto info = volume_info(path);
    if (!info) return DriveKind::Unavailable;
    return info->is_local() ? DriveKind::Local : DriveKind::Network;
}

// drive_kind is supplied by the caller, for example drive_type. Network leaves the switch and
// reaches the final error, so an unavailable drive and a network drive get different kinds.
kx_proto::Result<void, FolderError> check_drive(std::string_view path, const DriveKindFn& drive_kind) {
    switch (drive_kind(path)) {
        case DriveKind::Local: return {};
        case DriveKind::Unavailable:
            return Err(FolderError{std::string(path) + " is not available", FolderErrorKind::Unavailable});
        case DriveKind::Network: break;
    }
    return Err(FolderError{std::string(path) + " is not on a local volume (network volumes are not allowed)",
                           FolderErrorKind::Invalid});
}

// The checks run in this order: syntax first, then the drive kind, and only then the open. The
// returned path is the resolved one and may differ from the input.
kx_proto::Result<std::string, FolderError> validate(std::string_view path, const DriveKindFn& drive_kind) {
    if (auto syntax = kx_proto::recorder::validate_folder_syntax(path); !syntax)
        return Err(FolderError{std::string(syntax.error()), FolderErrorKind::Invalid});
    if (auto drive = check_drive(path, drive_kind); !drive) return Err(std::move(drive.error()));
    auto folder = Folder::open(path);
    if (!folder) return Err(std::move(folder.error()));
    return std::string(folder->path());
}

std::optional<std::string> default_folder_for(const char* home) {
    if (home == nullptr) return std::nullopt;
    std::string_view h(home);
    if (!valid_utf8(h)) return std::nullopt;
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    if (h.empty()) return std::nullopt;
    return std::string(h) + "/Music/" + std::string(kDefaultFolderName);
}

std::optional<std::string> default_folder() { return default_folder_for(std::getenv("HOME")); }

kx_proto::Result<void, std::error_code> create_default(std::string_view path) {
    if (has_nul(path)) return Err(std::error_code(EINVAL, std::system_category()));
    const std::string p(path);
    // Creates only the last component, so a missing parent fails with ENOENT. The 0777 mode is
    // reduced by the umask.
    if (::mkdir(p.c_str(), 0777) == 0) return {};
    const int err = errno;
    struct stat st {};
    // An existing directory counts as success; an existing non-directory is reported as ENOTDIR
    // instead of EEXIST.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Err(std::error_code(err == EEXIST ? ENOTDIR : err, std::system_category()));
}

bool same_path(std::string_view a, std::string_view b) {
    // Compares after full Unicode lowercasing, so "/Music/Rec" and "/music/rec" are equal. No
    // other normalization is done, so "/a/" and "/a" differ.
    return kx_proto::unicode::to_lower_full(a) == kx_proto::unicode::to_lower_full(b);
}

}  // namespace kx_recorder::folder
