// What the recorder publishes: the running take's statistics and notices,
// the folder state and disk estimate between takes, and the result of the
// repair of an interrupted take.
#include "record_fixture.hpp"

namespace record_test {
namespace {

using kx_engine::record::publish;
using kx_proto::recorder::RecorderStopReason;
using kx_recorder::writer::FileStats;
using kx_recorder::writer::WriterStats;

// Ends a take in this order: stop it with the User reason, mark the end of the tap's data, hand
// the tap back, then poll until the writer has finished. A null tap, from a failed start, only
// stops and polls.
void end_take(Rig& rig, std::unique_ptr<RecRt> tap) {
    rig.recorder->stop(rig.state, RecorderStopReason::User);
    if (tap) {
        tap->push_end();
        rig.recorder->take_back(std::move(tap));
    }
    rig.finish();
}

// Writer stats with a single default file entry, the shape publish is given for the one-strip
// takes below.
WriterStats one_file_stats() {
    WriterStats s;
    s.files.resize(1);
    return s;
}

// Dropped frames grow by 100 each second for 25 seconds. Notices come only at 0, 10 and 20 s, each
// carrying the total at that moment, e.g. 100 x (10 + 1) = 1100 at 10 s. The state holds the
// latest total, 100 x 25 = 2500.
TEST(RecordPublish, OverrunNoticesComeAtLeastTenSecondsApartWithTheTotal) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    const LogFn none;
    std::vector<std::pair<int, std::string>> seen;
    for (int s = 0; s < 25; ++s) {
        WriterStats stats = one_file_stats();
        stats.dropped_frames = 100u * (s + 1);
        // The time passed to publish advances one second per pass. The LogFn is empty, so nothing
        // is logged.
        const auto notices = Rig::notices(publish(*rig.recorder->take(), rig.state, stats, rig.now + std::chrono::seconds(s), none));
        for (const auto& n : notices) {
            ASSERT_EQ(n.code, rpc::NoticeCode::RecorderOverrun);
            EXPECT_EQ(n.level, rpc::NoticeLevel::Warn);
            EXPECT_EQ(n.message, "The disk could not keep up; a moment of the recording is silent");
            seen.emplace_back(s, n.context->at("dropped_frames"));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, "100"}, {10, "1100"}, {20, "2100"}}));
    EXPECT_EQ(rig.state.recorder.take->dropped_frames, 2500u);
    end_take(rig, std::move(tap));
}

TEST(RecordPublish, DiskEstimateAndOneLowSpaceNoticePerTake) {
    struct Case {
        std::uint64_t byte_rate;
        std::uint32_t minutes;
        bool low;
    };
    // 3,000,000,000 free bytes at 2,000,000 bytes a second last 1500 s, which is 25 minutes and
    // counts as low. A zero byte rate is expected to give 50000000 minutes and not low.
    for (const Case c : {Case{2000000, 25, true}, Case{0, 50000000, false}}) {
        Rig rig;
        rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
        auto tap = rig.start();
        WriterStats stats = one_file_stats();
        stats.free_bytes = 3000000000ull;
        stats.byte_rate = c.byte_rate;
        std::vector<rpc::Notice> notices;
        // Three publishes of the same stats give at most one low-space notice, because it is sent
        // once per take.
        for (int i = 0; i < 3; ++i) {
            for (auto& n : Rig::notices(publish(*rig.recorder->take(), rig.state, stats, rig.now, LogFn{})))
                notices.push_back(n);
        }
        const rec::RecorderDisk& d = rig.state.recorder.disk;
        EXPECT_EQ(d.free_bytes, 3000000000ull);
        EXPECT_EQ(d.minutes_left, c.minutes);
        EXPECT_EQ(d.low, c.low);
        ASSERT_EQ(notices.size(), c.low ? 1u : 0u) << c.byte_rate;
        if (c.low) {
            EXPECT_EQ(notices[0].code, rpc::NoticeCode::RecorderDiskLow);
            EXPECT_EQ(notices[0].message, "Little disk space left for the recording");
            EXPECT_EQ(notices[0].context,
                      (std::map<std::string, std::string>{{"free_bytes", "3000000000"}, {"minutes_left", "25"}}));
        }
        // With free space unknown, the published free bytes become unset rather than keeping the
        // last reading.
        stats.free_bytes.reset();
        (void)publish(*rig.recorder->take(), rig.state, stats, rig.now, LogFn{});
        EXPECT_FALSE(rig.state.recorder.disk.free_bytes) << "unknown free space is published as unknown";
        end_take(rig, std::move(tap));
    }
}

