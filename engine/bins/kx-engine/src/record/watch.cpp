// Watching and ending a take: the periodic step, stops, the publication of
// the writer's statistics, audio restarts, structural changes, taps coming
// back, and the result of the crash repair.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kx_engine/record/recorder.hpp"

namespace kx_engine::record {

namespace rpc = kx_proto::rpc;
namespace rec = kx_proto::recorder;
namespace writer = kx_recorder::writer;
using kx_engine::ipc::Level;

namespace {

// Ending carries the notice message for a take's end, the status it leaves behind and the error
// code recorded as last_error, if any.
struct Ending {
    const char* message;  // none for a user stop
    rec::RecorderStatus status;
    std::optional<RecorderErrorCode> code;
};

// EngineExit produces a notice but an Idle status and no code, so it records no last_error; only
// User is silent.
Ending ending(RecorderStopReason r) {
    using S = rec::RecorderStatus;
    using C = RecorderErrorCode;
    switch (r) {
        case RecorderStopReason::User: return {nullptr, S::Idle, std::nullopt};
        case RecorderStopReason::EngineExit: return {"Recording stopped", S::Idle, std::nullopt};
        case RecorderStopReason::DiskFull: return {"Recording stopped: the disk is full", S::Error, C::DiskFull};
        case RecorderStopReason::IoError:
            return {"Recording stopped: the files could not be written", S::Error, C::IoError};
        case RecorderStopReason::EncoderError: return {"Recording stopped: encoding failed", S::Error, C::EncoderError};
        case RecorderStopReason::SampleRateChanged:
            return {"Recording stopped: the sample rate changed", S::Error, C::SampleRateChanged};
        case RecorderStopReason::MaxLength: return {"Recording stopped after 24 hours", S::Error, C::MaxLength};
        case RecorderStopReason::FileSizeLimit:
            return {"Recording stopped: the drive's file size limit", S::Error, C::FileSizeLimit};
    }
    // A value outside the listed reasons is reported as an I/O error.
    return {"Recording stopped", S::Error, C::IoError};
}

rpc::Notice warn(rpc::NoticeCode code, std::string message) {
    return rpc::Notice(rpc::NoticeLevel::Warn, code, std::move(message));
}

// Returns the maximum instead of wrapping: max-1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// round(seconds x rate), held to the 64-bit range.
std::uint64_t frames_of(std::chrono::nanoseconds gap, std::uint32_t rate) {
    // A 1.5 s gap at 48000 Hz gives 72000. The negated test also sends NaN, not only zero or
    // negative values, to 0.
    const double frames = std::round(std::chrono::duration<double>(gap).count() * rate);
    if (!(frames > 0.0)) return 0;
    // The literal rounds to 2^64 as a double; casting a value that large would be undefined
    // behavior, so it is clamped.
    if (frames >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(frames);
}

}  // namespace

// Without a usable byte rate only the free-byte threshold decides "low" and minutes_left stays
// unset. Otherwise minutes = free / rate / 60: 6,000,000,000 bytes at 1,000,000 B/s is 6000 s, or
// 100 minutes. Seconds at or past 60 x 2^32 would overflow 32 bits of minutes and are clamped.
rec::RecorderDisk disk_estimate(std::uint64_t free_bytes, std::optional<std::uint64_t> byte_rate) {
    rec::RecorderDisk d;
    d.free_bytes = free_bytes;
    if (!byte_rate || *byte_rate == 0) {
        d.low = free_bytes <= kLowDiskBytes;
        return d;
    }
    const std::uint64_t seconds = free_bytes / *byte_rate;
    const std::uint32_t minutes = seconds >= (std::uint64_t(60) << 32) ? std::numeric_limits<std::uint32_t>::max()
                                                                       : static_cast<std::uint32_t>(seconds / 60);
    d.minutes_left = minutes;
    d.low = free_bytes <= kLowDiskBytes || minutes < kLowMinutes;
    return d;
}

// Copies the writer's counters into the take's public state, then emits at most one error notice
// per file, a throttled overrun notice and a one-time low-disk notice. Files are paired by index,
// and only the shorter list's length is updated.
Effects publish(Take& take, kx_proto::state::EngineState& state, const writer::WriterStats& stats, Instant now,
                const LogFn& log) {
    Effects out;
    rec::RecorderInfo& info = state.recorder;
    if (info.take) {
        rec::RecorderTake& t = *info.take;
        t.frames = stats.frames;
        t.dropped_frames = stats.dropped_frames;
        t.gaps = stats.gaps;
        t.clipped = stats.clipped;
        const std::size_t n = std::min(t.files.size(), stats.files.size());
        for (std::size_t i = 0; i < n; ++i) {
            rec::RecorderFile& f = t.files[i];
            const writer::FileStats& s = stats.files[i];
            f.bytes = s.bytes;
            f.clipped_samples = s.clipped_samples;
            f.error = s.code;
            // The file's error field is refreshed on every call, but its notice fires once; a file
            // without a flag slot never gets one.
            if (!s.code || i >= take.file_error_reported.size() || take.file_error_reported[i]) continue;
            take.file_error_reported[i] = true;
            if (log) log(Level::Warn, "recorder file error: " + s.error.value_or(""));
            // Any code other than encoder failure or full disk is reported as io_error.
            const std::string_view code = *s.code == RecorderErrorCode::EncoderError ? "encoder_error"
                                          : *s.code == RecorderErrorCode::DiskFull   ? "disk_full"
                                                                                     : "io_error";
            out.push_back(Effect::notice(
                warn(rpc::NoticeCode::RecorderFileError, "Recording of " + f.name + " stopped")
                    .with("file", f.name)
                    .with("code", code)));
        }
    }

    // Overruns: at most one notice every 10 s, each with the total so far.
    if (stats.dropped_frames > take.last_overrun_dropped &&
        (!take.last_overrun_at ||
         std::chrono::duration_cast<std::chrono::seconds>(now - *take.last_overrun_at).count() > 9)) {
        // The next notice needs a larger count and more than 9 whole seconds; duration_cast
        // truncates, so 9.9 s is not enough.
        take.last_overrun_dropped = stats.dropped_frames;
        take.last_overrun_at = now;
        out.push_back(Effect::notice(warn(rpc::NoticeCode::RecorderOverrun,
                                          "The disk could not keep up; a moment of the recording is silent")
                                         .with("dropped_frames", std::to_string(stats.dropped_frames))));
    }

    if (stats.free_bytes) {
        // The byte rate is raised to at least 1, so a zero rate still yields minutes (free_bytes /
        // 60) instead of none.
        info.disk = disk_estimate(*stats.free_bytes, std::max<std::uint64_t>(stats.byte_rate, 1));
        // The flag is never cleared here, so space coming back and running low again gives no
        // second notice.
        if (info.disk.low && !take.disk_low_reported) {
            take.disk_low_reported = true;
            out.push_back(Effect::notice(warn(rpc::NoticeCode::RecorderDiskLow, "Little disk space left for the recording")
                                             .with("free_bytes", std::to_string(*info.disk.free_bytes))
                                             .with("minutes_left", std::to_string(info.disk.minutes_left.value_or(0)))));
        }
    } else {
        // Without a free-space reading any earlier estimate is cleared.
        info.disk = rec::RecorderDisk{};
    }
    return out;
}

// Only the first stop counts: with no take or a reason already set nothing happens. The take ends
// later in poll, once the writer reports finished.
Effects Recorder::stop(kx_proto::state::EngineState& state, RecorderStopReason reason) {
    if (!take_ || take_->stop_reason) return {};
    log(Level::Info, "recording stopping: " + std::string(rec::debug_name(reason)));
    take_->stop_reason = reason;
    take_->stop_requested_at = now_();
    state.recorder.status = rec::RecorderStatus::Stopping;
    Effects out;
    // push_end's result is ignored; while end_pushed stays false, poll retries it.
    if (take_->held_tap) {
        // No audio thread holds the tap: the end marker goes in from here
        // (or from a later poll while the block ring is full).
        (void)take_->held_tap->push_end();
    } else {
        out.push_back(Effect::audio(audio::Msg::end_recorder()));
    }
    return out;
}

// Order per call: recovery results, then (with a take) the end-marker retry, the watchdog, the end
// of a finished take, a stop the writer started, and the periodic publication.
Effects Recorder::poll(kx_proto::state::EngineState& state) {
    Effects out = collect_recovery();
    if (!take_) {
        idle_check(state, false);
        return out;
    }
    const writer::WriterStats stats = take_->shared->stats();
    const Instant now = now_();

    if (take_->stop_reason && take_->held_tap && !take_->held_tap->end_pushed) (void)take_->held_tap->push_end();

    bool watchdog = false;
    // end_now is asked for once; the end_now_requested check also keeps the warning from repeating
    // on every poll.
    if (take_->stop_requested_at && now - *take_->stop_requested_at > kEndWatchdog && !stats.finished) {
        if (!take_->shared->end_now_requested()) {
            log(Level::Warn, "recording: no end of take from the audio thread; ending it now");
            take_->shared->end_now();
        }
        watchdog = true;
    }

    if (!watchdog && stats.finished) {
        Effects ended = end_take(state, stats);
        for (auto& e : ended) out.push_back(std::move(e));
        return out;
    }

    // A writer that stopped on its own, for example on a full disk, enters the normal stop path
    // with its reason; this poll then skips publication.
    if (stats.stop_reason && !take_->stop_reason) {
        Effects stopped = stop(state, *stats.stop_reason);
        for (auto& e : stopped) out.push_back(std::move(e));
        return out;
    }
    if (now >= take_->next_publication) {
        take_->next_publication = now + kPublishEvery;
        Effects published = publish(*take_, state, stats, now, log_);
        for (auto& e : published) out.push_back(std::move(e));
    }
    return out;
}

Effects Recorder::end_take(kx_proto::state::EngineState& state, const writer::WriterStats& stats) {
    // take_ is empty from here on, so later polls, stops and taps coming back see no take.
    std::unique_ptr<Take> take = std::move(take_);
    const Instant now = now_();
    // A last publication with the final stats makes the public counters match the finished files.
    Effects out = publish(*take, state, stats, now, log_);
    // The audio thread still holds the tap: ask for it back.
    if (!take->held_tap) out.push_back(Effect::audio(audio::Msg::end_recorder()));
    // Blocks until the writer thread returns.
    take->writer.join();
    set_levels(nullptr);

    // A writer that gave up on its own (its thread failed) finishes with a
    // reason of its own although nobody asked it to stop: that take did not
    // end well, and must not pass for a user stop.
    const RecorderStopReason reason =
        take->stop_reason ? *take->stop_reason : stats.stop_reason.value_or(RecorderStopReason::User);
    // A failure to remove the journal is ignored.
    std::error_code ignored;
    std::filesystem::remove(journal_path_, ignored);

    rec::RecorderInfo& info = state.recorder;
    if (info.take) info.take->stop_reason = reason;
    const Ending e = ending(reason);
    info.status = e.status;
    // Reasons without a code (user stop, engine exit) leave any earlier last_error untouched.
    if (e.code) info.last_error = rec::RecorderError{*e.code, e.message};
    if (e.message) {
        out.push_back(Effect::notice(
            warn(rpc::NoticeCode::RecorderStopped, e.message).with("reason", rec::wire_name(reason))));
    }
    log(Level::Info, "recording finished (" + std::string(rec::debug_name(reason)) + "): " +
                         std::to_string(stats.frames) + " frames, " + std::to_string(stats.dropped_frames) +
                         " dropped, " + std::to_string(stats.gaps) + " gaps");
    // Makes the next idle check due at once.
    next_idle_check_ = now;
    return out;
}

Effects Recorder::audio_started(kx_proto::state::EngineState& state, std::uint32_t rate) {
    // Acts only when the recorder holds the tap of a running take that has not been ended.
    if (!take_ || take_->stop_reason || !take_->held_tap || take_->held_tap->end_pushed) return {};
    // The tap stays held, so stop pushes the end marker itself.
    if (rate != take_->sample_rate) return stop(state, RecorderStopReason::SampleRateChanged);

    // The files keep the take's timeline: the pause becomes silence, at
    // most 10 s of it.
    std::chrono::nanoseconds gap{0};
    // A 2.5 s pause at 48000 Hz owes 120000 frames; a pause longer than kMaxOwedSilence counts as
    // that cap.
    if (take_->tap_held_since) gap = now_() - *take_->tap_held_since;
    // Cleared so the next hold times its own pause.
    take_->tap_held_since.reset();
    gap = std::clamp<std::chrono::nanoseconds>(gap, std::chrono::nanoseconds(0), kMaxOwedSilence);
    RecRt& tap = *take_->held_tap;
    // Added, saturating, to any silence still owed from before.
    tap.pending_gap = saturating_add(tap.pending_gap, frames_of(gap, rate));
    Effects out;
    // held_tap is empty afterwards, so a later stop asks the audio thread to end the take.
    out.push_back(Effect::audio(audio::Msg::attach_recorder(std::move(take_->held_tap))));
    return out;
}

void Recorder::structure_changed(kx_proto::state::EngineState& state) {
    if (!take_ || !state.recorder.take) return;
    auto& files = state.recorder.take->files;
    // Files and line sources are paired by index; files without a source are skipped and the flag
    // is never cleared here.
    for (std::size_t i = 0; i < take_->line_sources.size() && i < files.size(); ++i) {
        const auto& src = take_->line_sources[i];
        if (src && !state.line_channels(*src)) files[i].source_lost = true;
    }
}

void Recorder::take_back(std::unique_ptr<RecRt> tap) {
    if (!tap || !take_) return;  // no take: the tap is freed here
    // If stopping, the end marker goes in now; otherwise the pause start is recorded only once, so
    // repeated hand-backs keep the first time.
    if (!tap->end_pushed) {
        if (take_->stop_reason) {
            (void)tap->push_end();
        } else if (!take_->tap_held_since) {
            take_->tap_held_since = now_();
        }
    }
    take_->held_tap = std::move(tap);
}

// The result is an error, nothing to recover, or a task that poll later collects through
// collect_recovery.
void Recorder::start_recovery() {
    auto started = kx_recorder::journal::start_recovery(journal_path_);
    if (!started) {
        log(Level::Warn, "recorder recovery could not start: " + started.error());
        return;
    }
    if (*started) recovery_.emplace(std::move(**started));
}

Effects Recorder::collect_recovery() {
    Effects out;
    // Returns nothing until the task has finished, so poll never blocks on the repair.
    if (!recovery_ || !recovery_->finished()) return out;
    kx_recorder::journal::RecoveryTask task = std::move(*recovery_);
    // The task is moved out and cleared before joining, so its results are collected only once.
    recovery_.reset();
    auto joined = task.join();
    // A failed join is only logged; nothing from it is reported.
    if (!joined) {
        log(Level::Warn, "recorder recovery panicked");
        return out;
    }
    // One result per journal: those set aside for an earlier take whose
    // folder could not be reached, then the last take's. Their repaired
    // files make one notice.
    using Kind = kx_recorder::journal::Recovery::Kind;
    std::size_t repaired = 0;
    std::string names;
    for (const auto& r : *joined) {
        // Invalid journals and skipped files are only logged and add nothing to the repaired
        // count.
        if (r.kind == Kind::Nothing) continue;
        if (r.kind == Kind::Invalid) {
            log(Level::Warn, "recorder journal invalid; renamed to " + r.renamed_to.string());
            continue;
        }
        for (const auto& s : r.skipped) log(Level::Warn, "recorder recovery skipped " + s.name + ": " + s.reason);
        if (r.journal_kept) log(Level::Warn, "recorder journal kept for the next start: " + r.journal.string());
        for (const auto& f : r.repaired) {
            // File names are separated by newlines.
            if (!names.empty()) names += "\n";
            names += f.name;
        }
        repaired += r.repaired.size();
    }
    // The notice goes out only when at least one file was repaired.
    if (repaired > 0) {
        log(Level::Info, "recorder recovery repaired " + std::to_string(repaired) + " files");
        out.push_back(Effect::notice(warn(rpc::NoticeCode::RecorderRecovered,
                                          "The last recording was interrupted; its files were repaired")
                                         .with("files", std::move(names))));
    }
    return out;
}

}  // namespace kx_engine::record
