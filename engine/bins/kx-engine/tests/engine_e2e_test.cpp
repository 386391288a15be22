// The engine program as a user runs it: the built kx-engine started with
// "--null-audio" on a temporary HOME and TMPDIR, talked to over its socket
// with scripts/kxctl, and stopped by request or by signal.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_harness.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_test/files.hpp"

using namespace kx_e2e;

namespace {

// The parameters of "settings.set" that change only that flag.
std::string open_mixer_on_start(bool on) {
    return std::string(R"({"open_mixer_on_start":)") + (on ? "true" : "false") + "}";
}

// The watcher heard the shut-down: the notice with its reason, then, as
// its last event, the delta that marks the engine stopped.
void expect_heard_shutdown(const std::string& watch_out) {
    const auto ev = events(watch_out);
    ASSERT_GE(ev.size(), 2u) << watch_out;
    const Value notice = Value::parse(R"({"event":"notice","data":{"level":"info","code":"engine_shutdown",
        "message":"Lumentaris was closed","context":{"reason":"user_quit"}}})");
    EXPECT_EQ(ev[ev.size() - 2], notice) << watch_out;
    EXPECT_EQ(ev.back()["event"], "state_delta");
    EXPECT_EQ(ev.back()["data"]["ops"],
              Value::parse(R"([{"op":"replace","path":"/engine/status","value":"stopped"}])"));
}

}  // namespace

TEST(EngineE2e, ServesClientsAndStopsOnEngineShutdown) {
    Session s;
    auto engine = s.running_engine();

    const Ran hello = s.kxctl({"hello"});
    ASSERT_EQ(hello.code, 0) << hello.err;
    const Value h = Value::parse(hello.out);
    EXPECT_EQ(h["protocol"], 1);
    EXPECT_EQ(h["engine_version"], "0.3.2");
    EXPECT_EQ(h["state"]["buses"]["1"]["name"], "A1");

    const Ran state = s.kxctl({"state"});
    ASSERT_EQ(state.code, 0) << state.err;
    const Value st = Value::parse(state.out);
    EXPECT_EQ(st["engine"]["status"], h["state"]["engine"]["status"]);

    // A patch by one client reaches another that watches, as its delta.
    auto watcher = s.watch();
    s.until_watching(*watcher);
    const auto rev = s.set_fader(-12.5);
    ASSERT_TRUE(rev);
    ASSERT_TRUE(eventually([&] { return has(watcher->out(), "\"rev\":" + std::to_string(*rev) + ","); }));
    const auto seen = events(watcher->out()).back();
    EXPECT_EQ(seen, Value::parse(R"({"event":"state_delta","data":{"rev":)" + std::to_string(*rev) +
                                 R"(,"ops":[{"op":"replace","path":"/buses/1/fader_db","value":-12.5}]}})"));
    const bool open_mixer = !st["settings"]["open_mixer_on_start"].get<bool>();
    const Ran settings = s.kxctl({"call", "settings.set", open_mixer_on_start(open_mixer)});
    ASSERT_EQ(settings.code, 0) << settings.err;

    const Ran down = s.kxctl({"call", "engine.shutdown"});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(Value::parse(down.out), Value::object());
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
    EXPECT_EQ(watcher->wait_exit(), 0) << watcher->err();
    expect_heard_shutdown(watcher->out());

    EXPECT_EQ(s.file("state.json")["buses"]["1"]["fader_db"], -12.5);
    EXPECT_EQ(s.file("settings.json")["open_mixer_on_start"], open_mixer);
    EXPECT_FALSE(fs::exists(s.socket()));
    const std::string log = engine->err();
    EXPECT_TRUE(has(log, "INFO kx_engine::control: shutting down (user_quit)")) << log;
    EXPECT_TRUE(has(log, "INFO kx_engine::main: kx-engine stopped")) << log;
}

TEST(EngineE2e, SigtermWithAClientConnectedShutsDownInOrder) {
    Session s;
    auto engine = s.running_engine();
    auto watcher = s.watch();
    s.until_watching(*watcher);
    ASSERT_TRUE(s.set_fader(-3.0));
    const Ran state = s.kxctl({"state"});
    ASSERT_EQ(state.code, 0) << state.err;
    const bool open_mixer = !Value::parse(state.out)["settings"]["open_mixer_on_start"].get<bool>();
    ASSERT_EQ(s.kxctl({"call", "settings.set", open_mixer_on_start(open_mixer)}).code, 0);

    engine->signal(SIGTERM);
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
    EXPECT_EQ(watcher->wait_exit(), 0) << watcher->err();
    expect_heard_shutdown(watcher->out());
    EXPECT_EQ(s.file("state.json")["buses"]["1"]["fader_db"], -3.0);
    EXPECT_EQ(s.file("settings.json")["open_mixer_on_start"], open_mixer);
    EXPECT_FALSE(fs::exists(s.socket()));
    const std::string log = engine->err();
    EXPECT_TRUE(has(log, "interrupted; stopping")) << log;
    EXPECT_TRUE(has(log, "kx-engine stopped")) << log;
}

