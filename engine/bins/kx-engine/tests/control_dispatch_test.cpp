// Request dispatch: every method of the vocabulary is answered, refused
// requests change nothing, held notices reach the first client once.
#include <set>

#include "control_fixture.hpp"

using namespace control_test;

namespace {

// The id sent to cable.remove, cable.rename and cable.retry. The first test expects each of those
// to be refused with DriverUnavailable, so the id never has to name a cable that exists.
const char* const kCable = "0123abcd-0123-4567-89ab-0123456789ab";

// Turns endpoint rows into the JSON array that virtual.apply takes for "render" and "capture".
// Each element keeps its row's order and carries enabled, channels and label.
Value rows(const std::vector<st::VEndpoint>& row) {
    Value out = Value::array();
    for (const auto& e : row) out.push_back(Value{{"enabled", e.enabled}, {"channels", e.channels}, {"label", e.label}});
    return out;
}

// Builds a single "replace" operation for a patch request's "ops" array, e.g. op("/buses/1/mute",
// true).
Value op(const char* path, Value v) { return Value{{"op", "replace"}, {"path", path}, {"value", std::move(v)}}; }

// Answer expected from a request: a result holding `key` (or any result
// when empty), or an error with this code and, when given, message.
struct Expect {
    bool ok = true;
    std::string key;
    // Read only when ok is false. Internal is just a default that err() always overwrites.
    rpc::ErrorCode code = rpc::ErrorCode::Internal;
    std::string message;
};
// An empty key makes check() accept any successful result, whatever its fields.
Expect ok(std::string key = {}) { return {true, std::move(key), {}, {}}; }
// An empty message makes check() compare only the error code.
Expect err(rpc::ErrorCode code, std::string message = {}) { return {false, {}, code, std::move(message)}; }

// The streamed text after each assertion is evaluated only when that assertion fails. So a.error()
// is read only for a failed answer, and a->dump() only for a successful one. The ASSERTs return
// from check() alone, so the calling test goes on.
void check(const ctl::Answer& a, const Expect& e, std::string_view what) {
    if (e.ok) {
        ASSERT_TRUE(a) << what << ": " << a.error().display();
        if (!e.key.empty()) {
            EXPECT_TRUE(a->contains(e.key)) << what << ": " << a->dump();
        }
        return;
    }
    ASSERT_FALSE(a) << what << ": " << a->dump();
    EXPECT_EQ(a.error().code, e.code) << what << ": " << a.error().display();
    if (!e.message.empty()) {
        EXPECT_EQ(a.error().message, e.message) << what;
    }
}

}  // namespace

