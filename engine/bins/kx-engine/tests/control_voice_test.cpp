// The voice capture flow on a real controller: the buffer to the audio
// side and back, the analysis thread, and every way a capture can end. The
// audio thread is the harness's stand-in: the test keeps the buffer it is
// sent and hands it back as the thread would.
#include <cmath>

#include "control_fixture.hpp"
#include "kx_engine/control/voice_capture.hpp"

using namespace control_test;

namespace {

struct VoiceRig {
    Harness h;
    std::unique_ptr<ctl::Capture> at_audio;  // what the audio side holds
    int ends = 0;
    std::size_t served = 0;  // messages of `h.audio.sent` looked at

    // The test devices, a running (stood-in) audio thread and strip 1 on
    // the mic; with `analysis`, the analysis the flow runs.
    void start(std::optional<ctl::VoiceCapture::Analysis> analysis = std::nullopt) {
        h.start_with_devices();
        // A copy: an analysis let go may outlive the rig.
        if (analysis) h.c->voice().set_analysis(std::move(*analysis));
        ASSERT_TRUE(h.request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0}}}}}));
    }
    ctl::VoiceCapture& flow() { return h.c->voice(); }
    // What the controller sent reaches the audio side: it keeps a capture
    // buffer and counts the ends of capture.
    void deliver() {
        auto& sent = h.sent();
        for (; served < sent.size(); ++served) {
            ctl::Msg& m = sent[served];
            if (m.tag == ctl::Msg::capture) at_audio = std::move(m.mix.capture);
            if (m.tag == ctl::Msg::capture_end) ++ends;
        }
    }
    void ask(Slot& slot, std::uint32_t strip = 1, std::uint32_t seconds = 3) {
        h.c->handle({parse_call("voice.capture", Value{{"strip_id", strip}, {"seconds", seconds}}), 1, slot.tx()});
        deliver();
    }
    // The audio side hands the buffer back with `seconds` written; the
    // controller collects it.
    void hand_back(double seconds) {
        ASSERT_TRUE(at_audio);
        at_audio->filled = std::min(at_audio->samples.size(), static_cast<std::size_t>(seconds * 48000));
        ASSERT_TRUE(h.audio.ends->garbage.push(kx_engine::audio::Garbage::of(std::move(at_audio))));
        deliver();
    }
    void tick() {
        h.c->tick();
        deliver();
    }
    // Ticks until the slot is answered (the analysis runs on its thread).
    std::optional<ctl::Answer> answer(Slot& slot) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!slot.done() && std::chrono::steady_clock::now() < give_up) {
            tick();
            std::this_thread::sleep_for(1ms);
        }
        return slot.take();
    }
};

void expect_error(const std::optional<ctl::Answer>& a, rpc::ErrorCode code, const char* message,
                  std::optional<std::string> path = std::nullopt) {
    ASSERT_TRUE(a) << "no answer";
    ASSERT_FALSE(*a) << (*a)->dump();
    EXPECT_EQ(a->error().code, code);
    EXPECT_EQ(a->error().message, message);
    EXPECT_EQ(a->error().path, path);
}

}  // namespace

TEST(ControlVoice, RefusalsComeAtOnce) {
    {
        VoiceRig rig;
        rig.start();
        Slot unknown;
        rig.ask(unknown, 9);
        expect_error(unknown.take(), rpc::ErrorCode::NotFound, "no such strip", "/strips/9");

        Slot first;
        rig.ask(first, 1, 10);
        ASSERT_TRUE(rig.at_audio);
        EXPECT_EQ(rig.at_audio->samples.size(), 480000u);
        EXPECT_EQ(rig.at_audio->strip, 1u);
        EXPECT_FALSE(first.done());
        Slot second;
        rig.ask(second);
        expect_error(second.take(), rpc::ErrorCode::Busy, "a voice capture is already running");
    }

    // Its own controller, after the first has gone: both share the simulated
    // platform.
    Harness quiet;
    quiet.audio.refuse = "no audio in this test";
    quiet.start();
    ASSERT_FALSE(quiet.c->audio_running());
    ASSERT_TRUE(quiet.c->mutate([](st::EngineState& s) -> st::Check {
        s.strips.insert_or_assign(1u, st::Strip{});
        return {};
    }));
    Slot no_audio;
    quiet.c->handle({parse_call("voice.capture", Value{{"strip_id", 1}, {"seconds", 3}}), 1, no_audio.tx()});
    expect_error(no_audio.take(), rpc::ErrorCode::DeviceError, "audio is not running, so nothing can be recorded");
}

