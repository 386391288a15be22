// The folder state between takes: the configured folder at start-up, the
// user's choice, and the periodic check of the folder and the free space.
#include "kx_engine/record/recorder.hpp"

namespace kx_engine::record {

namespace rpc = kx_proto::rpc;
namespace rec = kx_proto::recorder;
namespace folder_ns = kx_recorder::folder;
using kx_proto::Err;

std::pair<std::optional<std::string>, std::vector<std::string>> Recorder::init_state(
    rec::RecorderInfo& info, const std::optional<std::string>& configured) {
    std::vector<std::string> warnings;
    std::optional<std::string> keep;
    bool use_default = !configured;
    if (configured) {
        // Only a folder on a volume that is not local is given up; one that
        // is merely absent (an unplugged drive) stays chosen.
        auto drive = folder_ns::check_drive(*configured, drive_kind_);
        if (!drive && drive.error().kind == folder_ns::FolderErrorKind::Invalid) {
            warnings.push_back("recorder.folder: " + drive.error().message + "; using the default folder");
            use_default = true;
        } else {
            info.folder = *configured;
            info.folder_default = false;
            keep = configured;
        }
    }
    if (use_default) {
        info.folder = default_folder_;
        info.folder_default = true;
    }
    info.status = rec::RecorderStatus::Idle;
    return {keep, warnings};
}

kx_proto::Result<std::pair<std::optional<std::string>, std::string>, rpc::RpcError> Recorder::set_folder(
    kx_proto::state::EngineState& state, const std::optional<std::string>& folder) {
    rec::RecorderInfo& info = state.recorder;
    if (info.status == rec::RecorderStatus::Recording || info.status == rec::RecorderStatus::Stopping)
        return Err(rpc::RpcError::make(rpc::ErrorCode::Busy, "the folder cannot change during a recording"));
    std::optional<std::string> keep;
    if (folder) {
        auto real = folder_ns::validate(*folder, drive_kind_);
        if (!real) return Err(rpc::RpcError::make(rpc::ErrorCode::IoError, real.error().message).at("/folder"));
        info.folder = *real;
        info.folder_default = false;
        keep = *real;
    } else {
        if (!default_folder_)
            return Err(rpc::RpcError::make(rpc::ErrorCode::IoError, "the Documents folder cannot be found"));
        info.folder = default_folder_;
        info.folder_default = true;
    }
    info.last_error.reset();
    if (info.status == rec::RecorderStatus::Error) info.status = rec::RecorderStatus::Idle;
    idle_check(state, true);
    return std::pair<std::optional<std::string>, std::string>(std::move(keep), *info.folder);
}

void Recorder::idle_check(kx_proto::state::EngineState& state, bool force) {
    if (take_) return;
    const Instant now = now_();
    if (!force && now < next_idle_check_) return;
    next_idle_check_ = now + kIdleCheckEvery;

    rec::RecorderInfo& info = state.recorder;
    if (!info.folder) {
        info.disk = rec::RecorderDisk{};
        return;
    }
    const std::string& path = *info.folder;
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);

    // 1: what is wrong with the folder, if anything.
    std::optional<RecorderErrorCode> problem;
    if (!info.folder_default) {
        if (auto drive = folder_ns::check_drive(path, drive_kind_); !drive) {
            problem = drive.error().code();
        } else if (auto opened = folder_ns::Folder::reopen(path); !opened) {
            problem = opened.error().code();
        }
    } else if (exists) {
        // The default folder is made at the next start when it is missing.
        if (auto opened = folder_ns::Folder::open(path); !opened) problem = opened.error().code();
    }
    if (problem != info.folder_error) info.folder_error = problem;

    // 2: the disk estimate, asked of the folder or, before it exists, of
    // its parent.
    std::optional<std::string> asked;
    if (exists) {
        asked = path;
    } else {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) asked = parent.string();
    }
    rec::RecorderDisk next;  // unknown
    if (asked && valid_utf8(*asked)) {
        if (auto free = free_space_(*asked)) {
            const std::uint64_t rate = state.recorder_estimated_rate();
            next = disk_estimate(*free, rate > 0 ? std::optional<std::uint64_t>(rate) : std::nullopt);
        }
    }
    const rec::RecorderDisk& cur = info.disk;
    bool replace = !cur.free_bytes || !next.free_bytes || cur.minutes_left != next.minutes_left || cur.low != next.low;
    if (!replace) {
        // A slowly filling disk changes the state only per 1 % of change.
        const std::uint64_t old = *cur.free_bytes;
        const std::uint64_t diff = old > *next.free_bytes ? old - *next.free_bytes : *next.free_bytes - old;
        replace = static_cast<unsigned __int128>(diff) * 100 >= std::max<std::uint64_t>(old, 1);
    }
    if (replace) info.disk = next;
}

}  // namespace kx_engine::record
