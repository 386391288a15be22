#pragma once
// A controller whose audio thread is a stand-in with a `Stats` block that
// the test fills, on a fixed device plan of the test devices.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control_fixture.hpp"
#include "kx_engine/audio/stats.hpp"
#include "kx_engine/control/diagnostics.hpp"

namespace control_test {

namespace audio = kx_engine::audio;

// An audio thread that keeps what it is sent while the ring has room and
// shows the test's counters.
struct StatsAudio final : ctl::AudioLink {
    struct Shared {
        std::vector<ctl::Msg> sent;
        std::size_t room = ctl::MSG_RING;
        double cpu_seconds = 0.0;
        std::vector<std::pair<std::string, std::uint64_t>> device_xruns;
    };
    StatsAudio(std::shared_ptr<audio::Stats> stats, std::shared_ptr<Shared> shared)
        : stats_(std::move(stats)), shared_(std::move(shared)) {}
    bool push(ctl::Msg& m) override {
        if (shared_->sent.size() >= shared_->room) return false;
        shared_->sent.push_back(std::move(m));
        return true;
    }
    audio::Stats* stats() const override { return stats_.get(); }
    double cpu_seconds() const override { return shared_->cpu_seconds; }
    std::vector<std::pair<std::string, std::uint64_t>> device_xruns() const override { return shared_->device_xruns; }

    std::shared_ptr<audio::Stats> stats_;
    std::shared_ptr<Shared> shared_;
};

inline const std::string MIC = "wasapi:capture:mic";
inline const std::string LINE = "wasapi:capture:line";
inline const std::string SPK = "wasapi:render:spk";

class StatsHarness : public Harness {
public:
    // Seams with the test devices, `plan` as the device plan and an audio
    // thread whose counters are `stats` (a new block per audio start, as
    // a new audio thread would have), plus the diagnostics' joints.
    ctl::Seams stats_seams() {
        ctl::Seams s = audio_seams();
        s.audio.plan = [this](const st::EngineState&) { return plan; };
        s.audio.start = [this](ctl::Control&, const ctl::DevicePlan& p) {
            ++starts;
            stats = std::make_shared<audio::Stats>(p.inputs.size(), p.outputs.size());
            return std::unique_ptr<ctl::AudioLink>(new StatsAudio(stats, shared));
        };
        ctl::plug_diagnostics(s);
        return s;
    }

    // Moves the clock on and runs one timer step.
    void tick_after(ctl::Clock::duration d) {
        now += d;
        c->tick();
    }

    std::vector<std::string> lines_starting(std::string_view prefix) {
        std::lock_guard l(log_m);
        std::vector<std::string> out;
        for (const auto& [level, text] : log)
            if (text.starts_with(prefix)) out.push_back(text);
        return out;
    }

    ctl::DevicePlan plan = [] {
        ctl::DevicePlan p;
        p.inputs = {MIC, LINE};
        p.outputs = {SPK};
        p.input_channels = {2, 2};
        p.output_channels = {2};
        return p;
    }();
    std::shared_ptr<audio::Stats> stats;
    std::shared_ptr<StatsAudio::Shared> shared = std::make_shared<StatsAudio::Shared>();
};

}  // namespace control_test
