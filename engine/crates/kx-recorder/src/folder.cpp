#include "kx_recorder/folder.hpp"

namespace kx_recorder::folder {

kx_proto::recorder::RecorderErrorCode FolderError::code() const {
    using C = kx_proto::recorder::RecorderErrorCode;
    switch (kind) {
        case FolderErrorKind::Invalid: return C::FolderInvalid;
        case FolderErrorKind::Unavailable: return C::FolderUnavailable;
        case FolderErrorKind::NotWritable: return C::FolderNotWritable;
    }
    return C::FolderInvalid;
}

kx_proto::Result<Folder, FolderError> Folder::open(std::string_view path) {
    return kx_proto::Err(FolderError{std::string(path), FolderErrorKind::Unavailable});
}
kx_proto::Result<Folder, FolderError> Folder::reopen(std::string_view path) { return open(path); }
kx_proto::Result<Fd, IoError> Folder::create_file(std::string_view) const { return kx_proto::Err(IoError::other("")); }
kx_proto::Result<Fd, IoError> Folder::open_by_id(std::uint64_t) const { return kx_proto::Err(IoError::other("")); }
bool Folder::has_entry(std::string_view, std::uint64_t) const { return false; }
bool Folder::is_fat() const { return false; }

kx_proto::Result<std::string, FolderError> validate(std::string_view path, const DriveKindFn&) {
    return kx_proto::Err(FolderError{std::string(path), FolderErrorKind::Unavailable});
}
kx_proto::Result<void, FolderError> check_drive(std::string_view, const DriveKindFn&) { return {}; }
DriveKind drive_type(std::string_view) { return DriveKind::Unavailable; }
kx_proto::Result<std::uint64_t, std::error_code> free_bytes(std::string_view) { return std::uint64_t{0}; }
std::optional<VolumeInfo> volume_info(std::string_view) { return std::nullopt; }
kx_proto::Result<std::string, IoError> final_path(int) { return kx_proto::Err(IoError::other("")); }
std::optional<std::string> default_folder() { return std::nullopt; }
std::optional<std::string> default_folder_for(const char*) { return std::nullopt; }
kx_proto::Result<void, std::error_code> create_default(std::string_view) { return {}; }
bool same_path(std::string_view a, std::string_view b) { return a == b; }
FolderError map_open_error(int, std::string_view path) { return FolderError{std::string(path), FolderErrorKind::Unavailable}; }
std::uint64_t saturating_free_bytes(std::uint64_t, std::uint64_t) { return 0; }
bool is_fat_type(std::string_view) { return false; }

}  // namespace kx_recorder::folder
