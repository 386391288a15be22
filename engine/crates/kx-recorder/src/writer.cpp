/*
 * Turns the recorder's blocks of float samples into one FLAC stream per file on a writer thread,
 * while keeping a take-level stop reason and a separate error for each file. WriterCore::make
 * gives each Out an encoder and puts the stream header in its pending bytes, then writes it at
 * once. run loops: pump drains the block ring and encodes, tick flushes pending bytes about once a
 * second, checks free space and byte rate and publishes, and finalize_all writes the final
 * STREAMINFO. A failing file is cut back to its last good write and leaves the take while the
 * others go on. Shared is the only state the main thread reads: stats under a mutex plus
 * per-channel level words.
 */
#include "kx_recorder/writer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "kx_dsp/level.hpp"
#include "kx_recorder/convert.hpp"

namespace kx_recorder::writer {
using kx_proto::Err;
namespace record = kx_mixer::record;

namespace {

// Writes every byte, resuming after interruptions and short writes. Returns
// the system's error number of a failure, 0 on success.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that reports zero bytes is turned into EIO, so the loop cannot spin without
        // progress.
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int pwrite_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::uint64_t saturate_u64(double x) {
    // The negated test also sends NaN to 0, not only zero and negative values.
    if (!(x > 0.0)) return 0;
    // The literal rounds to 2^64 as a double, so every value that reaches the cast below fits in
    // 64 bits.
    if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace

// ---------------------------------------------------------------- Shared

Shared::Shared(Clock::time_point start, std::span<const std::uint16_t> channels_per_file) : start_(start) {
    // One level array per file, in the same order as outs_, so levels(i) in audio_block finds file
    // i's channels.
    levels_.reserve(channels_per_file.size());
    for (std::uint16_t ch : channels_per_file) {
        levels_.push_back({std::make_unique<ChannelLevel[]>(ch), ch});
    }
}

WriterStats Shared::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool Shared::stop_or_finished() const {
    std::lock_guard lock(mutex_);
    return stats_.finished || stats_.stop_reason.has_value();
}

void Shared::publish(const WriterStats& stats) {
    // Copy outside the lock so the main thread never waits on an allocation.
    WriterStats copy = stats;
    std::lock_guard lock(mutex_);
    std::swap(stats_, copy);
}

// ---------------------------------------------------------------- WriterCore

struct WriterCore::Out {
    explicit Out(flac::FlacTakeEncoder e) : encoder(std::move(e)) {}

    flac::FlacTakeEncoder encoder;
    std::string name;
    std::vector<std::uint8_t> pending;  // encoded, not yet written
    flac::StreamInfo last_good;         // what the file held at its last successful write
    std::vector<kx_dsp::level::RmsIntegrator> rms;
    std::vector<std::int32_t> scratch;  // converted samples of one block
    // Once set, the file has left the take: healthy() turns false and every encode and write path
    // skips it.
    std::optional<RecorderErrorCode> error_code;
    std::string error_text;
    std::uint16_t channels = 0;
    // Bytes confirmed on disk. fail truncates to this length, and the size limit counts it.
    std::uint64_t written = 0;
    std::uint64_t clipped = 0;
    Fd fd;

    bool healthy() const { return !error_code.has_value(); }
};

WriterCore::WriterCore(WriterConfig config, Clock::time_point start)
    : config_(std::move(config)), start_(start) {}

WriterCore::~WriterCore() = default;

kx_proto::Result<std::unique_ptr<WriterCore>, std::string> WriterCore::make(WriterConfig config,
                                                                            Clock::time_point start) {
    std::unique_ptr<WriterCore> core(new WriterCore(std::move(config), start));
    WriterCore& c = *core;
    std::vector<std::uint16_t> channels;
    c.outs_.reserve(c.config_.files.size());
    for (WriterFile& f : c.config_.files) {
        auto enc = flac::FlacTakeEncoder::create(f.channels, c.config_.sample_rate);
        if (!enc) return Err(std::move(enc.error()));
        Out out(std::move(*enc));
        out.name = f.name;
        out.pending = flac::header(c.config_.sample_rate, f.channels, f.tags);
        out.pending.reserve(kWriteChunk + 65536);
        // Before any audio, progress() describes a header-only stream, so a file that fails early
        // gets a matching STREAMINFO.
        out.last_good = out.encoder.progress();
        out.rms.resize(f.channels);
        out.scratch.reserve(static_cast<std::size_t>(flac::kBlockFrames) * f.channels);
        out.channels = f.channels;
        out.fd = std::move(f.fd);
        c.outs_.push_back(std::move(out));
        channels.push_back(f.channels);
        c.total_channels_ += f.channels;
    }
    // The descriptors were moved into the Outs, so the entries hold nothing more of use.
    c.config_.files.clear();
    c.bin_length_ = kx_dsp::level::rms_bin_length(c.config_.sample_rate);
    c.staging_.reserve(static_cast<std::size_t>(flac::kBlockFrames) * c.total_channels_);
    c.history_.reserve(kRateHistory + 1);
    c.shared_ = std::make_shared<Shared>(start, channels);
    c.stats_.files.resize(c.outs_.size());
    // Writes each header straight away. A failure here marks that file failed before any audio
    // arrives.
    for (std::size_t i = 0; i < c.outs_.size(); ++i) c.write_out(i);
    c.refresh_stats();
    c.publish();
    return core;
}

void WriterCore::publish() { shared_->publish(stats_); }

void WriterCore::set_stop(RecorderStopReason reason) {
    if (!stats_.stop_reason) stats_.stop_reason = reason;
}

bool WriterCore::pump() {
    if (finished_) return true;
    while (auto block = config_.blocks.pop()) {
        // A block ahead of position_ means frames were lost before it. Example: position_ 1000 and
        // a block at 1480 give 480 silent frames, so every file keeps the same timeline; they
        // count as dropped only before a stop.
        if (block->position > position_) {
            const std::uint64_t skipped = block->position - position_;
            if (!stats_.stop_reason) stats_.dropped_frames += skipped;
            silence(skipped);
        }
        // The end block finalizes only after the skipped frames above have been filled.
        if ((block->kind & record::kBlockEnd) != 0) {
            finalize_all();
            return true;
        }
        if ((block->kind & record::kBlockGap) != 0) {
            if (!stats_.stop_reason) stats_.gaps += 1;
            silence(block->count);
            continue;
        }
        audio_block(block->count);
    }
    return false;
}

// Clamps n to what frame_limit still allows. Example: limit 48000, frames 47000, n 2048 gives
// remaining 1000, stops with MaxLength and returns 1000. Reaching the limit exactly also stops.
std::uint64_t WriterCore::allow(std::uint64_t n) {
    const std::uint64_t remaining =
        stats_.frames < config_.frame_limit ? config_.frame_limit - stats_.frames : 0;
    if (n >= remaining) {
        set_stop(RecorderStopReason::MaxLength);
        refresh_stats();
        publish();
    }
    return std::min(n, remaining);
}

void WriterCore::audio_block(std::uint32_t n) {
    // The position and the sample ring advance even after a stop, so the samples stay in step with
    // the descriptors that follow.
    position_ += n;
    const std::size_t m = static_cast<std::size_t>(n) * total_channels_;
    staging_.resize(m);
    if (config_.samples.size() >= m) {
        config_.samples.read(std::span<float>(staging_.data(), m));
    } else {
        // The tap queues a block's samples before its descriptor, so this
        // only happens if the two rings disagree; keep the timeline anyway.
        std::fill(staging_.begin(), staging_.end(), 0.0f);
    }
    // After a stop the samples are read only to discard them.
    if (stats_.stop_reason) return;

    const auto w = static_cast<std::size_t>(allow(n));
    if (w == 0) return;

    std::size_t offset = 0;
    for (std::size_t i = 0; i < outs_.size(); ++i) {
        Out& o = outs_[i];
        // Files lie back to back in staging, each planar: channel c of a file takes n floats
        // starting at c*n. Only the first w frames are measured and converted.
        const std::span<const float> slice(staging_.data() + offset, static_cast<std::size_t>(o.channels) * n);
        offset += slice.size();

        // Meters are updated before the health check, so a failed file's levels keep moving.
        std::span<ChannelLevel> words = shared_->levels(i);
        for (std::size_t c = 0; c < o.channels; ++c) {
            const BlockLevel level = measure(slice.subspan(c * n, w));
            words[c].raise_peak(level.peak);
            o.rms[c].add(level.mean_square, static_cast<std::uint32_t>(w), bin_length_);
            words[c].set_rms(o.rms[c].rms());
        }

        if (!o.healthy()) continue;
        o.scratch.resize(w * o.channels);
        // Converts the first w of the n planar frames into interleaved integers in scratch and
        // returns how many samples clipped.
        const std::uint64_t clipped = convert_planar(slice, o.channels, n, w, o.scratch);
        o.clipped += clipped;
        if (clipped > 0) stats_.clipped = true;
        encode_file(i, o.scratch);
        if (o.healthy() && o.pending.size() >= kWriteChunk) write_out(i);
    }
    // Counted once per block, however many files there are.
    stats_.frames += w;
    after_write();
}

void WriterCore::encode_file(std::size_t file, std::span<const std::int32_t> interleaved) {
    Out& o = outs_[file];
    while (!interleaved.empty()) {
        // Feeds the encoder no more than its free room. Each full block is encoded into pending
        // before the next append.
        const std::size_t take = std::min(o.encoder.room(), interleaved.size());
        o.encoder.append(interleaved.first(take));
        interleaved = interleaved.subspan(take);
        if (o.encoder.block_full()) {
            auto encoded = o.encoder.encode_pending(o.pending);
            if (!encoded) {
                fail(file, RecorderErrorCode::EncoderError, "encoder: " + encoded.error());
                return;
            }
        }
    }
}

void WriterCore::silence(std::uint64_t n) {
    position_ += n;
    if (stats_.stop_reason) return;
    std::uint64_t left = allow(n);
    while (left > 0) {
        // Silence is encoded in chunks of at most kBlockFrames, so scratch never grows past its
        // reserved size. Example: 2.5 blocks of silence go out as a full block, a full block, then
        // half a block.
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, flac::kBlockFrames));
        for (std::size_t i = 0; i < outs_.size(); ++i) {
            Out& o = outs_[i];
            if (!o.healthy()) continue;
            o.scratch.assign(chunk * o.channels, 0);
            encode_file(i, o.scratch);
            if (o.healthy() && o.pending.size() >= kWriteChunk) write_out(i);
        }
        stats_.frames += chunk;
        left -= chunk;
    }
    after_write();
}

void WriterCore::write_out(std::size_t file) {
    Out& o = outs_[file];
    // Nothing to do for a failed or closed file, or an empty buffer.
    if (!o.healthy() || !o.fd || o.pending.empty()) return;
    const int err = write_all(o.fd.get(), o.pending.data(), o.pending.size());
    if (err == 0) {
        o.written += o.pending.size();
        o.pending.clear();
        // last_good is updated only after a complete write, so it always describes the bytes on
        // disk.
        o.last_good = o.encoder.progress();
        return;
    }
    const IoError e = IoError::from_errno(err);
    if (e.no_space()) {
        // Decide the reason before the file leaves the take: with this file
        // gone every file may have failed, and a full disk is the cause the
        // user should read, not a generic write failure.
        if (!stats_.stop_reason) {
            set_stop(RecorderStopReason::DiskFull);
            refresh_stats();
            publish();
        }
    }
    // The file's own error is the failed write, whatever the cause; the
    // take carries the full volume as its stop reason.
    fail(file, RecorderErrorCode::IoError, "write failed: " + e.message);
}

// Checks every healthy file against the size limit, counting bytes not yet written. The first file
// over the limit stops the take with FileSizeLimit.
void WriterCore::after_write() {
    if (config_.fat) {
        for (const Out& o : outs_) {
            if (!o.healthy()) continue;
            if (o.written + o.pending.size() >= config_.fat_limit) {
                if (!stats_.stop_reason) {
                    set_stop(RecorderStopReason::FileSizeLimit);
                    refresh_stats();
                    publish();
                }
                break;
            }
        }
    }
    const bool all_failed =
        !outs_.empty() && std::none_of(outs_.begin(), outs_.end(), [](const Out& o) { return o.healthy(); });
    if (all_failed && !stats_.stop_reason) {
        set_stop(RecorderStopReason::IoError);
        refresh_stats();
        publish();
    }
}

void WriterCore::fail(std::size_t file, RecorderErrorCode code, std::string_view text) {
    Out& o = outs_[file];
    // A second failure on the same file keeps the first error and touches nothing.
    if (!o.healthy()) return;
    o.pending.clear();
    o.scratch.clear();
    if (o.fd) {
        // Leave a valid stream up to the last good write. A file whose header
        // never reached the disk stays empty rather than gaining a STREAMINFO
        // with nothing before it.
        const int fd = o.fd.get();
        (void)::ftruncate(fd, static_cast<off_t>(o.written));
        // The truncate drops the part of a short write that did reach the disk. The STREAMINFO
        // from last_good then matches what stays. The results are ignored: the file leaves the
        // take whatever they are.
        if (o.written >= flac::kStreamInfoEnd) {
            const flac::StreamInfoBody body = o.last_good.body();
            (void)pwrite_all(fd, body.data(), body.size(), static_cast<off_t>(flac::kStreamInfoOffset));
        }
        (void)fsync_retrying(fd);
        o.fd.close();
    }
    o.error_code = code;
    o.error_text = o.name + ": " + std::string(text);
    // If this was the last healthy file, after_write stops the take with IoError.
    after_write();
}

void WriterCore::tick(Clock::time_point now) {
    if (!finished_) {
        // Flushes every file about once a second, even below kWriteChunk, so the disk never lags
        // far behind.
        for (std::size_t i = 0; i < outs_.size(); ++i) write_out(i);
        auto free = config_.free_space ? config_.free_space()
                                       : kx_proto::Result<std::uint64_t, std::error_code>(
                                             Err(std::make_error_code(std::errc::function_not_supported)));
        // Without a free-space callback, or when it fails, the free-space figure is cleared rather
        // than left stale.
        if (!free) {
            stats_.free_bytes.reset();
        } else {
            stats_.free_bytes = *free;
            if (*free < kLowFreeBytes && !stats_.stop_reason) {
                set_stop(RecorderStopReason::DiskFull);
                refresh_stats();
                publish();
            }
        }
    }
    refresh_stats();
    std::uint64_t total = 0;
    for (const FileStats& f : stats_.files) total += f.bytes;
    history_.push_back(total);
    // Keeps the last kRateHistory totals, one per tick.
    if (history_.size() > kRateHistory) history_.erase(history_.begin());
    if (history_.size() == kRateHistory) {
        // A failed file's unwritten bytes drop out of the total; never a negative rate.
        const std::uint64_t oldest = history_.front();
        // The rate is the growth over kRateHistory-1 ticks. Example: 5 entries of 0, 100, 200,
        // 300, 400 give 400 / 4 = 100 bytes per tick.
        stats_.byte_rate = total > oldest ? (total - oldest) / (kRateHistory - 1) : 0;
    } else {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // Until the history fills, the rate is the average since the take started.
        stats_.byte_rate = seconds > 0.0 ? saturate_u64(static_cast<double>(total) / seconds) : 0;
    }
    publish();
}

void WriterCore::finalize_all() {
    for (std::size_t i = 0; i < outs_.size(); ++i) {
        Out& o = outs_[i];
        if (!o.healthy()) continue;
        // finish puts the remaining samples into pending and returns the final STREAMINFO body.
        // The body is written only after the pending bytes reach the disk.
        auto body = o.encoder.finish(o.pending);
        if (!body) {
            fail(i, RecorderErrorCode::EncoderError, "encoder: " + body.error());
            continue;
        }
        if (!o.fd) {
            fail(i, RecorderErrorCode::IoError, "finalize failed: the file is not open");
            continue;
        }
        const int fd = o.fd.get();
        int err = write_all(fd, o.pending.data(), o.pending.size());
        if (err == 0) {
            o.written += o.pending.size();
            o.pending.clear();
            // If the STREAMINFO rewrite, the fsync or the close fails, fail cuts back to this
            // point and writes last_good's header instead.
            o.last_good = o.encoder.progress();
            err = pwrite_all(fd, body->data(), body->size(), static_cast<off_t>(flac::kStreamInfoOffset));
        }
        if (err == 0) err = fsync_retrying(fd);
        // The descriptor is released before closing, so Fd never closes it a second time. An EINTR
        // from close is not treated as a failure.
        if (err == 0 && ::close(o.fd.release()) != 0 && errno != EINTR) err = errno;
        if (err != 0) fail(i, RecorderErrorCode::IoError, "finalize failed: " + IoError::from_errno(err).message);
    }
    refresh_stats();
    // finished_ is set after every file is handled, so pump and run stop calling in.
    finished_ = true;
    stats_.finished = true;
    publish();
}

void WriterCore::refresh_stats() {
    stats_.files.resize(outs_.size());
    for (std::size_t i = 0; i < outs_.size(); ++i) {
        const Out& o = outs_[i];
        FileStats& f = stats_.files[i];
        // Bytes count pending data too, which is why a failure can shrink a file's total.
        f.bytes = o.written + o.pending.size();
        f.clipped_samples = o.clipped;
        f.code = o.error_code;
        if (o.error_code) {
            f.error = o.error_text;
        } else {
            f.error.reset();
        }
    }
}

// Called from the thread's catch-all. It ends the take without closing or finalizing any file.
void WriterCore::abandon() {
    set_stop(RecorderStopReason::IoError);
    finished_ = true;
    stats_.finished = true;
    publish();
}

// ---------------------------------------------------------------- thread

void run(WriterCore& core) {
    const std::shared_ptr<Shared> shared = core.shared();
    auto next_tick = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        // On an end request, run drains what is queued and finalizes only if no end block did so
        // already.
        if (shared->end_now_requested()) {
            core.pump();
            if (!core.finished()) core.finalize_all();
            return;
        }
        if (core.pump()) return;
        const auto now = Clock::now();
        if (now >= next_tick) {
            core.tick(now);
            next_tick = now + std::chrono::seconds(1);
        }
        // The ring is polled every 10 ms. A tick is due about once a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Writer& Writer::operator=(Writer&& o) noexcept {
    if (this != &o) {
        // The current thread is ended and joined first, because assigning to a joinable
        // std::thread terminates the program.
        if (thread_.joinable()) {
            shared_->end_now();
            thread_.join();
        }
        shared_ = std::move(o.shared_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

Writer::~Writer() {
    if (thread_.joinable()) {
        shared_->end_now();
        thread_.join();
    }
}

kx_proto::Result<std::pair<std::shared_ptr<Shared>, Writer>, std::string> Writer::spawn(WriterConfig config) {
    auto made = WriterCore::make(std::move(config), Clock::now());
    if (!made) return Err(std::move(made.error()));
    // The lambda below holds the core by shared pointer, so the core lives as long as the thread
    // does, independent of the Writer.
    std::shared_ptr<WriterCore> core(std::move(*made));
    Writer w;
    w.shared_ = core->shared();
    try {
        w.thread_ = std::thread([core] {
            ::pthread_setname_np(::pthread_self(), "rec-writer");
            try {
                run(*core);
            } catch (...) {
                // An unexpected failure must still end the take, or the
                // recorder would wait for it forever.
                try {
                    core->abandon();
                } catch (...) {
                }
            }
        });
    } catch (const std::system_error& e) {
        // std::thread reports a failure to start as std::system_error. The take then never begins.
        return Err("cannot start the writer: " + e.code().message());
    }
    std::shared_ptr<Shared> shared = w.shared_;
    return std::pair<std::shared_ptr<Shared>, Writer>(std::move(shared), std::move(w));
}

void Writer::join() {
    // After this the destructor has nothing to join.
    if (thread_.joinable()) thread_.join();
}

}  // namespace kx_recorder::writer
