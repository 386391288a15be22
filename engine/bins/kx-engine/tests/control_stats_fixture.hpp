#pragma once
// A controller on the test devices with a mix that plans the mic and the
// line as inputs and the speakers as output, on the internal clock. The
// audio thread is the harness's stand-in, whose `Stats` block the test
// fills; the device threads beside it are the real ones on the simulated
// devices.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_fixture.hpp"
#include "kx_engine/audio/stats.hpp"
#include "kx_engine/control/diagnostics.hpp"
#include "kx_platform/coreaudio/sim.hpp"

namespace control_test {

namespace audio = kx_engine::audio;

inline const std::string MIC = "wasapi:capture:mic";
inline const std::string LINE = "wasapi:capture:line";
inline const std::string SPK = "wasapi:render:spk";

// The device threads beside the stand-in run in real time: a machine that
// starves one for longer than its device buffers makes it count a lost
// cycle of its own, rightly, at any moment of a test. Lines compared whole
// read those counts as "_"; a test that means a count reads it from the
// totals.
inline std::string steady(const std::string& line) {
    static const std::regex health("device xruns [0-9]+");
    static const std::regex problem("[0-9]+ device-thread xruns");
    return std::regex_replace(std::regex_replace(line, health, "device xruns _"), problem, "_ device-thread xruns");
}

class StatsHarness : public Harness {
public:
    // The test devices, then a controller whose plan is the mic and the
    // line in, the speakers out and no master: the real planner would make
    // the speakers the master, so the mix asks for the internal clock.
    void start_stats(std::optional<ctl::Platform> p = std::nullopt,
                     kx_engine::cables::mac::Startup cables = kx_engine::cables::mac::startup(true)) {
        namespace sim = kx_platform::coreaudio::sim;
        mic_device = sim::add_device({.uid = "mic", .name = "Mic", .input_buffers = {2}});
        sim::add_device({.uid = "line", .name = "Line", .input_buffers = {2}});
        sim::add_device({.uid = "spk", .name = "Speakers", .output_buffers = {2}});
        sim::add_device({.uid = "phones", .name = "Phones", .output_buffers = {2}});
        start(false, false, std::move(p), std::move(cables));
        const auto source = [](const std::string& key) { return Value{{"device", key}, {"channels", {0, 1}}}; };
        ASSERT_TRUE(request("engine.configure", Value{{"master", "internal"}}));
        ASSERT_TRUE(request("bus.set_outputs",
                            Value{{"bus_id", 1}, {"outputs", {{{"device", SPK}, {"first_channel", 0}}}}}));
        ASSERT_TRUE(request("strip.add", Value{{"source", source(MIC)}}));
        ASSERT_TRUE(request("strip.add", Value{{"source", source(LINE)}}));
        ASSERT_EQ(c->plan().inputs, (std::vector<std::string>{MIC, LINE}));
        ASSERT_EQ(c->plan().outputs, (std::vector<std::string>{SPK}));
        ASSERT_FALSE(c->plan().master);
        ASSERT_TRUE(c->audio_running());
        // What the set-up changed is saved now, so that the steps under test
        // write no save lines of their own.
        c->autosave(true);
        ASSERT_FALSE(c->mix_dirty_since());
    }

    // The counters of the running (stood-in) audio thread; a new block per
    // audio start, as a new thread would have.
    audio::Stats& stats() { return *audio.stats; }
    // What the running audio thread reports as its CPU time.
    void set_cpu_seconds(double s) { audio.ends->cpu_seconds->store(s); }

    // Makes the mic's device thread count `n` more xruns of its own: each
    // jump of the device's sample time is one, seen once the thread has
    // taken the next cycle.
    ::testing::AssertionResult mic_xruns(std::uint64_t n) {
        const auto counted = [this] {
            auto t = c->live_totals();
            auto it = t.ports.find(MIC);
            return it == t.ports.end() ? std::uint64_t(0) : it->second.device_xruns;
        };
        const std::uint64_t target = counted() + n;
        for (std::uint64_t want = target - n + 1; want <= target; ++want) {
            kx_platform::coreaudio::sim::jump_sample_time(mic_device, 100);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (counted() < want && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (counted() != want)
                return ::testing::AssertionFailure() << "the mic's device thread counted " << counted() << " xruns, not "
                                                     << want;
        }
        return ::testing::AssertionSuccess();
    }

    // Moves the clock on and runs one timer step.
    void tick_after(ctl::Clock::duration d) {
        now += d;
        c->tick();
    }

    // The logged lines that start with `prefix`, as `steady` reads them;
    // a device's problem line that reports nothing but its thread's own
    // lost cycles is left out.
    std::vector<std::string> lines_starting(std::string_view prefix) {
        static const std::regex only_thread_xruns(
            R"(^device .*: 0 frames of silence inserted \(device delivered too little\), 0 frames dropped, 0 resyncs, _ )"
            R"(device-thread xruns .*)");
        std::lock_guard l(log_m);
        std::vector<std::string> out;
        for (const auto& [level, text] : log) {
            if (!text.starts_with(prefix)) continue;
            std::string line = steady(text);
            if (!std::regex_match(line, only_thread_xruns)) out.push_back(std::move(line));
        }
        return out;
    }

    AudioObjectID mic_device = 0;
};

}  // namespace control_test
