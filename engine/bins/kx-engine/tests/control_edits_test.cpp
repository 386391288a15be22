// Edits and their follow-up: parameter messages for a patch, a new graph or
// an audio restart for a structural change, device and engine settings.
#include <algorithm>

#include "control_fixture.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_mixer/params.hpp"
#include "kx_platform/carbon/keys.hpp"
#include "kx_platform/carbon/sim.hpp"
#include "kx_platform/coreaudio/hardware.hpp"
#include "kx_proto/state/ducking.hpp"

using namespace control_test;

namespace {

namespace csim = kx_platform::carbon::sim;
namespace pk = kx_mixer::graph::param_kind;

Value op(const char* path, Value v) { return Value{{"op", "replace"}, {"path", path}, {"value", std::move(v)}}; }

Value source(const char* device) { return Value{{"device", device}, {"channels", {0, 1}}}; }

constexpr UInt32 kCtrlAlt = controlKey | optionKey;

// A hot key on Ctrl+Alt+M that mutes bus 1.
Value mute_key() {
    return Value{{"bindings",
                  {Value{{"id", 7},
                         {"keys", "Ctrl+Alt+M"},
                         {"action", Value{{"type", "toggle_mute"}, {"target", {{"bus", 1}}}}}}}}};
}

// The keyboard stand-in as it was before the test, whatever the test left.
struct CarbonReset {
    CarbonReset() { csim::reset(); }
    ~CarbonReset() { csim::reset(); }
};

// The platform's own registrar, counting the registrations asked of it.
struct CountingRegistrar final : kx_engine::hotkeys::Registrar {
    explicit CountingRegistrar(int* n) : n(n) {}
    kx_engine::hotkeys::Registration register_hotkey(std::int32_t id, std::uint32_t modifiers,
                                                     std::uint32_t key) override {
        ++*n;
        return real.register_hotkey(id, modifiers, key);
    }
    void unregister_hotkey(std::int32_t id) override { real.unregister_hotkey(id); }
    kx_engine::hotkeys::Platform real{kx_engine::win::WindowHandle{}};
    int* n;
};

// The parameter messages sent, in order: kind, graph position and value.
struct Sent {
    std::uint8_t kind;
    std::size_t element;
    float value;
    friend bool operator==(const Sent&, const Sent&) = default;
};

std::vector<Sent> params_of(const std::vector<ctl::Msg>& sent) {
    std::vector<Sent> out;
    for (const auto& m : sent)
        if (m.tag == ctl::Msg::param) out.push_back({m.mix.param.kind, m.mix.param.index, m.mix.value});
    return out;
}

// The devices of the strips, each once, in first-use order: the inputs of
// the plan while the master is an output.
std::vector<std::string> strip_sources(const st::EngineState& s) {
    std::vector<std::string> out;
    for (const auto& [id, strip] : s.strips)
        if (std::find(out.begin(), out.end(), strip.source.device) == out.end()) out.push_back(strip.source.device);
    return out;
}

}  // namespace

