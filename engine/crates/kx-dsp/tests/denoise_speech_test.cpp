// The built-in suppressor on speech in white noise. The speech is made at run
// time by the speech synthesiser and converted by the sound converter; the
// test is skipped when either tool is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kx_dsp/denoise.hpp"
#include "kx_test/temp_dir.hpp"
#include "signals.hpp"

using namespace kx_dsp_test;

namespace {

bool have(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Mono speech at rate as f32 samples; empty on failure.
std::vector<float> synthesise_speech(const kx_test::TempDir& dir, std::uint32_t rate) {
    const auto wav = (dir / "speech.wav").string();
    const auto raw = (dir / "speech.f32").string();
    const std::string say =
        "espeak-ng -v en -s 150 -w '" + wav +
        "' 'The quick brown fox jumps over the lazy dog. Noise suppression keeps the voice clear.'";
    const std::string convert = "sox -V1 -G '" + wav + "' -t raw -e floating-point -b 32 -L -c 1 -r " +
                                std::to_string(rate) + " '" + raw + "'";
    if (std::system(say.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> out;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
    return out;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = from; i < from + n; ++i) s += static_cast<double>(x[i]) * x[i];
    return s;
}

}  // namespace

TEST(DenoiseSpeech, NoiseDropsByTenDecibelsWhileSpeechStaysWithinThree) {
    if (!have("espeak-ng") || !have("sox")) GTEST_SKIP() << "espeak-ng or sox is not installed";
    kx_test::TempDir dir;
    for (const std::uint32_t rate : {48000u, 44100u}) {
        auto speech = synthesise_speech(dir, rate);
        ASSERT_GT(speech.size(), rate) << "no speech was synthesised";

        // Speech peaking at -6 dBFS between two seconds of noise only, in
        // white noise at -45 dBFS RMS.
        double peak = 0.0;
        for (float s : speech) peak = std::max(peak, static_cast<double>(std::fabs(s)));
        std::vector<float> clean(2 * rate, 0.0f);
        for (float s : speech) clean.push_back(static_cast<float>(s * 0.5 / peak));
        clean.resize(clean.size() + 2 * rate, 0.0f);
        std::mt19937 gen(7);
        std::normal_distribution<float> white(0.0f, std::pow(10.0f, -45.0f / 20.0f));
        std::vector<float> noisy(clean.size());
        for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + white(gen);

        kx_dsp::denoise::Denoise d(1, rate);
        d.set(true, true, 1.0f);
        auto out = noisy;
        for (std::size_t at = 0; at < out.size(); at += 512)
            d.process(out.data() + at, out.size(), 1, std::min<std::size_t>(512, out.size() - at));

        // 10 ms windows: speech where the clean speech is within 20 dB of its
        // loudest window, noise only where no speech is within 200 ms; the
        // first second lets the suppressor learn the noise.
        const std::size_t win = rate / 100;
        const std::size_t guard = rate / 5;
        double loudest = 0.0;
        for (std::size_t w = 0; w + win <= clean.size(); w += win) loudest = std::max(loudest, energy(clean, w, win));
        double speech_in = 0, speech_out = 0, noise_in = 0, noise_out = 0;
        std::size_t speech_windows = 0, noise_windows = 0;
        for (std::size_t w = rate; w + win + d.latency <= clean.size(); w += win) {
            const double e = energy(clean, w, win);
            const double in_e = energy(noisy, w, win);
            const double out_e = energy(out, w + d.latency, win);
            if (e > loudest * 0.01) {
                speech_in += in_e;
                speech_out += out_e;
                ++speech_windows;
            } else if (w >= guard && w + win + guard <= clean.size() &&
                       energy(clean, w - guard, 2 * guard + win) == 0.0) {
                noise_in += in_e;
                noise_out += out_e;
                ++noise_windows;
            }
        }
        ASSERT_GT(speech_windows, 50u);
        ASSERT_GT(noise_windows, 100u);
        const double speech_db = 10.0 * std::log10(speech_out / speech_in);
        const double noise_db = 10.0 * std::log10(noise_out / noise_in);
        EXPECT_LE(noise_db, -10.0) << rate;
        EXPECT_GE(speech_db, -3.0) << rate;
        EXPECT_LE(speech_db, 3.0) << rate;
        std::printf("rate %u: speech %.2f dB over %zu windows, noise %.2f dB over %zu windows\n", rate,
                    speech_db, speech_windows, noise_db, noise_windows);
    }
}