// Logging to a pipe whose reader has gone: every log line fails to be
// written, and the engine goes on serving and shuts down normally.
TEST(EngineE2e, ALogPipeWithoutAReaderDoesNotStopTheEngine) {
    Session s;
    auto engine = s.running_engine(true);
    ASSERT_TRUE(s.set_fader(-6.0));
    ASSERT_EQ(s.kxctl({"state"}).code, 0);
    const Ran down = s.kxctl({"call", "engine.shutdown"});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(engine->wait_exit(), 0);
    EXPECT_EQ(s.file("state.json")["buses"]["1"]["fader_db"], -6.0);
}

TEST(EngineE2e, ASecondInstanceExitsWithZeroWhileTheFirstRuns) {
    Session s;
    auto first = s.running_engine();
    auto second = s.engine();
    EXPECT_EQ(second->wait_exit(), 0) << second->err();
    EXPECT_TRUE(has(second->err(), "another engine is already running in this session")) << second->err();

    const Ran ping = s.kxctl({"ping"});
    EXPECT_EQ(ping.code, 0) << ping.err;
    EXPECT_TRUE(first->running());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(), 0) << first->err();
}

TEST(EngineE2e, CommandLineErrorsAndTheTestRunRefusalExitWithOne) {
    struct Case {
        std::vector<std::string> args;
        bool real_home;
        std::string message;
        bool logged;  // logging to standard error had started
    } cases[] = {
        {{"--config-dir"}, false, "kx-engine: --config-dir needs a value\n", false},
        {{"--log-stderr", "--pipe-tag", "no/tag"}, false, "kx-engine: socket tag must be 1..16 ASCII letters or digits\n",
         true},
        {{}, true, "kx-engine: test run refused: ", false},
    };
    for (const auto& c : cases) {
        Session s;
        std::vector<std::string> argv = {KX_ENGINE_EXE, "--null-audio"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = s.env();
        if (c.real_home) {
            // The real user's home: refused before anything is created there.
            const passwd* pw = ::getpwuid(::getuid());
            ASSERT_TRUE(pw != nullptr && pw->pw_dir != nullptr);
            env[0] = "HOME=" + std::string(pw->pw_dir);
        }
        Child e(argv, env, s.home() / "out", s.home() / "err");
        EXPECT_EQ(e.wait_exit(), 1) << e.err();
        EXPECT_TRUE(has(e.err(), c.message)) << e.err();
        if (c.logged) {
            // The failure's log line first, then the program's last word.
            const std::string text = c.message.substr(std::string_view("kx-engine: ").size());
            EXPECT_TRUE(e.err().ends_with(" ERROR kx_engine::main: " + text + c.message)) << e.err();
        }
        if (c.real_home) {
            EXPECT_TRUE(has(e.err(), "is in the real user profile")) << e.err();
        }
        if (c.args.size() == 1) {
            EXPECT_FALSE(fs::exists(s.home() / "Library")) << "nothing was created";
        }
    }
}

TEST(EngineE2e, ACorruptedMixIsReportedAfterTheFirstHelloOnly) {
    Session s;
    fs::create_directories(s.config());
    kx_test::spit(s.config() / "state.json", "{\"schema_version\": 5, \"kind\": \"kx-mix\", \"strips\": [");
    // The watcher must be the first client to say hello.
    auto engine = s.engine();
    ASSERT_TRUE(eventually([&] { return fs::exists(s.socket()); })) << engine->err();
    auto first = s.watch();
    ASSERT_TRUE(eventually([&] { return has(first->out(), "config_recovered"); })) << first->err() << engine->err();
    auto second = s.watch();
    s.until_watching(*second);

    EXPECT_EQ(count(first->out(), "\"code\":\"config_recovered\""), 1u) << first->out();
    EXPECT_EQ(count(second->out(), "\"code\":\"config_recovered\""), 0u) << second->out();
    engine->signal(SIGTERM);
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
}

// The engine's log stamps each save when the write is done, on the main
// thread, which also answers the patches: a patch whose answer arrived
// before that stamp was in the mix that was written. So what a kill keeps is
// checked against the engine's own record of its saves, not against a
// margin for how long a save takes on this machine.
TEST(EngineE2e, AfterAKillEveryPatchAcknowledgedBeforeTheLastSaveIsKept) {
    using SysClock = std::chrono::system_clock;
    Session s;
    auto engine = s.running_engine();
    // A burst of patches, each a fader value of its own, with the time each
    // was acknowledged, until the engine has saved twice during it; then a
    // few more that no save has seen when the engine is killed.
    std::vector<std::pair<SysClock::time_point, double>> acked;
    const auto saves = [&] { return stamps_of(engine->err(), ": saved state.json"); };
    const auto saves_in_burst = [&] {
        std::vector<SysClock::time_point> out;
        for (const auto& at : saves())
            if (!acked.empty() && at > acked.front().first) out.push_back(at);
        return out;
    };
    const auto until = Clock::now() + PATIENCE;
    int after = 0;
    for (int i = 1; i < 2000 && Clock::now() < until && after < 3; ++i) {
        const double db = -0.05 * i;
        ASSERT_TRUE(s.set_fader(db));
        acked.emplace_back(SysClock::now(), db);
        if (after > 0 || saves_in_burst().size() >= 2) ++after;
    }
    engine->signal(SIGKILL);
    engine->wait_exit();

    const std::vector<SysClock::time_point> burst = saves_in_burst();
    ASSERT_GE(burst.size(), 2u) << "the engine saved twice during the burst of " << acked.size() << " patches";
    const auto ms = [](SysClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // The mix is written 2 s after its first unsaved change, which came no
    // later than the first patch's answer; the margin covers a late timer
    // step and the write itself (fsync and rename) on a slow machine.
    EXPECT_LE(burst.front() - acked.front().first, 2s + 2s)
        << "first save " << ms(burst.front() - acked.front().first) << " ms after the first patch";
    // And not sooner than that: while patches keep coming, each save is 2 s
    // after the first change since the one before (the stamps are in
    // microseconds; the millisecond covers their rounding).
    for (std::size_t k = 1; k < burst.size(); ++k)
        EXPECT_GE(burst[k] - burst[k - 1], 2s - 1ms) << "saves " << k - 1 << " and " << k << " were "
                                                    << ms(burst[k] - burst[k - 1]) << " ms apart";

    std::optional<double> must;
    for (const auto& [at, db] : acked)
        if (at < burst.back()) must = db;
    ASSERT_TRUE(must);
    auto again = s.running_engine();
    const Ran state = s.kxctl({"state"});
    ASSERT_EQ(state.code, 0) << state.err;
    const double loaded = Value::parse(state.out)["buses"]["1"]["fader_db"].get<double>();
    EXPECT_LE(loaded, *must + 1e-4) << "a value at least as late as the last one acknowledged before the last save";
    EXPECT_GT(loaded, acked.back().second - 1e-4) << "a value that was sent";
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_exit(), 0) << again->err();
}

namespace {

// The FLAC file decodes without error (skipped, saying so, without flac).
void expect_decodes(Session& s, const fs::path& file) {
    ASSERT_TRUE(fs::exists(file)) << file;
    const auto flac = find_program("flac");
    if (!flac) {
        std::cout << "[ SKIPPED  ] flac is not installed: " << file << " was not decoded\n";
        return;
    }
    Child check({flac->string(), "-t", "-s", file.string()}, s.env(), s.tmp() / "flac.out", s.tmp() / "flac.err");
    EXPECT_EQ(check.wait_exit(), 0) << file << ": " << check.err();
}

// Selects bus 1 and starts a take; the name of its file.
std::string start_take(Session& s) {
    const Ran selected =
        s.kxctl({"patch", R"([{"op":"replace","path":"/recorder/selection/sources","value":[{"bus":1}]}])"});
    EXPECT_EQ(selected.code, 0) << selected.err;
    const Ran started = s.kxctl({"call", "recorder.start"});
    EXPECT_EQ(started.code, 0) << started.err;
    if (started.code != 0) return {};
    return Value::parse(started.out)["take"]["files"][0]["name"].get<std::string>();
}

}  // namespace

// The parts behind the controller answer in the running program: the null
// devices are listed and audio runs, diagnostics answer, a profile is saved
// and listed, and a take records a bus into a FLAC file that decodes.
TEST(EngineE2e, DevicesDiagnosticsProfilesAndARecordingWorkInTheRunningEngine) {
    Session s;
    auto engine = s.running_engine();

    const Ran state = s.kxctl({"state"});
    ASSERT_EQ(state.code, 0) << state.err;
    const Value st = Value::parse(state.out);
    EXPECT_EQ(st["engine"]["status"], "running");
    std::vector<std::string> names;
    for (const auto& device : st["devices"]) names.push_back(device["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"Null Input", "Null Output"})) << state.out;

    const Ran diag = s.kxctl({"call", "diag.snapshot"});
    ASSERT_EQ(diag.code, 0) << diag.err;
    const Value snapshot = Value::parse(diag.out);
    EXPECT_EQ(snapshot["sample_rate"], 48000) << diag.out;
    EXPECT_EQ(snapshot["xruns"], 0) << diag.out;

    const Ran saved = s.kxctl({"call", "profile.save", R"({"name":"Evening"})"});
    ASSERT_EQ(saved.code, 0) << saved.err;
    const Ran listed = s.kxctl({"call", "profile.list"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const Value profiles = Value::parse(listed.out);
    ASSERT_EQ(profiles.size(), 1u) << listed.out;
    EXPECT_EQ(profiles[0]["name"], "Evening");
    EXPECT_EQ(profiles[0]["file"], "evening.kxprofile.json");

    // A take of bus 1: the null clock drives the audio thread, so frames
    // arrive without any device.
    const std::string file = start_take(s);
    ASSERT_FALSE(file.empty());
    const auto recorder = [&] { return Value::parse(s.kxctl({"state"}).out)["recorder"]; };
    // At least a second of audio before the take is stopped.
    EXPECT_TRUE(eventually([&] { return recorder()["take"]["frames"].get<std::uint64_t>() >= 48000; }));
    const Ran stopped = s.kxctl({"call", "recorder.stop"});
    ASSERT_EQ(stopped.code, 0) << stopped.err;
    Value rec;
    ASSERT_TRUE(eventually([&] { return (rec = recorder())["status"] == "idle"; })) << engine->err();
    EXPECT_EQ(rec["take"]["stop_reason"], "user");
    EXPECT_EQ(rec["take"]["dropped_frames"], 0);
    EXPECT_TRUE(rec["last_error"].is_null()) << rec;

    expect_decodes(s, fs::path(rec["folder"].get<std::string>()) / file);

    const Ran down = s.kxctl({"call", "engine.shutdown"});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
}

// Closing the engine during a take ends the take with the engine's exit and
// leaves a complete file behind.
TEST(EngineE2e, ShutdownDuringATakeFinishesItsFile) {
    Session s;
    auto engine = s.running_engine();
    const std::string file = start_take(s);
    ASSERT_FALSE(file.empty());
    const auto recorder = [&] { return Value::parse(s.kxctl({"state"}).out)["recorder"]; };
    Value rec;
    ASSERT_TRUE(eventually([&] { return (rec = recorder())["take"]["frames"].get<std::uint64_t>() > 0; }));

    const Ran down = s.kxctl({"call", "engine.shutdown"});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
    const std::string log = engine->err();
    EXPECT_TRUE(has(log, "recording finished (EngineExit)")) << log;
    EXPECT_FALSE(has(log, "was not finalized")) << log;
    expect_decodes(s, fs::path(rec["folder"].get<std::string>()) / file);
}

// A mixer opened at login is the engine's child: when it ends, the running
// engine reaps it instead of keeping a zombie until it exits.
TEST(EngineE2e, AMixerOpenedAtLoginIsReapedWhenItEnds) {
    Session s;
    s.install_engine_beside_mixer("echo $$ > ran.tmp && mv ran.tmp ran\n");
    auto first = s.running_engine();
    const Ran on = s.kxctl({"call", "settings.set", open_mixer_on_start(true)});
    ASSERT_EQ(on.code, 0) << on.err;
    ASSERT_EQ(s.kxctl({"call", "engine.shutdown"}).code, 0);
    ASSERT_EQ(first->wait_exit(), 0) << first->err();
    ASSERT_FALSE(fs::exists(s.app_dir() / "ran")) << "opened only at login";

    auto engine = s.engine({"--autostart"});
    const fs::path ran = s.app_dir() / "ran";
    ASSERT_TRUE(eventually([&] { return fs::exists(ran); })) << engine->err();
    const long pid = std::stol(slurp(ran));
    const auto state = [&] {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const auto paren = stat.rfind(')');
        return paren == std::string::npos ? std::string() : stat.substr(paren + 2, 1);
    };
    EXPECT_TRUE(eventually([&] { return state().empty(); })) << "mixer " << pid << " is in state " << state();
    EXPECT_TRUE(engine->running());

    engine->signal(SIGTERM);
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
}