TEST(ControlVoice, AReturnedBufferIsAnalysedAndAnswered) {
    VoiceRig rig;
    rig.start();
    Slot slot;
    rig.ask(slot);
    rig.hand_back(3.0);  // silence
    EXPECT_EQ(rig.flow().state(), ctl::PendingCapture::State::Analysing);
    auto a = rig.answer(slot);
    ASSERT_TRUE(a && *a) << (a && !*a ? a->error().display() : "no answer");
    EXPECT_EQ((**a)["status"], "failed");
    EXPECT_EQ((**a)["sample_rate"], 48000);
    EXPECT_EQ((**a)["seconds"], 3.0);
    const std::string code = (**a)["error"]["code"].get<std::string>();
    EXPECT_TRUE(rig.h.logged(ctl::Level::Info, "voice capture analysed (3.0 s): " + code)) << code;
    EXPECT_FALSE(rig.flow().pending());

    // A buffer handed back early carries what was captured: too short.
    Slot early;
    rig.ask(early);
    rig.hand_back(1.25);
    auto b = rig.answer(early);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((**b)["error"]["code"], "too_short");
    EXPECT_EQ((**b)["seconds"], 1.25);
    EXPECT_TRUE(rig.h.logged(ctl::Level::Info, "voice capture analysed (1.2 s): too_short"));
}

TEST(ControlVoice, APanickedAnalysisIsAnInternalError) {
    VoiceRig rig;
    rig.start([](std::unique_ptr<ctl::Capture>, std::uint32_t) -> ctl::VoiceCaptureResult {
        throw std::runtime_error("boom");
    });
    Slot slot;
    rig.ask(slot);
    rig.hand_back(3.0);
    expect_error(rig.answer(slot), rpc::ErrorCode::Internal, "the recording could not be analysed");
    EXPECT_TRUE(rig.h.logged(ctl::Level::Warn, "voice capture: analysis panicked"));
}

TEST(ControlVoice, AStripRemovedDuringTheCaptureAnswersAtOnceThenGraceKeepsOthersOut) {
    VoiceRig rig;
    rig.start();
    // A second strip on the mic keeps the device in use, so the removal
    // swaps the graph and the capture sees its strip gone while audio runs.
    ASSERT_TRUE(rig.h.request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {1}}}}}));
    const int starts = rig.h.audio.starts;
    Slot slot;
    rig.ask(slot);
    ASSERT_TRUE(rig.h.request("strip.remove", Value{{"strip_id", 1}}));
    ASSERT_EQ(rig.h.audio.starts, starts) << "audio kept running";
    rig.tick();
    expect_error(slot.take(), rpc::ErrorCode::NotFound, "strip removed during capture", "/strips/1");
    EXPECT_EQ(rig.ends, 1);
    EXPECT_EQ(rig.flow().state(), ctl::PendingCapture::State::Grace);

    Slot during;
    rig.ask(during, 1);
    expect_error(during.take(), rpc::ErrorCode::Busy, "a voice capture is already running");
    rig.h.now += 1s;
    rig.tick();
    EXPECT_FALSE(rig.flow().pending());
    auto added = rig.h.request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0}}}}});
    ASSERT_TRUE(added);
    Slot after;
    rig.ask(after, (*added)["strip_id"].get<std::uint32_t>());
    EXPECT_FALSE(after.done());
    EXPECT_TRUE(rig.flow().pending());
}

TEST(ControlVoice, ABufferThatNeverComesBackEndsTheCaptureAfterTheStopRetry) {
    VoiceRig rig;
    rig.start();
    Slot slot;
    rig.ask(slot);  // 3 s: deadline 5 s later
    rig.h.now += 4900ms;
    rig.tick();
    EXPECT_EQ(rig.ends, 0);
    rig.h.now += 100ms;
    rig.tick();
    EXPECT_EQ(rig.ends, 1);
    EXPECT_FALSE(slot.done());
    rig.h.now += 1s;
    rig.tick();
    expect_error(slot.take(), rpc::ErrorCode::DeviceError, "the recording did not complete (audio stopped)");
    EXPECT_FALSE(rig.flow().pending());
}

TEST(ControlVoice, AudioRestartAndShutDownCancelTheCapture) {
    struct Case {
        const char* name;
        bool analysing;
        bool shutdown;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"restart while capturing", false, false, "audio restarted during the recording; please try again"},
        {"restart while analysing", true, false, "audio restarted during the recording; please try again"},
        {"shut-down while analysing", true, true, "Lumentaris is shutting down; the recording was cancelled"},
    };
    for (const auto& c : cases) {
        VoiceRig rig;
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        rig.start([release, finished](std::unique_ptr<ctl::Capture> cap, std::uint32_t rate) {
            while (!*release) std::this_thread::sleep_for(1ms);
            auto r = ctl::analyse(std::move(cap), rate);
            *finished = true;
            return r;
        });
        Slot slot;
        rig.ask(slot);
        if (c.analysing) rig.hand_back(3.0);
        if (c.shutdown) {
            rig.h.c->shutdown();
        } else {
            rig.h.c->restart_audio();
        }
        expect_error(slot.take(), rpc::ErrorCode::DeviceError, c.message);
        EXPECT_FALSE(rig.flow().pending()) << c.name;
        // The analysis that was let go ends on its own; its result goes nowhere.
        *release = true;
        if (c.analysing)
            for (int i = 0; i < 20000 && !*finished; ++i) std::this_thread::sleep_for(1ms);
    }
}
