// Edits and their follow-up: parameter messages for a patch, a new graph or
// an audio restart for a structural change, device and engine settings.
#include "control_fixture.hpp"

using namespace control_test;

namespace {

Value op(const char* path, Value v) { return Value{{"op", "replace"}, {"path", path}, {"value", std::move(v)}}; }

Value source(const char* device) { return Value{{"device", device}, {"channels", {0, 1}}}; }

// The kinds of the parameter messages sent, in order, with their strip.
struct Sent {
    int kind;
    std::uint32_t element;
    friend bool operator==(const Sent&, const Sent&) = default;
};

std::vector<Sent> params_of(const std::vector<ctl::Msg>& sent) {
    std::vector<Sent> out;
    for (const auto& m : sent)
        if (m.tag == ctl::Msg::param)
            out.push_back({int(m.mix.value), static_cast<std::uint32_t>(m.mix.param.index)});
    return out;
}

// Every parameter becomes one message carrying its kind (and the strip of
// the two ducking-group kinds).
ctl::Seams with_param_msgs(Harness& h) {
    ctl::Seams s = h.audio_seams();
    s.audio.param_msg = [](const ctl::Control&, const kx_proto::patch::Param& p, const kx_proto::patch::PatchValue&) {
        kx_mixer::graph::ParamMsg target;
        if (const auto* g = p.get_if<kx_proto::patch::Param::PriorityGroup>()) target.index = g->strip;
        if (const auto* g = p.get_if<kx_proto::patch::Param::DuckGroups>()) target.index = g->strip;
        return std::optional<ctl::Msg>(ctl::Msg::set_param(target, float(int(p.kind()))));
    };
    return s;
}

}  // namespace

TEST(ControlEdits, StructuralEditsSendAGraphWhileTheDevicesStayAndRestartOtherwise) {
    Harness h;
    int hotkey_syncs = 0;
    ctl::Seams seams = h.audio_seams();
    seams.sync_hotkeys = [&](ctl::Control&) { ++hotkey_syncs; };
    h.start(std::move(seams));
    ASSERT_EQ(h.starts, 1);
    ASSERT_TRUE(h.c->audio_running());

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
        const int starts = h.starts;
        const int graphs = h.graphs;
        h.sent.clear();
        ASSERT_TRUE(h.request(c.method, c.params)) << c.method << " " << c.params.dump();
        ++edits;
        EXPECT_EQ(h.starts, starts + (c.restart ? 1 : 0)) << c.method << " " << c.params.dump();
        EXPECT_EQ(h.graphs, graphs + (c.restart ? 0 : 1)) << c.method << " " << c.params.dump();
        if (!c.restart) {
            ASSERT_EQ(h.sent.size(), 1u);
            EXPECT_EQ(h.sent[0].tag, ctl::Msg::graph);
        }
        EXPECT_EQ(h.c->plan().inputs, simple_plan(h.c->state()).inputs);
    }
    EXPECT_EQ(hotkey_syncs, edits);
    EXPECT_TRUE(h.c->mix_dirty_since());
}

TEST(ControlEdits, WithoutAnAudioThreadEveryStructuralEditRestarts) {
    Harness h;
    ctl::Seams seams = h.audio_seams();
    seams.audio.start = [&](ctl::Control&, const ctl::DevicePlan&) {
        ++h.starts;
        return std::unique_ptr<ctl::AudioLink>();
    };
    h.start(std::move(seams));
    ASSERT_TRUE(h.request("bus.add", Value{{"channels", 2}}));
    ASSERT_TRUE(h.request("bus.add", Value{{"channels", 1}}));
    EXPECT_EQ(h.starts, 3);
    EXPECT_EQ(h.graphs, 0);
}

TEST(ControlEdits, PatchSendsOneMessagePerParameterInOrderAndMarksTheMix) {
    Harness h;
    h.start(with_param_msgs(h));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:mic")}}));
    h.c->autosave(true);
    ASSERT_FALSE(h.c->mix_dirty_since());
    h.sent.clear();
    h.events_sent();

    // Only the recorder selection: a new revision, no unsaved mix.
    const std::uint64_t rev = h.c->state().rev;
    auto sel = h.request("patch", Value{{"ops", {op("/recorder/selection/mode", "both"), op("/recorder/selection/tap", "pre")}}});
    ASSERT_TRUE(sel);
    EXPECT_EQ((*sel)["rev"], rev + 1);
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_TRUE(h.c->settings_dirty_since());

    h.sent.clear();
    auto mix = h.request("patch", Value{{"ops", {op("/strips/1/pan", 0.5), op("/buses/1/fader_db", -3.0),
                                                  op("/strips/1/mute", true)}}});
    ASSERT_TRUE(mix);
    EXPECT_EQ((*mix)["rev"], rev + 2);
    EXPECT_EQ(h.c->mix_dirty_since(), h.now);
    EXPECT_EQ(params_of(h.sent), (std::vector<Sent>{{2, 0}, {3, 0}, {4, 0}}));
    EXPECT_EQ(h.events_sent().size(), 2u);
}