TEST(RecordPublish, FileErrorIsReportedOnceWithItsCode) {
    struct Case {
        rec::RecorderErrorCode code;
        const char* context_code;
    };
    // FileSizeLimit is reported with the context code io_error, while the other two codes keep
    // their own names.
    for (const Case c : {Case{rec::RecorderErrorCode::EncoderError, "encoder_error"},
                         Case{rec::RecorderErrorCode::DiskFull, "disk_full"},
                         Case{rec::RecorderErrorCode::FileSizeLimit, "io_error"}}) {
        Rig rig;
        rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
        auto tap = rig.start();
        const std::string name = rig.state.recorder.take->files[0].name;
        WriterStats stats = one_file_stats();
        // The FileStats here are the error text, 1234 bytes, 5 clipped samples and the code, as
        // the checks on the state's file below show.
        stats.files[0] = FileStats{name + ": it broke", 1234, 5, c.code};
        const LogFn log = [&rig](Level l, std::string_view line) {
            std::lock_guard g(rig.m);
            rig.log.emplace_back(l, std::string(line));
        };
        // Publishing the same file error twice gives one notice, and the error text goes to the
        // log as a warning.
        const auto first = Rig::notices(publish(*rig.recorder->take(), rig.state, stats, rig.now, log));
        const auto second = Rig::notices(publish(*rig.recorder->take(), rig.state, stats, rig.now, log));
        ASSERT_EQ(first.size(), 1u);
        EXPECT_TRUE(second.empty());
        EXPECT_EQ(first[0].code, rpc::NoticeCode::RecorderFileError);
        EXPECT_EQ(first[0].message, "Recording of " + name + " stopped");
        EXPECT_EQ(first[0].context,
                  (std::map<std::string, std::string>{{"code", c.context_code}, {"file", name}}));
        EXPECT_TRUE(rig.logged(Level::Warn, "recorder file error: " + name + ": it broke"));
        const rec::RecorderFile& f = rig.state.recorder.take->files[0];
        EXPECT_EQ(f.bytes, 1234u);
        EXPECT_EQ(f.clipped_samples, 5u);
        EXPECT_EQ(f.error, c.code);
        end_take(rig, std::move(tap));
    }
}

// A forced idle check rewrites the shown free bytes only when the reading moves by more than 1 %
// of the shown value. 99.5 GB is 0.5 % below 100 GB and is kept; 98.9 GB is 1.1 % below and
// replaces it.
TEST(RecordFolder, DiskEstimateChangesTheStateOnlyPastOnePercent) {
    Rig rig;
    rig.select({}, rec::RecorderMode::Separate);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> steps = {
        {100000000000ull, 100000000000ull},  // first reading
        {99500000000ull, 100000000000ull},   // 0.5 %: kept
        {98900000000ull, 98900000000ull},    // 1.1 %: rewritten
    };
    for (const auto& [free, shown] : steps) {
        rig.free = free;
        rig.recorder->idle_check(rig.state, true);
        EXPECT_EQ(rig.state.recorder.disk.free_bytes, shown) << free;
        EXPECT_FALSE(rig.state.recorder.disk.minutes_left) << "no selection, no estimate";
        EXPECT_FALSE(rig.state.recorder.disk.low);
    }

    // A selection gives an estimate: 2 channels x 48000 Hz x 3 / 2 bytes a second.
    rig.select({st::Target::strip(2)}, rec::RecorderMode::Separate);
    rig.recorder->idle_check(rig.state, true);
    // Strip 2 has two source channels, so 2 x 48000 x 3 / 2 = 144000 bytes a second. 98900000000 /
    // 144000 = 686805 s, and / 60 = 11446 whole minutes by integer division.
    EXPECT_EQ(rig.state.recorder.disk.minutes_left, 98900000000ull / 144000 / 60);
}

TEST(RecordFolder, IdleCheckRunsEveryTenSecondsUnlessForced) {
    Rig rig;
    rig.recorder->idle_check(rig.state, true);
    const auto asked = [&] {
        std::lock_guard l(rig.m);
        return rig.asked.size();
    };
    const std::size_t after_forced = asked();
    // After a forced check, an unforced check measures again only once 10 s have passed: not at 9
    // s, once at 10 s.
    rig.now += 9s;
    rig.recorder->idle_check(rig.state, false);
    EXPECT_EQ(asked(), after_forced);
    rig.now += 1s;
    rig.recorder->idle_check(rig.state, false);
    EXPECT_EQ(asked(), after_forced + 1);
}

