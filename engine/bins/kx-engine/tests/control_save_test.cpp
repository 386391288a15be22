// Saving state.json and settings.json, and "settings.set".
#include "control_fixture.hpp"

#include "kx_config/files/load.hpp"

using namespace control_test;
namespace files = kx_config::files;

namespace {

Value op(const char* path, Value v) { return Value{{"op", "replace"}, {"path", path}, {"value", std::move(v)}}; }

Value fader(double db) { return Value{{"ops", {op("/buses/1/fader_db", db)}}}; }
Value mute(bool on) { return Value{{"ops", {op("/buses/1/mute", on)}}}; }

files::Mix read_mix(const std::filesystem::path& p) {
    auto m = files::Mix::from_value(Value::parse(kx_test::slurp(p)));
    EXPECT_TRUE(m);
    return m ? *m : files::Mix{};
}

// A step of the timer `d` later.
void step(Harness& h, ctl::Clock::duration d) {
    h.now += d;
    h.c->autosave(false);
}

}  // namespace

TEST(ControlSave, MixIsWrittenTwoSecondsAfterTheFirstUnsavedChange) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.request("patch", fader(-6.0)));
    step(h, 1500ms);
    ASSERT_TRUE(h.request("patch", mute(true)));
    step(h, 499ms);
    EXPECT_EQ(h.count_logged("saved state.json"), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.dir / "state.json.tmp"));
    step(h, 1ms);
    EXPECT_EQ(h.count_logged("saved state.json"), 1u);
    const files::Mix saved = read_mix(h.dir / "state.json");
    EXPECT_EQ(saved.buses.at(1).fader_db, -6.0f);
    EXPECT_TRUE(saved.buses.at(1).mute);
    EXPECT_FALSE(saved.name);
    step(h, 5s);
    EXPECT_EQ(h.count_logged("saved state.json"), 1u);
}

TEST(ControlSave, SettingsAreWrittenTwoHundredMillisecondsAfterTheLastChange) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.request("settings.set", Value{{"open_mixer_on_start", false}}));
    step(h, 100ms);
    ASSERT_TRUE(h.request("settings.set", Value{{"open_mixer_on_start", true}}));
    step(h, 150ms);
    ASSERT_TRUE(h.request("settings.set", Value{{"open_mixer_on_start", false}}));
    step(h, 199ms);
    EXPECT_EQ(h.count_logged("saved settings.json"), 0u);
    step(h, 1ms);
    EXPECT_EQ(h.count_logged("saved settings.json"), 1u);
    EXPECT_FALSE(files::load_settings(h.dir / "settings.json").value.open_mixer_on_start);
}

TEST(ControlSave, ForcedSaveWritesBothMarkedFilesAtOnce) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.request("patch", mute(true)));
    ASSERT_TRUE(h.request("settings.set", Value{{"open_mixer_on_start", false}}));
    h.now += 10ms;
    h.c->autosave(true);
    EXPECT_TRUE(read_mix(h.dir / "state.json").buses.at(1).mute);
    EXPECT_FALSE(files::load_settings(h.dir / "settings.json").value.open_mixer_on_start);
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_FALSE(h.c->settings_dirty_since());
}

TEST(ControlSave, FailedSaveStaysMarkedAndIsRetriedUntilItSucceeds) {
    Harness h;
    h.start();
    // A folder where the temporary file must go fails the write for every
    // user, root included.
    std::filesystem::create_directory(h.dir / "state.json.tmp");
    std::filesystem::create_directory(h.dir / "settings.json.tmp");

    ASSERT_TRUE(h.request("patch", mute(true)));
    ASSERT_TRUE(h.request("settings.set", Value{{"open_mixer_on_start", false}}));
    step(h, 2s);
    step(h, 10ms);
    step(h, 10ms);
    EXPECT_TRUE(h.c->mix_dirty_since());
    EXPECT_TRUE(h.c->settings_dirty_since());
    std::size_t errors = 0;
    {
        std::lock_guard l(h.log_m);
        for (const auto& [level, line] : h.log) errors += level == ctl::Level::Error;
    }
    EXPECT_EQ(errors, 2u) << "a lasting failure is logged once per file";
    EXPECT_FALSE(std::filesystem::exists(h.dir / "state.json"));

    // The disk is back: the next step writes the mix. Settings fail once more
    // at shut-down and are written by the forced save after that.
    std::filesystem::remove(h.dir / "state.json.tmp");
    step(h, 10ms);
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_TRUE(read_mix(h.dir / "state.json").buses.at(1).mute);
    h.c->autosave(true);
    EXPECT_TRUE(h.c->settings_dirty_since());
    std::filesystem::remove(h.dir / "settings.json.tmp");
    h.c->autosave(true);
    EXPECT_FALSE(h.c->settings_dirty_since());
    EXPECT_FALSE(files::load_settings(h.dir / "settings.json").value.open_mixer_on_start);
    EXPECT_EQ(h.count_logged("saved settings.json"), 1u);
}

