// Profiles on the live state: save, load and delete through a real
// controller on a temporary folder, the listing that follows every change,
// the submenu's order and the menu-bar item's status text.
#include <fstream>

#include "control_fixture.hpp"
#include "kx_engine/win.hpp"

using namespace control_test;

namespace {

// Builds one replace operation of a JSON patch, the form the "patch" request takes in its ops
// list.
Value op(const char* path, Value v) { return Value{{"op", "replace"}, {"path", path}, {"value", std::move(v)}}; }

// Lines the control loop's sink receives while a test runs.
struct WinLog {
    // Every access to lines holds m, since the sink and the test's reads may run on different
    // threads.
    WinLog() {
        kx_engine::win::set_log([this](kx_engine::win::Level, std::string_view, std::string_view line) {
            std::lock_guard l(m);
            lines.emplace_back(line);
        });
    }
    // Clearing the sink stops later logging from reaching this object once it is destroyed.
    ~WinLog() { kx_engine::win::set_log({}); }
    // Scans from the newest line; substr(13) drops the 13 characters of "status text: ". An empty
    // string means no status line was logged.
    std::string last_status() {
        std::lock_guard l(m);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->starts_with("status text: ")) return it->substr(13);
        return {};
    }
    // Matches whole lines only, not prefixes.
    bool has(std::string_view line) {
        std::lock_guard l(m);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::mutex m;
    std::vector<std::string> lines;
};

}  // namespace

TEST(ControlProfiles, SaveLoadAndDeleteFollowTheLiveMix) {
    Harness h;
    h.start_with_devices();
    h.finish_listing();
    // Profiles are saved from the live state, so the test first gives it one strip; that strip's
    // fader is the value checked after the load.
    ASSERT_TRUE(h.request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0, 1}}}}}));

    ASSERT_TRUE(h.request("profile.save", Value{{"name", "Live"}}));
    // The name "Live" is stored in the file live.kxprofile.json, which the later delete names
    // explicitly.
    EXPECT_TRUE(h.logged(ctl::Level::Info, "profile saved: \"Live\" (live.kxprofile.json)"));
    EXPECT_EQ(h.c->state().profiles.current, "Live");
    EXPECT_FALSE(h.c->state().profiles.modified);
    // profile_names reflects the store only after the listing started by the save has finished.
    h.finish_listing();
    EXPECT_EQ(h.c->profile_names(), std::vector<std::string>{"Live"});

    // A change of the mix marks the profile modified; loading it puts the
    // saved mix back and clears the mark.
    ASSERT_TRUE(h.request("patch", Value{{"ops", {op("/strips/1/fader_db", -12.0)}}}));
    // A second strip, which the load below must remove again, leaving 1 strip.
    ASSERT_TRUE(h.request("strip.add", Value{{"source", {{"device", "wasapi:capture:line"}, {"channels", {0}}}}}));
    EXPECT_TRUE(h.c->state().profiles.modified);
    // Drains the events sent so far, so the check after the load sees only what the load sent.
    h.events_sent();
    // Surrounding spaces are trimmed: "  Live " loads the profile "Live".
    ASSERT_TRUE(h.request("profile.load", Value{{"name", "  Live "}}));
    EXPECT_EQ(h.c->state().strips.size(), 1u);
    EXPECT_EQ(h.c->state().strips.at(1).fader_db, 0.0f);
    EXPECT_EQ(h.c->state().profiles.current, "Live");
    EXPECT_FALSE(h.c->state().profiles.modified);
    // The load changes the mix, so the mix is marked dirty even though the profile counts as
    // unmodified.
    EXPECT_TRUE(h.c->mix_dirty_since());
    EXPECT_TRUE(h.logged(ctl::Level::Info, "profile loaded: \"Live\" (1 strips, 1 buses)"));
    EXPECT_FALSE(h.events_sent().empty());

    // Saving twice under one name needs the overwrite flag.
    auto again = h.request("profile.save", Value{{"name", "Live"}});
    ASSERT_FALSE(again);
    // An existing name maps to InvalidValue at /overwrite, pointing the client at the flag that
    // allows it.
    EXPECT_EQ(again.error().code, rpc::ErrorCode::InvalidValue);
    EXPECT_EQ(again.error().path, "/overwrite");
    ASSERT_TRUE(h.request("profile.save", Value{{"name", "Live"}, {"overwrite", true}}));

    // Deleting another profile keeps the current one; deleting the current
    // one clears it and marks the mix unsaved.
    ASSERT_TRUE(h.request("profile.save", Value{{"name", "Other"}}));
    ASSERT_TRUE(h.request("profile.load", Value{{"name", "Live"}}));
    ASSERT_TRUE(h.request("profile.delete", Value{{"name", "Other"}}));
    // The log shows the optional file argument, None when absent and Some(...) when given.
    EXPECT_TRUE(h.logged(ctl::Level::Info, "profile deleted: \"Other\" (None)"));
    EXPECT_EQ(h.c->state().profiles.current, "Live");
    // autosave(true) clears the dirty mark, so the check after the second delete shows that this
    // delete set it again.
    h.c->autosave(true);
    ASSERT_FALSE(h.c->mix_dirty_since());
    ASSERT_TRUE(h.request("profile.delete", Value{{"name", "Live"}, {"file", "live.kxprofile.json"}}));
    EXPECT_TRUE(h.logged(ctl::Level::Info, "profile deleted: \"Live\" (Some(\"live.kxprofile.json\"))"));
    EXPECT_FALSE(h.c->state().profiles.current);
    // With the current profile gone there is no baseline left to compare the mix with.
    EXPECT_FALSE(h.c->profile_baseline());
    EXPECT_TRUE(h.c->mix_dirty_since());
    h.finish_listing();
    EXPECT_TRUE(h.c->profile_names().empty());
}

