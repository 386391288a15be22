#pragma once
// The writer of one take: the thread "rec-writer" drains the take's two
// rings (samples and block descriptors, filled by the audio thread's tap),
// turns each block into 24-bit samples, measures the recording meters,
// encodes FLAC frames and writes them in chunks of 256 KiB, flushes once a
// second and finalises every file after the end marker.
//
// It decides four stop reasons itself (disk full, write failure of every
// file, 24-hour limit, FAT file-size limit) but never stops on its own: it
// records the reason, keeps draining and discards the audio until the end
// marker arrives or it is told to end now. Dropped frames and gaps become
// digital silence, so every file's timeline stays aligned with the take's.
// A file that fails stays a valid FLAC stream up to its last good write.
//
// Thread contract: `WriterCore` and its files belong to the writer thread
// only. `Shared` is the one meeting point: statistics under a mutex held
// only for a copy (writer publishes; main thread reads), levels through
// lock-free words (writer raises; meter sampler takes), and the end-now flag.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kx_audio_io/ring.hpp"
#include "kx_mixer/record.hpp"
#include "kx_proto/recorder.hpp"
#include "kx_proto/result.hpp"
#include "kx_recorder/fd.hpp"
#include "kx_recorder/flac.hpp"
#include "kx_recorder/levels.hpp"

namespace kx_recorder::writer {

using Clock = std::chrono::steady_clock;
using kx_proto::recorder::RecorderErrorCode;
using kx_proto::recorder::RecorderStopReason;

// Largest file on a FAT volume: 255 x 2^24 bytes.
inline constexpr std::uint64_t kFatFileLimit = 4278190080ull;
// Encoded bytes gathered before a file is written.
inline constexpr std::size_t kWriteChunk = 262144;
// Free space below which the take stops with disk_full.
inline constexpr std::uint64_t kLowFreeBytes = 209715200ull;
// Entries of the byte-count history behind the byte rate (30 s of growth).
inline constexpr std::size_t kRateHistory = 31;

// One created file of the take.
struct WriterFile {
    std::string name;
    Fd fd;
    std::uint16_t channels = 0;
    flac::Tags tags;
};

// Free bytes of the take's volume.
using FreeSpaceFn = std::function<kx_proto::Result<std::uint64_t, std::error_code>()>;

struct WriterConfig {
    bool fat = false;                       // the folder lies on a FAT volume
    std::uint64_t fat_limit = kFatFileLimit;
    std::vector<WriterFile> files;
    kx_audio_io::ring::SampleConsumer samples;
    kx_mixer::record::BlockConsumer blocks;
    FreeSpaceFn free_space;
    std::uint64_t frame_limit = 0;          // sample rate x 86400
    std::uint32_t sample_rate = 0;
};

struct FileStats {
    std::optional<std::string> error;        // "<file name>: <what failed>"
    std::uint64_t bytes = 0;                 // written plus encoded but not yet written
    std::uint64_t clipped_samples = 0;
    std::optional<RecorderErrorCode> code;   // set once the file has failed

    friend bool operator==(const FileStats&, const FileStats&) = default;
};

struct WriterStats {
    std::optional<std::uint64_t> free_bytes;  // last free-space reading; none after an error
    std::vector<FileStats> files;
    std::uint64_t frames = 0;          // written to every healthy file
    std::uint64_t dropped_frames = 0;  // skipped by the audio side, written as silence
    std::uint64_t byte_rate = 0;       // bytes per second
    std::uint32_t gaps = 0;
    bool clipped = false;
    bool finished = false;             // every file is finalised
    std::optional<RecorderStopReason> stop_reason;  // the first one wins

    friend bool operator==(const WriterStats&, const WriterStats&) = default;
};

class Shared {
public:
    // Zeroed levels for each file's channels.
    Shared(Clock::time_point start, std::span<const std::uint16_t> channels_per_file);

    // Main thread: a copy of the statistics.
    WriterStats stats() const;
    // Main thread: the writer has finished or has a stop reason.
    bool stop_or_finished() const;
    // Main thread: asks the writer to finalise now, without the end marker.
    void end_now() noexcept { end_now_.store(true, std::memory_order_release); }
    bool end_now_requested() const noexcept { return end_now_.load(std::memory_order_acquire); }

    // Writer thread: replaces the statistics.
    void publish(const WriterStats& stats);

