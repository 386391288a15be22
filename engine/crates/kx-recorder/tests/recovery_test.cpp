// Recovery of takes that a crash cut off, from the journal they left.
#include "kx_recorder/recovery.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "flac_tools.hpp"
#include "kx_config/files/write.hpp"
#include "kx_recorder/convert.hpp"
#include "take_fixture.hpp"

namespace kx_recorder::journal {

// Readable failure messages.
void PrintTo(const RepairedFile& f, std::ostream* os) { *os << "{" << f.name << ", " << f.samples << "}"; }
void PrintTo(const SkippedFile& f, std::ostream* os) { *os << "{" << f.name << ", \"" << f.reason << "\"}"; }

namespace {

using namespace std::chrono_literals;
using kx_recorder::testing::decode;
using kx_recorder::testing::quote;
using kx_recorder::testing::run;
using writer::testing::Take;
using writer::testing::TakeOptions;

// A fixed time makes the set-aside name predictable: ".corrupt-1700000000", asserted in the
// invalid-journal test.
constexpr auto kNow = std::chrono::system_clock::time_point(1700000000s);

// The journal a recorder writes for the take's files.
Journal journal_of(const Take& take) {
    std::vector<OpenTakeFile> files;
    for (std::size_t i = 0; i < take.names().size(); ++i) {
        // Files are opened read-only only so make can fstat them for volume and id. They are
        // closed right after, since the journal keeps no descriptor.
        files.push_back({take.names()[i], ::open(take.path(i).c_str(), O_RDONLY | O_CLOEXEC)});
    }
    auto j = Journal::make(take.folder().string(), "2026-12-12T22:05:09+01:00", files);
    for (const auto& f : files) ::close(f.fd);
    EXPECT_TRUE(j);
    return *j;
}

// A take of `frames` frames whose files reached the disk but were never
// finalised, as after a crash. Files hold whole frames only.
void record_unfinished(Take& take, std::uint32_t frames) {
    take.audio(frames);
    // audio queues the frames, pump encodes them, and the tick one second after start is what
    // flushes them to disk. Nothing finalises the files, so their header still holds the
    // STREAMINFO written at creation.
    take.core().pump();
    take.core().tick(take.start() + 1s);
}

std::vector<std::int32_t> expected(std::size_t f, std::uint16_t channels, std::uint64_t frames,
                                   const writer::testing::Signal& sig = writer::testing::ramp_signal) {
    // Builds interleaved 24-bit PCM frame by frame. For 2 channels that is sig(f,0,0), sig(f,1,0),
    // sig(f,0,1) and so on. The file index f is passed to the signal, so each file of a take has
    // its own samples.
    std::vector<std::int32_t> out;
    for (std::uint64_t t = 0; t < frames; ++t)
        for (std::size_t c = 0; c < channels; ++c) out.push_back(writer::to_pcm24(sig(f, c, t)));
    return out;
}

// flac -s -t decodes the whole file silently. Exit status 0 means every frame and the header were
// accepted.
bool flac_test_passes(const std::filesystem::path& p) { return run("flac -s -t " + quote(p)).status == 0; }

TEST(Recovery, WithoutAJournalThereIsNothingToDoAndNoThread) {
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());
    // A missing journal yields Nothing. start_recovery still succeeds, but holds an empty
    // optional, so no thread is started.
    EXPECT_EQ(recover(path, kNow).kind, Recovery::Kind::Nothing);
    auto task = start_recovery(path);
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->has_value());
}

