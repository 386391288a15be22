// Takes through the recorder with a fake audio side: the files that come
// out, pauses of the audio, the free-space limit, refusals and the end of a
// take for every stop reason.
#include "record_fixture.hpp"

namespace record_test {
namespace {

using kx_engine::record::Effect;
using kx_proto::recorder::RecorderStopReason;

// Counts the effects that are not notices. The tests read each such effect as one message for the
// audio side.
std::size_t audio_effects(const Effects& effects) {
    std::size_t n = 0;
    for (const auto& e : effects) n += e.as_notice() == nullptr;
    return n;
}

// Follows a user stop from start to end. The test plays the audio thread: it feeds frames into the
// tap, pushes the end marker and hands the tap back. Then finish completes the take, and each file
// is decoded and compared with the known signal.
TEST(RecordTake, KnownSignalComesOutOfEveryFileSampleForSample) {
    Rig rig;
    rig.select({st::Target::strip(1), st::Target::strip(2)}, rec::RecorderMode::Both);
    // start gives back the tap the audio thread would own. An empty result means the start was
    // refused.
    auto tap = rig.start();
    ASSERT_TRUE(tap);
    ASSERT_EQ(rig.state.recorder.status, rec::RecorderStatus::Recording);
    // Both mode with two strips gives one file per strip plus a mix file, so three files.
    ASSERT_EQ(rig.state.recorder.take->files.size(), 3u);
    EXPECT_TRUE(fs::exists(rig.recorder->journal_path()));
    {
        std::lock_guard l(rig.levels->m);
        EXPECT_TRUE(rig.levels->take) << "the meter sampler sees the running take";
    }

    const std::size_t frames = 10000;
    // Writes frames 0 to 9999 of each line's known signal into the tap. The second argument is the
    // first frame index.
    FakeAudio::feed(*tap, 0, frames);
    Effects stop = rig.recorder->stop(rig.state, RecorderStopReason::User);
    ASSERT_EQ(audio_effects(stop), 1u) << "the audio thread is asked for the end";
    // The take stays Stopping until the end marker comes back through take_back and finish runs.
    EXPECT_EQ(rig.state.recorder.status, rec::RecorderStatus::Stopping);
    ASSERT_TRUE(tap->push_end());
    rig.recorder->take_back(std::move(tap));
    const Effects end = rig.finish();

    EXPECT_TRUE(Rig::notices(end).empty()) << "a user stop raises no notice";
    EXPECT_EQ(rig.state.recorder.status, rec::RecorderStatus::Idle);
    EXPECT_EQ(rig.state.recorder.take->stop_reason, RecorderStopReason::User);
    EXPECT_EQ(rig.state.recorder.take->frames, frames);
    // The journal exists while the take runs and is removed once the take ends this way.
    EXPECT_FALSE(fs::exists(rig.recorder->journal_path()));
    {
        std::lock_guard l(rig.levels->m);
        // Clearing the take from the shared levels is what takes the recorded files out of the
        // meter snapshot.
        EXPECT_FALSE(rig.levels->take);
    }

    // Strip 1 (mono), strip 2 (stereo), then the mix of both.
    const std::vector<std::pair<std::uint32_t, std::size_t>> lines = {{1, 1}, {2, 2}};
    // Samples are interleaved, so frame i, channel c sits at i * ch + c. For example, the stereo
    // file's frame 3, channel 1 is at index 7.
    for (std::size_t f = 0; f < 2; ++f) {
        std::string out;
        // flac_ok fills out with the checker's output, which is printed when the check fails.
        ASSERT_TRUE(flac_ok(rig.file(f), &out)) << out;
        const auto [id, ch] = lines[f];
        const auto got = decode(rig.file(f));
        ASSERT_EQ(got.size(), frames * ch);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t c = 0; c < ch; ++c)
                ASSERT_EQ(got[i * ch + c], signal(id, c, i)) << "file " << f << " frame " << i << " channel " << c;
    }
    ASSERT_TRUE(flac_ok(rig.file(2)));
    const auto mix = decode(rig.file(2));
    ASSERT_EQ(mix.size(), frames * 2);
    // Strip 1's mono sample, scaled by about 1/√2, is added to both sides, and strip 2 adds its
    // own channel per side. A strip 1 sample of 1000 gives about 707 plus strip 2's sample. The
    // tolerance of 2.0 covers rounding.
    for (std::size_t i = 0; i < frames; ++i) {
        const double mono = signal(1, 0, i) * 0.70710678;
        EXPECT_NEAR(mix[i * 2], mono + signal(2, 0, i), 2.0) << i;
        EXPECT_NEAR(mix[i * 2 + 1], mono + signal(2, 1, i), 2.0) << i;
    }
}

// Three strips, the second one stereo. The channel counts are compared in file order: Separate has
// one file per strip, Combined has only the stereo mix, and Both has the strip files followed by
// the mix.
TEST(RecordTake, FilesByModeAndTheirChannels) {
    struct Case {
        rec::RecorderMode mode;
        std::vector<std::uint16_t> channels;
    };
    const std::vector<Case> cases = {
        {rec::RecorderMode::Separate, {1, 2, 1}},
        {rec::RecorderMode::Combined, {2}},
        {rec::RecorderMode::Both, {1, 2, 1, 2}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.select({st::Target::strip(1), st::Target::strip(2), st::Target::strip(3)}, c.mode);
        auto tap = rig.start();
        ASSERT_TRUE(tap);
        std::vector<std::uint16_t> got;
        for (const auto& f : rig.state.recorder.take->files) got.push_back(f.channels);
        EXPECT_EQ(got, c.channels) << rec::wire_name(c.mode);
        EXPECT_EQ(tap->lines().size(), 3u) << "every selected line is tapped";
        // The tap builds a mix only in the modes that write a mix file.
        EXPECT_EQ(tap->has_mix(), c.mode != rec::RecorderMode::Separate);
        // Each case ends its take fully before its Rig goes out of scope.
        rig.recorder->stop(rig.state, RecorderStopReason::User);
        tap->push_end();
        rig.recorder->take_back(std::move(tap));
        rig.finish();
    }
}

TEST(RecordTake, AudioPauseInsideATakeBecomesSilenceOfTheSameLength) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    ASSERT_TRUE(tap);
    FakeAudio::feed(*tap, 0, 4096);

    // The audio thread stops and hands the tap back; 2 s later audio runs
    // again at the same rate.
    rig.recorder->take_back(std::move(tap));
    // Moves the recorder's clock on 2 s while the tap sits with the recorder.
    rig.now += 2s;
    // A restart at the take's rate returns one audio message that carries the held tap back to the
    // audio thread.
    Effects back = rig.recorder->audio_started(rig.state, 48000);
    ASSERT_EQ(back.size(), 1u);
    audio::Msg* msg = back[0].as_audio();
    ASSERT_TRUE(msg && msg->tag == audio::Msg::recorder);
    tap = std::move(msg->mix.recorder);
    ASSERT_TRUE(tap);
    // The silence owed is the paused time at the take's rate: 2 s × 48000 = 96000 frames. It is
    // written before the next audio that is fed.
    EXPECT_EQ(tap->pending_gap, 96000u);

    FakeAudio::feed(*tap, 4096, 4096);
    rig.recorder->stop(rig.state, RecorderStopReason::User);
    tap->push_end();
    rig.recorder->take_back(std::move(tap));
    rig.finish();
    EXPECT_EQ(rig.state.recorder.take->gaps, 1u);

    const auto got = decode(rig.file(0));
    // 4096 frames before the pause, 96000 of silence and 4096 after make 104192 samples in the
    // mono file.
    ASSERT_EQ(got.size(), 4096u + 96000u + 4096u);
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(got[i], signal(1, 0, i));
    for (std::size_t i = 4096; i < 4096 + 96000; ++i) ASSERT_EQ(got[i], 0) << i;
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(got[4096 + 96000 + i], signal(1, 0, 4096 + i));
}

// A 15 s pause at 48000 Hz would owe 720000 frames. The cap of 10 s × 48000 gives 480000.
TEST(RecordTake, OwedSilenceIsCappedAtTenSeconds) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    rig.recorder->take_back(std::move(tap));
    rig.now += 15s;
    Effects back = rig.recorder->audio_started(rig.state, 48000);
    ASSERT_EQ(back.size(), 1u);
    tap = std::move(back[0].as_audio()->mix.recorder);
    EXPECT_EQ(tap->pending_gap, 480000u);
    // Handing the tap back clears the time since which the recorder held it.
    EXPECT_FALSE(rig.recorder->take()->tap_held_since);
    rig.recorder->stop(rig.state, RecorderStopReason::User);
    tap->push_end();
    rig.recorder->take_back(std::move(tap));
    rig.finish();
}