TEST(ControlDispatch, EveryMethodOfTheVocabularyIsAnswered) {
    Harness h;
    h.start_with_devices();
    // Shared by the cable and virtual_usb.refresh cases, which all expect this exact refusal.
    const std::string no_cables = "virtual cables are not available in this engine";
    struct Case {
        const char* method;
        Value params;
        Expect expect;
    };
    // The cases run in order against one engine, and later ones depend on earlier ones. strip.add
    // makes strip 1, which is moved and then removed. bus.add makes bus 2 before it is routed and
    // removed. Profile "Late" is saved before it is loaded and deleted. voice.capture then finds
    // no strip 1.
    const std::vector<Case> cases = {
        {"hello", Value{{"protocol", 1}, {"client", "t"}, {"client_version", "1"}}, ok("state")},
        {"get_state", Value::object(), ok("rev")},
        {"ping", Value::object(), ok("rev")},
        {"diag.snapshot", Value::object(), ok("sample_rate")},
        {"diag.mark", Value::object(), ok("history_s")},
        {"patch", Value{{"ops", {op("/buses/1/mute", true)}}}, ok("rev")},
        {"strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0, 1}}}}}, ok("strip_id")},
        {"strip.set_source", Value{{"strip_id", 1}, {"source", {{"device", "wasapi:capture:line"}, {"channels", {0}}}}},
         ok()},
        {"strip.remove", Value{{"strip_id", 1}}, ok()},
        {"bus.add", Value{{"channels", 2}, {"name", "B2"}}, ok("bus_id")},
        {"bus.set_outputs", Value{{"bus_id", 2}, {"outputs", {{{"device", "wasapi:render:spk"}, {"first_channel", 0}}}}},
         ok()},
        {"bus.remove", Value{{"bus_id", 2}}, ok()},
        {"device.configure", Value{{"device", "wasapi:render:phones"}, {"mode", "exclusive"}}, ok()},
        {"engine.configure", Value{{"latency_catch_up", false}}, ok()},
        {"virtual.apply", Value{{"render", rows(st::default_render_row())}, {"capture", rows(st::default_capture_row())}},
         err(rpc::ErrorCode::DriverUnavailable, "the Lumentaris Virtual Audio driver is not installed")},
        {"profile.list", Value::object(), ok()},
        {"profile.save", Value{{"name", "Late"}}, ok()},
        {"profile.load", Value{{"name", "Late"}}, ok()},
        {"profile.delete", Value{{"name", "Late"}}, ok()},
        {"hotkeys.set", Value{{"bindings", Value::array()}}, ok("status")},
        {"settings.set", Value::object(), ok("run_value")},
        {"meters.subscribe", Value{{"rate_hz", 30}}, ok()},
        {"meters.unsubscribe", Value::object(), ok()},
        {"engine.shutdown", Value::object(), ok()},
        {"engine.restart_audio", Value::object(), ok()},
        {"eq.presets", Value::object(), ok()},
        // Strip 1 was removed above.
        {"voice.capture", Value{{"strip_id", 1}, {"seconds", 3}}, err(rpc::ErrorCode::NotFound, "no such strip")},
        {"virtual_usb.status", Value::object(), ok("status")},
        {"virtual_usb.refresh", Value::object(), err(rpc::ErrorCode::DriverUnavailable, no_cables)},
        {"cable.list", Value::object(), ok("cables")},
        {"cable.add", Value::object(), err(rpc::ErrorCode::DriverUnavailable, no_cables)},
        {"cable.remove", Value{{"id", kCable}}, err(rpc::ErrorCode::DriverUnavailable, no_cables)},
        {"cable.rename", Value{{"id", kCable}, {"name", "Chat"}}, err(rpc::ErrorCode::DriverUnavailable, no_cables)},
        {"cable.retry", Value{{"id", kCable}}, err(rpc::ErrorCode::DriverUnavailable, no_cables)},
        {"recorder.start", Value::object(), err(rpc::ErrorCode::InvalidValue, "tick at least one strip or bus to record")},
        {"recorder.stop", Value::object(), ok()},
        {"recorder.set_folder", Value{{"folder", nullptr}}, ok()},
    };

    // Counts distinct method names, so a repeated method cannot make up for one that is missing.
    std::set<std::string> methods;
    for (const auto& c : cases) {
        methods.insert(c.method);
        Slot slot;
        // Request id 1 and a fresh slot per case. The answer arrives through the slot's
        // transmitter, so it may come later than handle() returns.
        h.c->handle({parse_call(c.method, c.params), 1, slot.tx()});
        // A profile listing is answered only once the listing work has finished through the
        // harness. This checks that the slot is still empty before that.
        if (std::string_view(c.method) == "profile.list") {
            EXPECT_FALSE(slot.done()) << "a listing is answered when it has finished";
            h.finish_listing();
            h.finish_listing();
        }
        // take() yields nothing when no answer was sent. The ASSERT below stops the test there
        // instead of reading an absent answer.
        auto a = slot.take();
        ASSERT_TRUE(a) << c.method << " was not answered";
        check(*a, c.expect, c.method);
    }
    // A method added to rpc::Call::Alt without a case here makes these counts differ.
    EXPECT_EQ(methods.size(), std::variant_size_v<rpc::Call::Alt>);
    // engine.shutdown in the list is what leaves a quit requested, with the reason "user_quit".
    EXPECT_TRUE(h.c->quit_requested());
    EXPECT_EQ(h.c->quit_reason(), "user_quit");
}

TEST(ControlDispatch, RefusedRequestsLeaveTheStateByteIdentical) {
    Harness h;
    h.start_with_devices();
    // Strip 1 must exist so the strip.set_source case fails on its channel and not on a missing
    // strip.
    ASSERT_TRUE(h.request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0, 1}}}}}));
    // Saves now, so the dirty marks start clear and settings.json holds the current settings
    // before any refused request.
    h.c->autosave(true);
    // Drains what was already published, so the emptiness check later sees only events from the
    // refused requests.
    h.events_sent();
    const int starts = h.audio.starts;
    const std::string before = h.c->state().to_json().dump();
    const std::string settings_before = kx_test::slurp(h.dir / "settings.json");

    struct Case {
        const char* method;
        Value params;
        rpc::ErrorCode code;
    };
    // The first patch pairs a valid op with an invalid path. The valid mute must not be applied
    // either, since the whole state is compared after each request. The two profile cases give
    // profile.save or profile.load a field that only another profile method takes.
    const std::vector<Case> cases = {
        {"patch", Value{{"ops", {op("/buses/1/mute", true), op("/buses/1/nonsense", 1)}}}, rpc::ErrorCode::InvalidPath},
        {"patch", Value{{"ops", {op("/buses/1/fader_db", 400.0)}}}, rpc::ErrorCode::InvalidValue},
        {"strip.add", Value{{"source", {{"device", "wasapi:capture:gone"}, {"channels", {0}}}}}, rpc::ErrorCode::NotFound},
        {"strip.add", Value{{"source", {{"device", "wasapi:render:spk"}, {"channels", {0}}}}},
         rpc::ErrorCode::InvalidValue},
        {"strip.remove", Value{{"strip_id", 99}}, rpc::ErrorCode::NotFound},
        {"strip.set_source", Value{{"strip_id", 1}, {"source", {{"device", "wasapi:capture:mic"}, {"channels", {7}}}}},
         rpc::ErrorCode::InvalidValue},
        {"bus.remove", Value{{"bus_id", 99}}, rpc::ErrorCode::NotFound},
        {"bus.set_outputs", Value{{"bus_id", 99}, {"outputs", Value::array()}}, rpc::ErrorCode::NotFound},
        {"device.configure", Value{{"device", "wasapi:render:gone"}, {"mode", "shared"}}, rpc::ErrorCode::NotFound},
        {"engine.configure", Value{{"sample_rate", 12345}}, rpc::ErrorCode::InvalidValue},
        {"profile.save", Value{{"name", "Late"}, {"file", "late.kxprofile.json"}}, rpc::ErrorCode::InvalidValue},
        {"profile.load", Value{{"name", "Late"}, {"file", "late.kxprofile.json"}}, rpc::ErrorCode::InvalidValue},
        {"profile.delete", Value{{"name", "Late"}, {"overwrite", true}}, rpc::ErrorCode::InvalidValue},
    };
    for (const auto& c : cases) {
        auto a = h.request(c.method, c.params);
        ASSERT_FALSE(a) << c.method << " " << c.params.dump();
        EXPECT_EQ(a.error().code, c.code) << c.method << ": " << a.error().display();
        // Compared after every case, not only at the end, so one refusal cannot hide another's
        // change.
        EXPECT_EQ(h.c->state().to_json().dump(), before) << c.method;
    }
    EXPECT_TRUE(h.events_sent().empty());
    // No refused request may restart audio.
    EXPECT_EQ(h.audio.starts, starts);
    EXPECT_FALSE(h.c->settings_dirty_since());
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_EQ(kx_test::slurp(h.dir / "settings.json"), settings_before);

    // The error's path points at the offending field, and its message names the method that does
    // take it.
    auto file = h.request("profile.save", Value{{"name", "Late"}, {"file", "x"}});
    EXPECT_EQ(file.error().path, "/file");
    EXPECT_EQ(file.error().message, "only profile.delete takes file");
    auto overwrite = h.request("profile.delete", Value{{"name", "Late"}, {"overwrite", false}});
    EXPECT_EQ(overwrite.error().path, "/overwrite");
    EXPECT_EQ(overwrite.error().message, "only profile.save takes overwrite");
}

