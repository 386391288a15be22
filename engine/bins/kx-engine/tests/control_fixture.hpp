#pragma once
// A controller in a temporary configuration folder, on a clock the test
// moves, with its log lines, its broadcast events and its requests' answers
// in reach.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx_engine/control/control.hpp"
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

// The plan a simple device planner would make: every strip source and every
// bus output, each once, in first-use order; no master.
inline ctl::DevicePlan simple_plan(const st::EngineState& s) {
    ctl::DevicePlan p;
    auto add = [](std::vector<std::string>& keys, std::vector<std::uint16_t>& ch, const std::string& k) {
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) return;
        keys.push_back(k);
        ch.push_back(2);
    };
    for (const auto& [id, strip] : s.strips) add(p.inputs, p.input_channels, strip.source.device);
    for (const auto& [id, bus] : s.buses)
        for (const auto& o : bus.outputs) add(p.outputs, p.output_channels, o.device);
    return p;
}

// An audio thread that keeps whatever it is sent, with a ring of `room`.
struct FakeAudio final : ctl::AudioLink {
    explicit FakeAudio(std::vector<ctl::Msg>* sink, std::size_t room = ctl::MSG_RING) : sink(sink), room(room) {}
    bool push(ctl::Msg& m) override {
        if (sink->size() >= room) return false;
        sink->push_back(std::move(m));
        return true;
    }
    std::vector<ctl::Msg>* sink;
    std::size_t room;
};

class Harness {
public:
    // Seams for a mix with devices, a planner, and an audio thread that
    // keeps what it is sent; counts starts and graphs.
    ctl::Seams audio_seams() {
        ctl::Seams s;
        s.audio.refresh_devices = [](ctl::Control& c, const std::map<std::string, std::string>*) {
            if (c.state().devices == test_devices()) return;
            auto r = c.mutate([](st::EngineState& s) -> st::Check {
                s.devices = test_devices();
                return {};
            });
            ASSERT_TRUE(r);
        };
        s.audio.plan = simple_plan;
        s.audio.start = [this](ctl::Control&, const ctl::DevicePlan&) {
            ++starts;
            return std::unique_ptr<ctl::AudioLink>(new FakeAudio(&sent));
        };
        s.audio.graph_msg = [this](ctl::Control&, const ctl::DevicePlan&) {
            ++graphs;
            return std::optional<ctl::Msg>(ctl::Msg::swap_graph(nullptr));
        };
        return s;
    }

    void start(ctl::Seams seams = {}, bool null_audio = true, ctl::CableStart cables = {}) {
        if (!seams.now) seams.now = [this] { return now; };
        seams.log = [this](ctl::Level level, std::string_view line) {
            std::lock_guard l(log_m);
            log.emplace_back(level, std::string(line));
        };
        c = ctl::Control::create(ctl::Paths::make(dir.path()), events, std::make_shared<kx_mixer::meters::MeterStore>(96, 768),
                                 1000, null_audio, std::move(cables), std::make_shared<kx_engine::ipc::RecorderLevels>(),
                                 std::move(seams));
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
    std::vector<ctl::Msg> sent;
    int starts = 0;
    int graphs = 0;
    std::unique_ptr<ctl::Control> c;
};

}  // namespace control_test
