// FLAC take encoding against the reference encoder at its default level
// (`flac -5`), on the same 24-bit PCM, in one run: each iteration encodes
// the signal with `FlacTakeEncoder` (in process, MD5 included) and with the
// `flac` program (a separate process reading and writing files, MD5
// included, no padding or seek table), and reports both times and sizes.
//
// Counters: time_ratio = our encoding time / flac's wall-clock time;
// size_ratio = our file size / flac's file size. Signals:
// - music: stereo 48 kHz, 60 s of harmonic tones with attack/decay
//   envelopes, a slow chord progression, a little noise floor;
// - speech: espeak-ng speech resampled by sox to 48 kHz 24-bit mono;
// - noise: stereo 48 kHz, 30 s of Gaussian noise at -20 dBFS.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kx_recorder/flac.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace flac = kx_recorder::flac;

// Interleaved samples, channels times frames, holding 24-bit values in int32.
struct Pcm {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int32_t> samples;
};

// A scratch folder for the PCM and FLAC files, removed at exit.
struct WorkDir {
    fs::path path;
    WorkDir() {
        std::string tmpl = (fs::temp_directory_path() / "kx-bench-flac-XXXXXX").string();
        // mkdtemp edits the string in place; if the folder cannot be created, the run aborts.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~WorkDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal at exit from throwing.
        fs::remove_all(path, ec);
    }
};

fs::path work_dir() {
    // Created on first use and removed at program exit; every file path is built inside it.
    static WorkDir dir;
    return dir.path;
}

// Clamps to [-1, 1], scales by the largest signed 24-bit value and rounds; 0.5 becomes 4194304.
std::int32_t to24(double x) { return static_cast<std::int32_t>(std::lround(std::clamp(x, -1.0, 1.0) * 8388607.0)); }

Pcm music() {
    Pcm p{2, 48000, {}};
    const std::size_t frames = 60 * 48000;
    p.samples.resize(frames * 2);
    // Fixed seeds make every run encode the same samples.
    std::mt19937 rng(7);
    std::normal_distribution<double> floor(0.0, 2e-5);
    const double chords[4][3] = {{220.0, 277.18, 329.63}, {196.0, 246.94, 293.66}, {174.61, 220.0, 261.63},
                                 {164.81, 207.65, 246.94}};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / 48000.0;
        // The chord changes every 2 s, cycling through four; t = 5 s gives bar 2.
        const int bar = static_cast<int>(t / 2.0) % 4;
        const double note_t = std::fmod(t, 0.5);
        // A note restarts every 0.5 s with a 10 ms linear attack and then exponential decay; at
        // note_t = 0.005 the envelope is 0.5 × e^-0.02 ≈ 0.49.
        const double env = std::min(1.0, note_t / 0.01) * std::exp(-note_t * 4.0);
        double l = 0, r = 0;
        for (int v = 0; v < 3; ++v) {
            const double f = chords[bar][v];
            double tone = 0;
            // Six harmonics at 1/h² amplitude, with the voice index as a phase offset.
            for (int h = 1; h <= 6; ++h) tone += std::sin(2 * M_PI * f * h * t + v) / (h * h);
            // Voices are spread across the stereo field: left weights are 0.6, 0.45, 0.3 and right
            // weights are 0.3, 0.45, 0.6.
            l += tone * (0.6 - 0.15 * v);
            r += tone * (0.3 + 0.15 * v);
        }
        // The bass sits an octave below the chord root, and its level follows the envelope only
        // partly.
        const double bass = 0.3 * std::sin(2 * M_PI * chords[bar][0] / 2 * t) * (0.6 + 0.4 * env);
        p.samples[2 * i] = to24(0.25 * (l * env + bass) + floor(rng));
        p.samples[2 * i + 1] = to24(0.25 * (r * env + bass) + floor(rng));
    }
    return p;
}

Pcm noise() {
    Pcm p{2, 48000, {}};
    p.samples.resize(30 * 48000 * 2);
    std::mt19937 rng(11);
    // A standard deviation of 0.1 is the -20 dBFS from the description above.
    std::normal_distribution<double> g(0.0, 0.1);
    for (auto& s : p.samples) s = to24(g(rng));
    return p;
}