// 44100 differs from the take's 48000, so the recorder does not send the tap back and ends the
// take itself.
TEST(RecordTake, AudioAtAnotherRateEndsTheTake) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    rig.recorder->take_back(std::move(tap));
    Effects e = rig.recorder->audio_started(rig.state, 44100);
    EXPECT_EQ(audio_effects(e), 0u) << "the tap stays with the recorder";
    EXPECT_TRUE(rig.recorder->take()->held_tap->end_pushed) << "the end goes in directly";
    const auto notices = Rig::notices(rig.finish());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "Recording stopped: the sample rate changed");
    EXPECT_EQ(rig.state.recorder.status, rec::RecorderStatus::Error);
}

// 200 × 1024 × 1024 = 209715200 bytes is just enough, and one byte less refuses the start. When
// the free space cannot be read at all, the start goes ahead.
TEST(RecordTake, FreeSpaceBoundary) {
    struct Case {
        std::uint64_t free;
        bool fails;
        bool starts;
    };
    for (const Case c : {Case{209715200, false, true}, Case{209715199, false, false}, Case{0, true, true}}) {
        Rig rig;
        rig.free = c.free;
        rig.free_fails = c.fails;
        rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
        // The second argument says whether audio is running. false gives the audio-stopped refusal
        // checked below.
        auto r = rig.recorder->start(rig.state, true);
        ASSERT_EQ(bool(r), c.starts) << c.free;
        if (!r) {
            EXPECT_EQ(r.error().error.code, rpc::ErrorCode::IoError);
            EXPECT_EQ(r.error().error.message, "less than 200 MB free on the recording drive");
            EXPECT_EQ(r.error().code, rec::RecorderErrorCode::DiskFull);
            // The refusal comes before any file is created in the takes folder.
            EXPECT_TRUE(fs::is_empty(rig.takes)) << "no file is made";
            EXPECT_EQ(rig.state.recorder.status, rec::RecorderStatus::Idle);
            continue;
        }
        rig.recorder->stop(rig.state, RecorderStopReason::User);
        (*r)->push_end();
        rig.recorder->take_back(std::move(*r));
        rig.finish();
    }
}

