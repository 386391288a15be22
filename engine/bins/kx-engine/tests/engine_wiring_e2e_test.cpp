// The wiring between the controller and its neighbours in the running
// program: the audio thread's counters in the diagnostics and the state, a
// take across audio restarts, and the mix file that could not be read. Each
// test starts the built kx-engine with "--null-audio" on a temporary HOME and
// TMPDIR and talks to it with scripts/kxctl.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_harness.hpp"
#include "kx_proto/json/value.hpp"

using namespace kx_e2e;

namespace {

// One request that must succeed; its result, or null after a failure.
Value call(Session& s, const std::string& method, const std::string& params = "") {
    std::vector<std::string> args = {"call", method};
    if (!params.empty()) args.push_back(params);
    const Ran r = s.kxctl(args);
    if (r.code != 0) {
        ADD_FAILURE() << method << " " << params << " failed: " << r.err;
        return Value();
    }
    return Value::parse(r.out);
}

Value state(Session& s) {
    const Ran r = s.kxctl({"state"});
    if (r.code != 0) {
        ADD_FAILURE() << "state failed: " << r.err;
        return Value();
    }
    return Value::parse(r.out);
}

// The key of the listed device with this name.
std::string device_key(const Value& st, const std::string& name) {
    for (const auto& [key, device] : st.at("devices").items())
        if (device.value("name", "") == name) return key;
    ADD_FAILURE() << "no device named " << name << " in " << st["devices"];
    return {};
}

// The output of a program that must exist and succeed.
std::string run(Session& s, const std::string& program, std::vector<std::string> args) {
    const auto path = find_program(program);
    if (!path) {
        ADD_FAILURE() << program << " is not installed (scripts/setup installs it)";
        return {};
    }
    args.insert(args.begin(), path->string());
    Child c(args, s.env(), s.tmp() / (program + ".out"), s.tmp() / (program + ".err"));
    EXPECT_EQ(c.wait_exit(), 0) << program << ": " << c.err();
    return c.out();
}

}  // namespace

// A fresh engine without devices runs its audio thread on the internal
// clock, and the diagnostics count what that thread does.
TEST(EngineWiringE2e, DiagnosticsCountTheCyclesOfTheAudioThreadOnTheInternalClock) {
    Session s;
    auto engine = s.running_engine();
    EXPECT_EQ(state(s)["engine"]["clock"], "internal");

    Value snap;
    EXPECT_TRUE(eventually([&] {
        snap = call(s, "diag.snapshot");
        return snap["cycles"].is_number() && snap["cycles"].get<std::uint64_t>() > 0;
    })) << snap;
    EXPECT_EQ(snap["internal_clock"], true) << snap;
    EXPECT_GT(snap["cycle_us_p50"].get<std::uint64_t>(), 0u) << "the cycle times were counted: " << snap;
    EXPECT_GT(snap["audio_cpu_percent"].get<double>(), 0.0) << snap;

    call(s, "engine.shutdown");
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
}

// Noise suppression on several strips costs the audio thread a measurable
// share of its period, and that load reaches the state and its watchers.
TEST(EngineWiringE2e, TheAudioLoadOfNoiseSuppressedStripsIsPublishedInTheState) {
    Session s;
    auto engine = s.running_engine();
    const std::string input = device_key(state(s), "Null Input");
    ASSERT_FALSE(input.empty());

    std::string ops = "[";
    for (int i = 0; i < 8; ++i) {
        const Value added =
            call(s, "strip.add", R"({"source":{"device":")" + input + R"(","channels":[0,1]}})");
        ASSERT_TRUE(added["strip_id"].is_number()) << added;
        if (i > 0) ops += ",";
        ops += R"({"op":"replace","path":"/strips/)" + std::to_string(added["strip_id"].get<std::uint32_t>()) +
               R"(/denoise/enabled","value":true})";
    }
    ops += "]";
    auto watcher = s.watch();
    s.until_watching(*watcher);
    const Ran denoised = s.kxctl({"patch", ops});
    ASSERT_EQ(denoised.code, 0) << denoised.err;

    // The load is published as a fraction with two decimals once a second.
    const auto published_load = [&] {
        std::optional<double> load;
        for (const Value& ev : events(watcher->out())) {
            if (ev.value("event", "") != "state_delta") continue;
            for (const Value& op : ev.at("data").at("ops"))
                if (op.value("path", "") == "/engine/cpu_load") load = op.at("value").get<double>();
        }
        return load;
    };
    EXPECT_TRUE(eventually([&] { return published_load().value_or(0.0) > 0.0; })) << watcher->out();
    EXPECT_GT(state(s)["engine"]["cpu_load"].get<double>(), 0.0);

    call(s, "engine.shutdown");
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
}

