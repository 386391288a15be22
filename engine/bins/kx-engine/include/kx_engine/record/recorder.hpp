#pragma once
// The engine-side recorder: the controller's bookkeeper of recording. It
// starts a take (files, journal, rings, the audio thread's tap, the writer
// thread), mirrors the writer's statistics into the state once a second,
// raises the recording notices, ends the take, follows audio restarts and
// structural changes, keeps the folder state and the disk estimate current
// between takes, and collects the crash repair started at launch.
//
// It never calls the controller: every operation edits the state it is
// given (the controller runs it inside a state change) and returns the
// effects (notices to raise, audio messages to send) that the controller
// applies after committing.
//
// Main thread only. The writer thread and the meter sampler meet it only
// through the take's `Shared` and the recorder-levels slot.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kx_engine/audio/msg.hpp"
#include "kx_engine/ipc.hpp"
#include "kx_mixer/record.hpp"
#include "kx_proto/recorder.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/rpc/response.hpp"
#include "kx_proto/state/engine_state.hpp"
#include "kx_recorder/fd.hpp"
#include "kx_recorder/flac.hpp"
#include "kx_recorder/folder.hpp"
#include "kx_recorder/naming.hpp"
#include "kx_recorder/recovery.hpp"
#include "kx_recorder/writer.hpp"

namespace kx_engine::record {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using kx_mixer::record::RecRt;
using kx_proto::recorder::RecorderErrorCode;
using kx_proto::recorder::RecorderStopReason;
using kx_proto::recorder::RecorderTap;
using kx_proto::state::Target;

// Least free space on the recording drive for a take to start: 200 x 2^20.
inline constexpr std::uint64_t kMinFreeBytes = 209715200ull;
// Free space at or below which the disk counts as low, whatever the rate.
inline constexpr std::uint64_t kLowDiskBytes = 2147483647ull;
// Minutes left below which the disk counts as low.
inline constexpr std::uint32_t kLowMinutes = 30;
// Largest silence owed for a pause of the audio inside a take.
inline constexpr auto kMaxOwedSilence = std::chrono::seconds(10);
// How long a stopping take waits for the audio thread's end marker.
inline constexpr auto kEndWatchdog = std::chrono::seconds(3);
// Least time between two overrun notices of one take.
inline constexpr auto kOverrunSpacing = std::chrono::seconds(10);
inline constexpr auto kIdleCheckEvery = std::chrono::seconds(10);
inline constexpr auto kPublishEvery = std::chrono::seconds(1);
inline constexpr std::uint64_t kTakeFrameSeconds = 86400;  // 24 hours

// Free bytes on the volume of a path.
using FreeSpaceFn = std::function<kx_proto::Result<std::uint64_t, std::error_code>(std::string_view path)>;
using NowFn = std::function<Instant()>;
using LogFn = std::function<void(kx_engine::ipc::Level, std::string_view)>;

// What an operation asks the controller to do once the state change is
// committed: raise a notice, or send a message to the audio thread.
struct Effect {
    std::variant<kx_proto::rpc::Notice, audio::Msg> what;

    static Effect notice(kx_proto::rpc::Notice n) { return Effect{std::move(n)}; }
    static Effect audio(audio::Msg m) { return Effect{std::move(m)}; }
    const kx_proto::rpc::Notice* as_notice() const { return std::get_if<kx_proto::rpc::Notice>(&what); }
    audio::Msg* as_audio() { return std::get_if<audio::Msg>(&what); }
};
using Effects = std::vector<Effect>;

// A refused start: the reply's error and, when there is one, the code the
// controller keeps as the recorder's last error.
struct StartError {
    kx_proto::rpc::RpcError error;
    std::optional<RecorderErrorCode> code;
};

// One recorded line: the strip or bus (none for the mix), its channels, the
// name that goes into the file name and the name in the TITLE tag.
struct Line {
    std::optional<Target> source;
    std::uint16_t channels = 0;
    std::string file_name;
    std::string display_name;
};

// The running take as the recorder keeps it.
struct Take {
    kx_recorder::folder::Folder folder;
    std::vector<std::optional<Target>> line_sources;  // per file; none for the mix
    std::vector<bool> file_error_reported;            // per file
    Instant next_publication;
    std::optional<Instant> tap_held_since;  // since the recorder took the tap back
    std::optional<Instant> stop_requested_at;
    std::optional<Instant> last_overrun_at;
    std::uint64_t last_overrun_dropped = 0;
    std::shared_ptr<kx_recorder::writer::Shared> shared;
    kx_recorder::writer::Writer writer;
    std::unique_ptr<RecRt> held_tap;  // while no audio thread holds it
    std::uint32_t sample_rate = 0;
    bool disk_low_reported = false;
    std::optional<RecorderStopReason> stop_reason;
};

struct RecorderOptions {
    std::filesystem::path config_dir;
    kx_recorder::folder::DriveKindFn drive_kind;  // default: the real volume query
    FreeSpaceFn free_space;                       // default: the real volume query
    std::shared_ptr<kx_engine::ipc::RecorderLevels> levels;
    bool null_audio = false;
    NowFn now;  // default: the steady clock
    LogFn log;  // default: nowhere
    // The default folder when the user chose none; taken from the
    // environment when unset (tests name one).
    std::optional<std::optional<std::string>> default_folder;
};

class Recorder {
public:
    // `Recorder::new`.
    explicit Recorder(RecorderOptions options);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // ---- Takes ----
    // The tap for the audio thread, or why the take cannot start. Changes
    // the state only on success. `audio_runs`: an audio thread exists.
    kx_proto::Result<std::unique_ptr<RecRt>, StartError> start(kx_proto::state::EngineState& state, bool audio_runs);
    // Asks the running take to end; the first reason wins.
    Effects stop(kx_proto::state::EngineState& state, RecorderStopReason reason);
    // The periodic step: repair result, idle check, end of take, statistics.
    Effects poll(kx_proto::state::EngineState& state);
    // An audio thread runs again at `rate`: the held tap goes back to it
    // with the silence owed for the pause, or the take ends on a new rate.
    Effects audio_started(kx_proto::state::EngineState& state, std::uint32_t rate);
    // Marks the files whose strip or bus has gone.
    void structure_changed(kx_proto::state::EngineState& state);
    // A tap coming back from the audio side (released, left over by a
    // stopped thread, or never delivered).
    void take_back(std::unique_ptr<RecRt> tap);

