// Creating the controller: the start-up state, the loads and the notices
// held for the first client.
#include "control_fixture.hpp"

#include "kx_config/files/write.hpp"

using namespace control_test;
namespace files = kx_config::files;

namespace {

// A recorder that reports one note about settings.json.
struct NotingRecorder final : ctl::RecorderLink {
    std::vector<std::string> check_folder(st::EngineState&, const std::optional<std::string>& f) override {
        folder_ = f;
        return {"the recording folder is gone; the default folder is used"};
    }
};

std::string pretty(const Value& v) { return v.dump(2); }

}  // namespace

TEST(ControlCreate, FreshFolderGivesOneStereoBusAndHoldsNothing) {
    Harness h;
    h.start();
    const st::EngineState& s = h.c->state();
    EXPECT_EQ(s.rev, 1u);
    ASSERT_EQ(s.buses.size(), 1u);
    EXPECT_EQ(s.buses.at(1).name, "A1");
    EXPECT_EQ(s.buses.at(1).channels, 2);
    EXPECT_TRUE(s.strips.empty());
    EXPECT_EQ(s.engine.master, "internal");
    EXPECT_EQ(s.engine.status, st::EngineStatus::Starting);
    EXPECT_EQ(s.engine.version, "0.3.2");
    EXPECT_EQ(s.virtual_usb.max_cables, 30u);
    EXPECT_TRUE(h.c->pending_notices().empty());
    EXPECT_TRUE(h.logged(ctl::Level::Info, "config loaded: 0 strips, 1 buses, 48000 Hz / 256"));
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_FALSE(h.c->settings_dirty_since());
}

TEST(ControlCreate, LoadNoticesAndRecorderNotesAreHeldInOrder) {
    Harness h;
    kx_test::spit(h.dir / "settings.json", "{ not json");
    Value newer = ctl::default_mix_file().to_value();
    newer["schema_version"] = 6;
    kx_test::spit(h.dir / "state.json", pretty(newer));
    const std::string state_bytes = kx_test::slurp(h.dir / "state.json");

    ctl::Seams seams;
    seams.recorder = std::make_shared<NotingRecorder>();
    h.start(std::move(seams));

    const auto& held = h.c->pending_notices();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].code, rpc::NoticeCode::ConfigRecovered);
    EXPECT_EQ(held[1].code, rpc::NoticeCode::ConfigNewerVersion);
    EXPECT_EQ(held[2].code, rpc::NoticeCode::ConfigRecovered);
    EXPECT_EQ(held[2].message, "settings.json: the recording folder is gone; the default folder is used");
    for (const auto& n : held) {
        EXPECT_EQ(n.level, rpc::NoticeLevel::Warn);
        EXPECT_FALSE(n.context);
    }
    EXPECT_TRUE(h.logged(ctl::Level::Info,
                         "config loaded: 0 strips, 1 buses, 48000 Hz / 256 (read-only: written by a newer version)"));
    EXPECT_TRUE(h.c->mix_read_only());
    // A note about the recorder section has settings.json rewritten soon.
    EXPECT_EQ(h.c->settings_dirty_since(), h.now);
    EXPECT_TRUE(h.events_sent().empty());

    // The newer state.json is used but never written, not even when forced.
    h.c->mix_changed();
    h.c->autosave(true);
    EXPECT_EQ(kx_test::slurp(h.dir / "state.json"), state_bytes);
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "state.json is from a newer version; not saving"));
}

TEST(ControlCreate, RecorderSectionReadWithWarningsIsRewritten) {
    Harness h;
    files::Settings s;
    Value v = s.to_value();
    v["recorder"]["mode"] = "sideways";
    kx_test::spit(h.dir / "settings.json", pretty(v));
    h.start();
    ASSERT_EQ(h.c->pending_notices().size(), 1u);
    EXPECT_EQ(h.c->pending_notices()[0].code, rpc::NoticeCode::ConfigRecovered);
    EXPECT_TRUE(h.c->pending_notices()[0].message.starts_with("settings.json: "));
    ASSERT_TRUE(h.c->settings_dirty_since());

    h.now += 199ms;
    h.c->autosave(false);
    EXPECT_FALSE(h.logged(ctl::Level::Info, "saved settings.json"));
    h.now += 1ms;
    h.c->autosave(false);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "saved settings.json"));
    auto reread = files::load_settings(h.dir / "settings.json");
    EXPECT_FALSE(reread.notice);
    EXPECT_TRUE(reread.value.recorder.warnings.empty());
}

TEST(ControlCreate, CurrentProfileThatIsGoneIsDropped) {
    Harness h;
    files::Mix mix = ctl::default_mix_file();
    mix.name = "Evening";
    kx_test::spit(h.dir / "state.json", pretty(mix.to_value()));
    h.start();
    EXPECT_FALSE(h.c->state().profiles.current);
    EXPECT_FALSE(h.c->profile_baseline());
    EXPECT_TRUE(h.logged(ctl::Level::Info,
                         "profile \"Evening\" from state.json is not current any more: there is no profile with this "
                         "name"));
}

