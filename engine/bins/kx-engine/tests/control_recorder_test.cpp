// Recording through a real controller: the recorder requests, a take of a
// known signal carried by simulated strips, the timer step ending it, the
// folder request and the wait at shut-down. The audio thread is the
// harness's stand-in, played here as far as a take needs: it keeps the tap it
// is sent, the test feeds it, and it hands the tap back when the take ends or
// the thread stops.
#include <condition_variable>

#include "control_fixture.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/win.hpp"
#include "record_fixture.hpp"

namespace control_test {
namespace {

namespace fs = std::filesystem;
namespace rec = kx_proto::recorder;
namespace win = kx_engine::win;
using record_test::FakeAudio;

// The menu-bar item's status texts, as the tray logs them.
struct StatusTexts {
    StatusTexts() {
        win::set_log([this](win::Level, std::string_view, std::string_view line) {
            constexpr std::string_view prefix = "status text: ";
            if (!line.starts_with(prefix)) return;
            std::lock_guard l(m);
            texts.emplace_back(line.substr(prefix.size()));
        });
    }
    ~StatusTexts() { win::set_log({}); }
    // The texts shown since the last call.
    std::vector<std::string> take() {
        std::lock_guard l(m);
        return std::exchange(texts, {});
    }
    std::mutex m;
    std::vector<std::string> texts;
};

class RecHarness : public Harness {
public:
    ~RecHarness() {
        // The controller goes first: a stalled writer is let go, and the
        // recorder's queries reach this object only while it is whole.
        release_stall();
        c.reset();
    }

    // A controller whose recording drive can be stalled; with `with_audio`,
    // the test devices and a running (stood-in) audio thread, else audio that
    // cannot start.
    void boot(bool with_audio) {
        fs::create_directories(takes);
        takes = fs::canonical(takes);
        ctl::Platform p = platform();
        p.recorder.free_space = drive.free_space();
        p.recorder.default_folder = std::optional<std::string>(takes.string());
        // Shut-down's pauses: the clock moves, the stood-in audio thread
        // answers what reached it, and the writer gets a moment.
        p.sleep = [this](ctl::Clock::duration d) {
            now += d * sleep_scale;
            serve();
            if (sleep_real) std::this_thread::sleep_for(1ms);
        };
        if (!with_audio) audio.refuse = "no audio in this test";
        start(!with_audio, with_audio, std::move(p));
    }

    void add_strips() {
        ASSERT_TRUE(request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0}}}},
                                               {"name", "Vox"}}));
        ASSERT_TRUE(request("strip.add", Value{{"source", {{"device", "wasapi:capture:line"}, {"channels", {0, 1}}}},
                                               {"name", "Keys"}}));
        ASSERT_TRUE(request("patch", Value::parse(R"({"ops":[{"op":"replace","path":"/recorder/selection/sources",
                                                  "value":[{"strip":1},{"strip":2}]}]})")));
    }

    // The audio thread's part in a take, for what reached it: it keeps the
    // tap it is sent; told to end the take, it ends the tap and hands it back.
    void serve() {
        audio.take();
        for (; served < audio.sent.size(); ++served) {
            ctl::Msg& m = audio.sent[served];
            if (m.tag == ctl::Msg::recorder) {
                tap = std::move(m.mix.recorder);
            } else if (m.tag == ctl::Msg::recorder_end) {
                ++ends;
                if (tap) {
                    (void)tap->push_end();
                    hand_back_tap();
                }
            }
        }
    }
    // What the controller sent reaches the audio thread, which answers.
    void deliver() {
        (void)sent();
        serve();
    }
    // The audio thread hands its tap back, as it does when it stops.
    void hand_back_tap() {
        ASSERT_TRUE(tap);
        ASSERT_TRUE(audio.ends->garbage.push(kx_engine::audio::Garbage::of(std::move(tap))));
    }

    // Ticks until the take has ended (its writer runs on its own thread).
    void tick_until_idle() {
        for (int i = 0; i < 20000 && !c->recorder().take_ended(); ++i) {
            c->tick();
            serve();
            if (!c->recorder().take_ended()) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(c->recorder().take_ended());
    }

    const rec::RecorderInfo& info() { return c->state().recorder; }

    void release_stall() { drive.release(); }

    fs::path takes = dir / "takes";
    HangingDrive drive;
    int sleep_scale = 1;
    bool sleep_real = true;
    std::size_t served = 0;                         // messages of `audio.sent` answered
    std::unique_ptr<kx_engine::record::RecRt> tap;  // held by the stood-in audio thread
    int ends = 0;
};

