// Any request that a client can get decoded goes through the engine's
// handler to a controller built as "--null-audio" builds it, on a demo mix,
// and every one is answered exactly once: at once, or when its worker
// reports (a profile listing). Without the audio thread, which is not
// started here (see `Demo`), a voice capture is refused at once too.
//
// The input is what a client writes on the socket: frames (a 32-bit
// little-endian length, the kind byte, the payload), read and decoded as a
// connection reads them. A frame or request that a connection refuses ends
// the input, as it ends the connection; a request whose method or params do
// not parse, which the connection answers itself, is skipped. Every call
// that parses is passed on, also those that a connection answers itself (a
// second "hello", the meter subscriptions), since the controller answers
// them too.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "byte_stream.hpp"
#include "kx_config/files/mix.hpp"
#include "kx_config/files/write.hpp"
#include "kx_engine/engine.hpp"
#include "kx_engine/cables/mac.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_proto/frame.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/pipe/connection.hpp"
#include "kx_proto/pipe/rt/broadcast.hpp"
#include "kx_proto/pipe/rt/oneshot.hpp"
#include "kx_proto/pipe/rt/sync_channel.hpp"
#include "kx_proto/pipe/wire.hpp"
#include "kx_proto/rpc.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctl = kx_engine::control;
namespace rpc = kx_proto::rpc;
namespace rt = kx_proto::pipe::rt;
namespace server = kx_proto::pipe::server;

// More requests than this in one input add time, not paths.
constexpr std::size_t kMaxRequests = 64;
// A profile listing of a folder with a few files takes milliseconds; this
// long means it never reports.
constexpr auto kListingGiveUp = std::chrono::seconds(30);

[[noreturn]] void fail(std::string_view what, std::string_view method) {
    std::fprintf(stderr, "dispatch: %.*s: %.*s\n", int(what.size()), what.data(), int(method.size()), method.data());
    std::abort();
}

// The demo mix cut down to two strips (one ducks the other) and two buses:
// every edit serialises the whole state twice, and a small state keeps
// that, and so each input, fast.
kx_proto::state::EngineState small_demo() {
    kx_proto::state::EngineState s = kx_proto::model::demo_state();
    std::erase_if(s.strips, [](const auto& e) { return e.first != 1 && e.first != 4; });
    std::erase_if(s.matrix, [](const auto& e) { return e.first != 1 && e.first != 4; });
    std::erase_if(s.buses, [](const auto& e) { return e.first > 2; });
    for (auto& [strip, row] : s.matrix) std::erase_if(row, [](const auto& e) { return e.first > 2; });
    if (auto valid = s.validate_mix(); !valid) fail("the cut demo mix is not valid", valid.error().display());
    return s;
}

// The configuration folder, made once and emptied before every input: it
// then holds only the demo mix as state.json, as the engine itself wrote it.
class Folder {
public:
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "kx-fuzz-dispatch-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot make a temporary folder", tmpl);
        dir_ = tmpl;
        mix_ = kx_config::files::to_file_json(kx_config::files::Mix::from_state(small_demo()));
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& reset() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec)) fs::remove_all(e.path(), ec);
        if (!kx_config::files::write_atomic(dir_ / "state.json", mix_)) fail("cannot write", "state.json");
        return dir_;
    }

    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
    std::string mix_;
};

// One request on its way: its reply slot read without a runtime.
struct Pending {
    std::string method;
    std::uint32_t id = 0;
    std::shared_ptr<rt::detail::OneShotState<server::Answer>> slot;
};

// The calls of the input, as a connection would pass them on.
std::vector<std::pair<std::uint32_t, rpc::Call>> decode(std::span<const std::uint8_t> input) {
    std::vector<std::pair<std::uint32_t, rpc::Call>> calls;
    kx_fuzz::ByteStream stream{input};
    const std::uint8_t json_only[] = {kx_proto::frame::KIND_JSON};
    while (stream.pos < input.size() && calls.size() < kMaxRequests) {
        const std::uint8_t first = input[stream.pos++];
        auto f = kx_proto::pipe::wire::read_rest(stream, first, json_only);
        if (!f) break;
        auto req = rpc::Request::decode(std::span<const std::uint8_t>(f->payload));
        if (!req) break;
        auto call = rpc::Call::parse(req->method, std::move(req->params));
        if (!call) continue;
        calls.emplace_back(req->id, std::move(*call));
    }
    return calls;
}

// The answer is written as the connection writes it, into one JSON frame.
void check_written(const Pending& p, const server::Answer& answer) {
    const rpc::Response r = answer ? rpc::Response::ok(p.id, *answer) : rpc::Response::failed(p.id, answer.error());
    const std::vector<std::uint8_t> f = kx_proto::pipe::server::response_frame(r);
    if (f.size() < 5 || f[4] != kx_proto::frame::KIND_JSON) fail("its answer frame is malformed", p.method);
}

