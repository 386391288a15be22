#pragma once
// A controller in a temporary configuration folder, on a clock the test
// moves, with its log lines, its broadcast events and its requests' answers
// in reach.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kx_engine/cables/mac.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_platform/coreaudio/sim.hpp"
#include "kx_proto/pipe/rt/broadcast.hpp"
#include "kx_proto/pipe/rt/oneshot.hpp"
#include "kx_test/files.hpp"
#include "kx_test/temp_dir.hpp"

namespace control_test {

namespace ctl = kx_engine::control;
namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
namespace rt = kx_proto::pipe::rt;
using kx_proto::json::Value;
using namespace std::chrono_literals;

// A reply slot whose answer the test reads without a runtime.
struct Slot {
    std::shared_ptr<rt::detail::OneShotState<ctl::Answer>> st = [] {
        auto s = std::make_shared<rt::detail::OneShotState<ctl::Answer>>();
        s->loop = rt::Loop::create();
        return s;
    }();
    ctl::Reply tx() { return ctl::Reply(st); }
    bool done() const {
        std::lock_guard l(st->m);
        return st->done;
    }
    // The answer; none while unanswered or when the slot was dropped.
    std::optional<ctl::Answer> take() {
        std::lock_guard l(st->m);
        if (!st->value) return std::nullopt;
        return std::move(*st->value);
    }
};

// Parameters go through their text form, as they would from a client.
inline rpc::Call parse_call(std::string_view method, const Value& params = Value::object()) {
    auto c = rpc::Call::parse(method, Value::parse(params.dump()));
    EXPECT_TRUE(c) << method << ": " << (c ? std::string() : c.error().display());
    return std::move(*c);
}

// The devices a test mix can use: two inputs and two outputs.
inline st::Devices test_devices() {
    st::Devices d;
    auto add = [&](const char* key, const char* name, st::Direction dir) {
        st::Device dev;
        dev.name = name;
        dev.direction = dir;
        dev.channels = 2;
        dev.sample_rate = 48000;
        dev.mode = st::DeviceMode::Shared;
        d.emplace(key, dev);
    };
    add("wasapi:capture:mic", "Mic", st::Direction::Input);
    add("wasapi:capture:line", "Line", st::Direction::Input);
    add("wasapi:render:spk", "Speakers", st::Direction::Output);
    add("wasapi:render:phones", "Phones", st::Direction::Output);
    return d;
}

// The test devices on the simulated platform, under the keys of
// `test_devices`.
inline void add_test_devices() {
    namespace sim = kx_platform::coreaudio::sim;
    sim::add_device({.uid = "mic", .name = "Mic", .input_buffers = {2}});
    sim::add_device({.uid = "line", .name = "Line", .input_buffers = {2}});
    sim::add_device({.uid = "spk", .name = "Speakers", .output_buffers = {2}});
    sim::add_device({.uid = "phones", .name = "Phones", .output_buffers = {2}});
}

// Names of this process's threads.
inline std::multiset<std::string> thread_names() {
    std::multiset<std::string> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        out.insert(name);
    }
    closedir(d);
    return out;
}

// Stands in for the audio thread, which the real device side starts here
// in place of `audio::start`: the test reads what reaches the thread and
// hands back what the thread would. Every other part is the real one.
struct AudioStandIn {
    // What the latest start left to the thread's side.
    std::optional<kx_engine::audio::AudioThread::Ends> ends;
    std::shared_ptr<kx_engine::audio::Stats> stats;
    std::unique_ptr<kx_mixer::graph::Graph> graph;  // the first graph
    int starts = 0;
    std::size_t room = ctl::MSG_RING;  // of the next start's message ring
    std::optional<std::string> refuse;  // the next starts fail with this
    std::vector<ctl::Msg> sent;
    int graphs = 0;  // graph swaps received

    ctl::DeviceOptions::Spawn spawn() {
        return [this](kx_engine::audio::RtSetup setup, std::unique_ptr<kx_mixer::graph::Graph> first,
                      std::shared_ptr<kx_mixer::meters::MeterStore>)
                   -> kx_proto::Result<kx_engine::audio::AudioThread, std::string> {
            if (refuse) return kx_proto::Err(*refuse);
            ++starts;
            auto [thread, e] = kx_engine::audio::AudioThread::unthreaded(setup.inputs.size(), setup.outputs.size(), room);
            ends.emplace(std::move(e));
            stats = thread.stats();
            graph = std::move(first);
            return std::move(thread);
        };
    }