TEST(ControlEdits, StructuralEditsSendAGraphWhileTheDevicesStayAndRestartOtherwise) {
    CarbonReset carbon;
    Harness h;
    h.start_with_devices();
    ASSERT_EQ(h.audio.starts, 1);
    ASSERT_TRUE(h.c->audio_running());
    // A combination another program holds is tried again at every sync, so
    // the registrations asked for count the syncs.
    int syncs = 0;
    csim::hold_elsewhere(kVK_ANSI_M, kCtrlAlt);
    h.c->hotkeys().attach(*h.c, std::make_unique<CountingRegistrar>(&syncs));
    ASSERT_TRUE(h.request("hotkeys.set", mute_key()));
    ASSERT_EQ(h.c->state().hotkeys.at(0).status, st::HotkeyStatus::Conflict);
    syncs = 0;

    struct Case {
        const char* method;
        Value params;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"bus.set_outputs", Value{{"bus_id", 1}, {"outputs", {{{"device", "wasapi:render:spk"}, {"first_channel", 0}}}}},
         true},
        {"strip.add", Value{{"source", source("wasapi:capture:mic")}}, true},
        // The second strip on a device already open: a graph, nothing reopened.
        {"strip.add", Value{{"source", source("wasapi:capture:mic")}}, false},
        {"bus.add", Value{{"channels", 2}}, false},
        {"strip.set_source", Value{{"strip_id", 2}, {"source", source("wasapi:capture:line")}}, true},
        {"strip.remove", Value{{"strip_id", 2}}, true},
        {"bus.remove", Value{{"bus_id", 2}}, false},
        // Removing the only strip that used a device changes the plan.
        {"strip.remove", Value{{"strip_id", 1}}, true},
    };
    int edits = 0;
    for (const auto& c : cases) {
        const int starts = h.audio.starts;
        const int graphs = h.graphs();
        h.audio.sent.clear();
        ASSERT_TRUE(h.request(c.method, c.params)) << c.method << " " << c.params.dump();
        ++edits;
        EXPECT_EQ(h.audio.starts, starts + (c.restart ? 1 : 0)) << c.method << " " << c.params.dump();
        EXPECT_EQ(h.graphs(), graphs + (c.restart ? 0 : 1)) << c.method << " " << c.params.dump();
        if (!c.restart) {
            ASSERT_EQ(h.audio.sent.size(), 1u);
            EXPECT_EQ(h.audio.sent[0].tag, ctl::Msg::graph);
        }
        EXPECT_EQ(h.c->plan().inputs, strip_sources(h.c->state()));
    }
    EXPECT_EQ(syncs, edits);
    EXPECT_TRUE(h.c->mix_dirty_since());
}

TEST(ControlEdits, WithoutAnAudioThreadEveryStructuralEditRestarts) {
    Harness h;
    h.audio.refuse = "no thread";
    h.start_with_devices();
    ASSERT_FALSE(h.c->audio_running());
    ASSERT_TRUE(h.request("bus.add", Value{{"channels", 2}}));
    ASSERT_TRUE(h.request("bus.add", Value{{"channels", 1}}));
    // Every start is tried: at creation and after each edit.
    EXPECT_EQ(h.count_logged("audio thread failed to start: no thread"), 3u);
    EXPECT_EQ(h.graphs(), 0);
}

TEST(ControlEdits, PatchSendsOneMessagePerParameterInOrderAndMarksTheMix) {
    Harness h;
    h.start_with_devices();
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:mic")}}));
    h.c->autosave(true);
    ASSERT_FALSE(h.c->mix_dirty_since());
    (void)h.sent();
    h.audio.sent.clear();
    h.events_sent();

    // Only the recorder selection: a new revision, no unsaved mix.
    const std::uint64_t rev = h.c->state().rev;
    auto sel = h.request("patch", Value{{"ops", {op("/recorder/selection/mode", "both"), op("/recorder/selection/tap", "pre")}}});
    ASSERT_TRUE(sel);
    EXPECT_EQ((*sel)["rev"], rev + 1);
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_TRUE(h.c->settings_dirty_since());

    (void)h.sent();
    h.audio.sent.clear();
    auto mix = h.request("patch", Value{{"ops", {op("/strips/1/pan", 0.5), op("/buses/1/fader_db", -3.0),
                                                  op("/strips/1/mute", true)}}});
    ASSERT_TRUE(mix);
    EXPECT_EQ((*mix)["rev"], rev + 2);
    EXPECT_EQ(h.c->mix_dirty_since(), h.now);
    EXPECT_EQ(params_of(h.sent()),
              (std::vector<Sent>{{pk::strip_pan, 0, 0.5f}, {pk::bus_fader, 0, -3.0f}, {pk::strip_mute, 0, 1.0f}}));
    EXPECT_EQ(h.events_sent().size(), 2u);
}