TEST(ControlRecorder, TakeOfKnownSignalThroughTheController) {
    StatusTexts status;
    RecHarness h;
    h.boot(true);
    h.add_strips();
    h.finish_listing();  // a finished listing may set the status text too
    (void)status.take();

    auto started = h.request("recorder.start");
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_EQ((*started)["take"]["files"].size(), 2u);
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Recording);
    h.deliver();
    ASSERT_TRUE(h.tap) << "the tap went to the audio thread";

    auto again = h.request("recorder.start");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, rpc::ErrorCode::Busy);
    EXPECT_EQ(again.error().message, "a recording is already running");
    EXPECT_FALSE(h.info().last_error);

    const std::size_t frames = 6000;
    FakeAudio::feed(*h.tap, 0, frames);
    ASSERT_TRUE(h.request("recorder.stop"));
    h.deliver();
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
    EXPECT_EQ(status.take(), (std::vector<std::string>{"Recording \u00b7 Lumentaris \u00b7 48 kHz",
                                                       "Lumentaris \u00b7 48 kHz"}))
        << "once when the take starts, once when it ends";
}

TEST(ControlRecorder, StartWithoutAudioIsRefusedAndKeptAsLastError) {
    RecHarness h;
    h.boot(false);
    ASSERT_FALSE(h.c->audio_running());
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
    h.deliver();
    ASSERT_TRUE(h.tap);
    FakeAudio::feed(*h.tap, 0, 2000);

    h.c->shutdown();
    EXPECT_EQ(h.ends, 1) << "the end of the take reached the audio thread";
    EXPECT_TRUE(h.c->recorder().take_ended());
    EXPECT_FALSE(h.logged(ctl::Level::Warn,
                          "the recording was not finalized within 5 s; it is repaired at the next start"));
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
    h.deliver();
    ASSERT_TRUE(h.tap);

    // The audio thread stops, handing its tap back, and the restart fails;
    // 2 s later one runs again.
    h.hand_back_tap();
    h.audio.refuse = "no audio for now";
    h.c->restart_audio();
    ASSERT_FALSE(h.c->audio_running());
    h.now += 2s;
    h.audio.refuse.reset();
    h.c->restart_audio();
    ASSERT_TRUE(h.c->audio_running());
    h.deliver();
    ASSERT_TRUE(h.tap) << "the tap goes back to the new audio thread";
    EXPECT_EQ(h.tap->pending_gap, 96000u);
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Recording);

    // A new rate restarts audio; the thread hands the tap back as it stops.
    h.hand_back_tap();
    ASSERT_TRUE(h.request("engine.configure", Value{{"sample_rate", 44100}}));
    ASSERT_TRUE(h.c->audio_running());
    h.deliver();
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
    h.deliver();
    ASSERT_TRUE(h.tap);
    // The writer asks for the free space once a second; the drive hangs.
    ASSERT_TRUE(h.drive.hang_until_held(10s));
    h.sleep_scale = 10;
    h.sleep_real = false;
    h.c->shutdown();
    EXPECT_FALSE(h.c->recorder().take_ended());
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
    h.deliver();
    ASSERT_TRUE(h.tap);

    // The mic is used by no strip after the removal, so audio restarts
    // without it; the thread hands the tap back as it stops.
    const int starts = h.audio.starts;
    h.hand_back_tap();
    ASSERT_TRUE(h.request("strip.remove", Value{{"strip_id", 1}}));
    ASSERT_EQ(h.audio.starts, starts + 1);
    EXPECT_TRUE(h.info().take->files[0].source_lost);
    EXPECT_FALSE(h.info().take->files[1].source_lost);
    EXPECT_EQ(h.info().status, rec::RecorderStatus::Recording);
    h.deliver();
    ASSERT_TRUE(h.tap) << "the take goes on in the new audio thread";

    ASSERT_TRUE(h.request("recorder.stop"));
    h.deliver();
    EXPECT_EQ(h.ends, 1);
    h.tick_until_idle();
}

}  // namespace
}  // namespace control_test
