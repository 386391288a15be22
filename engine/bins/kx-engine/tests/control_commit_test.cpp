// Commits, audio messages and notices.
#include "control_fixture.hpp"
#include "kx_audio_io/ring.hpp"
#include "kx_mixer/record.hpp"

using namespace control_test;

namespace {

// Used as a mutate body. It always overwrites bus 1's name and returns a default Check, which the
// tests treat as success, so whether a revision follows depends only on whether the name actually
// changed.
st::Check rename_bus(st::EngineState& s, const char* name) {
    s.buses.at(1).name = name;
    return {};
}

// Reads the float a set_param message carries, so the tests can check the order in which messages
// leave the ring by their values.
float param_value(const ctl::Msg& m) { return m.mix.value; }

}  // namespace

// Two real renames each publish one state_delta, with revisions n+1 and n+2. The repeated
// "Monitor" rename and the empty commit publish nothing and leave the revision alone.
TEST(ControlCommit, EachNonEmptyDeltaRaisesTheRevisionByOneAndAnEmptyOneNothing) {
    Harness h;
    h.start();
    h.events_sent();  // what the start published
    // Taken after the start's events were drained, so it counts only this test's commits.
    const std::uint64_t n = h.c->state().rev;
    ASSERT_TRUE(h.c->mutate([](st::EngineState& s) { return rename_bus(s, "Main"); }));
    ASSERT_TRUE(h.c->mutate([](st::EngineState& s) { return rename_bus(s, "Monitor"); }));
    ASSERT_TRUE(h.c->mutate([](st::EngineState& s) { return rename_bus(s, "Monitor"); }));  // no change
    h.c->commit({});
    EXPECT_EQ(h.c->state().rev, n + 2);

    const auto ev = h.events_sent();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["event"], "state_delta");
    EXPECT_EQ(ev[0]["data"]["rev"], n + 1);
    EXPECT_EQ(ev[0]["data"]["ops"], Value::parse(R"([{"op":"replace","path":"/buses/1/name","value":"Main"}])"));
    EXPECT_EQ(ev[1]["data"]["rev"], n + 2);
}

TEST(ControlCommit, RecorderSelectionChangesScheduleSettingsOnlyWhenTheyDiffer) {
    Harness h;
    h.start();
    h.events_sent();  // what the start published
    ASSERT_FALSE(h.c->settings_dirty_since());
    h.now += 5s;
    auto mode = [&](const char* m) {
        return h.request("patch", Value{{"ops", {{{"op", "replace"}, {"path", "/recorder/selection/mode"}, {"value", m}}}}});
    };
    ASSERT_TRUE(mode("both"));
    // The dirty mark records the time the settings first differed, here the harness clock advanced
    // by 5 s.
    EXPECT_EQ(h.c->settings_dirty_since(), h.now);
    EXPECT_EQ(h.c->settings().recorder.mode, kx_proto::recorder::RecorderMode::Both);
    EXPECT_EQ(h.events_sent().size(), 1u);

    // Saved, then set back by a commit that does not touch the selection:
    // nothing is scheduled.
    h.c->autosave(true);
    ASSERT_FALSE(h.c->settings_dirty_since());
    ASSERT_TRUE(h.c->mutate([](st::EngineState& s) { return rename_bus(s, "Main"); }));
    EXPECT_FALSE(h.c->settings_dirty_since());
    ASSERT_TRUE(mode("separate"));
    EXPECT_TRUE(h.c->settings_dirty_since());
}

// A device key goes into "context" only when one is passed. Every notice is sent and logged
// immediately, so none stays pending.
TEST(ControlCommit, NoticesCarryTheDeviceOnlyWhenGivenAndGoOutAtOnce) {
    Harness h;
    h.start();
    h.events_sent();  // what the start published
    h.c->notice(rpc::NoticeLevel::Warn, rpc::NoticeCode::DeviceLost, "Mic was lost.", "wasapi:capture:mic");
    h.c->notice(rpc::NoticeLevel::Info, rpc::NoticeCode::DriverMissing, "the driver is not installed");
    const auto ev = h.events_sent();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], Value::parse(R"({"event":"notice","data":{"level":"warn","code":"device_lost",
        "message":"Mic was lost.","context":{"device":"wasapi:capture:mic"}}})"));
    EXPECT_FALSE(ev[1]["data"].contains("context"));
    EXPECT_TRUE(h.logged(ctl::Level::Info, "notice DeviceLost: Mic was lost."));
    EXPECT_TRUE(h.c->pending_notices().empty());
}

