// Structural edits as fast as the controller answers them, through the
// wiring the program ships: the controller with the parts start-up plugs
// into it, "--null-audio", the audio thread on its internal clock. One strip
// stays; each iteration adds a second strip on the same device and removes
// it again, so each edit keeps the devices and sends the audio thread a
// whole new graph. The timer step runs every 10 ms of wall time, as the
// control loop runs it between requests.
//
// Reported: the resident memory the burst added (`rss_growth_mib`, read
// from /proc/self/status before and after, with the thread allowed a moment
// to catch up afterwards) and the longest message backlog seen
// (`backlog_max`). Memory must stay flat whatever the edit rate: a graph
// that waits is replaced by the next, never queued behind it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "kx_engine/cables/mac.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_proto/pipe/rt/broadcast.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctl = kx_engine::control;
namespace rpc = kx_proto::rpc;
using kx_proto::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double rss_mib() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

rpc::Call call(std::string_view method, const Value& params) {
    auto c = rpc::Call::parse(method, Value::parse(params.dump()));
    if (!c) std::abort();
    return std::move(*c);
}

class Engine {
public:
    Engine() {
        char tmpl[] = "/tmp/kx-edits-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        auto events = kx_proto::pipe::rt::broadcast<kx_proto::pipe::server::EventFrame>(
            1024, kx_proto::pipe::rt::Loop::create());
        control_ = ctl::Control::create(ctl::Paths::make(dir_), events,
                                        std::make_shared<kx_mixer::meters::MeterStore>(96, 768), ::getuid(), true,
                                        kx_engine::cables::mac::startup(true),
                                        std::make_shared<kx_engine::ipc::RecorderLevels>(), ctl::Platform::host());
    }
    ~Engine() {
        control_->shutdown();
        control_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    ctl::Control& control() { return *control_; }
    // The control loop's 10 ms timer step, when it is due.
    void tick_when_due() {
        const auto now = Clock::now();
        if (now - last_tick_ < 10ms) return;
        last_tick_ = now;
        control_->tick();
    }

private:
    fs::path dir_;
    std::unique_ptr<ctl::Control> control_;
    Clock::time_point last_tick_ = Clock::now();
};

void BM_StripAddRemoveBurst(benchmark::State& state) {
    Engine engine;
    ctl::Control& c = engine.control();
    const Value source = Value{{"device", "wasapi:capture:kx-null-capture"}, {"channels", {0, 1}}};
    if (!c.call(call("strip.add", Value{{"source", source}}))) std::abort();
    for (int i = 0; i < 50; ++i) {
        engine.tick_when_due();
        std::this_thread::sleep_for(10ms);
    }

    const double before = rss_mib();
    std::size_t backlog_max = 0;
    for (auto _ : state) {
        auto added = c.call(call("strip.add", Value{{"source", source}}));
        if (!added) std::abort();
        if (!c.call(call("strip.remove", Value{{"strip_id", (*added)["strip_id"]}}))) std::abort();
        backlog_max = std::max(backlog_max, c.backlog_size());
        engine.tick_when_due();
    }
    // The thread catches up with the last graph; what stays is what grew.
    for (int i = 0; i < 100 && c.backlog_size() > 0; ++i) {
        std::this_thread::sleep_for(10ms);
        engine.tick_when_due();
    }
    state.counters["rss_growth_mib"] = rss_mib() - before;
    state.counters["backlog_max"] = static_cast<double>(backlog_max);
}
BENCHMARK(BM_StripAddRemoveBurst)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