// Each failed request is checked against a JSON dump of the state taken just before it.
TEST(ControlProfiles, StoreErrorsBecomeTheirRepliesAndChangeNothing) {
    Harness h;
    h.start_with_devices();
    h.finish_listing();
    struct Case {
        const char* method;
        Value params;
        rpc::ErrorCode code;
        std::optional<std::string> path;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"profile.load", Value{{"name", "Missing"}}, rpc::ErrorCode::NotFound, "/name",
         "there is no profile with this name"},
        {"profile.delete", Value{{"name", "Missing"}}, rpc::ErrorCode::NotFound, "/name",
         "there is no profile with this name"},
        {"profile.save", Value{{"name", "  "}}, rpc::ErrorCode::InvalidValue, "/name",
         "a profile name must be 1..64 visible characters, without invisible or control characters"},
    };
    for (const auto& c : cases) {
        const std::string before = h.c->state().to_json().dump();
        auto a = h.request(c.method, c.params);
        ASSERT_FALSE(a) << c.method;
        EXPECT_EQ(a.error().code, c.code) << c.method;
        EXPECT_EQ(a.error().path, c.path) << c.method;
        EXPECT_EQ(a.error().message, c.message) << c.method;
        EXPECT_EQ(h.c->state().to_json().dump(), before) << c.method;
        // A failed request must not start a store listing; only successful changes do.
        EXPECT_FALSE(h.c->listing_running()) << c.method << " asked for a listing";
    }
}