// Checks the refusals in turn: audio not running, an empty selection, and a take that is still
// stopping.
TEST(RecordTake, Refusals) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto no_audio = rig.recorder->start(rig.state, false);
    ASSERT_FALSE(no_audio);
    EXPECT_EQ(no_audio.error().error.code, rpc::ErrorCode::Busy);
    EXPECT_EQ(no_audio.error().error.message, "audio is not running");
    EXPECT_EQ(no_audio.error().code, rec::RecorderErrorCode::AudioStopped);

    rig.select({}, rec::RecorderMode::Separate);
    auto none = rig.recorder->start(rig.state, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, rec::RecorderErrorCode::NoSources);
    // The error names the selection path in its path field.
    EXPECT_EQ(none.error().error.path, "/recorder/selection/sources");

    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    rig.recorder->stop(rig.state, RecorderStopReason::User);
    auto again = rig.recorder->start(rig.state, true);
    ASSERT_FALSE(again) << "a stopping take still blocks a new one";
    EXPECT_EQ(again.error().error.code, rpc::ErrorCode::Busy);
    EXPECT_EQ(again.error().error.message, "a recording is already running");
    // Unlike the other refusals, the busy one carries no recorder error code.
    EXPECT_FALSE(again.error().code);
    tap->push_end();
    rig.recorder->take_back(std::move(tap));
    rig.finish();
}