TEST(Recovery, AJournalFailingItsChecksIsRenamedAsideAndNothingIsTouched) {
    Take take({1});
    record_unfinished(take, 5000);
    const auto before = kx_test::slurp(take.path(0));
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());

    std::string oversized = journal_of(take).to_text();
    oversized.resize(65537, ' ');
    Journal version2 = journal_of(take);
    version2.version = 2;
    // Three ways to fail: 65537 bytes is one past the read cap, version 2 fails check, and "{"
    // fails to parse. Each attempt must end as Invalid with the file moved aside byte for byte.
    for (const std::string& text : {oversized, version2.to_text(), std::string("{")}) {
        kx_test::spit(path, text);
        const Recovery r = recover(path, kNow);
        EXPECT_EQ(r.kind, Recovery::Kind::Invalid);
        // Every round targets the same aside name, and its content is always the latest text.
        // Renaming aside therefore replaces an earlier file of that name.
        EXPECT_EQ(r.renamed_to, cfg.path() / "recorder-journal.json.corrupt-1700000000");
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(kx_test::slurp(r.renamed_to), text);
        EXPECT_TRUE(r.repaired.empty());
    }
    // An invalid journal leads to no repair, so the take file keeps its exact bytes.
    EXPECT_EQ(kx_test::slurp(take.path(0)), before);
}

TEST(Recovery, RepairsEveryFileItCanIdentifyAndSkipsTheRestWithTheirReason) {
    Take take({2, 1, 1, 1});
    // Only whole 4096-frame blocks reach the disk. Of 41260 frames, 40960 are repaired and the
    // last 300 are lost.
    record_unfinished(take, 10 * 4096 + 300);
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());
    Journal j = journal_of(take);
    j.files[2].volume += 1;                 // another volume's file of that number
    j.files[3].id[20] = '1';                // not an id this engine writes
    ASSERT_TRUE(j.write(path));

    const Recovery r = recover(path, kNow);
    ASSERT_EQ(r.kind, Recovery::Kind::Done);
    EXPECT_EQ(r.repaired, (std::vector<RepairedFile>{{"take 0.flac", 40960}, {"take 1.flac", 40960}}));
    // A wrong volume and a wrong id both give the same reason, and the files are skipped in
    // journal order.
    EXPECT_EQ(r.skipped, (std::vector<SkippedFile>{{"take 2.flac", "file id mismatch"},
                                                   {"take 3.flac", "file id mismatch"}}));
    // Skips for an id mismatch do not keep the journal, unlike the unreachable folder in the test
    // below.
    EXPECT_FALSE(r.journal_kept);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Files 0 and 1 are checked for the right channel counts: file 0 has 2 channels, file 1 has 1.
    for (std::size_t f = 0; f < 2; ++f) {
        EXPECT_TRUE(flac_test_passes(take.path(f))) << f;
        EXPECT_EQ(decode(take.path(f)), expected(f, f == 0 ? 2 : 1, 40960)) << f;
    }
}

TEST(Recovery, AFileReplacedRenamedOrForeignIsLeftAlone) {
    Take take({1, 1, 1, 1});
    record_unfinished(take, 5000);
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());
    ASSERT_TRUE(journal_of(take).write(path));

    // take 0: replaced by another file of the same name (created before the
    // old one goes, so it cannot get the old number).
    kx_test::spit(take.folder() / "new", "other");
    std::filesystem::rename(take.folder() / "new", take.path(0));
    // take 1: renamed; take 2: its bytes are not one of our recordings.
    std::filesystem::rename(take.path(1), take.folder() / "renamed.flac");
    {
        const int fd = ::open(take.path(2).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "not a flac file at all, just some words", 39), 39);
        ::close(fd);
    }

    const Recovery r = recover(path, kNow);
    ASSERT_EQ(r.kind, Recovery::Kind::Done);
    ASSERT_EQ(r.skipped.size(), 3u);
    // Only the prefix of this reason is fixed; the rest carries detail about the lookup.
    EXPECT_TRUE(r.skipped[0].reason.starts_with("not found by id: ")) << r.skipped[0].reason;
    // The renamed file keeps its identity, so it is found by id but under another name, and it is
    // left alone.
    EXPECT_EQ(r.skipped[1].reason, "file name mismatch");
    EXPECT_EQ(r.skipped[2].reason, "not a recording of this engine");
    // Only take 3 is repaired. It holds one whole block of its 5000 frames.
    EXPECT_EQ(r.repaired, (std::vector<RepairedFile>{{"take 3.flac", 4096}}));
    EXPECT_EQ(kx_test::slurp(take.path(0)), "other");
}