    // Takes every message waiting in the ring, oldest first, keeping each
    // whole. A graph swap is acknowledged as the thread does once it has
    // faded over: by handing a (here empty) graph back.
    void take() {
        if (!ends) return;
        while (auto m = ends->messages.pop()) {
            if (m->tag == ctl::Msg::graph) {
                ++graphs;
                (void)ends->garbage.push(kx_engine::audio::Garbage::of(std::unique_ptr<kx_mixer::graph::Graph>()));
            }
            sent.push_back(std::move(*m));
        }
    }
};

// A recording drive that the test can hang: whoever asks it for free space
// (a take's writer, once a second) waits until the test lets it go.
struct HangingDrive {
    std::mutex m;
    std::condition_variable cv;
    bool hang = false;
    bool holding = false;  // someone waits on the hung drive

    kx_engine::record::FreeSpaceFn free_space() {
        return [this](std::string_view) -> kx_proto::Result<std::uint64_t, std::error_code> {
            std::unique_lock l(m);
            if (hang) {
                holding = true;
                cv.notify_all();
                cv.wait(l, [this] { return !hang; });
            }
            return std::uint64_t(500) << 30;
        };
    }
    // Hangs the drive; true once someone waits on it.
    bool hang_until_held(std::chrono::seconds give_up_after) {
        std::unique_lock l(m);
        hang = true;
        return cv.wait_for(l, give_up_after, [this] { return holding; });
    }
    void release() {
        std::lock_guard l(m);
        hang = false;
        cv.notify_all();
    }
};

// A cable worker that the test scripts, where a test needs an update waiting
// at one exact step or must read what the controller tells the worker: its
// updates come from the test and its inputs stay in reach. The controller's
// cable coordination is the real one.
struct ScriptedWorker {
    std::optional<kx_engine::cables::Sender<kx_engine::cables::worker::Update>> updates;
    std::optional<kx_engine::cables::Receiver<kx_engine::cables::worker::Input>> inputs;

    kx_engine::cables::mac::Startup startup() {
        namespace worker = kx_engine::cables::worker;
        return [this](std::vector<kx_config::files::CableConfig>)
                   -> kx_proto::Result<std::optional<worker::Handle>, std::string> {
            auto [in_tx, in_rx] = kx_engine::cables::channel<worker::Input>();
            auto [up_tx, up_rx] = kx_engine::cables::channel<worker::Update>();
            updates.emplace(std::move(up_tx));
            inputs.emplace(std::move(in_rx));
            return std::optional<worker::Handle>(worker::Handle(std::move(in_tx), std::move(up_rx), std::thread()));
        };
    }
};

class Harness {
public:
    ~Harness() {
        c.reset();
        kx_platform::coreaudio::sim::reset();
    }

    // The platform of a test: the harness's clock and log, the audio thread
    // stood in by `audio`, a local recording drive with room, the login item
    // and the mixer's launch noted here.
    ctl::Platform platform() {
        ctl::Platform p;
        p.now = [this] { return now; };
        p.log = [this](ctl::Level level, std::string_view line) {
            std::lock_guard l(log_m);
            log.emplace_back(level, std::string(line));
        };
        p.sleep = [this](ctl::Clock::duration d) { now += d; };
        p.devices.spawn = audio.spawn();
        p.devices.open_timeout = std::chrono::milliseconds(2000);
        p.recorder.drive_kind = [](std::string_view) { return kx_recorder::folder::DriveKind::Local; };
        p.recorder.free_space = [](std::string_view) -> kx_proto::Result<std::uint64_t, std::error_code> {
            return std::uint64_t(500) << 30;
        };
        p.recorder.default_folder = std::optional<std::string>((dir.path() / "takes").string());
        p.set_autostart = [this](const std::filesystem::path& exe, bool on) -> kx_proto::Result<void, std::string> {
            autostart_calls.emplace_back(exe, on);
            return {};
        };
        p.launch_sibling = [this](const std::vector<std::string>& names) -> kx_proto::Result<void, ctl::LaunchFailure> {
            launches.push_back(names);
            return {};
        };
        return p;
    }