TEST(RecordFolder, DefaultFolderNotYetMadeHasNoProblemAndIsMeasuredAtItsParent) {
    Rig rig;
    const fs::path later = rig.dir / "later";
    // The outer optional is engaged, so the default folder becomes this folder, which does not
    // exist yet.
    rig.make(std::optional<std::string>(later.string()));
    // With no configured folder, init_state keeps nothing and warns of nothing, and the default
    // folder is shown.
    auto [keep, warnings] = rig.recorder->init_state(rig.state.recorder, std::nullopt);
    EXPECT_FALSE(keep);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(rig.state.recorder.folder, later.string());
    EXPECT_TRUE(rig.state.recorder.folder_default);
    // A default folder not yet made is no error. Its free space is measured at its parent, the
    // config folder, as the last asked path shows.
    rig.recorder->idle_check(rig.state, true);
    EXPECT_FALSE(rig.state.recorder.folder_error);
    EXPECT_TRUE(rig.state.recorder.disk.free_bytes);
    std::lock_guard l(rig.m);
    EXPECT_EQ(rig.asked.back(), rig.dir.path().string());
}

TEST(RecordFolder, ChosenFolderOnAMissingVolumeStaysChosenAndShowsItsProblem) {
    Rig rig;
    const std::string gone = (rig.dir / "unplugged" / "takes").string();
    rig.drive = kx_recorder::folder::DriveKind::Unavailable;
    // The drive query reports the volume as unavailable, yet the configured folder is kept and not
    // replaced by the default.
    auto [keep, warnings] = rig.recorder->init_state(rig.state.recorder, gone);
    EXPECT_EQ(keep, gone);
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(rig.state.recorder.folder_default);
    // The problem shows up only in the idle check, as FolderUnavailable. Once the volume is local
    // and the folder exists, the next forced check clears it.
    rig.recorder->idle_check(rig.state, true);
    EXPECT_EQ(rig.state.recorder.folder_error, rec::RecorderErrorCode::FolderUnavailable);

    // The volume comes back: the problem goes.
    rig.drive = kx_recorder::folder::DriveKind::Local;
    fs::create_directories(gone);
    rig.recorder->idle_check(rig.state, true);
    EXPECT_FALSE(rig.state.recorder.folder_error);
}

TEST(RecordFolder, ConfiguredFolderOnANetworkVolumeFallsBackToTheDefault) {
    Rig rig;
    rig.drive = kx_recorder::folder::DriveKind::Network;
    const std::string remote = (rig.dir / "remote").string();
    // On a network volume the configured folder is dropped: keep is empty, one warning names
    // recorder.folder, and the default takes folder is used.
    auto [keep, warnings] = rig.recorder->init_state(rig.state.recorder, remote);
    EXPECT_FALSE(keep);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("recorder.folder: ")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("; using the default folder")) << warnings[0];
    EXPECT_EQ(rig.state.recorder.folder, rig.takes.string());
    EXPECT_TRUE(rig.state.recorder.folder_default);
}

TEST(RecordFolder, SetFolderRules) {
    Rig rig;
    rig.state.recorder.status = rec::RecorderStatus::Error;
    rig.state.recorder.last_error = rec::RecorderError{rec::RecorderErrorCode::DiskFull, "x"};
    const fs::path other = rig.dir / "other";
    fs::create_directories(other);
    // Setting an existing folder returns its canonical path in both members and clears an earlier
    // error, putting the status back to Idle.
    auto set = rig.recorder->set_folder(rig.state, other.string());
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->first, fs::canonical(other).string());
    EXPECT_EQ(set->second, fs::canonical(other).string());
    EXPECT_EQ(rig.state.recorder.status, rec::RecorderStatus::Idle);
    EXPECT_FALSE(rig.state.recorder.last_error);

    // A folder that does not exist fails with IoError pointing at /folder.
    auto missing = rig.recorder->set_folder(rig.state, (rig.dir / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, rpc::ErrorCode::IoError);
    EXPECT_EQ(missing.error().path, "/folder");

    rig.state.recorder.status = rec::RecorderStatus::Recording;
    // The folder cannot change during a recording, not even back to the default.
    auto busy = rig.recorder->set_folder(rig.state, std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, rpc::ErrorCode::Busy);
    EXPECT_EQ(busy.error().message, "the folder cannot change during a recording");

    rig.state.recorder.status = rec::RecorderStatus::Idle;
    // The outer optional is engaged with an empty value, so the new recorder has no default
    // folder, and asking for the default then fails.
    rig.make(std::optional<std::string>(std::nullopt));
    auto no_default = rig.recorder->set_folder(rig.state, std::nullopt);
    ASSERT_FALSE(no_default);
    EXPECT_EQ(no_default.error().message, "the Documents folder cannot be found");
}