TEST(ControlCommit, FullRingKeepsMessagesInTheBacklogInOrder) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.c->audio_running());
    (void)h.sent();  // what the start itself sent
    auto& rx = h.audio.ends->messages;
    ASSERT_TRUE(rx.empty());

    // The ring holds 4096 messages. Of 4099 sends carrying 0..4098, the first 4096 fill the ring
    // and 4096, 4097 and 4098 wait in the backlog.
    for (int i = 0; i < 4096 + 3; ++i) h.c->send(ctl::Msg::set_param({}, float(i)));
    EXPECT_EQ(rx.size(), 4096u);
    EXPECT_EQ(h.c->backlog_size(), 3u);

    // The audio thread reads two: the two oldest waiting go out on the next
    // push, the newest keeps waiting, and a later send queues behind it.
    ASSERT_EQ(param_value(*rx.pop()), 0.0f);
    ASSERT_EQ(param_value(*rx.pop()), 1.0f);
    // Pushing fills only the two slots the reads freed: 4096 and 4097 move in, and 4098 stays
    // behind.
    h.c->push_backlog();
    EXPECT_EQ(h.c->backlog_size(), 1u);
    // A send made while the backlog is not empty joins its end instead of taking a free ring slot,
    // so -1 still arrives after 4098.
    h.c->send(ctl::Msg::set_param({}, -1.0f));
    EXPECT_EQ(h.c->backlog_size(), 2u);

    std::vector<float> got;
    // Drains until both are empty, alternating audio-side reads with pushes.
    while (h.c->backlog_size() > 0 || !rx.empty()) {
        while (auto m = rx.pop()) got.push_back(param_value(*m));
        h.c->push_backlog();
    }
    // That is 4094 left in the ring, plus 4096, 4097, 4098 and -1, so got[i] equals i + 2 except
    // for the final -1.
    ASSERT_EQ(got.size(), 4096u + 2u);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], float(i + 2)) << i;
    EXPECT_EQ(got.back(), -1.0f);
}

// With the audio thread refused, every message is disposed of at send time and none is kept in the
// backlog.
TEST(ControlCommit, WithoutAnAudioThreadMessagesAreDisposedAtOnce) {
    Harness h;
    h.audio.refuse = "no thread";
    h.start();
    ASSERT_FALSE(h.c->audio_running());
    // Two takes' taps: each is freed at once, which its rings' readers see.
    std::vector<kx_audio_io::ring::SampleConsumer> samples;
    std::vector<kx_audio_io::ring::Consumer<kx_mixer::record::RecBlock>> blocks;
    for (int i = 0; i < 2; ++i) {
        auto [stx, srx] = kx_audio_io::ring::make_samples(1024);
        auto [btx, brx] = kx_audio_io::ring::make<kx_mixer::record::RecBlock>(16);
        samples.push_back(std::move(srx));
        blocks.push_back(std::move(brx));
        h.c->send(ctl::Msg::attach_recorder(std::make_unique<kx_mixer::record::RecRt>(
            std::vector<kx_mixer::record::RecLineSpec>{}, true, false, std::move(stx), std::move(btx))));
    }
    h.c->send(ctl::Msg::set_latency_catch_up(false));
    h.c->send(ctl::Msg::swap_graph(nullptr));
    // Disposing of an attach_recorder message frees its RecRt, which releases both ring producers;
    // the readers observe this as producer_released.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(samples[i].producer_released()) << i;
        EXPECT_TRUE(blocks[i].producer_released()) << i;
    }
    EXPECT_EQ(h.c->backlog_size(), 0u);
}

// Texts without a specific code, including the empty string, fall back to DriverDetached.
TEST(ControlCommit, NoticeCodesOfDriverStatusTexts) {
    const std::vector<std::pair<const char*, rpc::NoticeCode>> cases = {
        {"driver_missing", rpc::NoticeCode::DriverMissing},
        {"driver_busy", rpc::NoticeCode::DriverBusy},
        {"driver_access_denied", rpc::NoticeCode::DriverAccessDenied},
        {"driver_preempted", rpc::NoticeCode::DriverPreempted},
        {"driver_version_mismatch", rpc::NoticeCode::DriverVersionMismatch},
        {"driver_gone_strange", rpc::NoticeCode::DriverDetached},
        {"", rpc::NoticeCode::DriverDetached},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(ctl::notice_code(text), code) << text;
    EXPECT_EQ(ctl::describe(std::nullopt), "device thread stopped");
    EXPECT_EQ(ctl::describe(std::string("device invalidated")), "device invalidated");
}