TEST(ControlDispatch, HeldNoticesFollowTheFirstHelloOnceInOrder) {
    Harness h;
    // Both files are unparsable, so start() recovers each one and holds a config_recovered notice
    // for it.
    kx_test::spit(h.dir / "settings.json", "{ not json");
    kx_test::spit(h.dir / "state.json", "[1, 2");
    h.start();
    ASSERT_EQ(h.c->pending_notices().size(), 2u);
    // Discards what start() published, so the counts below see only later events.
    h.events_sent();  // what the start published

    // A notice raised before any hello is not held.
    h.c->notice(rpc::NoticeLevel::Info, rpc::NoticeCode::DriverMissing, "the driver is not installed");
    auto early = h.events_sent();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0]["data"]["code"], "driver_missing");

    const Value hello{{"protocol", 1}, {"client", "a"}, {"client_version", "1"}};
    // The first hello flushes the held notices in the order they were raised: settings.json first,
    // then state.json. It also empties the held list.
    ASSERT_TRUE(h.request("hello", hello));
    EXPECT_TRUE(h.c->hello_seen());
    auto flushed = h.events_sent();
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_TRUE(flushed[0]["data"]["message"].get<std::string>().starts_with("settings.json")) << flushed[0].dump();
    EXPECT_TRUE(flushed[1]["data"]["message"].get<std::string>().starts_with("state.json")) << flushed[1].dump();
    for (const auto& e : flushed) EXPECT_EQ(e["data"]["code"], "config_recovered");
    EXPECT_TRUE(h.c->pending_notices().empty());

    // A second client's hello gets the state and no notices again; a held
    // notice after the first hello goes out at once.
    ASSERT_TRUE(h.request("hello", hello));
    EXPECT_TRUE(h.events_sent().empty());
    // Once a hello has been seen, holding a notice publishes it immediately.
    h.c->hold_notice(rpc::Notice(rpc::NoticeLevel::Warn, rpc::NoticeCode::RecorderStopped, "The recording stopped."));
    EXPECT_EQ(h.events_sent().size(), 1u);
}