TEST(Recovery, AFolderThatCannotBeReachedKeepsTheJournalForTheNextStart) {
    kx_test::TempDir parent;
    const auto folder = parent / "Recordings";
    std::filesystem::create_directory(folder);
    TakeOptions opt;
    opt.folder = folder;
    Take take({1, 1}, opt);
    record_unfinished(take, 9000);
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());
    ASSERT_TRUE(journal_of(take).write(path));

    // Moving the folder leaves both files unreachable. Both are skipped with one shared non-empty
    // reason, and the journal stays for a later start.
    std::filesystem::rename(folder, parent / "Elsewhere");
    const Recovery away = recover(path, kNow);
    ASSERT_EQ(away.kind, Recovery::Kind::Done);
    EXPECT_TRUE(away.repaired.empty());
    ASSERT_EQ(away.skipped.size(), 2u);
    const std::string reason = away.skipped[0].reason;
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(away.skipped[1].reason, reason);
    EXPECT_TRUE(away.journal_kept);
    EXPECT_TRUE(std::filesystem::exists(path));

    // The drive is back: the next start repairs the take.
    std::filesystem::rename(parent / "Elsewhere", folder);
    // The same journal, read again once the folder is back, now repairs both files and is deleted.
    const Recovery back = recover(path, kNow);
    EXPECT_EQ(back.repaired.size(), 2u);
    EXPECT_FALSE(back.journal_kept);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Recovery, RunsOnItsOwnThreadAndHandsTheResultToJoin) {
    Take take({2});
    record_unfinished(take, 3 * 4096);
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());
    ASSERT_TRUE(journal_of(take).write(path));

    // start_recovery returns a result wrapping an optional task. Both layers are unwrapped before
    // the task is moved out.
    auto started = start_recovery(path);
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->has_value());
    RecoveryTask task = std::move(**started);
    // Polls finished() for up to 20 seconds, so a hung thread fails the test instead of blocking
    // it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!task.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(task.finished());
    auto result = task.join();
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 1u);
    // Each Recovery names the journal it came from, so one join can report several journals.
    EXPECT_EQ(result->front().journal, path);
    EXPECT_EQ(result->front().repaired, (std::vector<RepairedFile>{{"take 0.flac", 3 * 4096}}));
    // A second join gives an error, not the result again.
    EXPECT_FALSE(task.join()) << "the result is handed over once";
}

// A kept journal moves aside when a new take needs the name; the next
// start recovers the waiting journals, then the last take's.
TEST(Recovery, JournalsSetAsideWaitUnderFreeNamesAndAreRecoveredAtTheNextStart) {
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());
    const auto none = set_aside(path);
    ASSERT_TRUE(none);
    // Success holding an empty value: there was no journal, so nothing moved.
    EXPECT_FALSE(*none) << "no journal, nothing to set aside";

    Take a({1}), b({1}), c({2});
    record_unfinished(a, 4096);
    record_unfinished(b, 2 * 4096);
    record_unfinished(c, 3 * 4096);
    // This decoy looks like pending slot 1 plus a corrupt suffix. It neither blocks slot 1 (see
    // below) nor gets recovered or removed at the end.
    const auto decoy = kx_config::files::with_suffix(pending_path(path, 1), ".corrupt-1700000000");
    kx_test::spit(decoy, "set aside as invalid earlier");

    ASSERT_TRUE(journal_of(a).write(path));
    const auto first = set_aside(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, pending_path(path, 1));
    ASSERT_TRUE(journal_of(b).write(path));
    const auto second = set_aside(path);
    ASSERT_TRUE(second);
    // Slot 1 is occupied by journal a, so set_aside takes the next free number instead of
    // overwriting it.
    EXPECT_EQ(*second, pending_path(path, 2)) << "a taken name is never replaced";
    ASSERT_TRUE(journal_of(c).write(path));
    // Only the exact pending names are listed, in slot order. The current journal and the decoy
    // are both excluded.
    EXPECT_EQ(pending_journals(path), (std::vector<std::filesystem::path>{pending_path(path, 1), pending_path(path, 2)}));

    auto started = start_recovery(path);
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->has_value());
    // join without polling waits for the thread to finish.
    auto result = (*started)->join();
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 3u);
    // Results come back in order: pending slots first by number, then the current journal last.
    const std::filesystem::path journals[] = {pending_path(path, 1), pending_path(path, 2), path};
    const std::uint64_t samples[] = {4096, 2 * 4096, 3 * 4096};
    for (std::size_t i = 0; i < 3; ++i) {
        const Recovery& r = (*result)[i];
        EXPECT_EQ(r.journal, journals[i]);
        EXPECT_EQ(r.kind, Recovery::Kind::Done);
        EXPECT_EQ(r.repaired, (std::vector<RepairedFile>{{"take 0.flac", samples[i]}}));
        EXPECT_FALSE(std::filesystem::exists(journals[i]));
    }
    EXPECT_TRUE(flac_test_passes(a.path(0)));
    EXPECT_EQ(kx_test::slurp(decoy), "set aside as invalid earlier");
}