namespace {

// One way of restarting audio during a take: the requests that prepare the
// mix before the take (they may restart audio themselves) and the request
// that restarts it while the take runs. Words in braces stand for what the
// running engine decides: "{in}" and "{out}" for the keys of the null input
// and output devices, "{block}" for a block size other than the current one.
struct RestartPath {
    const char* name;
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> restart;
};

using Words = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> filled(std::vector<std::string> args, const Words& words) {
    for (auto& a : args)
        for (const auto& [word, value] : words)
            for (std::size_t at; (at = a.find(word)) != std::string::npos;) a.replace(at, word.size(), value);
    return args;
}

// Frames the audio thread ran from one diagnostics snapshot to a later one
// of the same run, less one block: the block under way at the first, which
// may have begun before what the test did then. The counts start again each
// minute with the health line; across such a restart only the later
// snapshot's count is known, which is fewer than ran.
std::uint64_t engine_frames(const Value& from, const Value& to) {
    const auto cycles = [](const Value& snap) { return snap["cycles"].get<std::uint64_t>(); };
    const bool same_window = to["window_s"].get<double>() >= from["window_s"].get<double>();
    const std::uint64_t ran = same_window ? cycles(to) - std::min(cycles(from), cycles(to)) : cycles(to);
    return (ran > 0 ? ran - 1 : 0) * to["block_frames"].get<std::uint64_t>();
}

}  // namespace

