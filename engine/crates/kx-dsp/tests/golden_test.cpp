// Every processor's output for a few seconds of a test signal, with its
// settings moving (glides, fades, restarts, switching), compared bit for bit
// with what the processors produced when the golden files were recorded.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kx_dsp/comp.hpp"
#include "kx_dsp/denoise.hpp"
#include "kx_dsp/duck.hpp"
#include "kx_dsp/eq.hpp"
#include "kx_dsp/gate.hpp"
#include "kx_dsp/limiter.hpp"

namespace {

using kx_golden::Trace;

// kx_golden::check appends /tests/data/<name>.golden to this folder, so the golden files are read
// and written beside the crate's sources; KX_SOURCE_DIR has to be defined by the build.
const std::string kCrate = std::string(KX_SOURCE_DIR) + "/engine/crates/kx-dsp";
// Planar stride of the work buffer: channel c starts at c * kStride. It must be at least the
// longest entry of kx_golden::block_length (1000), or one channel's block would run into the next;
// the ducking test also relies on it to find the second channel.
constexpr std::size_t kStride = 1024;

// Tones with a little noise whose level steps through loud, quiet, clipping
// and near-silent stretches of a quarter second, different on each channel.
class Signal {
public:
    // Fills planar storage, with channel c at offset c * frames, all from one random stream.
    // Channel 0 is therefore the same whatever the channel count, while later channels depend on
    // how many frames were drawn before them.
    Signal(std::size_t channels, std::uint32_t rate, std::size_t frames)
        : channels_(channels), frames_(frames), x_(channels * frames) {
        // Amplitudes cycled per quarter second; 1.3 drives the mix past full scale and 0.0005
        // keeps it near silence.
        static constexpr double kLevels[] = {0.5, 0.004, 1.3, 0.05, 0.8, 0.0005, 0.2};
        std::uint32_t seed = 7;
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t t = 0; t < frames; ++t) {
                const double time = static_cast<double>(t) / rate;
                // Quarter-second segment index, offset by the channel so the channels sit at
                // different levels at once: at 0.6 s channel 0 is in segment 2 (level 1.3) and
                // channel 1 is in segment 3 (level 0.05).
                const std::size_t seg = static_cast<std::size_t>(time * 4.0) + c;
                const double level = kLevels[seg % std::size(kLevels)];
                // A 32-bit linear congruential step. Unsigned wraparound is defined, so the noise
                // comes out the same on every platform, which the bit-exact golden files depend
                // on.
                seed = seed * 1664525u + 1013904223u;
                // The top 24 bits divided by 2^24 give [0, 1); centred and scaled, the noise lies
                // within ±0.01.
                const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
                // The tone starts at 110 Hz times the channel number counted from 1 and rises by
                // 300 per second, e.g. 220 + 150 = 370 for channel 1 at 0.5 s; a fixed 3100 Hz
                // partial at 0.3 of the level is added on top.
                const double f = 110.0 * static_cast<double>(c + 1) + 300.0 * time;
                x_[c * frames + t] = static_cast<float>(
                    level * (std::sin(6.283185307179586 * f * time) + 0.3 * std::sin(6.283185307179586 * 3100.0 * time)) +
                    noise);
            }
    }
    const float* channel(std::size_t c) const { return x_.data() + c * frames_; }
    std::size_t frames() const { return frames_; }
    std::size_t channels() const { return channels_; }

private:
    std::size_t channels_;
    std::size_t frames_;
    std::vector<float> x_;
};

