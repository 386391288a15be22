// The writer's files as the reference FLAC tools see them: exact samples,
// silence where frames were skipped, failed files that stay valid up to
// their last good write.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "flac_tools.hpp"
#include "kx_recorder/convert.hpp"
#include "take_fixture.hpp"

namespace kx_recorder::writer {
namespace {

using namespace std::chrono_literals;
using kx_recorder::testing::decode;
using kx_recorder::testing::quote;
using kx_recorder::testing::run;
using testing::Take;
using testing::TakeOptions;
using Reason = RecorderStopReason;

// The 24-bit samples a file of `channels` channels should hold for take
// frames [from, to) of file `f`, interleaved; frames in [silent_from,
// silent_to) are silence.
std::vector<std::int32_t> expected(std::size_t f, std::uint16_t channels, std::uint64_t from, std::uint64_t to,
                                   std::uint64_t silent_from = 0, std::uint64_t silent_to = 0) {
    // Frames are walked in time order with channels inside, the interleaved order decode returns;
    // with the default silent range [0, 0) no frame is silent. Example: expected(0, 1, 0, 9200,
    // 100, 9100) is 100 ramp samples, 9000 zeros, then 100 ramp samples.
    std::vector<std::int32_t> out;
    for (std::uint64_t t = from; t < to; ++t)
        for (std::size_t c = 0; c < channels; ++c)
            out.push_back(t >= silent_from && t < silent_to ? 0 : to_pcm24(testing::ramp_signal(f, c, t)));
    return out;
}

bool flac_test_passes(const std::filesystem::path& p, std::string* log = nullptr) {
    // flac -t decodes and checks the whole file and -s keeps it quiet; exit status 0 means it
    // passed, and the output is kept for the failure message.
    const auto r = run("flac -s -t " + quote(p));
    if (log) *log = r.output;
    return r.status == 0;
}

std::uint64_t total_samples(const std::filesystem::path& p) {
    // Reads the total sample count from the file's STREAMINFO; std::stoull throws if the tool
    // prints no number.
    return std::stoull(run("metaflac --show-total-samples " + quote(p)).output);
}

TEST(WriterFiles, SkippedFramesAreSilenceBetweenTheAudio) {
    Take take({2, 1});
    take.audio(5000);
    // The second block starts 480 frames after the first ended at 5000, so frames 5000..5479 were
    // never queued: they count as dropped and are written as silence, 5000 + 480 + 3000 = 8480
    // frames.
    take.audio(3000, testing::ramp_signal, 5000 + 480);
    take.end();
    EXPECT_TRUE(take.core().pump());
    EXPECT_TRUE(take.stats().finished);
    EXPECT_EQ(take.stats().dropped_frames, 480u);
    EXPECT_EQ(take.stats().frames, 8480u);
    for (std::size_t f = 0; f < 2; ++f) {
        const std::uint16_t ch = f == 0 ? 2 : 1;
        std::string log;
        EXPECT_TRUE(flac_test_passes(take.path(f), &log)) << log;  // also checks the MD5
        EXPECT_EQ(decode(take.path(f)), expected(f, ch, 0, 8480, 5000, 5480)) << f;
        // Once finished, the bytes the writer counted match the size on disk.
        EXPECT_EQ(take.stats().files[f].bytes, take.file_size(f));
    }
}

TEST(WriterFiles, GapsAndSilencePastOneBlockKeepTheTimeline) {
    Take take({1});
    take.audio(100);
    take.gap(9000);  // more than two encoder blocks
    take.audio(100);
    take.end();
    take.core().pump();
    EXPECT_EQ(take.stats().gaps, 1u);
    // Frames 100..9099 are the gap's silence between the two 100-frame blocks, 9200 frames in all.
    EXPECT_EQ(decode(take.path(0)), expected(0, 1, 0, 9200, 100, 9100));
}

// A full volume fails the file with its write error; the take's stop
// reason says why.
TEST(WriterFiles, AFileOnAFullDeviceFailsAtOnceAndStopsTheTakeWithDiskFullTheOtherIsFinished) {
    std::vector<WriterFile> files;
    // Every write to /dev/full fails with ENOSPC.
    files.push_back({"full.flac", Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), 1, testing::test_tags("Full")});
    kx_test::TempDir dir;
    files.push_back({"ok.flac", Take::open_new(dir / "ok.flac"), 2, testing::test_tags("Ok")});
    ASSERT_TRUE(files[0].fd.valid());
    Take take(Take::OwnFiles{}, std::move(files));