// Whatever restarts audio at the same rate during a take, the take goes on
// in the same file, with silence for the pause: the file covers the time
// from its start to its stop, not only the part before the restart.
//
// How much audio that is, is the engine's to say: its internal clock drops
// the blocks it cannot make up when the machine starves it, so a slow
// machine records less than the wall time. The audio thread's own cycle
// count says how many blocks it ran while the take was attached; the file
// must hold every one of them, before the restart and after it.
TEST(EngineWiringE2e, ATakeKeepsRecordingAcrossAnAudioRestartByEveryPath) {
    const RestartPath paths[] = {
        {"the user's restart", {}, {"call", "engine.restart_audio"}},
        {"another block size", {}, {"call", "engine.configure", R"({"block_frames":{block}})"}},
        {"a strip whose source is another device", {}, {"call", "strip.add", R"({"source":{"device":"{in}","channels":[0,1]}})"}},
        {"a bus output added", {}, {"call", "bus.set_outputs", R"({"bus_id":1,"outputs":[{"device":"{out}","first_channel":0}]})"}},
        {"new settings of a device in use", {}, {"call", "device.configure", R"({"device":"{out}","mode":"shared","period_frames":512})"}},
        {"a profile load that changes the devices",
         {{"call", "profile.save", R"({"name":"Wired"})"}, {"call", "bus.set_outputs", R"({"bus_id":1,"outputs":[]})"}},
         {"call", "profile.load", R"({"name":"Wired"})"}},
    };

    Session s;
    auto engine = s.running_engine();
    const Value st = state(s);
    const Words words = {{"{in}", device_key(st, "Null Input")},
                         {"{out}", device_key(st, "Null Output")},
                         {"{block}", st["engine"]["block_frames"] == 128 ? "256" : "128"}};
    ASSERT_FALSE(words[0].second.empty() || words[1].second.empty());
    const Ran selected =
        s.kxctl({"patch", R"([{"op":"replace","path":"/recorder/selection/sources","value":[{"bus":1}]}])"});
    ASSERT_EQ(selected.code, 0) << selected.err;

    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        for (const auto& args : path.before) {
            const Ran r = s.kxctl(filled(args, words));
            ASSERT_EQ(r.code, 0) << r.err;
        }

        Value take = call(s, "recorder.start")["take"];
        const auto started = Clock::now();
        ASSERT_TRUE(take.is_object()) << take;
        const Value at_start = call(s, "diag.snapshot");
        const auto rate = take["sample_rate"].get<double>();
        const auto frames = [&] {
            const Value t = state(s)["recorder"]["take"];
            return t.is_object() ? t.value("frames", std::uint64_t{0}) : std::uint64_t{0};
        };
        // About a second of the take before the restart.
        ASSERT_TRUE(eventually([&] { return frames() >= rate; })) << engine->err();

        const Value before_restart_snap = call(s, "diag.snapshot");
        const std::size_t audio_starts = count(engine->err(), "audio started: ");
        const auto restarted_at = Clock::now();
        const Ran restarted = s.kxctl(filled(path.restart, words));
        ASSERT_EQ(restarted.code, 0) << restarted.err;
        ASSERT_TRUE(eventually([&] { return count(engine->err(), "audio started: ") > audio_starts; }))
            << "this path restarts audio: " << engine->err();
        const Value after_restart_snap = call(s, "diag.snapshot");
        // The take goes on after the restart at least as long as it ran
        // before it, so that a file which ends at the restart holds half of
        // the take or less. Its length is what is measured: this is a span
        // of the take, not a wait for something to happen.
        const auto before_restart = restarted_at - started;
        std::this_thread::sleep_until(restarted_at + std::max<Clock::duration>(before_restart, 1s));
        const Value at_stop = call(s, "diag.snapshot");
        call(s, "recorder.stop");
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();

        Value rec;
        ASSERT_TRUE(eventually([&] { return (rec = state(s)["recorder"])["status"] == "idle"; })) << rec;
        EXPECT_EQ(rec["take"]["stop_reason"], "user") << rec;
        EXPECT_TRUE(rec["last_error"].is_null()) << rec;
        const fs::path file = fs::path(rec["folder"].get<std::string>()) / take["files"][0]["name"].get<std::string>();
        const std::string total = run(s, "metaflac", {"--show-total-samples", file.string()});
        ASSERT_FALSE(total.empty()) << file;
        const std::uint64_t samples = std::stoull(total);
        const double seconds = static_cast<double>(samples) / rate;
        // Blocks the audio thread ran with the take attached: from the start
        // to the restart and from the restart to the stop, each less the one
        // block that may have been under way when the take was attached.
        const std::uint64_t before = engine_frames(at_start, before_restart_snap);
        const std::uint64_t after = engine_frames(after_restart_snap, at_stop);
        EXPECT_GE(samples, before + after) << "the engine ran " << before << " frames of the take before the restart and "
                                           << after << " after it; its file holds " << samples;
        EXPECT_GT(after, 0u) << at_stop;
        EXPECT_LE(seconds, wall + 2.0) << "the take ran " << wall << " s, its file holds " << seconds << " s";
    }

    call(s, "engine.shutdown");
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
}

// A state.json that is no file at all is left as it is, and at shut-down
// the log says that it could not be read, not that it came from a newer
// version.
TEST(EngineWiringE2e, AMixFileThatCannotBeReadIsKeptAndTheLogSaysWhyItIsNotSaved) {
    struct Case {
        const char* kind;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> kept;
    } cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); },
         [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
         [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)) && fs::read_symlink(p) == "/dev/null"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Session s;
        fs::create_directories(s.config());
        const fs::path mix = s.config() / "state.json";
        c.make(mix);
        auto engine = s.running_engine();
        // A change that a readable mix would have saved.
        ASSERT_TRUE(s.set_fader(-6.0));
        call(s, "engine.shutdown");
        ASSERT_EQ(engine->wait_exit(), 0) << engine->err();

        const std::string log = engine->err();
        bool said_why = false;
        std::size_t at = 0;
        for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = log.substr(at, nl - at);
            if (has(line, "state.json could not be read") && line.ends_with("; not saving")) said_why = true;
        }
        EXPECT_TRUE(said_why) << log;
        EXPECT_FALSE(has(log, "newer version")) << log;
        EXPECT_TRUE(c.kept(mix));
    }
}