TEST(ControlSave, NewerSettingsAreUsedButNeverWrittenAndRefuseSettingsSet) {
    Harness h;
    Value v = files::Settings{}.to_value();
    v["schema_version"] = 6;
    kx_test::spit(h.dir / "settings.json", v.dump(2));
    const std::string bytes = kx_test::slurp(h.dir / "settings.json");
    h.start_with_devices();
    h.c->set_exe_path("/Applications/Lumentaris.app/Contents/MacOS/kx-engine");
    ASSERT_TRUE(h.c->settings_read_only());

    auto refused = h.request("settings.set", Value{{"autostart", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, rpc::ErrorCode::IoError);
    EXPECT_EQ(refused.error().message, "settings.json is from a newer version of Lumentaris and is not changed");
    EXPECT_TRUE(h.autostart_calls.empty());

    ASSERT_TRUE(h.request("device.configure", Value{{"device", "wasapi:render:spk"}, {"mode", "exclusive"}}));
    h.c->autosave(true);
    EXPECT_FALSE(h.c->settings_dirty_since());
    EXPECT_EQ(kx_test::slurp(h.dir / "settings.json"), bytes);
}

TEST(ControlSave, SettingsSetAnswersTheFlagsAndWhatHappenedToTheLoginItem) {
    Harness h;
    std::vector<bool> written;
    bool fail = false;
    ctl::Platform p = h.platform();
    p.set_autostart = [&](const std::filesystem::path&, bool on) -> kx_proto::Result<void, std::string> {
        if (fail) return kx_proto::Err(std::string("permission denied"));
        written.push_back(on);
        return {};
    };
    h.start(true, false, std::move(p));
    h.events_sent();

    // Nothing given: the current flags, nothing committed.
    auto same = h.request("settings.set");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, Value::parse(R"({"settings":{"autostart":true,"open_mixer_on_start":true},"run_value":"unchanged"})"));
    EXPECT_TRUE(h.events_sent().empty());
    EXPECT_FALSE(h.c->settings_dirty_since());

    // A development run: no login item, but the flag is kept.
    auto dev = h.request("settings.set", Value{{"autostart", false}});
    ASSERT_TRUE(dev);
    EXPECT_EQ((*dev)["run_value"], "skipped_dev_build");
    EXPECT_FALSE(h.c->state().settings.autostart);
    EXPECT_EQ(h.events_sent().size(), 1u);
    EXPECT_TRUE(h.logged(ctl::Level::Info, "settings.set: development build, Run value not written"));

    h.c->set_exe_path("/Applications/Lumentaris.app/Contents/MacOS/kx-engine");
    auto on = h.request("settings.set", Value{{"autostart", true}});
    ASSERT_TRUE(on);
    EXPECT_EQ((*on)["run_value"], "written");
    auto again = h.request("settings.set", Value{{"autostart", true}});
    EXPECT_EQ((*again)["run_value"], "written");
    EXPECT_EQ(written, (std::vector<bool>{true, true}));
    EXPECT_TRUE(h.logged(ctl::Level::Info,
                         "settings.set: StartupSettings { autostart: true, open_mixer_on_start: true }, Run value "
                         "Written"));

    fail = true;
    const std::string before = h.c->state().to_json().dump();
    auto failed = h.request("settings.set", Value{{"autostart", false}, {"open_mixer_on_start", false}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, rpc::ErrorCode::IoError);
    EXPECT_EQ(failed.error().message, "the Windows start-up entry could not be changed: permission denied");
    EXPECT_EQ(h.c->state().to_json().dump(), before);
    EXPECT_TRUE(h.c->settings().open_mixer_on_start);
}