// Runs the signal through in blocks of varying length: before each block
// `change(block)` may move settings, then `process(buffer, frames)` runs in
// place on planar channels of stride kStride; every channel of every block
// goes into the trace, and after them the meter values the block reported.
using Meters = std::vector<float>;
// Walks pos through the signal one block per loop until every frame has been processed. Each block
// adds its channels first and then the optional meter record, so this record order is part of what
// the golden files hold and must stay the same.
Trace run(const Signal& s, const std::function<void(std::size_t)>& change,
          const std::function<void(float*, std::size_t, Meters&)>& process) {
    Trace trace;
    // Only the first n frames of each channel are refilled per block; frames beyond n keep
    // whatever an earlier block left there.
    std::vector<float> buffer(s.channels() * kStride);
    Meters meters;
    std::size_t pos = 0;
    for (std::size_t block = 0; pos < s.frames(); ++block) {
        // The final block is cut short to the frames left, so its length depends on the signal
        // length.
        const std::size_t n = std::min(kx_golden::block_length(block), s.frames() - pos);
        for (std::size_t c = 0; c < s.channels(); ++c)
            std::copy_n(s.channel(c) + pos, n, buffer.data() + c * kStride);
        // Settings change after the input is copied and before processing, so a change at block b
        // already affects block b's output.
        change(block);
        meters.clear();
        process(buffer.data(), n, meters);
        // Every eighth block (0, 8, 16 ...) keeps its first samples, which are the only data a
        // tolerance comparison in kx_golden::check can read.
        for (std::size_t c = 0; c < s.channels(); ++c) trace.add(buffer.data() + c * kStride, n, block % 8 == 0);
        // Processors that push no meters, such as the equaliser, add no extra record.
        if (!meters.empty()) trace.add(meters.data(), meters.size(), false);
        pos += n;
    }
    return trace;
}

using kx_dsp::eq::BandSettings;
namespace bt = kx_dsp::eq::band_type;
using Bands = std::array<BandSettings, kx_dsp::eq::kBands>;

Bands first_bands() {
    return {BandSettings{80.0f, 0.0f, 0.7f, bt::high_pass_24, true}, BandSettings{200.0f, 4.0f, 0.9f, bt::low_shelf, true},
            BandSettings{1000.0f, -5.0f, 1.4f, bt::bell, true},      BandSettings{3000.0f, 3.0f, 0.9f, bt::bell, true},
            BandSettings{8000.0f, -2.0f, 0.7f, bt::high_shelf, true}, BandSettings{14000.0f, 0.0f, 0.7f, bt::low_pass, true}};
}

// Differs from first_bands in type and range: a narrow notch at 50 Hz with q 8, a -12 dB band with
// q 0.3, a disabled fifth band and a low pass at 20000 Hz.
Bands second_bands() {
    return {BandSettings{40.0f, 0.0f, 0.5f, bt::high_pass_12, true}, BandSettings{50.0f, 0.0f, 8.0f, bt::notch, true},
            BandSettings{600.0f, 9.0f, 3.0f, bt::bell, true},        BandSettings{2500.0f, -12.0f, 0.3f, 9, true},
            BandSettings{5000.0f, 6.0f, 2.0f, bt::high_shelf, false}, BandSettings{20000.0f, 0.0f, 0.7f, bt::low_pass, true}};
}

// The equaliser at several widths: small glides, large jumps that restart a
// band, a type change, bands and the whole equaliser switched off and on.
TEST(Golden, EqualiserOutputIsUnchanged) {
    struct Case {
        std::size_t channels;
        Bands bands;
        const char* name;
    };
    for (const Case& k : {Case{1, first_bands(), "eq_1ch"}, Case{2, first_bands(), "eq_2ch"},
                          Case{3, second_bands(), "eq_3ch"}, Case{8, first_bands(), "eq_8ch"}}) {
        // Eight channels run for one second instead of three, which keeps their golden file
        // smaller.
        const Signal s(k.channels, 48000, 48000 * (k.channels > 3 ? 1 : 3));
        kx_dsp::eq::Eq eq(k.channels, 48000);
        Bands bands = k.bands;
        // Only this first call passes true as the last argument; every change below passes false.
        eq.set(true, bands, true);
        // Cases that break fall through to the eq.set(true, ...) below, and default returns, so
        // nothing is set on other blocks. Block 200 switches the whole equaliser off and returns
        // early; block 260 breaks with no edit, which switches it back on with the same bands.
        auto change = [&](std::size_t block) {
            switch (block) {
                case 20: bands[2].freq_hz *= 1.2f; bands[2].gain_db += 2.0f; break;  // glide
                // 3000 Hz becomes 12000 Hz, a jump large enough to restart the band instead of
                // gliding.
                case 40: bands[3].freq_hz *= 4.0f; break;                           // restart
                case 60: bands[1].enabled = false; break;
                case 90: bands[1].enabled = true; bands[4].type = bt::bell; break;
                case 120: bands[0].freq_hz *= 1.3f; bands[5].q = 1.5f; break;
                case 200: eq.set(false, bands, false); return;
                case 260: break;
                case 300: bands[2].gain_db = -30.0f; break;
                default: return;
            }
            eq.set(true, bands, false);
        };
        const Trace t = run(s, change, [&](float* x, std::size_t n, Meters&) {
            // The meters argument stays empty, so equaliser traces hold only audio records.
            if (eq.active()) eq.process(x, kStride, n);
        });
        // relative is left at 0, so every record's hash must match bit for bit.
        kx_golden::check(t, kCrate, k.name);
    }
}

