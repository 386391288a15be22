// How far the secondary-device ports' drift term wanders while the true drift
// stands still: a master device paces the engine, a secondary input and a
// secondary output run on clocks that drift by the benchmark's argument in
// ppm against it, with jitter, and their device loops move the audio as the
// device threads do, all in the simulator's virtual time. After 30 s of
// settling the drift term (the figure the diagnostics show) is sampled on
// every pass for the measuring window. The time per iteration is only the
// simulation's cost; the counters are the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "drift_rig.hpp"

using namespace kx_drift_rig;

namespace {

constexpr double kSettleSeconds = 30.0;

// Argument: the devices' drift in ppm. Each iteration is one run with its own
// jitter seeds; the counters average the runs.
void BM_DriftTermSpread(benchmark::State& state) {
    const double ppm = static_cast<double>(state.range(0));
    // Two full walks of a 64-frame store (64 / (rate x drift) seconds each),
    // and at least 120 s.
    const double measure_s = std::max(120.0, 2.0 * 64.0 / (kRate * ppm * 1e-6));
    Spread in_range, in_sd, out_range, out_sd, in_err, out_err, in_corr, out_corr, lat_sd, lat_range, resyncs;
    std::uint64_t seed = 31;
    for (auto _ : state) {
        const DriftRun r = run_drift(ppm, seed, kSettleSeconds, measure_s, [](const char*) {});
        seed += 10;
        in_range.add(r.in.range());
        in_sd.add(r.in.sd());
        out_range.add(r.out.range());
        out_sd.add(r.out.sd());
        in_err.add(std::abs(r.in.mean() - r.true_in));
        out_err.add(std::abs(r.out.mean() - r.true_out));
        in_corr.add(r.in_ppm.sd());
        out_corr.add(r.out_ppm.sd());
        lat_sd.add(r.latency.sd());
        lat_range.add(r.latency.range());
        resyncs.add(static_cast<double>(r.resyncs));
    }
    // Drift terms: range (max - min) and standard deviation over the window,
    // and how far their mean lies from the true drift.
    state.counters["in_range"] = in_range.mean();
    state.counters["in_sd"] = in_sd.mean();
    state.counters["in_mean_err"] = in_err.mean();
    state.counters["out_range"] = out_range.mean();
    state.counters["out_sd"] = out_sd.mean();
    state.counters["out_mean_err"] = out_err.mean();
    // What is heard: the corrections' standard deviation (ppm) and the input
    // latency's (frames) and range.
    state.counters["in_corr_sd"] = in_corr.mean();
    state.counters["out_corr_sd"] = out_corr.mean();
    state.counters["lat_sd"] = lat_sd.mean();
    state.counters["lat_range"] = lat_range.mean();
    state.counters["resyncs"] = resyncs.mean();
}
BENCHMARK(BM_DriftTermSpread)->Arg(20)->Arg(200)->Arg(1000)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
