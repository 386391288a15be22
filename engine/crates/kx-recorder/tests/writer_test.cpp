/*
 * Tests of the writer core, each driven through a `Take` built with one channel count per file.
 * Each test feeds audio blocks, gaps, failures or clock ticks. It then runs `pump`, `tick`,
 * `refresh_stats` or `abandon` and checks the statistics, both from the core and as published
 * through `shared()`. A frame limit, low free space, a FAT size limit, failed files and an
 * abandoned writer each set a stop reason, and the first reason set is the one kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "take_fixture.hpp"

namespace kx_recorder::writer {
namespace {

using namespace std::chrono_literals;
using testing::Take;
using testing::TakeOptions;
using Reason = RecorderStopReason;

// Expected on-disk size of file `i` before any audio: the FLAC header at 48000 Hz with the test
// tags for "Line i", the same inputs the files here are compared against.
std::uint64_t header_size(std::uint16_t channels, std::size_t i) {
    return flac::header(48000, channels, testing::test_tags("Line " + std::to_string(i))).size();
}

// Before any pump, each file already holds exactly its header, and the published stats equal the
// core's own.
TEST(WriterCore, WritesEveryHeaderBeforeAnyAudio) {
    Take take({2, 1});
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(take.file_size(i), header_size(i == 0 ? 2 : 1, i));
        EXPECT_EQ(take.stats().files[i].bytes, take.file_size(i));
    }
    const WriterStats published = take.core().shared()->stats();
    EXPECT_EQ(published, take.stats());
    EXPECT_FALSE(take.core().shared()->stop_or_finished());
}

TEST(WriterCore, APositionJumpBecomesDroppedFramesOfSilence) {
    Take take({2});
    take.audio(256);
    // This block starts at frame 736 while the first one ended at 256, so the 480 missing frames
    // are counted as dropped and written as silence: 256 + 480 + 256 = 992 frames, which is also
    // the new position.
    take.audio(256, testing::ramp_signal, 256 + 480);
    // `pump` returns false here; after `abandon` it returns true.
    EXPECT_FALSE(take.core().pump());
    EXPECT_EQ(take.stats().dropped_frames, 480u);
    EXPECT_EQ(take.stats().frames, 256u + 480u + 256u);
    EXPECT_EQ(take.core().position(), 992u);
    EXPECT_EQ(take.samples_waiting(), 0u);
}

TEST(WriterCore, AGapIsCountedAndFilledWithSilence) {
    Take take({1});
    take.audio(100);
    // A gap counts once in `gaps` and not in `dropped_frames`, yet its 1000 frames are written,
    // giving 100 + 1000 + 100 = 1200.
    take.gap(1000);
    take.audio(100);
    EXPECT_FALSE(take.core().pump());
    EXPECT_EQ(take.stats().gaps, 1u);
    EXPECT_EQ(take.stats().dropped_frames, 0u);
    EXPECT_EQ(take.stats().frames, 1200u);
}

TEST(WriterCore, TheFrameLimitCutsTheBlockAndStopsWithMaxLength) {
    TakeOptions opt;
    opt.frame_limit = 100;
    Take take({2}, opt);
    // With a limit of 100, only the first 100 frames of this 128-frame block are written.
    take.audio(128);
    take.core().pump();
    EXPECT_EQ(take.stats().frames, 100u);
    EXPECT_EQ(take.stats().stop_reason, Reason::MaxLength);
    EXPECT_TRUE(take.core().shared()->stop_or_finished());

    // Silence meets the same limit: a gap reaching it exactly stops too.
    TakeOptions gap_opt;
    gap_opt.frame_limit = 300;
    Take gapped({1}, gap_opt);
    gapped.audio(100);
    gapped.gap(200);
    gapped.core().pump();
    EXPECT_EQ(gapped.stats().frames, 300u);
    EXPECT_EQ(gapped.stats().stop_reason, Reason::MaxLength);
}

TEST(WriterCore, AfterAStopReasonBlocksAreConsumedButNotWritten) {
    TakeOptions opt;
    opt.frame_limit = 100;
    Take take({2}, opt);
    take.audio(128);
    take.core().pump();
    ASSERT_EQ(take.stats().stop_reason, Reason::MaxLength);

    // After the stop, position still advances past the jump, the gap and each block, 1000 + 64 +
    // 500 + 64 = 1628, while frames stay at 100 and no drop or gap is counted.
    take.audio(64, testing::ramp_signal, 1000);  // a jump
    take.gap(500);
    take.audio(64);
    EXPECT_FALSE(take.core().pump());
    EXPECT_EQ(take.samples_waiting(), 0u);
    EXPECT_EQ(take.core().position(), 1000u + 64 + 500 + 64);
    EXPECT_EQ(take.stats().frames, 100u);
    EXPECT_EQ(take.stats().dropped_frames, 0u);
    EXPECT_EQ(take.stats().gaps, 0u);
}

TEST(WriterCore, CountsClippedSamplesPerFileAndMeasuresLevels) {
    Take take({2, 1});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // File 0, channel 0 gets 1.0, 1.0000001, -1.0, -1.0 and channel 1 gets 0, 0, 0, -2.0; file 1
    // gets NaN then 0.25 three times. Only 1.0000001 and -2.0 count as clipped, so exactly ±1.0
    // does not.
    take.audio(4, [&](std::size_t f, std::size_t c, std::uint64_t t) -> float {
        if (f == 1) return t == 0 ? nan : 0.25f;
        if (c == 0) return t == 0 ? 1.0f : (t == 1 ? 1.0000001f : -1.0f);
        return t == 3 ? -2.0f : 0.0f;
    });
    take.core().pump();
    take.core().refresh_stats();
    EXPECT_EQ(take.stats().files[0].clipped_samples, 2u);
    EXPECT_EQ(take.stats().files[1].clipped_samples, 0u);
    EXPECT_TRUE(take.stats().clipped);

    std::vector<std::tuple<std::size_t, std::size_t, float, float>> seen;
    take.core().shared()->read_levels(
        [&](std::size_t f, std::size_t c, float peak, float rms) { seen.emplace_back(f, c, peak, rms); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::get<2>(seen[0]), 1.0000001f);
    EXPECT_EQ(std::get<2>(seen[1]), 2.0f);
    EXPECT_EQ(std::get<2>(seen[2]), 0.25f);  // the NaN is no peak
    // Three quarters of the last file's samples are 0.25; the NaN counts as silence.
    EXPECT_NEAR(std::get<3>(seen[2]), std::sqrt(0.0625 * 3 / 4), 1e-6);
    // Reading clears the peaks, not the RMS.
    take.core().shared()->read_levels([&](std::size_t, std::size_t c, float peak, float rms) {
        EXPECT_EQ(peak, 0.0f);
        if (c == 0) {
            EXPECT_GT(rms, 0.0f);
        }
    });
}

TEST(WriterCore, OneFailedFileLeavesTheTakeRunningTheSecondStopsIt) {
    Take take({1, 1});
    // A first failure on one of two files sets no stop reason; a second `fail` on the same file
    // leaves the first code and message, which is prefixed with the file name.
    take.core().fail(0, RecorderErrorCode::EncoderError, "encoder: broken");
    EXPECT_FALSE(take.stats().stop_reason);
    take.core().fail(0, RecorderErrorCode::IoError, "ignored once failed");
    take.core().refresh_stats();
    EXPECT_EQ(take.stats().files[0].code, RecorderErrorCode::EncoderError);
    EXPECT_EQ(take.stats().files[0].error, "take 0.flac: encoder: broken");
    // A failed file's header stays on disk and keeps its (empty) STREAMINFO.
    EXPECT_EQ(take.file_size(0), header_size(1, 0));

    // With file 0 already failed, failing file 1 sets the stop reason, both in the core and in the
    // published stats.
    take.core().fail(1, RecorderErrorCode::IoError, "write failed: boom");
    EXPECT_EQ(take.stats().stop_reason, Reason::IoError);
    EXPECT_EQ(take.core().shared()->stats().stop_reason, Reason::IoError);
}

TEST(WriterCore, LowFreeSpaceStopsWithDiskFullAndAnUnreadableVolumeForgetsTheCount) {
    // 209715200 bytes (200 MiB) does not stop the take; one byte fewer at the third tick stops it
    // with DiskFull.
    std::uint64_t free_bytes = 209715200;
    bool broken = false;
    TakeOptions opt;
    opt.free_space = [&]() -> kx_proto::Result<std::uint64_t, std::error_code> {
        if (broken) return kx_proto::Err(std::make_error_code(std::errc::io_error));
        return free_bytes;
    };
    Take take({1}, opt);
    take.core().tick(take.start() + 1s);
    EXPECT_EQ(take.stats().free_bytes, 209715200u);
    EXPECT_FALSE(take.stats().stop_reason);

    // When the free-space query errs, `free_bytes` becomes empty rather than keeping the old
    // count, and no stop follows.
    broken = true;
    take.core().tick(take.start() + 2s);
    EXPECT_FALSE(take.stats().free_bytes);

    broken = false;
    free_bytes = 209715199;
    take.core().tick(take.start() + 3s);
    EXPECT_EQ(take.stats().stop_reason, Reason::DiskFull);
    EXPECT_EQ(take.core().shared()->stats().free_bytes, 209715199u);
}

TEST(WriterCore, AFileOnAFatVolumeStopsAtTheSizeLimit) {
    TakeOptions opt;
    opt.fat = true;
    // A limit one byte above the header leaves room; a limit equal to the header stops with
    // FileSizeLimit; the same limit without `fat` is ignored.
    opt.fat_limit = header_size(1, 0) + 1;
    Take take({1}, opt);
    take.audio(10);
    take.core().pump();
    EXPECT_FALSE(take.stats().stop_reason) << "header alone is below the limit";

    TakeOptions at_limit = opt;
    at_limit.fat_limit = header_size(1, 0);
    Take full({1}, at_limit);
    full.audio(10);
    full.core().pump();
    EXPECT_EQ(full.stats().stop_reason, Reason::FileSizeLimit);

    TakeOptions not_fat = at_limit;
    not_fat.fat = false;
    Take other({1}, not_fat);
    other.audio(10);
    other.core().pump();
    EXPECT_FALSE(other.stats().stop_reason);
}

TEST(WriterCore, TheFirstStopReasonWins) {
    TakeOptions opt;
    opt.frame_limit = 10;
    // Five free bytes would mean DiskFull at the tick, but the pump has already stopped with
    // MaxLength, and that reason stays.
    opt.free_space = [] { return kx_proto::Result<std::uint64_t, std::error_code>(std::uint64_t{5}); };
    Take take({1}, opt);
    take.audio(20);
    take.core().pump();
    take.core().tick(take.start() + 1s);
    EXPECT_EQ(take.stats().stop_reason, Reason::MaxLength);
}

TEST(WriterCore, TheByteRateFollowsTheElapsedTimeUntilThirtySecondsOfHistory) {
    Take take({1});
    const std::uint64_t header = take.file_size(0);
    // After 10 s the rate is the header bytes divided by 10; a tick at the start time yields 0
    // rather than dividing by zero.
    take.core().tick(take.start() + 10s);
    EXPECT_EQ(take.stats().byte_rate, header / 10);
    take.core().tick(take.start());  // no time has passed: no rate
    EXPECT_EQ(take.stats().byte_rate, 0u);
    // Ticks at 3 to 31 s see the same byte total, so the rate over that history is 0.
    for (int i = 3; i <= 31; ++i) take.core().tick(take.start() + std::chrono::seconds(i));
    // 31 readings of an unchanged total: no growth.
    EXPECT_EQ(take.stats().byte_rate, 0u);
}

TEST(WriterCore, AnAbandonedWriterStillEndsTheTake) {
    // What the thread does when it fails unexpectedly: the recorder must see
    // the take finish, or it would wait for it forever.
    Take take({1});
    // `abandon` publishes `finished` with IoError, so a waiting recorder sees the take end.
    take.core().abandon();
    const WriterStats s = take.core().shared()->stats();
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.stop_reason, Reason::IoError);
    EXPECT_TRUE(take.core().pump());
}

}  // namespace
}  // namespace kx_recorder::writer
