// The state's JSON paths on the maximal 64 x 32 state, each as the engine
// runs it for one request, from the controller's answer to the frame the
// "ipc" thread writes, freeing included:
//   - `BM_WriterTree`: the JSON writer writing the state's value tree, built
//     beforehand (the yardstick of the others);
//   - `BM_GetState`: the "get_state" answer and its response frame;
//   - `BM_Hello`: the "hello" answer (protocol, version, state) and its frame;
//   - `BM_PatchDuck`: a patch of a kind that is published as the diff of the
//     whole state ("/strips/1/duck", alternately true and false), its commit
//     and its "state_delta" frame;
//   - `BM_PatchFader`: a fader patch, published operation by operation, the
//     same way (for scale);
//   - `BM_StripAdd`: "strip.add" on the state less its last strip: the edit
//     and its delta, commit and frame; the strip is taken away again outside
//     the timed region (manual time: the thread's processor time).
// Read the CPU column (and the manual time of `BM_StripAdd`): on a loaded
// machine the wall clock counts other programs' time.
// Counters: `bytes`, the frame's size, and `fnv`, a hash of the frames of
// the first two requests, so that two builds can be checked to write the
// same bytes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../engine/crates/kx-proto/tests/max_state.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/patch/json_patch.hpp"
#include "kx_proto/pipe/connection.hpp"
#include "kx_proto/rpc/response.hpp"
#include "kx_proto/rpc/results.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace {

namespace st = kx_proto::state;
namespace json = kx_proto::json;
namespace rpc = kx_proto::rpc;
namespace pipe = kx_proto::pipe;

// The state as the controller answers it: the prewritten answer where the
// build has one, else the value tree.
template <class S>
json::Value answer_of(const S& s) {
    if constexpr (requires { s.to_answer(); })
        return s.to_answer();
    else
        return s.to_json();
}

std::uint32_t fnv(std::uint32_t h, const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}
constexpr std::uint32_t kFnvBasis = 2166136261u;

void report(benchmark::State& state, std::size_t bytes, std::uint32_t hash) {
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["fnv"] = static_cast<double>(hash);
}

std::vector<std::uint8_t> get_state_frame(const st::EngineState& s) {
    return pipe::server::response_frame(rpc::Response::ok(3, answer_of(s)));
}

std::vector<std::uint8_t> hello_frame(const st::EngineState& s) {
    return pipe::server::response_frame(rpc::Response::ok(1, rpc::HelloResult{1, s.engine.version, answer_of(s)}.to_value()));
}

std::vector<std::uint8_t> patch_frame(st::EngineState& s, const kx_proto::patch::OpList& ops) {
    auto r = s.apply_patch(ops);
    if (!r) return {};
    auto delta = s.commit(std::move(r->echo));
    if (!delta) return {};
    return *pipe::server::event_frame(rpc::Event{std::move(*delta)});
}

kx_proto::patch::OpList replace(const char* path, json::Value v) {
    return {kx_proto::patch::JsonPatchOp::replace(path, std::move(v))};
}

void BM_WriterTree(benchmark::State& state) {
    const json::Value tree = kx_proto_max::maximal_state().to_json();
    std::string first;
    json::write_compact(first, tree);
    for (auto _ : state) {
        std::string out;
        json::write_compact(out, tree);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, first.size(), fnv(kFnvBasis, std::vector<std::uint8_t>(first.begin(), first.end())));
}

template <class Frame>
void run_answer(benchmark::State& state, Frame frame_of) {
    const st::EngineState s = kx_proto_max::maximal_state();
    const auto first = frame_of(s);
    for (auto _ : state) {
        auto f = frame_of(s);
        benchmark::DoNotOptimize(f.data());
    }
    report(state, first.size(), fnv(kFnvBasis, first));
}

void BM_GetState(benchmark::State& state) { run_answer(state, get_state_frame); }
void BM_Hello(benchmark::State& state) { run_answer(state, hello_frame); }

void run_patch(benchmark::State& state, const kx_proto::patch::OpList& on, const kx_proto::patch::OpList& off) {
    st::EngineState s = kx_proto_max::maximal_state();
    const auto a = patch_frame(s, on);
    const auto b = patch_frame(s, off);
    bool flip = false;
    for (auto _ : state) {
        auto f = patch_frame(s, flip ? off : on);
        flip = !flip;
        benchmark::DoNotOptimize(f.data());
    }
    report(state, a.size(), fnv(fnv(kFnvBasis, a), b));
}

void BM_PatchDuck(benchmark::State& state) {
    // Strip 1 triggers group 1; being lowered by it too is a real change.
    run_patch(state, replace("/strips/1/duck", true), replace("/strips/1/duck", false));
}

void BM_PatchFader(benchmark::State& state) {
    run_patch(state, replace("/strips/1/fader_db", -6.0), replace("/strips/1/fader_db", -6.5));
}

// This thread's processor time in seconds: on a machine shared with other
// builds the wall clock counts their time too.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_StripAdd(benchmark::State& state) {
    st::EngineState s = kx_proto_max::maximal_state(63, 32);
    const rpc::StripAddParams add{st::Source{kx_proto_max::max_input_key(7), {14, 15}}, std::string("Added")};
    auto add_frame = [&] {
        auto done = s.mutate([&](st::EngineState& e) { return e.add_strip(add); });
        if (!done) return std::vector<std::uint8_t>{};
        auto delta = s.commit(std::move(done->ops));
        return *pipe::server::event_frame(rpc::Event{std::move(*delta)});
    };
    auto take_back = [&] { (void)s.remove_strip(64); };
    const auto first = add_frame();
    take_back();
    std::size_t failed = first.empty() ? 1 : 0;
    for (auto _ : state) {
        const double t0 = thread_seconds();
        {
            auto f = add_frame();
            failed += f.empty() ? 1 : 0;
            benchmark::DoNotOptimize(f.data());
        }
        const double t1 = thread_seconds();
        take_back();
        state.SetIterationTime(t1 - t0);
    }
    report(state, first.size(), fnv(kFnvBasis, first));
    state.counters["failed"] = static_cast<double>(failed);
}

}  // namespace

BENCHMARK(BM_WriterTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hello)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchDuck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchFader)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripAdd)->UseManualTime()->Unit(benchmark::kMicrosecond);