// Polls until the repair thread's result has been collected.
Effects collect(Rig& rig) {
    // Works like Rig::finish, but waits up to 20000 polls, about 1 ms apart, for the repair result
    // to be collected.
    Effects all;
    for (int i = 0; i < 20000 && rig.recorder->recovery_held(); ++i) {
        for (auto& e : rig.recorder->poll(rig.state)) all.push_back(std::move(e));
        if (rig.recorder->recovery_held()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(rig.recorder->recovery_held());
    return all;
}

TEST(RecordRecovery, InterruptedTakeIsRepairedAndReported) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    FakeAudio::feed(*tap, 0, 3000);
    const std::string name = rig.state.recorder.take->files[0].name;
    // The engine goes away in the middle of the take: the journal stays.
    rig.recorder.reset();
    ASSERT_TRUE(fs::exists(rig.dir / "recorder-journal.json"));

    rig.make();
    rig.recorder->start_recovery();
    ASSERT_TRUE(rig.recorder->recovery_held());
    // While recovery is held, starting a take is refused as Busy.
    auto refused = rig.recorder->start(rig.state, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.code, rpc::ErrorCode::Busy);
    EXPECT_EQ(refused.error().error.message, "the files of the last take are being repaired; try again in a moment");

    // Collecting yields one notice naming the repaired file, and the repaired file passes flac -t.
    const auto notices = Rig::notices(collect(rig));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, rpc::NoticeCode::RecorderRecovered);
    EXPECT_EQ(notices[0].level, rpc::NoticeLevel::Warn);
    EXPECT_EQ(notices[0].message, "The last recording was interrupted; its files were repaired");
    EXPECT_EQ(notices[0].context, (std::map<std::string, std::string>{{"files", name}}));
    EXPECT_TRUE(rig.logged(Level::Info, "recorder recovery repaired 1 files"));
    std::string out;
    EXPECT_TRUE(flac_ok(rig.takes / name, &out)) << out;
}

// A take's folder is away (a drive unplugged) when the engine next starts,
// so its journal stays; a take recorded elsewhere before the drive comes
// back must not cost that journal, and the start after repairs both.
TEST(RecordRecovery, JournalKeptForAFolderAwaySurvivesTheNextTakeAndIsRepairedLater) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    FakeAudio::feed(*tap, 0, 3000);
    const std::string lost = rig.state.recorder.take->files[0].name;
    rig.recorder.reset();  // the engine goes away in the middle of the take
    const fs::path away = rig.dir / "unplugged";
    // With the takes folder moved away, the first recovery repairs nothing: no notice, and the
    // journal is kept with a warning.
    fs::rename(rig.takes, away);

    rig.make();
    rig.recorder->start_recovery();
    EXPECT_TRUE(Rig::notices(collect(rig)).empty());
    ASSERT_TRUE(fs::exists(rig.recorder->journal_path()));
    EXPECT_TRUE(rig.logged(Level::Warn, "recorder journal kept for the next start: " +
                                            rig.recorder->journal_path().string()));

    // The next take goes to another folder and ends normally.
    const fs::path other = rig.dir / "other";
    fs::create_directories(other);
    ASSERT_TRUE(rig.recorder->set_folder(rig.state, other.string()));
    // Starting a take while the old journal remains moves that journal aside as
    // <journal>.pending-1, so the new take's journal does not overwrite it.
    auto next = rig.start();
    ASSERT_TRUE(next);
    const fs::path pending = rig.recorder->journal_path().string() + ".pending-1";
    EXPECT_TRUE(rig.logged(Level::Warn, "recorder journal of an unrepaired take kept as " + pending.string()));
    FakeAudio::feed(*next, 0, 3000);
    end_take(rig, std::move(next));
    // The finished take removes its own journal but leaves the pending one.
    EXPECT_FALSE(fs::exists(rig.recorder->journal_path()));
    ASSERT_TRUE(fs::exists(pending));

    // The drive is back: the next start repairs the earlier take.
    fs::rename(away, rig.takes);
    // With the folder back, the next recovery repairs the lost file and deletes the pending
    // journal.
    rig.make();
    rig.recorder->start_recovery();
    ASSERT_TRUE(rig.recorder->recovery_held());
    const auto notices = Rig::notices(collect(rig));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, rpc::NoticeCode::RecorderRecovered);
    EXPECT_EQ(notices[0].context, (std::map<std::string, std::string>{{"files", lost}}));
    EXPECT_TRUE(rig.logged(Level::Info, "recorder recovery repaired 1 files"));
    EXPECT_FALSE(fs::exists(pending));
    std::string out;
    EXPECT_TRUE(flac_ok(rig.takes / lost, &out)) << out;
}

TEST(RecordRecovery, InvalidJournalIsOnlyLogged) {
    Rig rig;
    // A file that is not a journal gives no notice; it is only renamed and logged as a warning.
    kx_test::spit(rig.dir / "recorder-journal.json", "not a journal");
    rig.recorder->start_recovery();
    EXPECT_TRUE(Rig::notices(collect(rig)).empty());
    std::lock_guard l(rig.m);
    bool seen = false;
    for (const auto& [lv, text] : rig.log) seen |= lv == Level::Warn && text.starts_with("recorder journal invalid; renamed to ");
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace record_test