TEST(ControlEdits, GroupTablePatchResendsEveryStripsGroupMessagesOnce) {
    Harness h;
    h.start(with_param_msgs(h));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:mic")}}));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", source("wasapi:capture:line")}}));
    h.sent.clear();
    const Value two = Value::parse(R"([{"id":1},{"id":2,"name":"Voice"}])");
    const Value one = Value::parse(R"([{"id":1,"name":"Main"}])");
    ASSERT_TRUE(h.request("patch", Value{{"ops", {op("/ducking/groups", two), op("/ducking/groups", one)}}}));
    // Two table messages, then per strip its key group and its ducked-by mask.
    EXPECT_EQ(params_of(h.sent), (std::vector<Sent>{{26, 0}, {26, 0}, {20, 1}, {23, 1}, {20, 2}, {23, 2}}));
}

TEST(ControlEdits, DeviceConfigureSavesPreferencesAndRestartsOnlyForADeviceInUse) {
    Harness h;
    h.start(h.audio_seams());
    ASSERT_TRUE(h.request("bus.set_outputs",
                          Value{{"bus_id", 1}, {"outputs", {{{"device", "wasapi:render:spk"}, {"first_channel", 0}}}}}));
    const int starts = h.starts;

    ASSERT_TRUE(h.request("device.configure",
                          Value{{"device", "wasapi:render:phones"}, {"mode", "exclusive"}, {"period_frames", 128}}));
    EXPECT_EQ(h.starts, starts);
    EXPECT_EQ(h.c->settings_dirty_since(), h.now);
    // A later change without a period keeps the stored one.
    ASSERT_TRUE(h.request("device.configure", Value{{"device", "wasapi:render:phones"}, {"mode", "shared"}}));
    const auto& prefs = h.c->settings().devices.at("wasapi:render:phones");
    EXPECT_EQ(prefs.mode, st::DeviceMode::Shared);
    EXPECT_EQ(prefs.period_frames, 128u);
    EXPECT_EQ(h.starts, starts);

    ASSERT_TRUE(h.request("device.configure", Value{{"device", "wasapi:render:spk"}, {"mode", "exclusive"}}));
    EXPECT_EQ(h.starts, starts + 1);
    EXPECT_FALSE(h.c->settings().devices.at("wasapi:render:spk").period_frames);
}

TEST(ControlEdits, EngineConfigureSendsTheLatencySwitchAloneAndRestartsForAnythingElse) {
    Harness h;
    h.start(h.audio_seams());
    const int starts = h.starts;
    h.sent.clear();

    ASSERT_TRUE(h.request("engine.configure", Value{{"latency_catch_up", false}}));
    EXPECT_EQ(h.starts, starts);
    ASSERT_EQ(h.sent.size(), 1u);
    ASSERT_EQ(h.sent[0].tag, ctl::Msg::latency_catch_up);
    EXPECT_FALSE(h.sent[0].flag);
    EXPECT_FALSE(h.c->settings().engine.latency_catch_up);

    ASSERT_TRUE(h.request("engine.configure", Value::object()));
    EXPECT_EQ(h.starts, starts + 1);

    ASSERT_TRUE(h.request("engine.configure", Value{{"sample_rate", 96000}, {"master", "internal"}}));
    EXPECT_EQ(h.starts, starts + 2);
    EXPECT_EQ(h.c->settings().engine.sample_rate, 96000u);
    EXPECT_EQ(h.c->settings().engine.master, "internal");
    EXPECT_EQ(h.c->state().engine.sample_rate, 96000u);
    EXPECT_EQ(h.c->settings_dirty_since(), h.now);
}

TEST(ControlEdits, DevicePreferencesStopAtWhatSettingsJsonCanHold) {
    Harness h;
    h.start(h.audio_seams());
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
    Harness h;
    std::vector<std::string> calls;
    struct Lines final : ctl::RecorderLink {
        explicit Lines(std::vector<std::string>* c) : calls(c) {}
        void refresh_lines(st::EngineState& s) override {
            calls->push_back("recorder lines");
            s.prune_recorder_selection();
        }
        std::vector<std::string>* calls;
    };
    ctl::Seams seams = h.audio_seams();
    auto devices = seams.audio.refresh_devices;
    seams.audio.refresh_devices = [&, devices](ctl::Control& c, const std::map<std::string, std::string>* names) {
        calls.push_back(names ? "devices with names" : "devices");
        devices(c, names);
    };
    seams.audio.graph_msg = [&](ctl::Control&, const ctl::DevicePlan&) {
        calls.push_back("graph");
        return std::optional<ctl::Msg>(ctl::Msg::swap_graph(nullptr));
    };
    seams.sync_hotkeys = [&](ctl::Control&) { calls.push_back("hotkeys"); };
    seams.recorder = std::make_shared<Lines>(&calls);
    h.start(std::move(seams));
    calls.clear();
    ASSERT_TRUE(h.request("bus.add", Value{{"channels", 2}}));
    EXPECT_EQ(calls, (std::vector<std::string>{"devices", "graph", "hotkeys", "recorder lines"}));
    EXPECT_EQ(h.c->mix_dirty_since(), h.now);
}