// profile_error maps each ProfileError the test builds to an rpc code and path, and the message is
// the error's own display text.
TEST(ControlProfiles, EveryStoreErrorHasItsCodeAndPath) {
    using K = kx_config::profiles::ProfileError::Kind;
    namespace kp = kx_config::profiles;
    struct Case {
        kp::ProfileError error;
        rpc::ErrorCode code;
        std::optional<std::string> path;
    };
    // Only the name and overwrite errors carry a path; TooMany, unusable files, newer versions and
    // access failures are reported without one.
    const std::vector<Case> cases = {
        {kp::ProfileError::of(K::InvalidName), rpc::ErrorCode::InvalidValue, "/name"},
        {kp::ProfileError::of(K::NoSuchProfile), rpc::ErrorCode::NotFound, "/name"},
        {kp::ProfileError::of(K::AlreadyExists), rpc::ErrorCode::InvalidValue, "/overwrite"},
        {kp::ProfileError::of(K::TooMany), rpc::ErrorCode::LimitExceeded, std::nullopt},
        {kp::ProfileError::unusable("bad json"), rpc::ErrorCode::InvalidValue, std::nullopt},
        {kp::ProfileError::of(K::NewerVersion), rpc::ErrorCode::InvalidValue, std::nullopt},
        {kp::ProfileError::access_failed(std::make_error_code(std::errc::permission_denied)), rpc::ErrorCode::IoError,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const rpc::RpcError e = ctl::profile_error(c.error);
        EXPECT_EQ(e.code, c.code) << c.error.display();
        EXPECT_EQ(e.path, c.path) << c.error.display();
        EXPECT_EQ(e.message, c.error.display());
    }
}

// sort_profile_names orders by lower-cased name and keeps names that compare equal in their listed
// order, as the first two cases show with "A" and "a" swapped.
TEST(ControlProfiles, MenuNamesSortByLowerCaseAndKeepTiesInListingOrder) {
    struct Case {
        std::vector<std::string> listed;
        std::vector<std::string> menu;
    };
    const std::vector<Case> cases = {
        {{"b", "A", "a"}, {"A", "a", "b"}},
        {{"a", "A", "b"}, {"a", "A", "b"}},
        // Full lower-casing, not ASCII only: Ä sorts with ä, after z.
        {{"\u00c4rger", "zoo", "\u00e4rger", "Zebra"}, {"Zebra", "zoo", "\u00c4rger", "\u00e4rger"}},
    };
    for (const auto& c : cases) {
        auto names = c.listed;
        ctl::sort_profile_names(names);
        EXPECT_EQ(names, c.menu);
    }
}

// A file the store cannot parse still appears in profile.list, marked with an "invalid" key, but
// the tray names and loading leave it out.
TEST(ControlProfiles, ADamagedFileIsListedWithItsReasonButNeverOfferedOrLoaded) {
    Harness h;
    h.start();
    h.finish_listing();
    ASSERT_TRUE(h.request("profile.save", Value{{"name", "Good"}}));
    {
        // Written straight into the profiles folder, past the store, so only the next listing
        // finds it.
        std::ofstream f(h.dir / "profiles" / "broken.kxprofile.json");
        f << "{ not json";
    }
    // Lets a listing pick up the new file before profile.list is asked.
    h.finish_listing();
    Slot slot;
    // The reply lands in slot only once the listing has finished, hence the finish_listing after
    // it.
    h.c->handle({parse_call("profile.list"), 1, slot.tx()});
    h.finish_listing();
    auto a = slot.take();
    ASSERT_TRUE(a && *a);
    ASSERT_EQ((*a)->size(), 2u);
    int invalid = 0;
    // Exactly one of the two entries, the broken file, may carry the invalid key.
    for (const auto& p : **a) invalid += p.contains("invalid") ? 1 : 0;
    EXPECT_EQ(invalid, 1) << (*a)->dump();
    EXPECT_EQ(h.c->tray_profiles().names, std::vector<std::string>{"Good"});
    EXPECT_EQ(h.c->tray_profiles().current, "Good");

    // Loading the broken profile fails and the current profile stays "Good".
    auto load = h.request("profile.load", Value{{"name", "broken"}});
    ASSERT_FALSE(load);
    EXPECT_EQ(h.c->state().profiles.current, "Good");
}

// Saves that arrive while a listing runs queue a single further listing, and a profile.list asked
// meanwhile is answered by that one.
TEST(ControlProfiles, TwoSavesDuringAListingGiveOneFurtherListing) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.c->listing_running());  // the first one, from creation
    ASSERT_TRUE(h.request("profile.save", Value{{"name", "One"}}));
    ASSERT_TRUE(h.request("profile.save", Value{{"name", "Two"}}));
    Slot slot;
    h.c->handle({parse_call("profile.list"), 1, slot.tx()});  // rides on the queued listing
    // Polls for up to 20 s with 1 ms pauses, so a hang fails the test instead of blocking it.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!slot.done() && std::chrono::steady_clock::now() < give_up) {
        h.c->poll_profile_list();
        std::this_thread::sleep_for(1ms);
    }
    auto a = slot.take();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->size(), 2u);
    // Both saves were covered by the one queued listing, which found both profiles.
    EXPECT_FALSE(h.c->listing_running()) << "a third listing was started";
    EXPECT_EQ(h.c->profile_names(), (std::vector<std::string>{"One", "Two"}));
}

// The status text joins a running take, the app name with the current profile, and the rate in
// kHz: 48000 gives "48 kHz", 44100 gives "44.1 kHz".
TEST(ControlProfiles, TheStatusTextNamesProfileRateAndRunningTake) {
    WinLog win;
    Harness h;
    h.start();
    // Sets the first status text before any profile exists; the save below updates it without a
    // further call.
    h.c->refresh_tooltip();
    EXPECT_EQ(win.last_status(), "Lumentaris \u00b7 48 kHz");
    ASSERT_TRUE(h.request("profile.save", Value{{"name", "Talk"}}));
    EXPECT_EQ(win.last_status(), "Lumentaris \u2013 Talk \u00b7 48 kHz");

    // mutate applies the change to the state, and an empty Check accepts it.
    ASSERT_TRUE(h.c->mutate([](st::EngineState& s) -> st::Check {
        s.engine.sample_rate = 44100;
        s.recorder.status = kx_proto::recorder::RecorderStatus::Recording;
        return {};
    }));
    h.c->refresh_tooltip();
    EXPECT_EQ(win.last_status(), "Recording \u00b7 Lumentaris \u2013 Talk \u00b7 44.1 kHz");
}

// A load from the menu or a hotkey reports failure by logging a warning prefixed with the caller's
// label and showing a notification, not by returning an error.
TEST(ControlProfiles, AFailedMenuLoadIsLoggedAndShownAndChangesNothing) {
    WinLog win;
    Harness h;
    h.start();
    const std::string before = h.c->state().to_json().dump();
    h.c->load_profile_or_balloon("Gone", "hotkey");
    EXPECT_TRUE(h.logged(ctl::Level::Warn,
                         "hotkey: loading profile \"Gone\" failed: there is no profile with this name"));
    EXPECT_TRUE(win.has("notification: Lumentaris - Profile \"Gone\" could not be loaded: there is no profile with "
                        "this name"));
    // The failed load leaves the state exactly as it was.
    EXPECT_EQ(h.c->state().to_json().dump(), before);
}