Pcm speech() {
    const fs::path wav = work_dir() / "speech.wav";
    const fs::path raw = work_dir() / "speech.raw";
    const std::string text =
        "The recorder writes every line of the mix into its own file while the take runs. "
        "When the engine stops unexpectedly, the next start repairs what was written, frame by frame, "
        "and keeps every intact second of audio. Levels, clipping and dropped frames are reported "
        "once a second, so the mixer can show them while you speak. Twelve voices, seven buses, "
        "and one quiet room: that is all it takes to produce a clean recording of a long conversation.";
    const std::string cmd = "espeak-ng -s 150 -w '" + wav.string() + "' \"" + text + "\" && sox '" + wav.string() +
                            "' -r 48000 -b 24 -e signed -c 1 -t raw '" + raw.string() + "'";
    // Aborts if either espeak-ng or sox fails.
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Pcm p{1, 48000, {}};
    // Three bytes per little-endian sample; a trailing partial sample is dropped.
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t u = std::uint8_t(bytes[i]) | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                                std::uint32_t(std::uint8_t(bytes[i + 2])) << 16;
        // Shifting left 8 and then arithmetically right 8 sign-extends 24 bits: 0xFFFFFF becomes
        // -1 and 0x800000 becomes -8388608.
        p.samples.push_back(static_cast<std::int32_t>(u << 8) >> 8);
    }
    return p;
}

// Writes the header, appends samples in pieces no larger than room(), and encodes each full block.
// The bytes returned by finish overwrite the header at kStreamInfoOffset. Returns the total size.
std::size_t encode_ours(const Pcm& p) {
    auto enc = flac::FlacTakeEncoder::create(p.channels, p.rate);
    flac::Tags tags{std::string(flac::kVendor), "Bench", "2025-03-07T09:05:01Z", "post"};
    std::vector<std::uint8_t> out = flac::header(p.rate, p.channels, tags);
    // Three bytes per sample plus 4096 keeps out from reallocating inside the timed encode.
    out.reserve(p.samples.size() * 3 + 4096);
    for (std::size_t pos = 0; pos < p.samples.size();) {
        const std::size_t take = std::min(enc->room(), p.samples.size() - pos);
        enc->append(std::span(p.samples.data() + pos, take));
        pos += take;
        if (enc->block_full() && !enc->encode_pending(out)) std::abort();
    }
    auto body = enc->finish(out);
    if (!body) std::abort();
    std::copy(body->begin(), body->end(), out.begin() + flac::kStreamInfoOffset);
    benchmark::DoNotOptimize(out.data());
    return out.size();
}

// Writes 24-bit little-endian samples, matching flac's --endian=little and --bps=24.
fs::path write_raw(const Pcm& p, const std::string& name) {
    const fs::path raw = work_dir() / (name + ".raw");
    std::ofstream out(raw, std::ios::binary);
    for (std::int32_t s : p.samples) {
        const auto u = static_cast<std::uint32_t>(s);
        const char b[3] = {char(u), char(u >> 8), char(u >> 16)};
        out.write(b, 3);
    }
    return raw;
}

void run_case(benchmark::State& state, const Pcm& pcm, const std::string& name) {
    const fs::path raw = write_raw(pcm, name);
    const fs::path out = work_dir() / (name + ".flac");
    // -f overwrites the output left by the previous iteration, and -s silences progress output.
    const std::string cmd = "flac -5 -s -f --no-padding --no-seektable --force-raw-format --endian=little "
                            "--sign=signed --channels=" + std::to_string(pcm.channels) +
                            " --bps=24 --sample-rate=" + std::to_string(pcm.rate) + " -o '" + out.string() + "' '" +
                            raw.string() + "'";
    double ours_s = 0, flac_s = 0;
    std::size_t ours_bytes = 0;
    // Both encoders are timed, but only ours goes to SetIterationTime; flac's time includes
    // process start and file I/O.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours_bytes = encode_ours(pcm);
        const auto t1 = Clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("flac failed");
        const auto t2 = Clock::now();
        const double a = std::chrono::duration<double>(t1 - t0).count();
        ours_s += a;
        flac_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(a);
    }
    // This is the size of the last file flac wrote.
    const auto flac_bytes = static_cast<double>(fs::file_size(out));
    state.counters["ours_MB"] = double(ours_bytes) / 1e6;
    state.counters["flac5_MB"] = flac_bytes / 1e6;
    state.counters["size_ratio"] = double(ours_bytes) / flac_bytes;
    state.counters["ours_s"] = ours_s / double(state.iterations());
    state.counters["flac5_s"] = flac_s / double(state.iterations());
    state.counters["time_ratio"] = ours_s / flac_s;
    // Music gives 2,880,000 frames / 48000 = 60 s; a mean encode time of 0.5 s makes x_realtime
    // 120.
    const double audio_s = double(pcm.samples.size() / pcm.channels) / pcm.rate;
    state.counters["x_realtime"] = audio_s / (ours_s / double(state.iterations()));
}

void BM_Music(benchmark::State& state) {
    // Static, so the signal is generated once, outside the timed loop.
    static const Pcm p = music();
    run_case(state, p, "music");
}
void BM_Speech(benchmark::State& state) {
    static const Pcm p = speech();
    run_case(state, p, "speech");
}
void BM_Noise(benchmark::State& state) {
    static const Pcm p = noise();
    run_case(state, p, "noise");
}

BENCHMARK(BM_Music)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Speech)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Noise)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