    // Meter sampler: for each file in take order and each of its channels,
    // sink(file, channel, peak, rms) with the peak since the last read
    // (cleared by the read) and the current RMS, both linear.
    template <class Sink>
    void read_levels(Sink&& sink) {
        for (std::size_t f = 0; f < levels_.size(); ++f) {
            for (std::size_t c = 0; c < levels_[f].size(); ++c) {
                ChannelLevel& l = levels_[f][c];
                sink(f, c, l.take_peak(), l.rms());
            }
        }
    }

    // Writer thread: the level words of one file.
    std::span<ChannelLevel> levels(std::size_t file) { return levels_[file]; }
    Clock::time_point start() const { return start_; }

private:
    struct Levels {
        std::unique_ptr<ChannelLevel[]> words;
        std::size_t count = 0;
        std::size_t size() const { return count; }
        ChannelLevel& operator[](std::size_t i) { return words[i]; }
        operator std::span<ChannelLevel>() { return {words.get(), count}; }
    };

    Clock::time_point start_;
    std::vector<Levels> levels_;
    mutable std::mutex mutex_;
    WriterStats stats_;
    std::atomic<bool> end_now_{false};
};

// Everything the writer thread works on. Also driven directly by tests.
class WriterCore {
public:
    // `WriterCore::new`: one encoder per file (its error text is returned
    // unchanged), the header of every file written at once, so a new take's
    // files hold their header before the first audio arrives.
    static kx_proto::Result<std::unique_ptr<WriterCore>, std::string> make(WriterConfig config,
                                                                            Clock::time_point start);
    ~WriterCore();
    WriterCore(const WriterCore&) = delete;
    WriterCore& operator=(const WriterCore&) = delete;

    const std::shared_ptr<Shared>& shared() const { return shared_; }
    const WriterStats& stats() const { return stats_; }
    bool finished() const { return finished_; }
    std::uint64_t position() const { return position_; }

    // Drains the block ring; true once the take has finished.
    bool pump();
    // Writes `frames` frames of digital silence to every healthy file.
    void silence(std::uint64_t frames);
    // Writes a file's pending encoded bytes.
    void write_out(std::size_t file);
    // Stop reasons that depend on what was written (FAT limit, every file failed).
    void after_write();
    // Takes a file out of the take, leaving it valid up to its last good write.
    void fail(std::size_t file, RecorderErrorCode code, std::string_view text);
    // Once a second: writes what is pending, reads the free space, updates
    // the byte rate and publishes.
    void tick(Clock::time_point now);
    // Finishes and closes every healthy file, then marks the take finished.
    void finalize_all();
    // Copies each file's counters and error into the statistics.
    void refresh_stats();

    // Marks the take finished after the thread failed unexpectedly: the stop
    // reason becomes io_error (unless one is set) so that the recorder ends
    // the take; the files stay as they are on disk.
    void abandon();

private:
    struct Out;
    WriterCore(WriterConfig config, Clock::time_point start);

    void audio_block(std::uint32_t frames);
    void encode_file(std::size_t file, std::span<const std::int32_t> interleaved);
    // When `frames` reach the limit: max_length. Returns the frames still allowed of n.
    std::uint64_t allow(std::uint64_t n);
    void set_stop(RecorderStopReason reason);
    void publish();

    WriterConfig config_;
    std::vector<Out> outs_;
    WriterStats stats_;
    std::shared_ptr<Shared> shared_;
    std::uint64_t position_ = 0;
    std::size_t total_channels_ = 0;
    std::uint32_t bin_length_ = 1;
    std::vector<float> staging_;
    std::vector<std::uint64_t> history_;
    Clock::time_point start_;
    bool finished_ = false;
};

// The "rec-writer" thread of one take.
class Writer {
public:
    Writer() = default;
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // A writer still running is told to end now and joined.
    ~Writer();

    // Creates the core at the current instant and starts the thread. The
    // core's error is returned unchanged; a thread that cannot start gives
    // "cannot start the writer: {}".
    static kx_proto::Result<std::pair<std::shared_ptr<Shared>, Writer>, std::string> spawn(WriterConfig config);

    // Waits for the thread once; later calls do nothing.
    void join();

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The writer thread's loop over a core; returns when the take has finished.
void run(WriterCore& core);

}  // namespace kx_recorder::writer