    // ---- Folder state ----
    // Puts the configured folder into a fresh recorder record; returns the
    // folder the settings keep and warnings about settings.json.
    std::pair<std::optional<std::string>, std::vector<std::string>> init_state(
        kx_proto::recorder::RecorderInfo& info, const std::optional<std::string>& configured);
    // "recorder.set_folder": (the folder the settings keep, the folder in use).
    kx_proto::Result<std::pair<std::optional<std::string>, std::string>, kx_proto::rpc::RpcError> set_folder(
        kx_proto::state::EngineState& state, const std::optional<std::string>& folder);
    // Folder problem and disk estimate while no take runs; at most every
    // 10 s unless forced.
    void idle_check(kx_proto::state::EngineState& state, bool force);

    // ---- Crash repair ----
    // Starts "rec-recovery" on the journal and on those an earlier take
    // set aside; nothing when there is none.
    void start_recovery();
    // The repair thread is held and has produced its result.
    bool recovery_finished() const { return recovery_ && recovery_->finished(); }
    bool recovery_held() const { return recovery_.has_value(); }

    // ---- What the controller reads ----
    bool has_take() const { return take_ != nullptr; }
    const Take* take() const { return take_.get(); }
    Take* take() { return take_.get(); }
    Instant next_idle_check() const { return next_idle_check_; }
    const std::filesystem::path& journal_path() const { return journal_path_; }
    const std::optional<std::string>& default_folder() const { return default_folder_; }

private:
    Effects end_take(kx_proto::state::EngineState& state, const kx_recorder::writer::WriterStats& stats);
    Effects collect_recovery();
    void log(kx_engine::ipc::Level level, std::string_view line) const;
    void set_levels(std::shared_ptr<kx_recorder::writer::Shared> shared);

    std::filesystem::path journal_path_;
    std::optional<std::string> default_folder_;
    std::unique_ptr<Take> take_;
    Instant next_idle_check_;
    std::shared_ptr<kx_engine::ipc::RecorderLevels> levels_;
    kx_recorder::folder::DriveKindFn drive_kind_;
    FreeSpaceFn free_space_;
    std::optional<kx_recorder::journal::RecoveryTask> recovery_;
    NowFn now_;
    LogFn log_;
};

// Writes each created file's FLAC header (the line at the same place gives
// channels and title), flushes and closes it, ignoring every error; returns
// the files' names in order.
std::vector<std::string> finish_empty(std::uint32_t sample_rate, const std::vector<Line>& lines,
                                      std::vector<kx_recorder::naming::Created> files, RecorderTap tap,
                                      std::string_view started_at);

// A folder that cannot be used, as a refused start.
StartError folder_error(const kx_recorder::folder::FolderError& e);

// The VORBIS_COMMENT of one take file.
kx_recorder::flac::Tags tags(std::string_view title, std::string_view date, RecorderTap tap);

// Mirrors the writer's statistics into the state's take record; the file
// error, overrun and disk-low notices that are due.
Effects publish(Take& take, kx_proto::state::EngineState& state, const kx_recorder::writer::WriterStats& stats,
                Instant now, const LogFn& log);

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

// The disk estimate of `free_bytes` at `byte_rate` bytes per second; with a
// rate of 0, none for the minutes.
kx_proto::recorder::RecorderDisk disk_estimate(std::uint64_t free_bytes, std::optional<std::uint64_t> byte_rate);

}  // namespace kx_engine::record