TEST(ControlEdits, GroupTablePatchResendsEveryStripsGroupMessagesOnce) {
    Harness h;
    h.start_with_devices();
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:mic")}}));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:line")}}));
    (void)h.sent();
    h.audio.sent.clear();
    const Value two = Value::parse(R"([{"id":1},{"id":2,"name":"Voice"}])");
    const Value one = Value::parse(R"([{"id":1,"name":"Main"}])");
    ASSERT_TRUE(h.request("patch", Value{{"ops", {op("/ducking/groups", two), op("/ducking/groups", one)}}}));
    // The table itself is not the graph's: per strip in graph order its key
    // group, then its ducked-by mask, once for both table changes.
    std::vector<Sent> want;
    std::size_t at = 0;
    for (const auto& [id, strip] : h.c->state().strips) {
        want.push_back({pk::strip_priority_group, at, float(strip.priority_group)});
        want.push_back({pk::strip_duck_groups, at, float(st::group_mask(strip.duck_groups))});
        ++at;
    }
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(params_of(h.sent()), want);
}

TEST(ControlEdits, DeviceConfigureSavesPreferencesAndRestartsOnlyForADeviceInUse) {
    Harness h;
    h.start_with_devices();
    ASSERT_TRUE(h.request("bus.set_outputs",
                          Value{{"bus_id", 1}, {"outputs", {{{"device", "wasapi:render:spk"}, {"first_channel", 0}}}}}));
    const int starts = h.audio.starts;

    ASSERT_TRUE(h.request("device.configure",
                          Value{{"device", "wasapi:render:phones"}, {"mode", "exclusive"}, {"period_frames", 128}}));
    EXPECT_EQ(h.audio.starts, starts);
    EXPECT_EQ(h.c->settings_dirty_since(), h.now);
    // A later change without a period keeps the stored one.
    ASSERT_TRUE(h.request("device.configure", Value{{"device", "wasapi:render:phones"}, {"mode", "shared"}}));
    const auto& prefs = h.c->settings().devices.at("wasapi:render:phones");
    EXPECT_EQ(prefs.mode, st::DeviceMode::Shared);
    EXPECT_EQ(prefs.period_frames, 128u);
    EXPECT_EQ(h.audio.starts, starts);

    ASSERT_TRUE(h.request("device.configure", Value{{"device", "wasapi:render:spk"}, {"mode", "exclusive"}}));
    EXPECT_EQ(h.audio.starts, starts + 1);
    EXPECT_FALSE(h.c->settings().devices.at("wasapi:render:spk").period_frames);
}

TEST(ControlEdits, EngineConfigureSendsTheLatencySwitchAloneAndRestartsForAnythingElse) {
    Harness h;
    h.start_with_devices();
    const int starts = h.audio.starts;
    (void)h.sent();
    h.audio.sent.clear();

    ASSERT_TRUE(h.request("engine.configure", Value{{"latency_catch_up", false}}));
    EXPECT_EQ(h.audio.starts, starts);
    const auto& sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].tag, ctl::Msg::latency_catch_up);
    EXPECT_FALSE(sent[0].flag);
    EXPECT_FALSE(h.c->settings().engine.latency_catch_up);

    ASSERT_TRUE(h.request("engine.configure", Value::object()));
    EXPECT_EQ(h.audio.starts, starts + 1);

    ASSERT_TRUE(h.request("engine.configure", Value{{"sample_rate", 96000}, {"master", "internal"}}));
    EXPECT_EQ(h.audio.starts, starts + 2);
    EXPECT_EQ(h.c->settings().engine.sample_rate, 96000u);
    EXPECT_EQ(h.c->settings().engine.master, "internal");
    EXPECT_EQ(h.c->state().engine.sample_rate, 96000u);
    EXPECT_EQ(h.c->settings_dirty_since(), h.now);
}

