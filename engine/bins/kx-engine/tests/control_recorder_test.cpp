// Recording through a real controller: the recorder requests, a take of a
// known signal carried by simulated strips, the timer step ending it, the
// folder request and the wait at shut-down.
#include <condition_variable>

#include "control_fixture.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "record_fixture.hpp"

namespace control_test {
namespace {

namespace fs = std::filesystem;
namespace rec = kx_proto::recorder;
namespace audio = kx_engine::audio;
using record_test::FakeAudio;

class RecHarness : public Harness {
public:
    // A controller with the recorder plugged in; with `audio`, simulated
    // devices and an audio thread whose recorder messages land here.
    void boot(bool with_audio) {
        fs::create_directories(takes);
        takes = fs::canonical(takes);
        ctl::Seams s = with_audio ? audio_seams() : ctl::Seams{};
        s.now = [this] { return now; };
        kx_engine::record::RecorderOptions o;
        o.config_dir = dir.path();
        o.drive_kind = [](std::string_view) { return kx_recorder::folder::DriveKind::Local; };
        o.free_space = [this](std::string_view) -> kx_proto::Result<std::uint64_t, std::error_code> {
            // A stalled drive holds whoever asks (the writer) until released.
            std::unique_lock l(stall_m);
            if (stall) {
                stalled = true;
                stall_cv.notify_all();
                stall_cv.wait(l, [this] { return !stall; });
            }
            return std::uint64_t(500) << 30;
        };
        o.default_folder = std::optional<std::string>(takes.string());
        coord = ctl::install_recorder(s, std::move(o));
        coord->deliver = [this](ctl::Control&, audio::Msg m) {
            if (m.tag == audio::Msg::recorder) {
                tap = std::move(m.mix.recorder);
            } else if (m.tag == audio::Msg::recorder_end) {
                ++ends;
                // The audio thread ends the tap and hands it back.
                if (tap) {
                    tap->push_end();
                    coord->take_back(std::move(tap));
                }
            }
        };
        start(std::move(s), true);
    }

    void add_strips() {
        ASSERT_TRUE(request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0}}}},
                                               {"name", "Vox"}}));
        ASSERT_TRUE(request("strip.add", Value{{"source", {{"device", "wasapi:capture:line"}, {"channels", {0, 1}}}},
                                               {"name", "Keys"}}));
        ASSERT_TRUE(request("patch", Value::parse(R"({"ops":[{"op":"replace","path":"/recorder/selection/sources",
                                                  "value":[{"strip":1},{"strip":2}]}]})")));
    }

    // Ticks until the take has ended (its writer runs on its own thread).
    void tick_until_idle() {
        for (int i = 0; i < 20000 && coord->recorder().has_take(); ++i) {
            c->tick();
            if (coord->recorder().has_take()) std::this_thread::sleep_for(1ms);
        }
        ASSERT_FALSE(coord->recorder().has_take());
    }

    const rec::RecorderInfo& info() { return c->state().recorder; }

    void release_stall() {
        std::lock_guard l(stall_m);
        stall = false;
        stall_cv.notify_all();
    }

    fs::path takes = dir / "takes";
    std::mutex stall_m;
    std::condition_variable stall_cv;
    bool stall = false;
    bool stalled = false;
    std::shared_ptr<ctl::RecorderCoord> coord;
    std::unique_ptr<kx_engine::record::RecRt> tap;  // held by the simulated audio thread
    int ends = 0;
};

