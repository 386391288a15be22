// The controller's device side through a real controller, on the simulated
// CoreAudio devices and a real audio thread: the plan and the restart with
// its failures, the device list, lost devices and their reopen passes, the
// master fallback and the user's restart.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>

#include <fstream>
#include <set>

#include "control_fixture.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_platform/coreaudio/sim.hpp"

using namespace control_test;
namespace sim = kx_platform::coreaudio::sim;

namespace {

// Builds a strip source naming `device` with its first two channels, 0 and 1; every stereo strip
// in these tests is made this way.
Value source(const char* device) { return Value{{"device", device}, {"channels", {0, 1}}}; }
// Builds the parameters of bus.set_outputs: bus 1 alone, sent to `device` from its channel 0 on.
Value outputs(const char* device) {
    return Value{{"bus_id", 1}, {"outputs", {{{"device", device}, {"first_channel", 0}}}}};
}

// A simulated device with one input buffer of `channels` channels, two unless given. The tests
// then address it as "wasapi:capture:" followed by its uid, as with "mic" and
// "wasapi:capture:mic".
sim::DeviceSpec input_device(const char* uid, const char* name, std::uint32_t channels = 2) {
    return {.uid = uid, .name = name, .input_buffers = {channels}};
}
// A simulated device with one two-channel output buffer. The tests address it as "wasapi:render:"
// followed by its uid.
sim::DeviceSpec output_device(const char* uid, const char* name) {
    return {.uid = uid, .name = name, .output_buffers = {2}};
}

// Shut, the audio thread waits before each block and takes no message;
// `audio_parked` tells that it is waiting there.
std::atomic<bool> audio_gate_open{true};
// Both flags are process-wide, so TearDown puts them back for the next test. A test that shuts the
// gate waits on `audio_parked` before it relies on the thread standing still.
std::atomic<bool> audio_parked{false};

// A timing that holds the audio thread in front of each block while `audio_gate_open` is false,
// polling every millisecond. Messages sent meanwhile stay unread in the ring. Once the gate opens,
// the base class's wait runs as usual.
class GatedClock : public kx_engine::audio::Timing {
public:
    using Timing::Timing;
    // The flag is set on every spin of the loop and cleared on the way out, so it reads true only
    // while the thread is actually held.
    std::uint64_t wait_clock() override {
        while (!audio_gate_open.load()) {
            audio_parked = true;
            std::this_thread::sleep_for(1ms);
        }
        audio_parked = false;
        return Timing::wait_clock();
    }
};

// Passed to kx_engine::audio::start as the factory for the thread's timing. It builds a GatedClock
// from the block size and rate that start hands it.
std::unique_ptr<kx_engine::audio::Timing> gated_clock(std::uint32_t block, std::uint32_t rate) {
    return std::make_unique<GatedClock>(block, rate);
}

// A fixture for tests that need a running controller on the simulated CoreAudio devices. Each test
// gets a fresh Harness, and TearDown undoes the shared state.
struct ControlDevices : ::testing::Test {
    // The gate is opened before the controller is reset, so a thread parked in wait_clock can
    // leave its loop while the controller tears down. sim::reset() then empties the device list
    // for the next test.
    void TearDown() override {
        audio_gate_open = true;
        audio_parked = false;
        h.c.reset();
        sim::reset();
    }

    // The harness's platform with the real start of the audio thread, as
    // the program has it (`spawn` replaces it where a test needs its own).
    void start(bool null_audio = false, ctl::DeviceOptions::Spawn spawn = real_audio) {
        // The harness's platform is the base; only the thread start and the open timeout are
        // replaced.
        ctl::Platform p = h.platform();
        p.devices.spawn = std::move(spawn);
        // Uses the default open timeout of DeviceOptions, not whatever h.platform() put there, as
        // these tests open devices for real.
        p.devices.open_timeout = ctl::DeviceOptions{}.open_timeout;
        // With `null_audio` true the controller lists only the two null devices (see
        // NullAudioListsTheTwoNullDevicesAndOpensNothing).
        h.start(null_audio, false, std::move(p));
    }
    // The default spawn: the audio thread with its usual timing and no gate.
    static kx_proto::Result<kx_engine::audio::AudioThread, std::string> real_audio(
        kx_engine::audio::RtSetup setup, std::unique_ptr<kx_mixer::graph::Graph> g,
        std::shared_ptr<kx_mixer::meters::MeterStore> meters) {
        return kx_engine::audio::start(std::move(setup), std::move(g), std::move(meters));
    }

    // The usual mix: the mic's strip into bus 1 on the speakers.
    void mic_to_speakers() {
        // The bus output is set before the strip, so the strip's add already finds a plan with one
        // input and one output.
        ASSERT_TRUE(h.request("bus.set_outputs", outputs("wasapi:render:spk")));
        ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:mic")}}));
    }