TEST(ControlCreate, CurrentProfileBecomesTheBaselineAndTracksChanges) {
    Harness h;
    files::Mix mix = ctl::default_mix_file();
    kx_config::profiles::ProfileStore store(h.dir / "profiles");
    std::filesystem::create_directories(h.dir / "profiles");
    ASSERT_TRUE(store.save("Evening", mix, false, {}));
    mix.name = "Evening";
    kx_test::spit(h.dir / "state.json", pretty(mix.to_value()));
    h.start();
    EXPECT_EQ(h.c->state().profiles.current, "Evening");
    EXPECT_FALSE(h.c->state().profiles.modified);
    ASSERT_TRUE(h.c->profile_baseline());

    // A fader move marks the profile modified; moving it back clears it.
    auto moved = h.request("patch", Value{{"ops", {{{"op", "replace"}, {"path", "/buses/1/fader_db"}, {"value", -6.0}}}}});
    ASSERT_TRUE(moved);
    EXPECT_TRUE(h.c->state().profiles.modified);
    auto back = h.request("patch", Value{{"ops", {{{"op", "replace"}, {"path", "/buses/1/fader_db"}, {"value", 0.0}}}}});
    ASSERT_TRUE(back);
    EXPECT_FALSE(h.c->state().profiles.modified);
}

TEST(ControlCreate, CableWorkerStartedPublishesCheckingAndSkipsTheDriver) {
    struct Worker final : ctl::CableWorker {};
    Harness h;
    int polls = 0;
    ctl::Seams seams;
    seams.poll_driver = [&](ctl::Control&) { ++polls; };
    std::vector<files::CableConfig> given{files::CableConfig{"x", "y", "z", 3}};
    h.start(std::move(seams), false, [&](std::vector<files::CableConfig> cables) {
        given = std::move(cables);
        return std::unique_ptr<ctl::CableWorker>(new Worker);
    });
    EXPECT_TRUE(given.empty());  // the configured cables of a fresh settings.json
    EXPECT_TRUE(h.c->cable_worker_running());
    EXPECT_EQ(h.c->state().virtual_usb.status, kx_proto::cables::VirtualUsbStatus::Checking);
    EXPECT_EQ(polls, 0);

    Harness without;
    int polls2 = 0;
    ctl::Seams seams2;
    seams2.poll_driver = [&](ctl::Control&) { ++polls2; };
    without.start(std::move(seams2));
    EXPECT_FALSE(without.c->cable_worker_running());
    EXPECT_EQ(polls2, 1);
}

namespace {

// Notes every seam call of creation, in order.
struct Journal {
    std::vector<std::string> calls;

    struct Recorder final : ctl::RecorderLink {
        explicit Recorder(Journal* j) : j(j) {}
        std::vector<std::string> check_folder(st::EngineState&, const std::optional<std::string>& f) override {
            j->calls.push_back("recorder folder");
            folder_ = f;
            return {};
        }
        void idle_check(st::EngineState&, bool now) override { j->calls.push_back(now ? "idle check now" : "idle check"); }
        void start_recovery() override { j->calls.push_back("recovery"); }
        Journal* j;
    };

    ctl::Seams seams() {
        ctl::Seams s;
        s.recorder = std::make_shared<Recorder>(this);
        s.audio.refresh_devices = [this](ctl::Control&, const std::map<std::string, std::string>* names) {
            calls.push_back(names ? "devices with names" : "devices");
        };
        s.poll_driver = [this](ctl::Control&) { calls.push_back("driver"); };
        s.audio.start = [this](ctl::Control&, const ctl::DevicePlan&) {
            calls.push_back("audio");
            return std::unique_ptr<ctl::AudioLink>();
        };
        return s;
    }
};

}  // namespace

TEST(ControlCreate, StartsItsPartsInOrder) {
    struct Worker final : ctl::CableWorker {};
    const std::vector<std::string> without_cables = {"recorder folder", "devices with names", "driver", "audio",
                                                      "recovery", "idle check now"};
    Journal plain;
    Harness h;
    h.start(plain.seams());
    EXPECT_EQ(plain.calls, without_cables);
    EXPECT_TRUE(h.c->listing_running());

    Journal cabled;
    Harness h2;
    h2.start(cabled.seams(), false, [&](std::vector<files::CableConfig>) {
        cabled.calls.push_back("cables");
        return std::unique_ptr<ctl::CableWorker>(new Worker);
    });
    EXPECT_EQ(cabled.calls, (std::vector<std::string>{"recorder folder", "cables", "devices with names", "audio",
                                                      "recovery", "idle check now"}));
}