TEST(RecordTake, UnwritableJournalLeavesHeaderOnlyFilesNamedInTheMessage) {
    Rig rig;
    // The journal write fails because a folder sits at its path. By then the take's files have
    // already been made.
    fs::create_directories(rig.recorder->journal_path());  // a folder where the journal goes
    rig.select({st::Target::strip(1), st::Target::strip(2)}, rec::RecorderMode::Separate);
    auto r = rig.recorder->start(rig.state, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, rec::RecorderErrorCode::IoError);
    EXPECT_TRUE(r.error().error.message.starts_with("the recorder journal cannot be written ("))
        << r.error().error.message;
    // Each file left behind must be valid FLAC and must be named in the error message. Exactly two
    // are expected, one per selected strip.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(rig.takes)) {
        ++files;
        EXPECT_NE(r.error().error.message.find(e.path().filename().string()), std::string::npos);
        std::string out;
        EXPECT_TRUE(flac_ok(e.path(), &out)) << out;
    }
    EXPECT_EQ(files, 2u);
    // After this failure the recorder keeps no take.
    EXPECT_FALSE(rig.recorder->has_take());
}

TEST(RecordTake, EveryStopReasonEndsWithItsNoticeStatusAndLastError) {
    struct Case {
        RecorderStopReason reason;
        const char* message;  // none: no notice
        rec::RecorderStatus status;
        std::optional<rec::RecorderErrorCode> code;
    };
    using S = rec::RecorderStatus;
    using C = rec::RecorderErrorCode;
    // User and EngineExit end Idle with no last error, and only User raises no notice. Every other
    // reason ends in Error and sets a last error whose message equals the notice text.
    const std::vector<Case> cases = {
        {RecorderStopReason::User, nullptr, S::Idle, std::nullopt},
        {RecorderStopReason::EngineExit, "Recording stopped", S::Idle, std::nullopt},
        {RecorderStopReason::DiskFull, "Recording stopped: the disk is full", S::Error, C::DiskFull},
        {RecorderStopReason::IoError, "Recording stopped: the files could not be written", S::Error, C::IoError},
        {RecorderStopReason::EncoderError, "Recording stopped: encoding failed", S::Error, C::EncoderError},
        {RecorderStopReason::SampleRateChanged, "Recording stopped: the sample rate changed", S::Error,
         C::SampleRateChanged},
        {RecorderStopReason::MaxLength, "Recording stopped after 24 hours", S::Error, C::MaxLength},
        {RecorderStopReason::FileSizeLimit, "Recording stopped: the drive's file size limit", S::Error,
         C::FileSizeLimit},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
        auto tap = rig.start();
        FakeAudio::feed(*tap, 0, 1000);
        // The audio thread has stopped: the recorder holds the tap and puts
        // the end marker in itself.
        rig.recorder->take_back(std::move(tap));
        // Because the tap is already held, stop pushes the end itself and sends nothing to the
        // audio side.
        EXPECT_EQ(audio_effects(rig.recorder->stop(rig.state, c.reason)), 0u);
        // A second stop keeps the first reason.
        rig.recorder->stop(rig.state, c.reason == RecorderStopReason::User ? RecorderStopReason::DiskFull
                                                                             : RecorderStopReason::User);
        const auto notices = Rig::notices(rig.finish());
        const std::string name(rec::wire_name(c.reason));
        EXPECT_EQ(rig.state.recorder.take->stop_reason, c.reason) << name;
        EXPECT_EQ(rig.state.recorder.status, c.status) << name;
        if (!c.message) {
            EXPECT_TRUE(notices.empty()) << name;
            EXPECT_FALSE(rig.state.recorder.last_error) << name;
            continue;
        }
        ASSERT_EQ(notices.size(), 1u) << name;
        EXPECT_EQ(notices[0].code, rpc::NoticeCode::RecorderStopped);
        EXPECT_EQ(notices[0].level, rpc::NoticeLevel::Warn);
        EXPECT_EQ(notices[0].message, c.message);
        // The notice context holds only the reason, given by its wire name.
        EXPECT_EQ(notices[0].context, (std::map<std::string, std::string>{{"reason", name}}));
        if (c.code) {
            ASSERT_TRUE(rig.state.recorder.last_error) << name;
            EXPECT_EQ(rig.state.recorder.last_error->code, *c.code);
            EXPECT_EQ(rig.state.recorder.last_error->message, c.message);
        } else {
            EXPECT_FALSE(rig.state.recorder.last_error) << name;
        }
        std::string out;
        // Whatever the reason, the first file is still valid FLAC.
        EXPECT_TRUE(flac_ok(rig.takes / rig.state.recorder.take->files[0].name, &out)) << out;
    }
}

