// Saving state.json and settings.json, and "settings.set".
#include "control_fixture.hpp"

#include "kx_config/files/load.hpp"

using namespace control_test;
namespace files = kx_config::files;

namespace {

// Builds one JSON replace operation whose path addresses a field of the mix state; `v` is moved
// into the result.
Value op(const char* path, Value v) { return Value{{"op", "replace"}, {"path", path}, {"value", std::move(v)}}; }

// Wraps a single replace of bus 1's fader level in the `ops` array that a "patch" request takes;
// `mute` does the same for bus 1's mute flag.
Value fader(double db) { return Value{{"ops", {op("/buses/1/fader_db", db)}}}; }
Value mute(bool on) { return Value{{"ops", {op("/buses/1/mute", on)}}}; }

// If parsing fails, this records a non-fatal test failure and returns a default Mix, so the caller
// carries on instead of the test stopping here.
files::Mix read_mix(const std::filesystem::path& p) {
    auto m = files::Mix::from_value(Value::parse(kx_test::slurp(p)));
    EXPECT_TRUE(m);
    return m ? *m : files::Mix{};
}

// A step of the timer `d` later.
void step(Harness& h, ctl::Clock::duration d) {
    // The harness clock is moved by hand, so the save timers see exactly `d`; autosave(false) is
    // the unforced pass, which writes only the files whose wait is over.
    h.now += d;
    h.c->autosave(false);
}

}  // namespace

// Worked timing: the first change is at 0 ms and the second at 1500 ms. At 1999 ms nothing is
// written, and at 2000 ms one save holds both changes, so a later mix change does not restart the
// wait.
TEST(ControlSave, MixIsWrittenTwoSecondsAfterTheFirstUnsavedChange) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.request("patch", fader(-6.0)));
    step(h, 1500ms);
    ASSERT_TRUE(h.request("patch", mute(true)));
    step(h, 499ms);
    EXPECT_EQ(h.count_logged("saved state.json"), 0u);
    // With no temporary file at 1999 ms, the write itself has not begun; this is more than a
    // rename still waiting.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "state.json.tmp"));
    step(h, 1ms);
    EXPECT_EQ(h.count_logged("saved state.json"), 1u);
    const files::Mix saved = read_mix(h.dir / "state.json");
    EXPECT_EQ(saved.buses.at(1).fader_db, -6.0f);
    EXPECT_TRUE(saved.buses.at(1).mute);
    EXPECT_FALSE(saved.name);
    // Once the mix is saved and unchanged, further steps write nothing: five more seconds still
    // leave a single save line.
    step(h, 5s);
    EXPECT_EQ(h.count_logged("saved state.json"), 1u);
}

// The settings wait counts from the last change. Changes come at 0, 100 and 250 ms, so the write
// comes at 450 ms, 200 ms after the third, and it holds that change's false.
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
    // A forced pass (true) ignores both delays. Only 10 ms have passed, far short of either wait,
    // yet both files are written and both dirty marks are cleared.
    h.c->autosave(true);
    EXPECT_TRUE(read_mix(h.dir / "state.json").buses.at(1).mute);
    EXPECT_FALSE(files::load_settings(h.dir / "settings.json").value.open_mixer_on_start);
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_FALSE(h.c->settings_dirty_since());
}

// Both writes fail throughout. After steps at 2 s, 2.2 s and 4.2 s, both files stay marked and the
// mix file never appears.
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
    step(h, 200ms);
    step(h, 2s);
    EXPECT_TRUE(h.c->mix_dirty_since());
    EXPECT_TRUE(h.c->settings_dirty_since());
    std::size_t errors = 0;
    {
        std::lock_guard l(h.log_m);
        // The harness log is read under its mutex, and only error-level lines are counted.
        for (const auto& [level, line] : h.log) errors += level == ctl::Level::Error;
    }
    // A repeated failure of the same file adds no error line, so exactly two errors means one per
    // file.
    EXPECT_EQ(errors, 2u) << "a lasting failure is logged once per file";
    EXPECT_FALSE(std::filesystem::exists(h.dir / "state.json"));

    // The disk is back: the next retry writes the mix. Settings fail once
    // more at shut-down and are written by the forced save after that.
    std::filesystem::remove(h.dir / "state.json.tmp");
    // With the mix's temporary path free again, the next unforced step two seconds on writes the
    // mix and clears its mark.
    step(h, 2s);
    EXPECT_FALSE(h.c->mix_dirty_since());
    EXPECT_TRUE(read_mix(h.dir / "state.json").buses.at(1).mute);
    // A forced save with the settings' path still blocked fails and leaves settings marked. Once
    // the folder is removed, the next forced save writes them, and that is the only settings save
    // logged.
    h.c->autosave(true);
    EXPECT_TRUE(h.c->settings_dirty_since());
    std::filesystem::remove(h.dir / "settings.json.tmp");
    h.c->autosave(true);
    EXPECT_FALSE(h.c->settings_dirty_since());
    EXPECT_FALSE(files::load_settings(h.dir / "settings.json").value.open_mixer_on_start);
    EXPECT_EQ(h.count_logged("saved settings.json"), 1u);
}