    // Read before any audio is queued: the failure already shows while the Take is being built,
    // with no bytes counted.
    const FileStats& full = take.stats().files[0];
    EXPECT_EQ(full.code, RecorderErrorCode::IoError);
    EXPECT_EQ(full.error, "full.flac: write failed: No space left on device");
    EXPECT_EQ(full.bytes, 0u);
    EXPECT_FALSE(take.stats().files[1].code);
    EXPECT_EQ(take.stats().stop_reason, Reason::DiskFull);

    take.audio(5000);
    take.end();
    take.core().pump();
    // The other file still finishes cleanly after the take has stopped.
    EXPECT_FALSE(take.stats().files[1].code);
    std::string log;
    EXPECT_TRUE(flac_test_passes(dir / "ok.flac", &log)) << log;
}

TEST(WriterFiles, ADiskThatFillsMidTakeStopsThatFileWhileTheOtherIsFinalised) {
    kx_test::TempDir dir;
    std::vector<WriterFile> files;
    files.push_back({"a.flac", Take::open_new(dir / "a.flac"), 1, testing::test_tags("A")});
    files.push_back({"b.flac", Take::open_new(dir / "b.flac"), 2, testing::test_tags("B")});
    // The raw descriptor number is kept before the Fd moves into the writer, so the test can later
    // change what it refers to.
    const int a_fd = files[0].fd.get();
    Take take(Take::OwnFiles{}, std::move(files));

    take.audio(4 * 4096);
    take.core().pump();
    take.core().tick(take.start() + 1s);
    // Taken after the one-second tick has flushed what was encoded, so this is the file's last
    // good size.
    const std::uint64_t a_size = std::filesystem::file_size(dir / "a.flac");

    // From now on file a's writes land on a device that is always full.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // dup2 makes a_fd refer to /dev/full while the writer keeps using the same number, so its next
    // write fails with ENOSPC.
    ASSERT_EQ(::dup2(full, a_fd), a_fd);
    ::close(full);

    take.audio(2 * 4096);
    take.core().pump();
    take.core().tick(take.start() + 2s);
    EXPECT_EQ(take.stats().stop_reason, Reason::DiskFull);
    EXPECT_EQ(take.stats().files[0].code, RecorderErrorCode::IoError);
    EXPECT_EQ(take.stats().files[0].error, "a.flac: write failed: No space left on device");
    EXPECT_FALSE(take.stats().files[1].code);
    // The frame count at the moment of failure; audio queued later must not raise it.
    const std::uint64_t frames = take.stats().frames;

    take.audio(4096);  // discarded: the take has a stop reason
    take.end();
    take.core().pump();
    ASSERT_TRUE(take.stats().finished);
    EXPECT_EQ(take.stats().frames, frames);

    std::string log;
    EXPECT_TRUE(flac_test_passes(dir / "a.flac", &log)) << log;
    // The failed file keeps exactly the bytes it had before the swap and still tests as valid
    // FLAC.
    EXPECT_EQ(std::filesystem::file_size(dir / "a.flac"), a_size);
    EXPECT_TRUE(flac_test_passes(dir / "b.flac", &log)) << log;
    // File b holds every frame up to the stop, with the ramp of file index 1.
    EXPECT_EQ(decode(dir / "b.flac"), expected(1, 2, 0, frames));
    EXPECT_EQ(total_samples(dir / "b.flac"), frames);
}

TEST(WriterFiles, AFailedFileIsCutToItsLastGoodWriteWithThatStreamInfo) {
    Take take({2});
    take.audio(20 * 4096);
    take.core().pump();
    take.core().tick(take.start() + 1s);  // everything encoded so far reaches the disk
    const std::uint64_t good_frames = 20 * 4096;
    take.audio(3 * 4096);
    take.core().pump();
    take.core().refresh_stats();
    // Encoded bytes above the size on disk show that the last three blocks' frames are still held
    // in memory.
    ASSERT_GT(take.stats().files[0].bytes, take.file_size(0)) << "some frames wait unwritten";

    // Failing the file cuts it back to the last write that reached the disk, so its STREAMINFO and
    // decoded samples cover only good_frames.
    take.core().fail(0, RecorderErrorCode::IoError, "write failed: test");
    std::string log;
    EXPECT_TRUE(flac_test_passes(take.path(0), &log)) << log;
    EXPECT_EQ(total_samples(take.path(0)), good_frames);
    EXPECT_EQ(decode(take.path(0)), expected(0, 2, 0, good_frames));
    EXPECT_EQ(take.stats().stop_reason, Reason::IoError);
}

// A real failed write: a file-size limit makes the write of the third chunk
// fail half way (EFBIG), in a child process so the limit stays there.
TEST(WriterFiles, AWriteFailingHalfWayLeavesAValidFileOfTheGoodChunks) {
    kx_test::TempDir dir;
    const auto path = dir / "limited.flac";
    // The file-size limit is set only in the child, so the parent test process keeps no limit.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        std::vector<WriterFile> files;
        files.push_back({"limited.flac", Take::open_new(path), 2, testing::test_tags("L")});
        // Set after the file is opened and before the Take writes anything, so every byte the
        // writer puts in the file counts against the 700000-byte limit.
        rlimit lim{700000, 700000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = false;
        {
        Take take(Take::OwnFiles{}, std::move(files));
        // At most 40 blocks of 4096 noise frames, stopping as soon as the take has a stop reason.
        for (int i = 0; i < 40 && !take.stats().stop_reason; ++i) {
            take.audio(4096, testing::noise_signal);  // barely compressible: chunks fill quickly
            take.core().pump();
        }
        ok = take.stats().stop_reason == Reason::IoError &&
             take.stats().files[0].code == RecorderErrorCode::IoError &&
             take.stats().files[0].error->starts_with("limited.flac: write failed: File too large");
        // The parent sees only the exit status, so the child prints what it saw.
        if (!ok) {
            std::fprintf(stderr, "child: reason %d code %d error %s frames %llu\n",
                         take.stats().stop_reason ? int(*take.stats().stop_reason) : -1,
                         take.stats().files[0].code ? int(*take.stats().files[0].code) : -1,
                         take.stats().files[0].error.value_or("-").c_str(),
                         static_cast<unsigned long long>(take.stats().frames));
        }
        }  // the fixture's own folder goes before the child ends
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log;
    EXPECT_TRUE(flac_test_passes(path, &log)) << log;
    const std::uint64_t kept = total_samples(path);
    EXPECT_GT(kept, 0u);
    // Only whole 4096-frame blocks survive the cut, so the count is a multiple of 4096.
    EXPECT_EQ(kept % 4096, 0u);
    EXPECT_LT(std::filesystem::file_size(path), 700000u);
    // Two channels, so two decoded samples per kept frame.
    EXPECT_EQ(decode(path).size(), kept * 2);
}

// A file whose header could not even be written stays empty: no STREAMINFO
// is placed into it with nothing in front.
TEST(WriterFiles, AFileWhoseHeaderNeverReachedTheDiskStaysEmpty) {
    kx_test::TempDir dir;
    const auto path = dir / "tiny.flac";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        bool ok = false;
        {
            std::vector<WriterFile> files;
            files.push_back({"tiny.flac", Take::open_new(path), 1, testing::test_tags("T")});
            // A 30-byte limit leaves no room for the header, so the writer's very first write
            // fails.
            rlimit lim{30, 30};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            Take take(Take::OwnFiles{}, std::move(files));
            ok = take.stats().files[0].code == RecorderErrorCode::IoError && take.stats().files[0].bytes == 0;
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(WriterFiles, TheByteRateIsTheGrowthOverTheLastThirtySeconds) {
    Take take({1});
    std::vector<std::uint64_t> totals;
    for (int s = 1; s <= 40; ++s) {
        // Blocks of 8192, 12288 and 4096 frames in turn (s % 3 = 1, 2, 0), so the growth per
        // second is uneven.
        take.audio(4096 * static_cast<std::uint32_t>(1 + s % 3));
        take.core().pump();
        take.core().tick(take.start() + std::chrono::seconds(s));
        totals.push_back(take.stats().files[0].bytes);
        if (s == 10) {
            // Before thirty seconds have passed, the rate is the growth since the start divided by
            // the seconds elapsed.
            EXPECT_EQ(take.stats().byte_rate, totals.back() / 10);
        }
    }
    // totals[s - 1] is the size after second s, so this is the growth from second 10 to second 40
    // divided by 30.
    EXPECT_EQ(take.stats().byte_rate, (totals[39] - totals[9]) / 30);
}

// --- the thread

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    // Checks done first, then polls every 2 ms; returns false once the limit has passed.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct ThreadTake {
    kx_test::TempDir dir;
    kx_audio_io::ring::SampleProducer samples;
    kx_mixer::record::BlockProducer blocks;
    std::shared_ptr<Shared> shared;
    Writer writer;

    explicit ThreadTake(std::uint16_t channels) {
        // Two seconds of 48 kHz samples for all channels, and room for 6000 descriptors.
        auto [stx, srx] = kx_audio_io::ring::make_samples(48000 * 2 * channels);
        auto [btx, brx] = kx_audio_io::ring::make<kx_mixer::record::RecBlock>(6000);
        samples = std::move(stx);
        blocks = std::move(btx);
        WriterConfig cfg;
        cfg.files.push_back({"t.flac", Take::open_new(dir / "t.flac"), channels, testing::test_tags("T")});
        cfg.samples = std::move(srx);
        cfg.blocks = std::move(brx);
        cfg.free_space = [] { return kx_proto::Result<std::uint64_t, std::error_code>(1ull << 40); };
        cfg.frame_limit = 48000ull * 86400;
        cfg.sample_rate = 48000;
        // spawn hands back the shared state and the writer thread; the rings' producer ends stay
        // with the test.
        auto spawned = Writer::spawn(std::move(cfg));
        EXPECT_TRUE(spawned) << spawned.error();
        shared = std::move(spawned->first);
        writer = std::move(spawned->second);
    }
};

bool has_thread_named(std::string_view name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread's comm file holds its name followed by a newline.
        std::string comm = kx_test::slurp(e.path() / "comm");
        if (comm == std::string(name) + "\n") return true;
    }
    return false;
}

TEST(WriterThread, DrainsTheRingsAndFinishesAtTheEndMarker) {
    ThreadTake t(2);
    EXPECT_TRUE(wait_for([] { return has_thread_named("rec-writer"); }));
    std::uint64_t pos = 0;
    std::vector<float> buf(2 * 512);
    for (int b = 0; b < 40; ++b) {
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < 512; ++i) buf[c * 512 + i] = testing::ramp_signal(0, c, pos + i);
        // Waits for room in both rings before writing, since the writer thread drains them at its
        // own pace.
        ASSERT_TRUE(wait_for([&] { return t.samples.free() >= buf.size() && t.blocks.free() > 0; }));
        t.samples.write(buf);
        t.blocks.push({pos, 512, kx_mixer::record::kBlockAudio});
        pos += 512;
    }
    t.blocks.push({pos, 0, kx_mixer::record::kBlockEnd});
    ASSERT_TRUE(wait_for([&] { return t.shared->stop_or_finished(); }));
    t.writer.join();
    t.writer.join();  // a second join does nothing
    const WriterStats s = t.shared->stats();
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.stop_reason);
    EXPECT_EQ(s.frames, pos);
    EXPECT_EQ(decode(t.dir / "t.flac"), expected(0, 2, 0, pos));
}

TEST(WriterThread, EndNowFinalisesWithoutTheEndMarker) {
    ThreadTake t(1);
    std::vector<float> buf(1000, 0.25f);
    t.samples.write(buf);
    t.blocks.push({0, 1000, kx_mixer::record::kBlockAudio});
    // Asks the writer to finish with no end marker in the ring.
    t.shared->end_now();
    ASSERT_TRUE(wait_for([&] { return t.shared->stats().finished; }));
    t.writer.join();
    // The block queued before end_now is still written, so all 1000 frames count.
    EXPECT_EQ(t.shared->stats().frames, 1000u);
    std::string log;
    EXPECT_TRUE(flac_test_passes(t.dir / "t.flac", &log)) << log;
    EXPECT_EQ(total_samples(t.dir / "t.flac"), 1000u);
}

}  // namespace
}  // namespace kx_recorder::writer