TEST(Golden, CompressorOutputIsUnchanged) {
    // The compressor takes its channel count per call, so the same type serves both cases; each
    // case has its own golden file.
    for (std::size_t channels : {1u, 2u}) {
        const Signal s(channels, 48000, 48000 * 3);
        kx_dsp::comp::Comp comp(48000);
        kx_dsp::comp::CompSettings c{-24.0f, 3.0f, 10.0f, 150.0f, 6.0f, 3.0f, true};
        comp.set(true, c, true);
        auto change = [&](std::size_t block) {
            switch (block) {
                case 30: c.threshold_db = -30.0f; c.ratio = 6.0f; break;
                case 70: c.knee_db = 0.0f; c.makeup_db = 6.0f; c.attack_ms = 1.0f; break;
                case 110: c.enabled = false; break;
                case 150: c.enabled = true; c.release_ms = 400.0f; break;
                default: return;
            }
            // The settings' enabled flag is also passed as the first argument, so blocks 110 and
            // 150 switch the compressor off and back on.
            comp.set(c.enabled, c, false);
        };
        const Trace t = run(s, change, [&](float* x, std::size_t n, Meters& m) {
            comp.process(x, kStride, channels, n);
            // The meter is read after each block and then reset to 0, so every block starts from
            // the same meter value instead of carrying over the last reading.
            m.push_back(comp.gr_meter_db);
            comp.gr_meter_db = 0.0f;
        });
        kx_golden::check(t, kCrate, "comp_" + std::to_string(channels) + "ch");
    }
}

TEST(Golden, GateOutputIsUnchanged) {
    const Signal s(2, 48000, 48000 * 3);
    kx_dsp::gate::Gate gate(48000);
    kx_dsp::gate::GateSettings g{-30.0f, 30.0f, 1.0f, 50.0f, 200.0f, true};
    gate.set(true, g, true);
    auto change = [&](std::size_t block) {
        switch (block) {
            case 30: g.threshold_db = -20.0f; g.range_db = 50.0f; break;
            case 80: g.hold_ms = 10.0f; g.release_ms = 50.0f; g.attack_ms = 5.0f; break;
            case 120: g.enabled = false; break;
            case 160: g.enabled = true; g.threshold_db = -40.0f; break;
            default: return;
        }
        gate.set(g.enabled, g, false);
    };
    const Trace t = run(s, change, [&](float* x, std::size_t n, Meters& m) {
        gate.process(x, kStride, 2, n);
        // Both meters are recorded as floats and then reset, the gain to 1 and the flag to false,
        // before the next block.
        m.push_back(gate.gain_meter);
        m.push_back(gate.open_flag ? 1.0f : 0.0f);
        gate.gain_meter = 1.0f;
        gate.open_flag = false;
    });
    kx_golden::check(t, kCrate, "gate_2ch");
}