TEST(ControlRecorder, TakeOfKnownSignalThroughTheController) {
    RecHarness h;
    h.boot(true);
    h.add_strips();
    int tooltips = 0;
    h.coord->refresh_tooltip = [&](ctl::Control&) { ++tooltips; };

    auto started = h.request("recorder.start");
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_EQ((*started)["take"]["files"].size(), 2u);
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Recording);
    ASSERT_TRUE(h.tap) << "the tap went to the audio thread";

    auto again = h.request("recorder.start");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, rpc::ErrorCode::Busy);
    EXPECT_EQ(again.error().message, "a recording is already running");
    EXPECT_FALSE(h.info().last_error);

    const std::size_t frames = 6000;
    FakeAudio::feed(*h.tap, 0, frames);
    ASSERT_TRUE(h.request("recorder.stop"));
    EXPECT_EQ(h.ends, 1);
    h.tick_until_idle();

    EXPECT_EQ(h.info().status, rec::RecorderStatus::Idle);
    EXPECT_EQ(h.info().take->stop_reason, rec::RecorderStopReason::User);
    EXPECT_EQ(h.info().take->frames, frames);
    const std::vector<std::pair<std::uint32_t, std::size_t>> lines = {{1, 1}, {2, 2}};
    for (std::size_t f = 0; f < lines.size(); ++f) {
        const fs::path file = h.takes / h.info().take->files[f].name;
        std::string out;
        ASSERT_TRUE(record_test::flac_ok(file, &out)) << out;
        const auto [id, ch] = lines[f];
        const auto got = record_test::decode(file);
        ASSERT_EQ(got.size(), frames * ch);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t k = 0; k < ch; ++k) ASSERT_EQ(got[i * ch + k], record_test::signal(id, k, i));
    }
    EXPECT_TRUE(h.logged(ctl::Level::Info, "recording finished (User): 6000 frames, 0 dropped, 0 gaps"));
    EXPECT_EQ(tooltips, 2) << "once when the take starts, once when it ends";
}

TEST(ControlRecorder, StartWithoutAudioIsRefusedAndKeptAsLastError) {
    RecHarness h;
    h.boot(false);
    auto r = h.request("recorder.start");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, rpc::ErrorCode::Busy);
    EXPECT_EQ(r.error().message, "audio is not running");
    ASSERT_TRUE(h.info().last_error);
    EXPECT_EQ(h.info().last_error->code, rec::RecorderErrorCode::AudioStopped);
    EXPECT_EQ(h.info().last_error->message, "audio is not running");
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Error);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "recorder.start refused: audio is not running"));

    // Choosing a folder clears the error.
    const fs::path other = h.dir / "elsewhere";
    fs::create_directories(other);
    auto set = h.request("recorder.set_folder", Value{{"folder", other.string()}});
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ((*set)["folder"].get<std::string>(), fs::canonical(other).string());
    EXPECT_FALSE(h.info().last_error);
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Idle);
    EXPECT_FALSE(h.info().folder_default);
}

TEST(ControlRecorder, SetFolderAnswersAndKeepsTheSettings) {
    RecHarness h;
    h.boot(false);
    h.now += 1s;
    h.c->tick();  // the start-up settings write, if any
    ASSERT_FALSE(h.c->settings_dirty_since());

    const std::string other = fs::canonical(h.dir.path()).string();
    auto set = h.request("recorder.set_folder", Value{{"folder", other}});
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(h.c->settings().recorder.folder, other);
    EXPECT_TRUE(h.c->settings_dirty_since());
    EXPECT_TRUE(h.logged(ctl::Level::Info, "recorder folder set (chosen)"));
    h.now += 1s;
    h.c->tick();
    ASSERT_FALSE(h.c->settings_dirty_since());

    ASSERT_TRUE(h.request("recorder.set_folder", Value{{"folder", other}}));
    EXPECT_FALSE(h.c->settings_dirty_since()) << "the same folder again writes nothing";

    auto bad = h.request("recorder.set_folder", Value{{"folder", (h.dir / "missing").string()}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, rpc::ErrorCode::IoError);
    EXPECT_EQ(bad.error().path, "/folder");

    auto back = h.request("recorder.set_folder", Value{{"folder", nullptr}});
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ((*back)["folder"].get<std::string>(), h.takes.string());
    EXPECT_TRUE(h.info().folder_default);
    EXPECT_FALSE(h.c->settings().recorder.folder);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "recorder folder set (default)"));
}

