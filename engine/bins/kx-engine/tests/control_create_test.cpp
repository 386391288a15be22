// Creating the controller: the start-up state, the loads and the notices
// held for the first client.
#include "control_fixture.hpp"

#include "kx_config/files/write.hpp"

using namespace control_test;
namespace files = kx_config::files;
namespace fs = std::filesystem;
namespace mac = kx_engine::cables::mac;

namespace {

std::string pretty(const Value& v) { return v.dump(2); }

// The cable worker with its file in `dir`, no plug-in installed and a
// device list that shows no cable.
mac::Options cable_options(const fs::path& dir) {
    mac::Options o;
    o.cable_file = dir / "cables.json";
    o.bundle = dir / "LumentarisCables.driver";
    o.settle = 300ms;
    o.poll = 5ms;
    o.probe = [] { return std::optional<mac::Slots>(mac::Slots{}); };
    return o;
}

}  // namespace

TEST(ControlCreate, FreshFolderGivesOneStereoBusAndHoldsNothing) {
    Harness h;
    h.start();
    const st::EngineState& s = h.c->state();
    // Creation begins at the start-up state, revision 1 and "starting"; the
    // parts it starts (device list, driver check, audio on the null backend,
    // recording folder check) then commit their changes on top of it.
    const st::EngineState initial = ctl::initial_state(h.c->settings());
    EXPECT_EQ(initial.rev, 1u);
    EXPECT_EQ(initial.engine.status, st::EngineStatus::Starting);
    std::uint64_t rev = 1;
    for (const auto& e : h.events_sent()) {
        if (e["event"] == "notice") continue;
        EXPECT_EQ(e["data"]["rev"].get<std::uint64_t>(), ++rev) << e.dump();
    }
    EXPECT_GT(rev, 1u);
    EXPECT_EQ(s.rev, rev);
    ASSERT_EQ(s.buses.size(), 1u);
    EXPECT_EQ(s.buses.at(1).name, "A1");
    EXPECT_EQ(s.buses.at(1).channels, 2);
    EXPECT_TRUE(s.strips.empty());
    EXPECT_EQ(s.engine.master, "internal");
    EXPECT_EQ(s.engine.status, st::EngineStatus::Running);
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
    // The last good settings.json, which the broken one falls back to, names
    // a recording folder on a network volume: the recorder gives it up.
    Value good = files::Settings{}.to_value();
    good["recorder"]["folder"] = "/Volumes/Share/takes";
    kx_test::spit(h.dir / "settings.json.bak", pretty(good));
    ctl::Platform p = h.platform();
    p.recorder.drive_kind = [](std::string_view path) {
        return path.starts_with("/Volumes/Share") ? kx_recorder::folder::DriveKind::Network
                                                  : kx_recorder::folder::DriveKind::Local;
    };
    h.start(true, false, std::move(p));

    const auto& held = h.c->pending_notices();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].code, rpc::NoticeCode::ConfigRecovered);
    EXPECT_EQ(held[1].code, rpc::NoticeCode::ConfigNewerVersion);
    EXPECT_EQ(held[2].code, rpc::NoticeCode::ConfigRecovered);
    EXPECT_EQ(held[2].message,
              "settings.json: recorder.folder: /Volumes/Share/takes is not on a local volume (network volumes are not "
              "allowed); using the default folder");
    for (const auto& n : held) {
        EXPECT_EQ(n.level, rpc::NoticeLevel::Warn);
        EXPECT_FALSE(n.context);
    }
    EXPECT_TRUE(h.logged(ctl::Level::Info,
                         "config loaded: 0 strips, 1 buses, 48000 Hz / 256 (read-only: written by a newer version)"));
    EXPECT_TRUE(h.c->mix_read_only());
    // A note about the recorder section has settings.json rewritten soon.
    EXPECT_EQ(h.c->settings_dirty_since(), h.now);
    // None of them was broadcast (the parts' own changes and the driver's
    // notice were).
    for (const auto& e : h.events_sent()) {
        if (e["event"] != "notice") continue;
        EXPECT_NE(e["data"]["code"], "config_recovered");
        EXPECT_NE(e["data"]["code"], "config_newer_version");
    }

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
    // What the driver check leaves in the log: creation checks the driver
    // only when no cable worker runs (the worker reports it then).
    const std::string driver_checked = "notice DriverMissing: the Lumentaris Virtual Audio driver is not installed";
    Harness h;
    std::vector<files::CableConfig> given{files::CableConfig{"x", "y", "z", 3}};
    h.start(false, false, std::nullopt,
            [&, real = mac::startup(false, cable_options(h.dir.path()))](std::vector<files::CableConfig> cables) {
                given = cables;
                return real(std::move(cables));
            });
    EXPECT_TRUE(given.empty());  // the configured cables of a fresh settings.json
    EXPECT_TRUE(h.c->cable_worker_running());
    EXPECT_EQ(h.c->state().virtual_usb.status, kx_proto::cables::VirtualUsbStatus::Checking);
    EXPECT_EQ(h.count_logged(driver_checked), 0u);

    Harness without;
    without.start();
    EXPECT_FALSE(without.c->cable_worker_running());
    EXPECT_EQ(without.count_logged(driver_checked), 1u);
}