TEST(ControlEdits, DevicePreferencesStopAtWhatSettingsJsonCanHold) {
    Harness h;
    h.start_with_devices();
    auto& devices = h.c->settings_for_edit().devices;
    for (int i = 0; devices.size() < kx_config::files::kMaxDeviceEntries; ++i)
        devices.emplace("wasapi:render:old" + std::to_string(i), kx_config::files::DevicePrefs{});
    const std::string before = h.c->state().to_json().dump();

    auto refused = h.request("device.configure", Value{{"device", "wasapi:render:spk"}, {"mode", "exclusive"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, rpc::ErrorCode::LimitExceeded);
    EXPECT_EQ(refused.error().message, "at most 256 devices can keep their settings");
    EXPECT_EQ(h.c->state().to_json().dump(), before);
    EXPECT_TRUE(h.c->settings().validate());

    // A device that already has an entry can still change it.
    devices.erase(devices.begin());
    devices.emplace("wasapi:render:spk", kx_config::files::DevicePrefs{});
    ASSERT_TRUE(h.request("device.configure", Value{{"device", "wasapi:render:spk"}, {"mode", "exclusive"}}));
    EXPECT_TRUE(h.c->settings().validate());
}

TEST(ControlEdits, StructuralFollowUpRunsInOrder) {
    namespace sim = kx_platform::coreaudio::sim;
    CarbonReset carbon;
    Harness h;
    // Each log line with the number of messages then waiting for the audio
    // thread: where the graph went out among the steps that log.
    std::vector<std::pair<std::string, std::size_t>> timeline;
    std::mutex timeline_m;
    ctl::Platform p = h.platform();
    p.log = [&h, &timeline, &timeline_m, log = p.log](ctl::Level level, std::string_view line) {
        log(level, line);
        std::lock_guard l(timeline_m);
        timeline.emplace_back(std::string(line), h.audio.ends ? h.audio.ends->messages.size() : 0);
    };
    h.start(false, true, std::move(p));

    // Each step made to show: the device list cannot be read once (logged),
    // the state holds a hot key as working whose combination another program
    // has taken (its sync reports the conflict, logged and broadcast), and
    // the recorder selection names a bus that is gone (its step drops it).
    ASSERT_TRUE(h.request("hotkeys.set", mute_key()));
    const std::vector<st::Hotkey> working = h.c->state().hotkeys;
    ASSERT_EQ(working.at(0).status, st::HotkeyStatus::Ok);
    csim::hold_elsewhere(kVK_ANSI_M, kCtrlAlt);
    h.c->hotkeys().attach(*h.c, kx_engine::win::WindowHandle{});
    ASSERT_TRUE(h.c->mutate([&](st::EngineState& s) -> st::Check {
        s.hotkeys = working;
        s.recorder.selection.sources.push_back(st::Target::bus(9));
        return {};
    }));
    sim::inject(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                sim::Op::GetSize, {.status = kAudioHardwareUnspecifiedError, .times = 1});
    (void)h.sent();
    h.audio.sent.clear();
    h.events_sent();
    {
        std::lock_guard l(timeline_m);
        timeline.clear();
    }

    ASSERT_TRUE(h.request("bus.add", Value{{"channels", 2}}));
    std::vector<std::pair<std::string, std::size_t>> steps;
    std::lock_guard l(timeline_m);
    for (const auto& [line, waiting] : timeline)
        if (line.starts_with("device enumeration failed") || line.starts_with("notice HotkeyConflict"))
            steps.emplace_back(line.substr(0, line.find(':')), waiting);
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::size_t>>{{"device enumeration failed", 0},
                                                                        {"notice HotkeyConflict", 1}}));
    const auto& sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, ctl::Msg::graph);

    // The hot keys' conflict comes before the recorder's pruned selection.
    std::vector<std::string> order;
    for (const auto& e : h.events_sent()) {
        if (e.at("event") == "notice") {
            order.push_back(e.at("data").at("code").get<std::string>());
            continue;
        }
        if (!e.at("data").contains("ops")) continue;
        for (const auto& o : e.at("data").at("ops"))
            if (o.at("path").get<std::string>().starts_with("/recorder/selection")) order.push_back("recorder selection");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"hotkey_conflict", "recorder selection"}));
    EXPECT_TRUE(h.c->state().recorder.selection.sources.empty());
    EXPECT_EQ(h.c->mix_dirty_since(), h.now);
}