    // Runs timer steps until `done` holds; the audio and device threads
    // report in their own time.
    template <class F>
    bool eventually(F done) {
        // Up to 5000 rounds of a tick and a 1 ms sleep, so at least about 5 s pass before it gives
        // up. Callers wrap it in ASSERT or EXPECT, since a false result means the condition never
        // held.
        for (int i = 0; i < 5000; ++i) {
            h.c->tick();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // The data of each notice with this code among the events sent since the last h.events_sent()
    // call. That call hands out each event only once, as the bare h.events_sent() calls made to
    // discard earlier events rely on. So two notices() calls in a row see different events.
    std::vector<Value> notices(std::string_view code) {
        std::vector<Value> out;
        for (auto& e : h.events_sent())
            if (e["event"] == Value("notice") && e["data"]["code"] == Value(std::string(code))) out.push_back(e["data"]);
        return out;
    }

    // Uses at(), which throws when the key is not in the device list, so it is called only for
    // keys the test expects to be listed.
    const st::Device& device(const std::string& key) { return h.c->state().devices.at(key); }
    // Every start of the audio thread logs one "audio started: " line. The difference between two
    // readings is therefore the number of restarts in between.
    std::size_t restarts() { return h.count_logged_prefix("audio started: "); }

    // The log lines that begin with one of `prefixes`, in order.
    std::vector<std::string> lines_of(std::initializer_list<std::string_view> prefixes) {
        // The log is guarded by h.log_m while it is read here.
        std::lock_guard l(h.log_m);
        std::vector<std::string> out;
        // Kept in log order; a line that matches two prefixes is added once for each.
        for (const auto& [level, line] : h.log)
            for (std::string_view p : prefixes)
                if (line.starts_with(p)) out.push_back(line);
        return out;
    }

    // A strip on the null capture device, recorded by the take; audio runs
    // on the internal clock.
    void recorded_strip() {
        // In a fresh mix this is strip 1, which the patch below selects as the recorder's only
        // source.
        ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:kx-null-capture")}}));
        ASSERT_TRUE(h.request("patch", Value::parse(R"({"ops":[{"op":"replace","path":"/recorder/selection/sources",
                                                     "value":[{"strip":1}]}]})")));
        // Null audio still runs the thread on the internal clock, which a take needs in order to
        // record.
        ASSERT_TRUE(h.c->audio_running());
    }

    ctl::AudioDevices& devices() { return h.c->devices(); }

    Harness h;
};

}  // namespace

// Two inputs and one output, each opened on its own device: the restart opens the whole plan and
// publishes the result per device and in the log.
TEST_F(ControlDevices, ARestartOpensThePlanAndPublishesWhatRuns) {
    sim::add_device(input_device("mic", "Mic"));
    sim::add_device(input_device("line", "Line"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:line")}}));

    const st::EngineInfo& e = h.c->state().engine;
    EXPECT_EQ(e.master, "wasapi:render:spk");  // the first bus output, chosen automatically
    EXPECT_EQ(e.clock, st::ClockKind::Device);
    EXPECT_EQ(e.status, st::EngineStatus::Running);
    EXPECT_TRUE(h.c->audio_running());
    for (const char* key : {"wasapi:capture:mic", "wasapi:capture:line", "wasapi:render:spk"}) {
        EXPECT_EQ(device(key).state, st::DeviceState::Active) << key;
        EXPECT_EQ(device(key).period_frames, 256u) << key;
    }
    EXPECT_TRUE(h.logged(ctl::Level::Info,
                         "audio started: 48000 Hz, block 256, master wasapi:render:spk, 2 inputs, 1 outputs"));
    // The second planned input runs on "dev-in1"; the master needs no thread.
    const auto names = thread_names();
    // (The simulated devices' own I/O threads take their starter's name.)
    EXPECT_GE(names.count("dev-in0"), 1u);
    // The second planned input runs on a thread named after its index.
    EXPECT_GE(names.count("dev-in1"), 1u);
    EXPECT_EQ(names.count("dev-out0"), 0u);
    // There is exactly one mixer thread, whatever number of device threads run.
    EXPECT_EQ(names.count("audio"), 1u);
    // Nothing failed to open, so the last restart recorded no failures.
    EXPECT_TRUE(devices().last_failures().empty());
}

// Each master setting restarts the audio thread. The clock it picks is Internal for "internal" and
// Device for a device key, on the capture side as on the render side.
TEST_F(ControlDevices, MasterSettingsChooseTheClock) {
    sim::add_device(input_device("mic", "Mic"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();

    struct Case {
        const char* master;
        const char* engine_master;
        st::ClockKind clock;
        const char* line;
    };
    // The log line checked for each case differs only in the master, so a line left by an earlier
    // case cannot match a later one.
    const std::vector<Case> cases = {
        {"internal", "internal", st::ClockKind::Internal, "master internal, 1 inputs, 1 outputs"},
        {"wasapi:capture:mic", "wasapi:capture:mic", st::ClockKind::Device,
         "master wasapi:capture:mic, 1 inputs, 1 outputs"},
        {"wasapi:render:spk", "wasapi:render:spk", st::ClockKind::Device, "master wasapi:render:spk, 1 inputs, 1 outputs"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(h.request("engine.configure", Value{{"master", c.master}})) << c.master;
        EXPECT_EQ(h.c->state().engine.master, c.engine_master) << c.master;
        EXPECT_EQ(h.c->state().engine.clock, c.clock) << c.master;
        EXPECT_TRUE(h.logged(ctl::Level::Info, std::string("audio started: 48000 Hz, block 256, ") + c.line))
            << c.master;
        EXPECT_TRUE(devices().last_failures().empty()) << c.master;
    }
}

// Edits that leave the planned devices alone only send a new graph to the running thread. An edit
// that adds a device to the plan restarts it.
TEST_F(ControlDevices, StructuralEditThatKeepsThePlanSendsAGraphAndOneThatChangesItRestarts) {
    sim::add_device(input_device("mic", "Mic"));
    sim::add_device(input_device("line", "Line"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    const std::size_t before = restarts();

    // A second strip on the mic, which is already planned: the plan stays the same.
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:mic")}}));
    // A new bus with no outputs adds no device to the plan either.
    ASSERT_TRUE(h.request("bus.add", Value{{"channels", 2}}));
    EXPECT_EQ(restarts(), before);
    // The graph reached the audio thread, which hands the old one back.
    EXPECT_TRUE(eventually([&] { return h.c->backlog_size() == 0; }));

    // Strip 2 moves to the line input, which the plan does not yet hold. This forces one restart.
    ASSERT_TRUE(h.request("strip.set_source", Value{{"strip_id", 2}, {"source", source("wasapi:capture:line")}}));
    EXPECT_EQ(restarts(), before + 1);
    // The mic from strip 1 comes first, then the line from strip 2.
    EXPECT_EQ(h.c->plan().inputs, (std::vector<std::string>{"wasapi:capture:mic", "wasapi:capture:line"}));
    EXPECT_EQ(device("wasapi:capture:line").state, st::DeviceState::Active);
}

// Two failures at once: "gone" is unplugged, and the mic's next open fails as taken by another
// application.
TEST_F(ControlDevices, UserRestartListsTheDevicesThatFailedAndIsDebounced) {
    const AudioObjectID mic = sim::add_device(input_device("mic", "Mic"));
    const AudioObjectID gone = sim::add_device(input_device("gone", "Gone"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:gone")}}));
    // The unplugged device is refreshed out of the list before the restart, so it shows as Missing
    // rather than failing to open.
    sim::remove_device(gone);
    devices().refresh_devices(*h.c, nullptr);
    // The next creation of the mic's IO proc fails with the hogged status.
    sim::inject(mic, 0, 0, sim::Op::CreateIOProc, {.status = kx_audio_io::coreaudio::kStatusHogged});
    // Discards the events so far, so the restart's notice is the only one counted.
    h.events_sent();

    ASSERT_TRUE(h.request("engine.restart_audio"));
    auto sent = notices("audio_restarted");
    ASSERT_EQ(sent.size(), 1u);
    // The first failure is spelled out and the rest are counted: two failures give "(+1 more)".
    EXPECT_EQ(sent[0]["message"], Value("Mic: device in use by another application (+1 more)"));
    EXPECT_EQ(sent[0]["level"], Value("info"));
    EXPECT_EQ(sent[0]["context"]["reason"], Value("user"));
    // Context values are strings: "false" for ok, and the failure list as JSON text, which is
    // parsed to compare it.
    EXPECT_EQ(sent[0]["context"]["ok"], Value("false"));
    EXPECT_EQ(Value::parse(sent[0]["context"]["failed"].get<std::string>()),
              Value::parse(R"([{"key":"wasapi:capture:mic","name":"Mic","error":"device in use by another application"},
                               {"key":"wasapi:capture:gone","name":"Gone","error":"device not connected"}])"));
    EXPECT_TRUE(h.logged(ctl::Level::Warn,
                         "input wasapi:capture:mic failed to open: device in use by another application"));
    // A device that failed to open is marked Error, while an absent one stays Missing.
    EXPECT_EQ(device("wasapi:capture:mic").state, st::DeviceState::Error);
    EXPECT_EQ(device("wasapi:capture:gone").state, st::DeviceState::Missing);
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Running);  // the rest runs

    // 0.4 s later: ignored, no notice; a second after the first: done.
    const std::size_t before = restarts();
    // 400 ms falls inside the one-second debounce, so this restart is skipped and logged.
    h.now += 400ms;
    ASSERT_TRUE(h.request("engine.restart_audio"));
    EXPECT_TRUE(notices("audio_restarted").empty());
    EXPECT_EQ(restarts(), before);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "audio restart ignored (less than 1 s after the previous one)"));
    // An empty result clears the injection, so the mic opens again.
    sim::inject(mic, 0, 0, sim::Op::CreateIOProc, {});
    // Removing strip 2 drops "gone" from the plan, so the next restart has nothing left to fail.
    ASSERT_TRUE(h.request("strip.remove", Value{{"strip_id", 2}}));
    // 400 + 600 ms makes a full second since the first restart. The ignored attempt did not
    // restart the debounce window.
    h.now += 600ms;
    h.events_sent();
    // Returns nothing when every device opened. With failures it returns the summary text, as in
    // the next test.
    EXPECT_EQ(devices().user_restart_audio(*h.c, "tray"), std::nullopt);
    sent = notices("audio_restarted");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["message"], Value("All devices are open again."));
    EXPECT_EQ(sent[0]["context"]["reason"], Value("tray"));
    EXPECT_EQ(sent[0]["context"]["ok"], Value("true"));
    EXPECT_EQ(sent[0]["context"]["failed"], Value("[]"));
}

// The spawn always fails, so there is never an audio thread to run.
TEST_F(ControlDevices, AnAudioThreadThatCannotStartIsReportedAsNotRunning) {
    start(true, [](kx_engine::audio::RtSetup, std::unique_ptr<kx_mixer::graph::Graph>,
                   std::shared_ptr<kx_mixer::meters::MeterStore>)
                    -> kx_proto::Result<kx_engine::audio::AudioThread, std::string> {
        return kx_proto::Err(std::string("Resource temporarily unavailable"));
    });
    EXPECT_FALSE(h.c->audio_running());
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Stopped);
    EXPECT_TRUE(h.logged(ctl::Level::Error, "audio thread failed to start: Resource temporarily unavailable"));
    h.events_sent();

    // The empty key stands for the audio thread itself, labelled "Audio engine", so the summary
    // reads "Audio engine: <error>".
    EXPECT_EQ(devices().user_restart_audio(*h.c, "user"), "Audio engine: Resource temporarily unavailable");
    auto sent = notices("audio_restarted");
    ASSERT_EQ(sent.size(), 1u);  // the user's restart reports it once
    EXPECT_EQ(sent[0]["context"]["failed"],
              Value(R"([{"key":"","name":"Audio engine","error":"Resource temporarily unavailable"}])"));

    // Any other restart tells the clients on its own.
    ASSERT_TRUE(h.request("engine.configure", Value{{"block_frames", 512}}));
    sent = notices("audio_restarted");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["level"], Value("warn"));
}

// With the null backend the list holds only the two null devices, and they are never opened.
TEST_F(ControlDevices, NullAudioListsTheTwoNullDevicesAndOpensNothing) {
    start(true);
    const st::Devices& d = h.c->state().devices;
    ASSERT_EQ(d.size(), 2u);
    const st::Device& in = d.at("wasapi:capture:kx-null-capture");
    const st::Device& out = d.at("wasapi:render:kx-null-render");
    EXPECT_EQ(in.name, "Null Input");
    EXPECT_EQ(out.name, "Null Output");
    EXPECT_EQ(in.direction, st::Direction::Input);
    EXPECT_EQ(out.direction, st::Direction::Output);
    // Both report 48000 Hz and two channels, and they stay Unused while no mix names them.
    for (const st::Device* x : {&in, &out}) {
        EXPECT_EQ(x->sample_rate, 48000u);
        EXPECT_EQ(x->channels, 2u);
        EXPECT_EQ(x->state, st::DeviceState::Unused);
    }

    ASSERT_TRUE(h.request("bus.set_outputs", outputs("wasapi:render:kx-null-render")));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:kx-null-capture")}}));
    // Two seconds keep this restart clear of the one-second debounce after the restarts made by
    // the edits above.
    h.now += 2s;
    EXPECT_EQ(devices().user_restart_audio(*h.c, "user"), std::nullopt);  // nothing the user can fix
    // Both null devices fail to open and are marked Error, yet the engine runs on the internal
    // clock.
    EXPECT_EQ(device("wasapi:capture:kx-null-capture").state, st::DeviceState::Error);
    EXPECT_EQ(device("wasapi:render:kx-null-render").state, st::DeviceState::Error);
    EXPECT_EQ(h.c->state().engine.clock, st::ClockKind::Internal);
    EXPECT_EQ(h.c->state().engine.status, st::EngineStatus::Running);
    EXPECT_TRUE(h.logged(ctl::Level::Warn,
                         "master wasapi:render:kx-null-render failed to open: unsupported: null audio backend: "
                         "devices are never opened; using the internal clock"));
}

// Shows three things: a device's channel count is capped in the list, an unplugged device named by
// the mix keeps an entry, and how that entry is named.
TEST_F(ControlDevices, TheListCapsChannelsAndKeepsPlaceholdersForAbsentDevices) {
    // A 128-channel input is listed with 64 channels.
    sim::add_device(input_device("big", "Big Desk", 128));
    const AudioObjectID mic = sim::add_device(input_device("mic", "Mic", 1));
    sim::add_device(output_device("spk", "Spk"));
    start();
    EXPECT_EQ(device("wasapi:capture:big").channels, 64u);
    ASSERT_TRUE(h.request("bus.set_outputs", outputs("wasapi:render:spk")));
    // A mono strip, using only channel 0 of the one-channel mic.
    ASSERT_TRUE(h.request("strip.add", Value{{"source", Value{{"device", "wasapi:capture:mic"}, {"channels", {0}}}}}));
    ASSERT_EQ(device("wasapi:capture:mic").state, st::DeviceState::Active);

    // Unplugged while the mix names it: kept with its name and channels.
    sim::remove_device(mic);
    // Passing nullptr means no remembered names are used.
    devices().refresh_devices(*h.c, nullptr);
    {
        const st::Device& gone = device("wasapi:capture:mic");
        EXPECT_EQ(gone.name, "Mic");
        EXPECT_EQ(gone.channels, 1u);
        EXPECT_EQ(gone.state, st::DeviceState::Missing);
        EXPECT_EQ(gone.sample_rate, 48000u);
        EXPECT_EQ(gone.direction, st::Direction::Input);
    }
    // device_name falls back to the key itself for a key that is not listed.
    EXPECT_EQ(ctl::device_name(h.c->state(), "wasapi:capture:mic"), "Mic");
    EXPECT_EQ(ctl::device_name(h.c->state(), "wasapi:capture:x"), "wasapi:capture:x");
    EXPECT_EQ(ctl::device_label(h.c->state(), ""), "Audio engine");

    // Without an entry of its own, the name the mix file remembered, else
    // the key.
    h.c->state_for_edit().devices.erase("wasapi:capture:mic");
    const std::map<std::string, std::string> names{{"wasapi:capture:mic", "USB Mic"}};
    devices().refresh_devices(*h.c, &names);
    EXPECT_EQ(device("wasapi:capture:mic").name, "USB Mic");
    EXPECT_EQ(device("wasapi:capture:mic").channels, 2u);
    // Without the entry and without a map, the key itself becomes the name.
    h.c->state_for_edit().devices.erase("wasapi:capture:mic");
    devices().refresh_devices(*h.c, nullptr);
    EXPECT_EQ(device("wasapi:capture:mic").name, "wasapi:capture:mic");

    // Once nothing names it, it leaves the list.
    ASSERT_TRUE(h.request("strip.remove", Value{{"strip_id", 1}}));
    EXPECT_FALSE(h.c->state().devices.contains("wasapi:capture:mic"));
}

// Shows the reopen back-off for a lost input and how it returns without restarting audio.
TEST_F(ControlDevices, ALostInputIsRetriedWithTheBackOffAndSplicedInWhenItReturns) {
    const AudioObjectID mic = sim::add_device(input_device("mic", "Mic"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    h.events_sent();
    const std::size_t before = restarts();

    sim::remove_device(mic);
    // The loss is noticed on the device's own thread, so the test ticks until the controller has
    // recorded it.
    ASSERT_TRUE(eventually([&] { return devices().lost().contains("wasapi:capture:mic"); }));
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "input wasapi:capture:mic lost: device invalidated"));
    EXPECT_EQ(device("wasapi:capture:mic").state, st::DeviceState::Missing);
    auto lost = notices("device_lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0]["message"], Value("Mic disconnected"));
    EXPECT_EQ(lost[0]["context"]["device"], Value("wasapi:capture:mic"));
    // The first reopen pass is due 500 ms after the loss.
    EXPECT_EQ(devices().reopen_at(), h.now + 500ms);

    // A second loss of the same key changes nothing.
    devices().device_lost(*h.c, "wasapi:capture:mic");
    EXPECT_TRUE(notices("device_lost").empty());
    EXPECT_EQ(devices().reopen_at(), h.now + 500ms);

    // Still away: passes after 0.5 s, then 1 s, 2 s and every 5 s.
    for (auto wait : {500ms, 1000ms, 2000ms, 5000ms, 5000ms}) {
        ASSERT_EQ(devices().reopen_at(), h.now + wait);
        h.now += wait - 1ms;
        h.c->tick();
        ASSERT_EQ(devices().reopen_at(), h.now + 1ms) << "not due yet";
        h.now += 1ms;
        h.c->tick();
    }
    // Five failed passes leave the step at 3. The last two waits were both 5 s, so the step stops
    // rising there.
    EXPECT_EQ(devices().reopen_step(), 3u);
    // Failed reopen passes never restart the audio thread.
    EXPECT_EQ(restarts(), before);

    // Plugged in again: the device-list change brings the pass forward.
    sim::add_device(input_device("mic", "Mic"));
    // A change in the device list makes the pending pass due at once.
    devices().devices_changed(*h.c);
    EXPECT_EQ(devices().reopen_at(), h.now);
    // This pass finds the mic with its old channel count and splices it into the running thread.
    // Nothing remains lost and no further pass is scheduled.
    h.c->tick();
    EXPECT_TRUE(devices().lost().empty());
    EXPECT_EQ(devices().reopen_at(), std::nullopt);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "wasapi:capture:mic reconnected (spliced in)"));
    EXPECT_EQ(restarts(), before);
    EXPECT_EQ(device("wasapi:capture:mic").state, st::DeviceState::Active);
    auto back = notices("device_restored");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["message"], Value("Mic reconnected"));
    EXPECT_EQ(back[0]["level"], Value("info"));
    // The audio thread takes the new port and hands the dead one back.
    EXPECT_TRUE(eventually([&] { return h.c->backlog_size() == 0; }));
}

// The mic comes back with 4 channels instead of 2. It cannot be spliced in, so its reconnection
// restarts audio with the new count in the plan.
TEST_F(ControlDevices, AnInputThatReturnsWithOtherChannelsRestartsAudio) {
    const AudioObjectID mic = sim::add_device(input_device("mic", "Mic"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    const std::size_t before = restarts();

    sim::remove_device(mic);
    ASSERT_TRUE(eventually([&] { return devices().lost().contains("wasapi:capture:mic"); }));
    sim::add_device(input_device("mic", "Mic", 4));
    devices().devices_changed(*h.c);
    h.c->tick();
    EXPECT_TRUE(h.logged(ctl::Level::Info, "wasapi:capture:mic reconnected (audio restarted)"));
    EXPECT_EQ(restarts(), before + 1);
    EXPECT_EQ(devices().current_plan().input_channels, (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(device("wasapi:capture:mic").state, st::DeviceState::Active);
}

// Losing the master output moves the engine to the internal clock while the master setting still
// names the speakers. Its return brings the device clock back.
TEST_F(ControlDevices, ALostMasterFallsBackToTheInternalClockAndComesBack) {
    sim::add_device(input_device("mic", "Mic"));
    const AudioObjectID spk = sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    ASSERT_EQ(h.c->state().engine.clock, st::ClockKind::Device);
    h.events_sent();

    sim::remove_device(spk);
    ASSERT_TRUE(eventually([&] { return h.c->state().engine.clock == st::ClockKind::Internal; }));
    EXPECT_EQ(device("wasapi:render:spk").state, st::DeviceState::Missing);
    EXPECT_EQ(h.c->state().engine.master, "wasapi:render:spk");
    // driver_missing is left out of the list; only the order of the loss notices is checked.
    const auto events = h.events_sent();
    std::vector<std::string> codes;
    for (const auto& e : events)
        if (e["event"] == Value("notice") && e["data"]["code"] != Value("driver_missing"))
            codes.push_back(e["data"]["code"].get<std::string>());
    EXPECT_EQ(codes, (std::vector<std::string>{"device_lost", "master_fallback"}));

    // The returned speakers are spliced in first; the device clock follows once the master
    // delivers again.
    sim::add_device(output_device("spk", "Spk"));
    devices().devices_changed(*h.c);
    h.c->tick();
    EXPECT_TRUE(h.logged(ctl::Level::Info, "wasapi:render:spk reconnected (spliced in)"));
    ASSERT_TRUE(eventually([&] { return h.c->state().engine.clock == st::ClockKind::Device; }));
    EXPECT_TRUE(h.logged(ctl::Level::Info, "master wasapi:render:spk clocks the engine again"));
    EXPECT_EQ(device("wasapi:render:spk").state, st::DeviceState::Active);
}

// Worked through: 0, 10 and 20 s make three announcements within the minute. 30 s is a fourth, so
// it is swallowed and the minute restarts at 30. 89 s is 59 s later and swallowed, restarting at
// 89. 149 s comes exactly 60 s after that and is made. 150 s is the second in the new minute.
TEST(ControlDeviceRules, FlappingAnnouncesThreeInAMinuteThenWaitsForQuiet) {
    ctl::Flapping f;
    const ctl::Instant t0 = ctl::Instant{} + 1000s;
    struct Step {
        std::chrono::seconds at;
        bool made;
    };
    // Lost, restored, lost: made; the fourth within the minute is not, and
    // each swallowed one restarts the minute.
    const std::vector<Step> steps = {{0s, true}, {10s, true}, {20s, true}, {30s, false},
                                     {89s, false}, {149s, true}, {150s, true}};
    for (const auto& s : steps) EXPECT_EQ(f.announce("k", t0 + s.at), s.made) << s.at.count();
    // Each key is counted on its own, so "other" is announced at once.
    EXPECT_TRUE(f.announce("other", t0 + 150s));
}

// dedupe_failures keeps the first failure of each key in its original order, and the empty key
// counts as a key. to_json escapes quotes in names and writes an empty list as "[]".
TEST(ControlDeviceRules, FailuresKeepTheFirstOfEachKeyAndWriteCompactRecords) {
    const std::vector<ctl::Failure> in = {{"a", "input error"}, {"b", "x"}, {"a", "output error"}, {"", "spawn"}};
    EXPECT_EQ(ctl::dedupe_failures(in),
              (std::vector<ctl::Failure>{{"a", "input error"}, {"b", "x"}, {"", "spawn"}}));
    const std::vector<ctl::RestartFailure> recs = {{"k", "Mic \"1\"", "e"}};
    EXPECT_EQ(ctl::to_json(recs), R"([{"key":"k","name":"Mic \"1\"","error":"e"}])");
    EXPECT_EQ(ctl::to_json({}), "[]");
}

// Builds stream settings from the key's prefix and the device preferences. A wasapi key gives the
// uid after the prefix, 48000 Hz, and the preferred period or else 256. vin:, app: and unknown
// keys give nothing.
TEST_F(ControlDevices, StreamConfigFollowsTheKeyAndTheDevicePreferences) {
    start(true);
    auto& prefs = h.c->settings_for_edit().devices;
    // The mic's preference is Exclusive with a 128-frame period. The boolean in its spec is then
    // true and the period 128.
    prefs["wasapi:capture:mic"] = {st::DeviceMode::Exclusive, 128};
    // The loopback entry also asks for Exclusive, but its spec's boolean comes out false, and with
    // no period set it takes 256.
    prefs["wasapi:loopback:spk"] = {st::DeviceMode::Exclusive, std::nullopt};
    using kx_audio_io::coreaudio::StreamKind;
    struct Case {
        const char* key;
        std::optional<ctl::StreamSpec> want;
    };
    const std::vector<Case> cases = {
        {"wasapi:render:spk", ctl::StreamSpec{"spk", 48000, 256, false, StreamKind::Output}},
        {"wasapi:capture:mic", ctl::StreamSpec{"mic", 48000, 128, true, StreamKind::Input}},
        {"wasapi:loopback:spk", ctl::StreamSpec{"spk", 48000, 256, false, StreamKind::Loopback}},
        {"vin:3", std::nullopt},
        {"app:com.example", std::nullopt},
        {"nonsense", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(devices().stream_config(*h.c, c.key), c.want) << c.key;
}

// A period preference for a planned device restarts audio so that only that device opens with it.
TEST_F(ControlDevices, APreferredPeriodOpensTheDeviceWithIt) {
    sim::add_device(input_device("mic", "Mic"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    const std::size_t before = restarts();
    // Shared mode with 128 frames: the mic opens at 128 while the speakers stay at 256.
    ASSERT_TRUE(h.request("device.configure", Value{{"device", "wasapi:capture:mic"}, {"mode", "shared"}, {"period_frames", 128}}));
    EXPECT_EQ(restarts(), before + 1);  // the device is in the plan
    EXPECT_EQ(device("wasapi:capture:mic").period_frames, 128u);
    EXPECT_EQ(device("wasapi:render:spk").period_frames, 256u);
}

// Each cycle is lost at t and restored at t+10 s. Events: lost 0, restored 10, lost 20 (the third,
// announced), restored 30, lost 40 and restored 50 (all swallowed, the minute restarting each
// time). After 60 s more, the loss at 120 s comes 70 s after the last one and is announced again.
TEST_F(ControlDevices, ADeviceThatKeepsDroppingOutIsAnnouncedThreeTimesThenAfterAQuietMinute) {
    sim::add_device(input_device("mic", "Mic"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    h.events_sent();
    const std::string key = "wasapi:capture:mic";
    // Lost and back every ten seconds; each time the device list brings it
    // back at the next step.
    std::vector<std::string> announced;
    // Every cycle moves the clock on by 20 s and collects only the notices of that cycle.
    const auto cycle = [&] {
        devices().device_lost(*h.c, key);
        h.now += 10s;
        devices().devices_changed(*h.c);
        h.c->tick();
        ASSERT_TRUE(devices().lost().empty());
        h.now += 10s;
        for (const auto& e : h.events_sent())
            if (e["event"] == Value("notice") && e["data"]["code"] != Value("driver_missing"))
                announced.push_back(e["data"]["code"].get<std::string>());
    };
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_EQ(announced, (std::vector<std::string>{"device_lost", "device_restored", "device_lost"}));
    EXPECT_EQ(device(key).state, st::DeviceState::Active);  // restored every time, announced or not

    announced.clear();
    h.now += 60s;
    cycle();
    EXPECT_EQ(announced, (std::vector<std::string>{"device_lost", "device_restored"}));
}

// One resync event a second for 130 s is logged at 0, 60 and 120 s only.
TEST_F(ControlDevices, AudioEventsAreLoggedAndAResyncOncePerMinute) {
    start(true);
    ASSERT_TRUE(h.request("bus.set_outputs", outputs("wasapi:render:kx-null-render")));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:kx-null-capture")}}));
    using kx_engine::audio::RtEvent;
    RtEvent resync;
    resync.kind = RtEvent::resync;
    resync.direction = 0;
    resync.port = 0;
    for (int s = 0; s < 130; ++s) {
        devices().handle_events(*h.c, {resync});
        h.now += 1s;
    }
    EXPECT_EQ(h.count_logged("resync: Null Input [wasapi:capture:kx-null-capture] ring out of range, re-aligned "
                             "(further resyncs within a minute are counted in the device lines)"),
              3u);  // at 0, 60 and 120 s

    RtEvent late;
    late.kind = RtEvent::master_late;
    RtEvent back;
    back.kind = RtEvent::master_back;
    back.duration_ms = 120;
    // Port 7 names no planned input, since the plan has one. Afterwards lost() holds only the
    // output.
    RtEvent beyond = RtEvent::with_error(RtEvent::input_lost, std::nullopt);
    beyond.port = 7;
    RtEvent out_lost = RtEvent::with_error(RtEvent::output_lost, std::nullopt);
    out_lost.port = 0;
    // Late and back events of the master are only logged; a lost output is also added to the
    // reopen list.
    devices().handle_events(*h.c, {late, back, beyond, out_lost});
    EXPECT_TRUE(h.logged(ctl::Level::Info, "master wasapi:render:kx-null-render: event late (> 2 periods); internal "
                                           "clock until it returns"));
    EXPECT_TRUE(h.logged(ctl::Level::Info, "master wasapi:render:kx-null-render: events back after 120 ms"));
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "output wasapi:render:kx-null-render lost: device thread stopped"));
    EXPECT_EQ(devices().lost(), (std::set<std::string>{"wasapi:render:kx-null-render"}));
}

// With the master set to internal, both sides of one interface get their own device threads: one
// for capture, one for render.
TEST_F(ControlDevices, ADeviceUsedBothWaysKeepsBothDirectionsRunning) {
    sim::add_device({.uid = "iface", .name = "Interface", .input_buffers = {2}, .output_buffers = {2}});
    start();
    ASSERT_TRUE(h.request("engine.configure", Value{{"master", "internal"}}));
    ASSERT_TRUE(h.request("bus.set_outputs", outputs("wasapi:render:iface")));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:iface")}}));
    EXPECT_TRUE(devices().has_device_thread("wasapi:capture:iface"));
    EXPECT_TRUE(devices().has_device_thread("wasapi:render:iface"));
    EXPECT_EQ(device("wasapi:capture:iface").state, st::DeviceState::Active);
    EXPECT_EQ(device("wasapi:render:iface").state, st::DeviceState::Active);
    const auto names = thread_names();
    EXPECT_GE(names.count("dev-in0"), 1u);
    EXPECT_GE(names.count("dev-out0"), 1u);
    // Both keep delivering: nothing is reported lost.
    for (int i = 0; i < 50; ++i) {
        h.c->tick();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(devices().lost().empty());
}

// A virtual input with no cable worker gets a Missing placeholder. The plan still holds it, so the
// graph keeps a port for it.
TEST_F(ControlDevices, AVirtualEndpointWithoutTheCableWorkerGetsAnEmptyPort) {
    start(true);
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("vin:3")}}));
    const st::Device& placeholder = device("vin:3");
    EXPECT_EQ(placeholder.kind, st::DeviceKind::Virtual);
    EXPECT_EQ(placeholder.direction, st::Direction::Input);
    EXPECT_EQ(placeholder.state, st::DeviceState::Missing);
    EXPECT_EQ(h.c->plan().inputs, (std::vector<std::string>{"vin:3"}));
    h.now += 2s;
    // With no driver present, the unattached endpoint is not reported to the user.
    EXPECT_EQ(devices().user_restart_audio(*h.c, "user"), std::nullopt);  // no driver: nothing to report

    // Once the driver counts as present, the same restart reports the endpoint as not attached.
    h.c->state_for_edit().driver.present = true;
    h.now += 2s;
    EXPECT_EQ(devices().user_restart_audio(*h.c, "user"), "vin:3: virtual audio driver not attached");
}

TEST_F(ControlDevices, AReleasedKeyStopsItsDeviceThreadAndAReopenBringsItBack) {
    sim::add_device(input_device("mic", "Mic"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    mic_to_speakers();
    const std::string mic = "wasapi:capture:mic";
    ASSERT_TRUE(devices().has_device_thread(mic));
    const std::size_t before = restarts();

    // Asking for a reopen marks the key lost and makes a pass due now.
    devices().reopen_keys(*h.c, {mic});
    ASSERT_TRUE(devices().lost().contains(mic));
    EXPECT_EQ(devices().reopen_at(), h.now);

    // Released: out of the reopen list, its port emptied, its thread gone.
    devices().release_key(*h.c, mic);
    EXPECT_FALSE(devices().lost().contains(mic));
    EXPECT_FALSE(devices().has_device_thread(mic));
    EXPECT_TRUE(h.c->diagnostics().carried_totals.ports.contains(mic));
    // The emptied port reaches the audio thread, which hands the old one back.
    EXPECT_TRUE(eventually([&] { return h.c->backlog_size() == 0; }));

    // Asked back: the next pass splices it in without a restart.
    devices().reopen_keys(*h.c, {mic});
    h.c->tick();
    EXPECT_TRUE(devices().lost().empty());
    EXPECT_TRUE(devices().has_device_thread(mic));
    EXPECT_EQ(restarts(), before);

    // Nothing given and the plan unchanged: no pass.
    devices().reopen_keys(*h.c, {});
    EXPECT_EQ(devices().reopen_at(), std::nullopt);
}

// The audio thread is held still while hundreds of graphs are made. Only one graph waits at a
// time, so a later message is not stuck behind a long queue.
TEST_F(ControlDevices, EditsFasterThanTheAudioThreadKeepOneGraphWaiting) {
    start(true, [](kx_engine::audio::RtSetup setup, std::unique_ptr<kx_mixer::graph::Graph> g,
                   std::shared_ptr<kx_mixer::meters::MeterStore> meters) {
        return kx_engine::audio::start(std::move(setup), std::move(g), std::move(meters), gated_clock);
    });
    const Value null_input = source("wasapi:capture:kx-null-capture");
    ASSERT_TRUE(h.request("strip.add", Value{{"source", null_input}}));
    ASSERT_TRUE(h.c->audio_running());

    // Each edit keeps the devices, so each sends a whole graph; none can be
    // taken while the thread stands still.
    audio_gate_open = false;
    // 120 pairs of add and remove, each sending a whole graph while the thread takes nothing.
    for (int i = 0; i < 120; ++i) {
        auto added = h.request("strip.add", Value{{"source", null_input}});
        ASSERT_TRUE(added);
        // The strip_id comes from the reply to the add just made.
        ASSERT_TRUE(h.request("strip.remove", Value{{"strip_id", (*added)["strip_id"]}}));
        h.c->tick();
    }
    EXPECT_LE(h.c->backlog_size(), 1u);
    // The ring stays nearly empty: at most two of its ctl::MSG_RING slots are taken.
    EXPECT_GE(devices().audio_thread()->room(), ctl::MSG_RING - 2);

    // What is queued now waits behind one graph, not hundreds.
    h.c->send(ctl::Msg::set_latency_catch_up(true));
    EXPECT_LE(h.c->backlog_size(), 2u);

    // Once the gate opens, the backlog drains. Only the first strip is left, since each added
    // strip was removed.
    audio_gate_open = true;
    EXPECT_TRUE(eventually([&] { return h.c->backlog_size() == 0; }));
    EXPECT_EQ(h.c->state().strips.size(), 1u);
}

// Shows the running thread's counters reaching the live totals, the snapshot and the per-second
// history, and surviving a restart.
TEST_F(ControlDevices, TheRunningAudioThreadsCountersReachTheDiagnostics) {
    sim::add_device(input_device("mic", "Mic"));
    sim::add_device(output_device("spk", "Spk"));
    start();
    ASSERT_TRUE(h.request("engine.configure", Value{{"master", "internal"}}));
    mic_to_speakers();
    ASSERT_TRUE(h.c->audio_running());

    // The audio thread runs on its own clock; its cycles and its CPU time
    // show in the totals, the snapshot and the history of each second.
    // The running thread's own cycles: the totals also hold those of the
    // threads that earlier restarts stopped.
    ASSERT_TRUE(eventually([&] { return devices().audio_thread()->stats()->cycles.load() > 10; }));
    EXPECT_TRUE(eventually([&] { return h.c->live_totals().cpu_seconds > 0.0; }));
    const rpc::DiagSnapshot snap = h.c->diag_snapshot(false);
    EXPECT_GT(snap.cycles, 0u);
    EXPECT_TRUE(snap.internal_clock);
    EXPECT_GT(snap.cycle_us_p50, 0u);
    // A second of controller time closes a history entry holding both planned ports.
    h.now += 1s;
    h.c->tick();
    ASSERT_FALSE(h.c->diagnostics().history.empty());
    const auto& second = h.c->diagnostics().history.seconds().back();
    EXPECT_TRUE(second.internal_clock);
    std::set<std::string> keys;
    for (const auto& p : second.ports) keys.insert(p.key);
    EXPECT_EQ(keys, (std::set<std::string>{"wasapi:capture:mic", "wasapi:render:spk"}));

    // A restart keeps what the stopped thread counted.
    const std::uint64_t before = h.c->live_totals().cycles;
    ASSERT_TRUE(h.request("engine.configure", Value{{"block_frames", 512}}));
    EXPECT_GE(h.c->live_totals().cycles, before);
}

// The recorder hears of a new audio thread first: a rate change during a
// take stops the take before the restart is logged and published.
TEST_F(ControlDevices, ARateChangeDuringATakeStopsItBeforeTheRestartIsLogged) {
    std::filesystem::create_directories(h.dir / "takes");
    start(true);
    recorded_strip();
    ASSERT_TRUE(h.request("recorder.start"));
    // An empty backlog means the take's tap reached the audio thread before the rate changes.
    ASSERT_TRUE(eventually([&] { return h.c->backlog_size() == 0; }));

    // The take is stopped with SampleRateChanged before "audio started" is logged for the new
    // 44100 Hz thread.
    ASSERT_TRUE(h.request("engine.configure", Value{{"sample_rate", 44100}}));
    EXPECT_EQ(lines_of({"recording stopping: ", "audio started: 44100 Hz"}),
              (std::vector<std::string>{"recording stopping: SampleRateChanged",
                                        "audio started: 44100 Hz, block 256, master internal, 1 inputs, 0 outputs"}));
    ASSERT_TRUE(eventually([&] { return h.c->recorder().take_ended(); }));
    const auto& rec = h.c->state().recorder;
    EXPECT_EQ(rec.take->stop_reason, kx_proto::recorder::RecorderStopReason::SampleRateChanged);
    // A take stopped by a rate change leaves the recorder in Error.
    EXPECT_EQ(rec.status, kx_proto::recorder::RecorderStatus::Error);
}

// A stopping audio thread hands its taps to the recorder before a tap still
// waiting in the backlog is handed back. Here the thread still holds the tap
// of a take that ended without it, while the next take's tap waits behind a
// graph: the new thread must get the waiting tap, and the take goes on.
TEST_F(ControlDevices, AStopHandsTheThreadsTapBackBeforeTheOneWaitingInTheBacklog) {
    std::filesystem::create_directories(h.dir / "takes");
    start(true, [](kx_engine::audio::RtSetup setup, std::unique_ptr<kx_mixer::graph::Graph> g,
                   std::shared_ptr<kx_mixer::meters::MeterStore> meters) {
        return kx_engine::audio::start(std::move(setup), std::move(g), std::move(meters), gated_clock);
    });
    recorded_strip();

    // The first take's tap reaches the thread, which then stands still.
    ASSERT_TRUE(h.request("recorder.start"));
    ASSERT_TRUE(eventually([&] { return h.c->backlog_size() == 0; }));
    // Full room, kMessageRing free slots, means the thread has taken every message, the tap
    // included, before the gate shuts.
    ASSERT_TRUE(eventually([&] { return devices().audio_thread()->room() == kx_engine::audio::kMessageRing; }));
    audio_gate_open = false;
    ASSERT_TRUE(eventually([&] { return audio_parked.load(); }));

    // Its end never reaches the thread: the recorder ends it without its tap.
    ASSERT_TRUE(h.request("recorder.stop"));
    // After 4 s with no end of take from the held thread, the recorder ends the take on its own.
    // The thread keeps the old tap.
    h.now += 4s;
    ASSERT_TRUE(eventually([&] { return h.c->recorder().take_ended(); }));
    ASSERT_TRUE(h.logged(ctl::Level::Warn, "recording: no end of take from the audio thread; ending it now"));

    // One graph in the ring, the next waits in the backlog, and the second
    // take's tap behind it.
    const Value null_input = source("wasapi:capture:kx-null-capture");
    // The first graph fills the ring's waiting slot and the second goes to the backlog. The second
    // take's tap then queues behind it, making two.
    auto added = h.request("strip.add", Value{{"source", null_input}});
    ASSERT_TRUE(added);
    ASSERT_TRUE(h.request("strip.remove", Value{{"strip_id", (*added)["strip_id"]}}));
    ASSERT_EQ(h.c->backlog_size(), 1u);
    ASSERT_TRUE(h.request("recorder.start"));
    ASSERT_EQ(h.c->backlog_size(), 2u);
    const std::size_t restarts_before = restarts();

    audio_gate_open = true;
    // The block change starts a new thread. The stopped thread's tap goes back first, then the
    // backlog, so the new thread ends up with the second take's tap.
    ASSERT_TRUE(h.request("engine.configure", Value{{"block_frames", 512}}));
    ASSERT_EQ(restarts(), restarts_before + 1);
    EXPECT_EQ(h.c->backlog_size(), 0u);
    const kx_engine::record::Take* take = h.c->recorder().recorder().take();
    ASSERT_NE(take, nullptr);
    EXPECT_FALSE(take->held_tap) << "the waiting tap went to the new thread";

    // The second take records in the new thread.
    EXPECT_TRUE(eventually([&] {
        h.now += 50ms;
        return h.c->state().recorder.take && h.c->state().recorder.take->frames > 0;
    }));
    EXPECT_EQ(h.c->state().recorder.status, kx_proto::recorder::RecorderStatus::Recording);
    ASSERT_TRUE(h.request("recorder.stop"));
    EXPECT_TRUE(eventually([&] { return h.c->recorder().take_ended(); }));
    EXPECT_GT(h.c->state().recorder.take->frames, 0u);
}