// While the disk refuses a file, the timer step tries it again one save
// delay after each failed attempt, not on every step; a settings change
// still sets the next attempt 200 ms after it, a mix change leaves it.
TEST(ControlSave, RefusedFileIsRetriedAtItsSaveDelayNotOnEveryStep) {
    // Each case gives the file, the request that changes it, two changes, the file's save delay,
    // and when the second change restarts that delay.
    struct Case {
        const char* file;
        const char* method;
        Value first, second;
        std::chrono::milliseconds delay;
        // Milliseconds after the first change that the second one restarts
        // the wait from; none when it leaves the wait alone.
        std::optional<int> restart_at;
    };
    // In the mix case, the change at 1050 ms leaves the 2000 ms cycle alone. In the settings case,
    // it moves the next attempt to 1050 + 200 = 1250 ms.
    const Case cases[] = {
        {"state.json", "patch", mute(true), fader(-3.0), 2000ms, std::nullopt},
        {"settings.json", "settings.set", Value{{"open_mixer_on_start", false}}, Value{{"autostart", false}}, 200ms,
         1050},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        Harness h;
        h.start();
        // A folder with something in it under the file's name: every
        // attempt writes the temporary file, then cannot rename it over the
        // folder. The temporary file left behind marks the attempt.
        const std::filesystem::path file = h.dir / k.file;
        const std::filesystem::path tmp = h.dir / (std::string(k.file) + ".tmp");
        std::filesystem::remove(file);
        // A non-empty folder in the file's place makes every rename fail, while the temporary file
        // is still written.
        std::filesystem::create_directories(file / "held");

        const ctl::Instant t0 = h.now;
        ASSERT_TRUE(h.request(k.method, k.first));
        std::vector<int> attempts;  // ms after the first change
        // Steps in 10 ms increments up to `ms` after t0, with one tick() each. An attempt is
        // recorded at the step where the temporary file appears, and removing that file lets the
        // next attempt show.
        const auto run_until = [&](int ms) {
            while (h.now - t0 < std::chrono::milliseconds(ms)) {
                h.now += 10ms;
                h.c->tick();
                if (std::filesystem::remove(tmp))
                    attempts.push_back(
                        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(h.now - t0).count()));
            }
        };
        run_until(1050);
        ASSERT_TRUE(h.request(k.method, k.second));
        run_until(6500);

        std::vector<int> expected;
        const int delay = static_cast<int>(k.delay.count());
        // Expected attempts come every `delay` ms, stopping after the restart point if there is
        // one, then every `delay` ms from the restart. Worked: settings gives 200…1000, then 1250,
        // 1450…6450; the mix gives 2000, 4000, 6000.
        for (int t = delay; t <= 6500; t += delay) {
            if (k.restart_at && t > *k.restart_at) break;
            expected.push_back(t);
        }
        if (k.restart_at)
            for (int t = *k.restart_at + delay; t <= 6500; t += delay) expected.push_back(t);
        EXPECT_EQ(attempts, expected);
        EXPECT_EQ(h.count_logged_prefix("saving " + std::string(k.file) + ": "), 1u);

        // The disk takes the file again: the next attempt writes it, with
        // both changes, and the attempts end.
        std::filesystem::remove_all(file);
        // Worked: for the mix, next = 6000 + 2000 = 8000; for settings, next = 6450 + 200 = 6650.
        // Ten ms before that, the file must still be absent, so the retry waits its full delay.
        const int next = expected.back() + delay;
        run_until(next - 10);
        EXPECT_FALSE(std::filesystem::exists(file));
        run_until(next + 5000);
        EXPECT_EQ(h.count_logged("saved " + std::string(k.file)), 1u);
        EXPECT_FALSE(h.c->mix_dirty_since());
        EXPECT_FALSE(h.c->settings_dirty_since());
        // Both changes reach the file: settings keep both false flags, and the mix keeps the mute
        // and the -3 dB fader.
        if (k.restart_at) {
            const auto saved = files::load_settings(file).value;
            EXPECT_FALSE(saved.open_mixer_on_start);
            EXPECT_FALSE(saved.autostart);
        } else {
            const files::Mix saved = read_mix(file);
            EXPECT_TRUE(saved.buses.at(1).mute);
            EXPECT_EQ(saved.buses.at(1).fader_db, -3.0f);
        }
    }
}