    // A controller on `p` (the harness's platform when none); with
    // `devices`, the test devices exist on the simulated platform first.
    void start(bool null_audio = true, bool devices = false, std::optional<ctl::Platform> p = std::nullopt,
               kx_engine::cables::mac::Startup cables = kx_engine::cables::mac::startup(true)) {
        if (devices) add_test_devices();
        c = ctl::Control::create(ctl::Paths::make(dir.path()), events,
                                 std::make_shared<kx_mixer::meters::MeterStore>(96, 768), 1000, null_audio,
                                 std::move(cables), std::make_shared<kx_engine::ipc::RecorderLevels>(),
                                 p ? std::move(*p) : platform());
    }
    // The usual start of a test with audio: the test devices and a running
    // (stood-in) audio thread.
    void start_with_devices() { start(false, true); }

    // What reached the audio thread so far, in order (`AudioStandIn::take`);
    // graphs handed back free the ring for the next, as in the timer step.
    std::vector<ctl::Msg>& sent() {
        audio.take();
        if (c) {
            c->devices().drain_audio(*c);
            c->push_backlog();
            audio.take();
        }
        return audio.sent;
    }
    int graphs() {
        (void)sent();
        return audio.graphs;
    }

    // Runs timer steps until `done` holds; other threads (the cable worker,
    // device threads) report in their own time.
    template <class F>
    bool until(F done, std::chrono::milliseconds give_up_after = std::chrono::seconds(10)) {
        const auto give_up = std::chrono::steady_clock::now() + give_up_after;
        while (std::chrono::steady_clock::now() < give_up) {
            c->tick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Every event broadcast since the last call, as JSON.
    std::vector<Value> events_sent() {
        std::vector<Value> out;
        for (;;) {
            auto r = rx.try_recv();
            if (r.status != rt::BroadcastStatus::Item) break;
            const auto& f = *r.item;
            out.push_back(Value::parse(f.begin() + 5, f.end()));
        }
        return out;
    }

    // Sends one request through `handle` and returns its answer, which
    // must come at once.
    ctl::Answer request(std::string_view method, Value params = Value::object()) {
        Slot slot;
        c->handle({parse_call(method, std::move(params)), 1, slot.tx()});
        auto a = slot.take();
        EXPECT_TRUE(a) << method << " was not answered at once";
        if (!a) return kx_proto::Err(rpc::RpcError::make(rpc::ErrorCode::Internal, "no answer"));
        return std::move(*a);
    }

    bool logged(ctl::Level level, std::string_view line) {
        std::lock_guard l(log_m);
        for (const auto& [lv, text] : log)
            if (lv == level && text == line) return true;
        return false;
    }
    std::size_t count_logged(std::string_view line) {
        std::lock_guard l(log_m);
        std::size_t n = 0;
        for (const auto& e : log) n += e.second == line;
        return n;
    }

    std::size_t count_logged_prefix(std::string_view prefix) {
        std::lock_guard l(log_m);
        std::size_t n = 0;
        for (const auto& e : log) n += e.second.starts_with(prefix);
        return n;
    }

    // Waits for the running profile listing, and any queued after it, to
    // finish, and answers their callers.
    void finish_listing() {
        // A loaded machine can keep the listing thread waiting a while.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (c->listing_running() && std::chrono::steady_clock::now() < give_up) {
            c->poll_profile_list();
            if (c->listing_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    kx_test::TempDir dir;
    ctl::Instant now = ctl::Instant{} + 1000s;
    ctl::Control::EventTx events = rt::broadcast<kx_proto::pipe::server::EventFrame>(1024, rt::Loop::create());
    kx_proto::pipe::server::EventRx rx = events.subscribe();
    std::mutex log_m;
    std::vector<std::pair<ctl::Level, std::string>> log;
    AudioStandIn audio;
    std::vector<std::pair<std::filesystem::path, bool>> autostart_calls;
    std::vector<std::vector<std::string>> launches;
    std::unique_ptr<ctl::Control> c;
};

}  // namespace control_test