// --- a recording process killed with SIGKILL

std::uint64_t read_u64(int fd) {
    // Reads exactly eight bytes, looping over short reads. On end of input or error it returns all
    // ones, so the parent's equality checks fail instead of passing by chance.
    std::uint64_t v = 0;
    std::size_t got = 0;
    while (got < sizeof v) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&v) + got, sizeof v - got);
        if (n <= 0) return ~0ull;
        got += static_cast<std::size_t>(n);
    }
    return v;
}

TEST(Recovery, AKilledRecordingKeepsEveryFrameThatReachedTheDisk) {
    kx_test::TempDir music;
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child records and reports through the pipe, then waits to be killed. The parent alone
    // runs recovery on what the child left on disk.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        TakeOptions opt;
        opt.folder = music.path();
        Take take({2, 1}, opt);
        (void)journal_of(take).write(path);
        // Three whole frames reach the disk with the once-a-second flush ...
        take.audio(3 * 4096 + 1000);
        take.core().pump();
        take.core().tick(take.start() + 1s);
        // Rounds down to whole 4096-frame blocks. For example, 13288 frames give 12288, the amount
        // the flush is expected to have written.
        std::uint64_t flushed = take.stats().frames / 4096 * 4096;
        (void)!::write(pipe_fds[1], &flushed, sizeof flushed);
        // ... two more are encoded but still in memory when the process dies.
        take.audio(2 * 4096 + 500);
        take.core().pump();
        // This is written only after the second pump. When the parent reads it, two more blocks
        // have been encoded but not flushed.
        std::uint64_t ready = 1;
        (void)!::write(pipe_fds[1], &ready, sizeof ready);
        // The child never exits normally, so SIGKILL always hits a live process with unflushed
        // data.
        for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    const std::uint64_t flushed = read_u64(pipe_fds[0]);
    const std::uint64_t ready = read_u64(pipe_fds[0]);
    ::close(pipe_fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(ready, 1u);
    ASSERT_EQ(flushed, 3u * 4096);

    const Recovery r = recover(path, kNow);
    ASSERT_EQ(r.kind, Recovery::Kind::Done);
    EXPECT_TRUE(r.skipped.empty());
    ASSERT_EQ(r.repaired.size(), 2u);
    for (std::size_t f = 0; f < 2; ++f) {
        const auto file = music / r.repaired[f].name;
        // At least the flushed samples survive. More may appear if the system wrote out later data
        // before the kill.
        EXPECT_GE(r.repaired[f].samples, flushed);
        EXPECT_TRUE(flac_test_passes(file)) << f;
        EXPECT_EQ(decode(file), expected(f, f == 0 ? 2 : 1, r.repaired[f].samples)) << f;
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Recovery, AWriterThreadKilledMidTakeLeavesRepairableFiles) {
    kx_test::TempDir music;
    kx_test::TempDir cfg;
    const auto path = journal_path(cfg.path());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The sample ring holds 288000 samples and the block ring 6000 blocks. Each loop pushes
        // 1440 samples as one 480-frame block.
        auto [stx, srx] = kx_audio_io::ring::make_samples(48000 * 2 * 3);
        auto [btx, brx] = kx_audio_io::ring::make<kx_mixer::record::RecBlock>(6000);
        writer::WriterConfig cfg_w;
        std::vector<OpenTakeFile> open;
        for (std::uint16_t ch : {2, 1}) {
            const std::string name = "line " + std::to_string(ch) + ".flac";
            // The fd comes from Take::open_new. The journal is built from the same descriptors the
            // writer will use, so its ids match the files on disk.
            writer::WriterFile wf{name, Take::open_new(music / name), ch,
                                  writer::testing::test_tags(name)};
            open.push_back({name, wf.fd.get()});
            cfg_w.files.push_back(std::move(wf));
        }
        (void)Journal::make(music.path().string(), "2026-12-12T22:05:09+01:00", open)->write(path);
        cfg_w.samples = std::move(srx);
        cfg_w.blocks = std::move(brx);
        // Free space is stubbed at 1 TiB and the frame limit is one day at 48 kHz, so neither
        // stops the writer before the kill.
        cfg_w.free_space = [] { return kx_proto::Result<std::uint64_t, std::error_code>(1ull << 40); };
        cfg_w.frame_limit = 48000ull * 86400;
        cfg_w.sample_rate = 48000;
        auto spawned = writer::Writer::spawn(std::move(cfg_w));
        // _exit leaves the child without running the copied test framework's exit handling.
        if (!spawned) ::_exit(2);
        std::vector<float> buf(3 * 480);
        for (std::uint64_t pos = 0;; pos += 480) {
            for (std::size_t i = 0; i < 480; ++i) {
                // Chunk layout is file 0 channel 0, then file 0 channel 1, then file 1 channel 0,
                // each 480 samples. The noise signal is indexed the same way that expected uses
                // for checking.
                buf[i] = writer::testing::noise_signal(0, 0, pos + i);
                buf[480 + i] = writer::testing::noise_signal(0, 1, pos + i);
                buf[960 + i] = writer::testing::noise_signal(1, 0, pos + i);
            }
            while (stx.free() < buf.size() || btx.free() == 0) std::this_thread::sleep_for(1ms);
            // Samples go in first, then the block that describes them at position pos.
            stx.write(buf);
            btx.push({pos, 480, kx_mixer::record::kBlockAudio});
        }
    }
    // Kill it once both files hold a few chunks (each write is whole chunks).
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto big_enough = [&] {
        for (const char* n : {"line 2.flac", "line 1.flac"}) {
            std::error_code ec;
            // Both files must reach three times 262144 bytes. A failed size query counts as not
            // yet.
            if (std::filesystem::file_size(music / n, ec) < 3 * 262144 || ec) return false;
        }
        return true;
    };
    while (!big_enough() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // If the 60-second wait ran out, this fails before recovery runs.
    ASSERT_TRUE(big_enough());

    const Recovery r = recover(path, kNow);
    ASSERT_EQ(r.kind, Recovery::Kind::Done);
    EXPECT_TRUE(r.skipped.empty());
    ASSERT_EQ(r.repaired.size(), 2u);
    for (std::size_t f = 0; f < 2; ++f) {
        const auto file = music / r.repaired[f].name;
        // The kill time varies, so only a non-zero count is required. The content is then checked
        // exactly against the noise signal up to that count.
        EXPECT_GT(r.repaired[f].samples, 0u);
        EXPECT_TRUE(flac_test_passes(file)) << f;
        EXPECT_EQ(decode(file), expected(f, f == 0 ? 2 : 1, r.repaired[f].samples, writer::testing::noise_signal))
            << f;
    }
}

}  // namespace
}  // namespace kx_recorder::journal