TEST(ControlDispatch, ProfileListingsQueueUpToSixtyFourCallers) {
    Harness h;
    h.start();
    // The harness starts one listing at creation, so every request below has to wait in the queue.
    ASSERT_TRUE(h.c->listing_running());  // the first listing, started at creation

    // Fills the queue to its limit. The request after that is refused with Busy.
    std::vector<Slot> slots(ctl::MAX_LISTING_WAITERS);
    for (auto& s : slots) h.c->handle({parse_call("profile.list"), 1, s.tx()});
    auto refused = h.request("profile.list");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, rpc::ErrorCode::Busy);
    EXPECT_EQ(refused.error().message, "too many profile listings are waiting");

    // A profile saved while the first listing runs is in the answer: the
    // queued callers get a listing started after that one finished.
    kx_config::profiles::ProfileStore store(h.dir / "profiles");
    std::filesystem::create_directories(h.dir / "profiles");
    // Saved after the queued callers arrived but before the running listing finishes.
    ASSERT_TRUE(store.save("Night", ctl::default_mix_file(), false, {}));
    h.finish_listing();
    for (auto& s : slots) {
        auto a = s.take();
        // The slot holds an answer, and that answer is a result, not an error.
        ASSERT_TRUE(a && *a);
        // Exactly one entry, "Night": the queued callers were answered from a listing made after
        // the save, not from the one already running.
        ASSERT_EQ((*a)->size(), 1u);
        EXPECT_EQ((**a)[0]["name"], "Night");
    }
    // After every queued caller has been answered, no listing is left running.
    EXPECT_FALSE(h.c->listing_running());
}

TEST(ControlDispatch, VirtualApplyWithTheDriverPresentFailsWithItsReason) {
    Harness h;
    h.start();
    // Marks the driver present straight in the state. Returning an empty Check accepts the change.
    ASSERT_TRUE(h.c->mutate([](st::EngineState& s) -> st::Check {
        s.driver.present = true;
        return {};
    }));
    auto a = h.request("virtual.apply",
                       Value{{"render", rows(st::default_render_row())}, {"capture", rows(st::default_capture_row())}});
    ASSERT_TRUE(a) << a.error().display();
    // Unlike the absent-driver case, which answers with a DriverUnavailable error, a present
    // driver gives a successful result whose outcome is "failed" and which carries the reason.
    EXPECT_EQ((*a)["outcome"], "failed");
    EXPECT_EQ((*a)["message"],
              "changing virtual devices (elevated kxctl flow) is not available in this engine build (task T12)");
}