namespace {

// state.json of an earlier run in `dir`: a strip on a device that is gone
// now, remembered under its name "Old Mic", one on the mic and the bus on
// the speakers.
void write_earlier_mix(const fs::path& dir) {
    Harness earlier;
    kx_platform::coreaudio::sim::add_device({.uid = "gone", .name = "Old Mic", .input_buffers = {2}});
    earlier.start_with_devices();
    ASSERT_TRUE(earlier.request("strip.add", Value{{"source", {{"device", "wasapi:capture:gone"}, {"channels", {0, 1}}}}}));
    ASSERT_TRUE(earlier.request("strip.add", Value{{"source", {{"device", "wasapi:capture:mic"}, {"channels", {0, 1}}}}}));
    ASSERT_TRUE(earlier.request(
        "bus.set_outputs", Value{{"bus_id", 1}, {"outputs", {{{"device", "wasapi:render:spk"}, {"first_channel", 0}}}}}));
    kx_test::spit(dir / "state.json", pretty(files::Mix::from_state(earlier.c->state()).to_value()));
}

// What creation does, in order: the platform calls it makes (the chosen
// recording folder's volume, the cable worker's start, the audio thread's
// start) among the state changes and notices it broadcasts, each shown by
// the state's sections it changes or the notice's code.
struct Journal {
    explicit Journal(Harness& h) : h(h) {}

    void note(std::string what) {
        for (const auto& e : h.events_sent()) {
            if (e["event"] == "notice") {
                calls.push_back("notice " + e["data"]["code"].get<std::string>());
                continue;
            }
            std::string sections;
            std::vector<std::string> seen;
            for (const auto& op : e["data"]["ops"]) {
                const std::string path = op["path"].get<std::string>();
                const std::string section = path.substr(1, path.find('/', 1) - 1);
                if (std::find(seen.begin(), seen.end(), section) != seen.end()) continue;
                seen.push_back(section);
                sections += (sections.empty() ? "" : ",") + section;
            }
            calls.push_back("delta " + sections);
        }
        if (!what.empty()) calls.push_back(std::move(what));
    }

    ctl::Platform platform() {
        ctl::Platform p = h.platform();
        p.recorder.drive_kind = [this](std::string_view path) {
            if (path == folder.string()) note("recording folder");
            return kx_recorder::folder::DriveKind::Local;
        };
        p.devices.spawn = [this, spawn = std::move(p.devices.spawn)](kx_engine::audio::RtSetup setup,
                                                                      std::unique_ptr<kx_mixer::graph::Graph> first,
                                                                      std::shared_ptr<kx_mixer::meters::MeterStore> m) {
            note("audio");
            return spawn(std::move(setup), std::move(first), std::move(m));
        };
        return p;
    }

    mac::Startup cables(bool worker) {
        return [this, real = mac::startup(!worker, cable_options(h.dir.path()))](std::vector<files::CableConfig> c) {
            note("cables");
            return real(std::move(c));
        };
    }

    // A chosen recording folder, an earlier mix and a damaged take journal
    // in the harness's folder, then the controller on the test devices.
    void start(bool worker) {
        folder = h.dir / "chosen";
        fs::create_directories(folder);
        folder = fs::canonical(folder);
        Value settings = files::Settings{}.to_value();
        settings["recorder"]["folder"] = folder.string();
        kx_test::spit(h.dir / "settings.json", pretty(settings));
        write_earlier_mix(h.dir.path());
        kx_test::spit(h.dir / "recorder-journal.json", "{ not json");
        h.start(false, true, platform(), cables(worker));
        note("");
    }

    Harness& h;
    fs::path folder;
    std::vector<std::string> calls;
};

}  // namespace

TEST(ControlCreate, StartsItsPartsInOrder) {
    {
        Harness h;
        Journal plain(h);
        plain.start(false);
        // The chosen folder checked; the cable start-up asked (it gives no
        // worker here); the device list; the driver checked, as no cable
        // worker runs; audio started and published; the idle folder check.
        EXPECT_EQ(plain.calls, (std::vector<std::string>{"recording folder", "cables", "delta devices", "delta driver",
                                                         "notice driver_missing", "audio", "delta devices,engine",
                                                         "recording folder", "delta recorder"}));
        EXPECT_TRUE(h.c->listing_running());
        // The device list was made with the names state.json remembers.
        ASSERT_TRUE(h.c->state().devices.contains("wasapi:capture:gone"));
        EXPECT_EQ(h.c->state().devices.at("wasapi:capture:gone").name, "Old Mic");
        EXPECT_EQ(h.c->state().devices.at("wasapi:capture:gone").state, st::DeviceState::Missing);
        // The repair of interrupted takes was started: it sets the damaged
        // journal aside on its own thread.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (h.count_logged_prefix("recorder journal invalid; renamed to ") == 0 &&
               std::chrono::steady_clock::now() < give_up) {
            h.c->tick();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(h.count_logged_prefix("recorder journal invalid; renamed to "), 1u);
    }
    {
        Harness h;
        Journal cabled(h);
        cabled.start(true);
        // With a worker: "checking" published and the device list made with
        // the cable endpoints, and no driver check.
        EXPECT_EQ(cabled.calls,
                  (std::vector<std::string>{"recording folder", "cables", "delta virtual_usb",
                                            "delta devices,driver,virtual_endpoints", "audio", "delta devices,engine",
                                            "recording folder", "delta recorder"}));
    }
}