TEST(RecordTake, NoEndFromTheAudioThreadEndsTheTakeAfterThreeSeconds) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();  // kept by an audio thread that never answers
    rig.recorder->stop(rig.state, RecorderStopReason::User);
    // A poll before the deadline leaves the take in place.
    rig.recorder->poll(rig.state);
    EXPECT_TRUE(rig.recorder->has_take());
    // 3001 ms is just past the three seconds the recorder waits for the end marker.
    rig.now += 3001ms;
    const Effects end = rig.finish();
    EXPECT_TRUE(rig.logged(Level::Warn, "recording: no end of take from the audio thread; ending it now"));
    EXPECT_EQ(audio_effects(end), 1u) << "the audio thread is asked once more to let go of the tap";
    EXPECT_EQ(rig.state.recorder.status, rec::RecorderStatus::Idle);
}

TEST(RecordTake, RemovedStripIsMarkedLostWhileTheTakeGoesOn) {
    Rig rig;
    rig.select({st::Target::strip(1), st::Target::strip(2)}, rec::RecorderMode::Both);
    auto tap = rig.start();
    // Strip 1 is the source of file 0. Erasing it and reporting the structure change marks only
    // that file as lost.
    rig.state.strips.erase(1u);
    rig.recorder->structure_changed(rig.state);
    const auto& files = rig.state.recorder.take->files;
    EXPECT_TRUE(files[0].source_lost);
    EXPECT_FALSE(files[1].source_lost);
    EXPECT_FALSE(files[2].source_lost) << "the mix is never lost";
    EXPECT_EQ(rig.state.recorder.status, rec::RecorderStatus::Recording);
    rig.recorder->stop(rig.state, RecorderStopReason::User);
    tap->push_end();
    rig.recorder->take_back(std::move(tap));
    rig.finish();
}

}  // namespace
}  // namespace record_test