TEST(ControlSave, NewerSettingsAreUsedButNeverWrittenAndRefuseSettingsSet) {
    Harness h;
    Value v = files::Settings{}.to_value();
    v["schema_version"] = 6;
    kx_test::spit(h.dir / "settings.json", v.dump(2));
    // The exact bytes are kept so the end can check that nothing rewrote the file, not merely that
    // its values still match.
    const std::string bytes = kx_test::slurp(h.dir / "settings.json");
    h.start_with_devices();
    // With this path the login item would normally be written (the next test shows this), so the
    // empty autostart_calls shows that the refusal comes before it.
    h.c->set_exe_path("/Applications/Lumentaris.app/Contents/MacOS/kx-engine");
    ASSERT_TRUE(h.c->settings_read_only());

    auto refused = h.request("settings.set", Value{{"autostart", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, rpc::ErrorCode::IoError);
    EXPECT_EQ(refused.error().message, "settings.json is from a newer version of Lumentaris and is not changed");
    EXPECT_TRUE(h.autostart_calls.empty());

    // device.configure still succeeds, yet a forced save leaves settings unmarked and the file
    // byte-for-byte unchanged.
    ASSERT_TRUE(h.request("device.configure", Value{{"device", "wasapi:render:spk"}, {"mode", "exclusive"}}));
    h.c->autosave(true);
    EXPECT_FALSE(h.c->settings_dirty_since());
    EXPECT_EQ(kx_test::slurp(h.dir / "settings.json"), bytes);
}

TEST(ControlSave, SettingsSetAnswersTheFlagsAndWhatHappenedToTheLoginItem) {
    Harness h;
    std::vector<bool> written;
    bool fail = false;
    // set_autostart is replaced so that it records each requested state and fails on demand
    // through `fail`.
    ctl::Platform p = h.platform();
    p.set_autostart = [&](const std::filesystem::path&, bool on) -> kx_proto::Result<void, std::string> {
        if (fail) return kx_proto::Err(std::string("permission denied"));
        written.push_back(on);
        return {};
    };
    h.start(true, false, std::move(p));
    // Drains the events from start-up, so later size checks count only what each request sends.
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
    // Asking for the same value again still writes the login item, so `written` holds two true
    // entries.
    auto again = h.request("settings.set", Value{{"autostart", true}});
    EXPECT_EQ((*again)["run_value"], "written");
    EXPECT_EQ(written, (std::vector<bool>{true, true}));
    EXPECT_TRUE(h.logged(ctl::Level::Info,
                         "settings.set: StartupSettings { autostart: true, open_mixer_on_start: true }, Run value "
                         "Written"));

    // A failed login-item change rolls back the whole request. The state JSON is unchanged, and
    // open_mixer_on_start stays true although the request also asked to change it.
    fail = true;
    const std::string before = h.c->state().to_json().dump();
    auto failed = h.request("settings.set", Value{{"autostart", false}, {"open_mixer_on_start", false}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, rpc::ErrorCode::IoError);
    EXPECT_EQ(failed.error().message, "the Windows start-up entry could not be changed: permission denied");
    EXPECT_EQ(h.c->state().to_json().dump(), before);
    EXPECT_TRUE(h.c->settings().open_mixer_on_start);
}
