// Our sinc converter beside libsamplerate's fastest sinc converter, on the
// same interleaved multi-tone input at the drift correction's ratios.
//
// Each iteration feeds the same 1,024 input frames to both: ours in its own
// 64-frame chunks through `process_interleaved` (the input ports' path),
// created at the ratio under test; libsamplerate in one `src_process` call.
// Both are timed inside the same iteration, so load from other processes
// falls on both alike. Ratio 1.0003 is a typical clock drift.
//
// Counters: `ours_ns` and `src_ns`, nanoseconds per output frame (all
// channels); `ours_over_src`, their quotient (1.0 or less: ours is at least
// as fast); `ours_snr_sine`, `ours_snr_multi`, `src_snr_sine`, `src_snr_multi`:
// SNR in dB of a 997 Hz sine and of five tones from 440 Hz to 17 kHz, against
// a least-squares fit of the expected output tones.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "kx_audio_io/sinc.hpp"

using kx_audio_io::sinc::Converter;
using kx_audio_io::sinc::Fixed;

namespace {

constexpr double kFs = 48000.0;
constexpr std::size_t kBlock = 1024;      // input frames per iteration
constexpr std::size_t kSignal = 48 * kBlock;  // looped test signal

struct Tone {
    double hz;
    double amp;
};
const std::vector<Tone> kSine = {{997.0, 0.5}};
const std::vector<Tone> kMulti = {{440.0, 0.2}, {1700.0, 0.15}, {5300.0, 0.15}, {11100.0, 0.12}, {17000.0, 0.1}};

// Interleaved test signal, the same on every channel.
std::vector<float> make_signal(const std::vector<Tone>& tones, std::size_t frames, std::size_t channels) {
    std::vector<float> s(frames * channels);
    for (std::size_t n = 0; n < frames; ++n) {
        double v = 0;
        for (const Tone& t : tones) v += t.amp * std::sin(2.0 * std::numbers::pi * t.hz * static_cast<double>(n) / kFs);
        for (std::size_t c = 0; c < channels; ++c) s[n * channels + c] = static_cast<float>(v);
    }
    return s;
}

// SNR in dB of y against its least-squares fit by the tones (each at
// frequency hz / ratio in the output, free amplitude and phase).
double snr_db(const std::vector<double>& y, const std::vector<Tone>& tones, double ratio) {
    const std::size_t k = 2 * tones.size();
    std::vector<double> a(k * k, 0.0), b(k, 0.0), basis(k);
    auto fill = [&](std::size_t m) {
        for (std::size_t t = 0; t < tones.size(); ++t) {
            const double w = 2.0 * std::numbers::pi * tones[t].hz / (kFs * ratio);
            basis[2 * t] = std::sin(w * static_cast<double>(m));
            basis[2 * t + 1] = std::cos(w * static_cast<double>(m));
        }
    };
    for (std::size_t m = 0; m < y.size(); ++m) {
        fill(m);
        for (std::size_t i = 0; i < k; ++i) {
            b[i] += basis[i] * y[m];
            for (std::size_t j = 0; j < k; ++j) a[i * k + j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination with partial pivoting; the system is small.
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t p = i;
        for (std::size_t r = i + 1; r < k; ++r)
            if (std::abs(a[r * k + i]) > std::abs(a[p * k + i])) p = r;
        for (std::size_t j = 0; j < k; ++j) std::swap(a[i * k + j], a[p * k + j]);
        std::swap(b[i], b[p]);
        for (std::size_t r = i + 1; r < k; ++r) {
            const double f = a[r * k + i] / a[i * k + i];
            for (std::size_t j = i; j < k; ++j) a[r * k + j] -= f * a[i * k + j];
            b[r] -= f * b[i];
        }
    }
    std::vector<double> x(k);
    for (std::size_t i = k; i-- > 0;) {
        double s = b[i];
        for (std::size_t j = i + 1; j < k; ++j) s -= a[i * k + j] * x[j];
        x[i] = s / a[i * k + i];
    }
    double sig = 0, err = 0;
    for (std::size_t m = 0; m < y.size(); ++m) {
        fill(m);
        double fit = 0;
        for (std::size_t i = 0; i < k; ++i) fit += x[i] * basis[i];
        sig += fit * fit;
        err += (y[m] - fit) * (y[m] - fit);
    }
    return 10.0 * std::log10(sig / std::max(err, 1e-300));
}

// Channel 0 of a long conversion by each converter, settled (the first
// 4,096 output frames dropped).
std::vector<double> ours_output(const std::vector<Tone>& tones, std::size_t channels, double ratio) {
    auto c = Converter::create(channels, ratio, Fixed::Input);
    const auto in = make_signal(tones, kSignal, channels);
    std::vector<float> out(channels * c->output_frames_max());
    std::vector<float*> planes(channels);
    for (std::size_t ch = 0; ch < channels; ++ch) planes[ch] = &out[ch * c->output_frames_max()];
    std::vector<double> y;
    for (std::size_t n = 0; n < kSignal; n += Converter::kChunkFrames) {
        const auto got = c->process_interleaved(&in[n * channels], Converter::kChunkFrames, planes.data());
        y.insert(y.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    y.erase(y.begin(), y.begin() + 4096);
    return y;
}

std::vector<double> src_output(const std::vector<Tone>& tones, std::size_t channels, double ratio) {
    int err = 0;
    SRC_STATE* st = src_new(SRC_SINC_FASTEST, static_cast<int>(channels), &err);
    auto in = make_signal(tones, kSignal, channels);
    std::vector<float> out((kSignal * 2) * channels);
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = static_cast<long>(kSignal);
    d.data_out = out.data();
    d.output_frames = static_cast<long>(kSignal * 2);
    d.src_ratio = ratio;
    src_process(st, &d);
    src_delete(st);
    std::vector<double> y;
    for (long m = 4096; m < d.output_frames_gen; ++m) y.push_back(out[static_cast<std::size_t>(m) * channels]);
    return y;
}

void BM_SideBySide(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const double ratio = static_cast<double>(state.range(1)) / 10000.0;
    const auto in = make_signal(kMulti, kSignal, channels);

    auto ours = Converter::create(channels, ratio, Fixed::Input);
    std::vector<float> ours_out(channels * ours->output_frames_max());
    std::vector<float*> planes(channels);
    for (std::size_t ch = 0; ch < channels; ++ch) planes[ch] = &ours_out[ch * ours->output_frames_max()];

    int err = 0;
    SRC_STATE* src = src_new(SRC_SINC_FASTEST, static_cast<int>(channels), &err);
    std::vector<float> src_out(2 * kBlock * channels);
    SRC_DATA d{};
    d.output_frames = static_cast<long>(2 * kBlock);
    d.src_ratio = ratio;

    using clock = std::chrono::steady_clock;
    double ours_ns = 0, src_ns = 0, ours_frames = 0, src_frames = 0;
    std::size_t at = 0;
    for (auto _ : state) {
        const float* block = &in[at * channels];
        const auto t0 = clock::now();
        for (std::size_t n = 0; n < kBlock; n += Converter::kChunkFrames)
            ours_frames += static_cast<double>(
                *ours->process_interleaved(block + n * channels, Converter::kChunkFrames, planes.data()));
        const auto t1 = clock::now();
        d.data_in = block;
        d.input_frames = static_cast<long>(kBlock);
        d.data_out = src_out.data();
        src_process(src, &d);
        const auto t2 = clock::now();
        src_frames += static_cast<double>(d.output_frames_gen);
        benchmark::DoNotOptimize(ours_out.data());
        benchmark::DoNotOptimize(src_out.data());
        ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        src_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        at = (at + kBlock) % kSignal;
    }
    src_delete(src);

    state.counters["ours_ns"] = ours_ns / ours_frames;
    state.counters["src_ns"] = src_ns / src_frames;
    state.counters["ours_over_src"] = (ours_ns / ours_frames) / (src_ns / src_frames);
    state.counters["ours_snr_sine"] = snr_db(ours_output(kSine, channels, ratio), kSine, ratio);
    state.counters["ours_snr_multi"] = snr_db(ours_output(kMulti, channels, ratio), kMulti, ratio);
    state.counters["src_snr_sine"] = snr_db(src_output(kSine, channels, ratio), kSine, ratio);
    state.counters["src_snr_multi"] = snr_db(src_output(kMulti, channels, ratio), kMulti, ratio);
}
BENCHMARK(BM_SideBySide)
    ->ArgNames({"ch", "ratio_x10000"})
    ->ArgsProduct({{1, 2, 8}, {9400, 9700, 10000, 10003, 10300, 10600}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