// The engine of "--null-audio" on the demo mix, as start-up builds it, less
// the socket and the control loop: the test drives the handler itself.
class Demo {
public:
    Demo(const fs::path& config_dir, std::shared_ptr<rt::Loop> loop) {
        auto meters = std::make_shared<kx_mixer::meters::MeterStore>(96, 768);
        ctl::Platform platform = ctl::Platform::host();
        // The audio thread is never started: on the host clock every restart
        // would wait for a block, and its timing would make an input behave
        // differently from run to run. The device side goes through all that
        // comes before the start (plan, graph) and reports the failure.
        platform.devices.spawn = [](auto&&...) -> kx_proto::Result<kx_engine::audio::AudioThread, std::string> {
            return kx_proto::Err(std::string("not started by the fuzz target"));
        };
        // Its log lines go to the engine log, which nobody opened here.
        auto events = rt::broadcast<server::EventFrame>(1024, std::move(loop));
        auto control = ctl::Control::create(ctl::Paths::make(config_dir), events, meters, ::getuid(), true,
                                            kx_engine::cables::mac::startup(true),
                                            std::make_shared<kx_engine::ipc::RecorderLevels>(), std::move(platform));
        auto [tx, rx] = rt::sync_channel<server::Incoming>();
        requests_.emplace(std::move(tx));
        engine_ = std::make_unique<kx_engine::Engine>(std::move(control), std::move(rx), std::move(events),
                                                      std::nullopt);
        if (engine_->control().state().strips.size() != 2) fail("the demo mix was not loaded", "state.json");
    }
    // As the program ends: the handler's shut-down, then the engine goes.
    ~Demo() {
        engine_->shutdown();
        engine_.reset();
    }
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    kx_engine::Engine& engine() { return *engine_; }
    void send(server::Incoming in) { requests_->send(std::move(in)); }

private:
    std::optional<rt::SyncTx<server::Incoming>> requests_;
    std::unique_ptr<kx_engine::Engine> engine_;
};

// Building a controller costs tens of milliseconds under the sanitizers,
// most inputs far less, so one controller serves many inputs in turn, as
// the engine serves one client after another. It is built anew in the
// emptied folder after this many inputs, after an input that shut it down,
// and once that many profiles were saved, so that what inputs leave behind
// (strips up to the limits, profiles that every listing reads) stays
// bounded. The checks below hold in every state a controller can reach, so
// what an input inherits cannot make them fail; a fault that needs earlier
// inputs shows again when the corpus is run in the same order.
constexpr int kInputsPerController = 100;
constexpr std::size_t kProfilesPerController = 8;

std::size_t saved_profiles(const fs::path& config_dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(config_dir / "profiles", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

}  // namespace

// Defaults for this target, which a flag on the command line overrides:
// with the whole engine instrumented an input touches so many features
// that the entropic schedule's bookkeeping outweighs the input itself, and
// the memory a controller keeps between inputs would send every input with
// new coverage through a full leak check (leaks still show at exit).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char entropic[] = "-entropic=0";
    static char leaks[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, {entropic, leaks});
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    static const std::shared_ptr<rt::Loop> loop = [] {
        kx_engine::win::set_log([](kx_engine::win::Level, std::string_view, std::string_view) {});
        return rt::Loop::create();  // never run: the reply slots' wake-ups are dropped
    }();
    static std::unique_ptr<Demo> demo;
    static int served = 0;

    auto calls = decode(std::span(data, size));
    if (calls.empty()) return 0;
    if (!demo || served == kInputsPerController) {
        demo.reset();
        demo = std::make_unique<Demo>(folder.reset(), loop);
        served = 0;
    }
    ++served;

    kx_engine::Engine& engine = demo->engine();
    std::vector<Pending> pending;
    for (auto& [id, call] : calls) {
        Pending p{std::string(call.method()), id, std::make_shared<rt::detail::OneShotState<server::Answer>>()};
        p.slot->loop = loop;
        demo->send(server::Incoming{std::move(call), 1, rt::OneShotTx<server::Answer>(p.slot)});
        pending.push_back(std::move(p));
        engine.on_ipc();
        engine.on_timer();
        // The control loop ends on its next pass; nothing more reaches it.
        if (engine.quit_requested()) break;
    }

    // Listings answer when their thread has reported; the timer step
    // collects them.
    ctl::Control& c = engine.control();
    const auto give_up = std::chrono::steady_clock::now() + kListingGiveUp;
    while (c.listing_running()) {
        if (std::chrono::steady_clock::now() > give_up) fail("a profile listing never reported", "profile.list");
        c.poll_profile_list();
        std::this_thread::yield();
    }
    if (engine.quit_requested() || saved_profiles(folder.path()) >= kProfilesPerController) demo.reset();

    // A reply slot takes one answer by its type; what is left to see is
    // that none was dropped or left waiting.
    for (const Pending& p : pending) {
        std::lock_guard lock(p.slot->m);
        if (!p.slot->done) fail("no answer", p.method);
        if (!p.slot->value) fail("dropped without an answer", p.method);
        check_written(p, *p.slot->value);
    }
    return 0;
}