namespace record_test {
namespace {

TEST(RecordTake, WriterThatGaveUpOnItsOwnEndsTheTakeWithItsReason) {
    Rig rig;
    rig.select({st::Target::strip(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    // The state shared between the writer and the recorder is read below for the writer's stats.
    auto& shared = *rig.recorder->take()->shared;
    // The writer finishes without being asked to stop, as when its thread
    // fails, and leaves io_error as its reason.
    shared.end_now();
    // Waits up to about 20 s (20000 × 1 ms) for the writer to report that it has finished.
    for (int i = 0; i < 20000 && !shared.stats().finished; ++i) std::this_thread::sleep_for(1ms);
    auto stats = shared.stats();
    ASSERT_TRUE(stats.finished);
    // Republishing the finished stats with IoError makes that the reason the recorder reads when
    // it ends the take.
    stats.stop_reason = RecorderStopReason::IoError;
    shared.publish(stats);

    const auto notices = Rig::notices(rig.finish());
    EXPECT_EQ(rig.state.recorder.take->stop_reason, RecorderStopReason::IoError);
    EXPECT_EQ(rig.state.recorder.status, rec::RecorderStatus::Error);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "Recording stopped: the files could not be written");
}

}  // namespace
}  // namespace record_test

namespace record_test {
namespace {

TEST(RecordTake, MeterSamplerReadsOneRecordedFileEntryPerFile) {
    Rig rig;
    rig.select({st::Target::strip(1), st::Target::strip(2)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    FakeAudio::feed(*tap, 0, 4096);
    // The sampler reads the same levels object the recorder's take writes into.
    kx_engine::ipc::EngineMeters meters(nullptr, rig.levels, Instant{});

    // The writer raises the levels as it drains the rings.
    kx_proto::meter::MeterSnapshot snap;
    for (int i = 0; i < 20000; ++i) {
        snap = {};
        (void)meters.sample(snap);
        // Polls until there are two file entries and three values (1 + 2 channels), and the stereo
        // file's first channel shows a peak. Entry 0 owns values[0], and entry 1 owns values[1]
        // and values[2].
        if (snap.entries.size() == 2 && snap.values.size() == 3 && snap.values[1].input_peak > 0.0f) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(snap.entries.size(), 2u);
    for (std::uint32_t f = 0; f < 2; ++f) {
        EXPECT_EQ(snap.entries[f].kind, kx_proto::meter::kKindRecordedFile);
        EXPECT_EQ(snap.entries[f].id, f);
    }
    EXPECT_EQ(snap.entries[0].count, 1u);
    EXPECT_EQ(snap.entries[1].count, 2u);
    EXPECT_GT(snap.values[1].input_peak, 0.0f);
    // A recorded file entry reports the same peak as input and output.
    EXPECT_EQ(snap.values[1].input_peak, snap.values[1].output_peak);

    rig.recorder->stop(rig.state, RecorderStopReason::User);
    tap->push_end();
    rig.recorder->take_back(std::move(tap));
    rig.finish();
    snap = {};
    (void)meters.sample(snap);
    EXPECT_TRUE(snap.entries.empty()) << "an ended take leaves the meters";
}

}  // namespace
}  // namespace record_test

namespace record_test {
namespace {

TEST(RecordTake, UnusableLineNameFallsBackInTheFileNameButNotInTheTitle) {
    Rig rig;
    // A name made only of dots and spaces is not used in the file name, so the file is named after
    // the bus number instead.
    rig.state.buses.at(1u).name = ". . .";
    rig.select({st::Target::bus(1)}, rec::RecorderMode::Separate);
    auto tap = rig.start();
    ASSERT_TRUE(tap);
    const std::string name = rig.state.recorder.take->files[0].name;
    EXPECT_TRUE(name.ends_with(" Bus 1.flac")) << name;
    rig.recorder->stop(rig.state, RecorderStopReason::User);
    tap->push_end();
    rig.recorder->take_back(std::move(tap));
    rig.finish();
    // Reads the finished file's tags. TITLE keeps the bus name as given, and the tap tag reads
    // post.
    const record_test::Run tags = run("metaflac --export-tags-to=- " + quote(rig.takes / name));
    ASSERT_EQ(tags.status, 0) << tags.output;
    EXPECT_NE(tags.output.find("TITLE=. . .\n"), std::string::npos) << tags.output;
    EXPECT_NE(tags.output.find("LUMENTARIS_TAP=post\n"), std::string::npos) << tags.output;
}

}  // namespace
}  // namespace record_test