TEST(Golden, LimiterOutputIsUnchanged) {
    for (std::size_t channels : {1u, 2u, 5u}) {
        const Signal s(channels, 48000, 48000 * 2);
        kx_dsp::limiter::Limiter lim(channels, 48000);
        lim.set(true, true, -1.0f);
        auto change = [&](std::size_t block) {
            // The ceiling drops to -6 dB at block 30, the limiter switches off at 80 and comes
            // back at -0.3 dB at 120; all three calls pass false as the second argument, unlike
            // the initial set.
            if (block == 30) lim.set(true, false, -6.0f);
            if (block == 80) lim.set(false, false, -6.0f);
            if (block == 120) lim.set(true, false, -0.3f);
        };
        const Trace t = run(s, change, [&](float* x, std::size_t n, Meters& m) {
            lim.process(x, kStride, n);
            // Reset to 1 after reading so that each block reports its own gain.
            m.push_back(lim.gain_meter);
            lim.gain_meter = 1.0f;
        });
        kx_golden::check(t, kCrate, "limiter_" + std::to_string(channels) + "ch");
    }
}

// A keying detector on the first channel; its flags duck the second channel
// through a ducker whose depth and times move.
TEST(Golden, DuckingOutputIsUnchanged) {
    const Signal s(2, 48000, 48000 * 3);
    kx_dsp::duck::Detector detector(48000, -30.0f);
    kx_dsp::duck::Ducker ducker(48000, {10.0f, 200.0f, 400.0f}, -15.0f);
    // Sized for a full stride; each block uses only its first n entries.
    std::vector<std::uint8_t> flags(kStride);
    std::vector<float> gains(kStride);
    auto change = [&](std::size_t block) {
        if (block == 40) ducker.set_depth(-25.0f);
        if (block == 90) ducker.set_times({2.0f, 50.0f, 100.0f});
        if (block == 130) detector.set_threshold(-20.0f);
    };
    const Trace t = run(s, change, [&](float* x, std::size_t n, Meters& m) {
        // The detector reads only the first channel and writes one flag per frame.
        detector.process(x, kStride, 1, std::span<std::uint8_t>(flags.data(), n));
        // All four key spans view the same flags.
        const std::array<std::span<const std::uint8_t>, kx_dsp::duck::kGroups> keys{
            std::span<const std::uint8_t>(flags.data(), n), std::span<const std::uint8_t>(flags.data(), n),
            std::span<const std::uint8_t>(flags.data(), n), std::span<const std::uint8_t>(flags.data(), n)};
        // Gains are computed into their own buffer and are applied to the audio by hand below.
        ducker.process(0b0001, keys, std::span<float>(gains.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            // The second channel, at offset kStride, is ducked by the gains, while the first
            // channel is overwritten with the flags as 0 or 1, so the trace records the detector's
            // decisions instead of the first channel's audio.
            x[kStride + i] *= gains[i];
            x[i] = flags[i];
        }
        // level_peak is reset after reading; ducker.amount is recorded as it stands.
        m.push_back(detector.level_peak);
        m.push_back(ducker.amount);
        detector.level_peak = 0.0f;
    });
    kx_golden::check(t, kCrate, "duck");
}

// The suppressor at the model's own rate and through the rate conversion,
// with the strength gliding and the suppressor switched off and on.
TEST(Golden, NoiseSuppressorOutputIsUnchanged) {
    struct Case {
        std::size_t channels;
        std::uint32_t rate;
        const char* name;
    };
    // The two rates give two golden files; the 44100 Hz case is mono.
    for (const Case& k : {Case{2, 48000, "denoise_48k"}, Case{1, 44100, "denoise_44k"}}) {
        const Signal s(k.channels, k.rate, k.rate * 3);
        kx_dsp::denoise::Denoise dn(k.channels, k.rate);
        dn.set(true, true, 0.8f);
        auto change = [&](std::size_t block) {
            // Strength glides to 0.4 at block 100, the suppressor switches off at 200 and comes
            // back on at full strength at 230.
            if (block == 100) dn.set(true, false, 0.4f);
            if (block == 200) dn.set(false, false, 0.4f);
            if (block == 230) dn.set(true, false, 1.0f);
        };
        const Trace t = run(s, change, [&](float* x, std::size_t n, Meters& m) {
            dn.process(x, kStride, k.channels, n);
            m.push_back(dn.take_reduction_db());
        });
        kx_golden::check(t, kCrate, k.name);
    }
}

}  // namespace