TEST(ControlRecorder, ShutDownEndsTheTakeAndItsNoticeWaitsForTheFirstHello) {
    RecHarness h;
    h.boot(true);
    h.add_strips();
    ASSERT_TRUE(h.request("recorder.start"));
    FakeAudio::feed(*h.tap, 0, 2000);

    const bool ended = h.coord->finish_for_shutdown(*h.c, [&](std::chrono::milliseconds d) {
        h.now += d;
        std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Idle);
    EXPECT_EQ(h.info().take->stop_reason, rec::RecorderStopReason::EngineExit);
    ASSERT_EQ(h.c->pending_notices().size(), 1u);
    EXPECT_EQ(h.c->pending_notices()[0].message, "Recording stopped");
    EXPECT_EQ(h.c->pending_notices()[0].level, rpc::NoticeLevel::Warn);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "notice RecorderStopped: Recording stopped"));

    ASSERT_TRUE(h.request("hello", Value{{"protocol", 1}, {"client", "a"}, {"client_version", "1"}}));
    bool seen = false;
    for (const auto& e : h.events_sent())
        if (e.dump().find("recorder_stopped") != std::string::npos) seen = true;
    EXPECT_TRUE(seen) << "the held notice reaches the first client";
}

TEST(ControlRecorder, AudioRestartKeepsTheTakeAtTheSameRateAndEndsItAtAnother) {
    RecHarness h;
    h.boot(true);
    h.add_strips();
    ASSERT_TRUE(h.request("recorder.start"));
    ASSERT_TRUE(h.tap);

    // The audio thread stops and returns the tap; 2 s later one runs again.
    h.coord->take_back(std::move(h.tap));
    h.now += 2s;
    h.coord->audio_started(*h.c);
    ASSERT_TRUE(h.tap) << "the tap goes back to the new audio thread";
    EXPECT_EQ(h.tap->pending_gap, 96000u);
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Recording);

    h.coord->take_back(std::move(h.tap));
    h.coord->audio_started(*h.c, 44100);
    EXPECT_FALSE(h.tap) << "a take does not go on at another rate";
    h.tick_until_idle();
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Error);
    EXPECT_EQ(h.info().take->stop_reason, rec::RecorderStopReason::SampleRateChanged);
    ASSERT_TRUE(h.info().last_error);
    EXPECT_EQ(h.info().last_error->code, rec::RecorderErrorCode::SampleRateChanged);
    ASSERT_EQ(h.c->pending_notices().size(), 1u) << "held until the first hello";
    EXPECT_EQ(h.c->pending_notices()[0].message, "Recording stopped: the sample rate changed");
}

TEST(ControlRecorder, ShutDownGivesUpOnAStuckTakeAfterFiveSeconds) {
    RecHarness h;
    h.boot(true);
    h.add_strips();
    ASSERT_TRUE(h.request("recorder.start"));
    {
        // The writer asks for the free space once a second; the drive hangs.
        std::unique_lock l(h.stall_m);
        h.stall = true;
        ASSERT_TRUE(h.stall_cv.wait_for(l, 10s, [&] { return h.stalled; }));
    }
    const bool ended = h.coord->finish_for_shutdown(*h.c, [&](std::chrono::milliseconds d) { h.now += d * 10; });
    EXPECT_FALSE(ended);
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "the recording was not finalized within 5 s; it is repaired at the next start"));
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "recording: no end of take from the audio thread; ending it now"));
    EXPECT_TRUE(fs::exists(h.dir / "recorder-journal.json")) << "the journal stays for the repair";
    h.release_stall();
}

TEST(ControlRecorder, RemovingARecordedStripMarksItsFileLost) {
    RecHarness h;
    h.boot(true);
    h.add_strips();
    ASSERT_TRUE(h.request("recorder.start"));
    ASSERT_TRUE(h.request("strip.remove", Value{{"strip_id", 1}}));
    EXPECT_TRUE(h.info().take->files[0].source_lost);
    EXPECT_FALSE(h.info().take->files[1].source_lost);
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Recording);
    ASSERT_TRUE(h.request("recorder.stop"));
    h.tick_until_idle();
}

}  // namespace
}  // namespace control_test
