/*
 * Checks the equaliser from eq.hpp against its design and against its own rules for live changes
 * and odd samples. Frequency tests feed a unit impulse through a hard-set band and take the DFT at
 * one frequency, then compare that with fixed design points or with the analytic response of the
 * same Coeffs. Live tests run a band changed without the hard flag, usually in 128-frame blocks,
 * and compare it sample by sample with hard-set equalisers built from the old or new settings.
 * Sample tests compare process() with a per-band double-precision loop written out here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "kx_dsp/eq.hpp"
#include "signals.hpp"

using namespace kx_dsp::eq;
using namespace kx_dsp_test;

namespace {

// Takes the arguments in the order the tests read best and reorders them into BandSettings' own
// field order {freq_hz, gain_db, q, type, enabled}.
BandSettings band(std::uint8_t type, float freq_hz, float gain_db, float q, bool enabled = true) {
    return BandSettings{freq_hz, gain_db, q, type, enabled};
}

// An equaliser with one band set, as a graph build sets it.
Eq hard_eq(const BandSettings& b, std::size_t channels = 1) {
    Eq eq(channels, kRate);
    // The final true makes the band take effect at once: EqSamples.HardSetFiltersFromTheFirstFrame
    // shows mix is 1 and warmup_remaining is 0 right after it. The live tests use this as their
    // reference for a fully-on band.
    eq.set_band(0, true, b, true);
    return eq;
}

// x is taken by value, so the caller's input stays untouched; stride and frame count are both
// x.size(), which makes it one mono block.
std::vector<float> run(Eq& eq, std::vector<float> x) {
    eq.process(x.data(), x.size(), x.size());
    return x;
}

// Magnitude in dB at one frequency, measured from the impulse response.
double measured_db(const BandSettings& b, double freq_hz) {
    Eq eq = hard_eq(b);
    // The sum is cut off at 65536 frames, so it reads only as much of the response as has decayed
    // by then.
    std::vector<float> ir(1 << 16, 0.0f);
    ir[0] = 1.0f;
    ir = run(eq, ir);
    std::complex<double> h = 0.0;
    const double w = 2.0 * std::numbers::pi * freq_hz / kRate;
    // Direct DTFT at w = 2 pi f / kRate, summed in double so the sum adds no rounding of its own
    // to the f32 impulse response.
    for (std::size_t n = 0; n < ir.size(); ++n) h += static_cast<double>(ir[n]) * std::polar(1.0, -w * n);
    return db(std::abs(h));
}

// The analogue prototype of the designed filter under the bilinear map with
// the design's own prewarping: s = j tan(pi f / rate) / g.
double analytic_db(const BandSettings& b, double freq_hz) {
    const Coeffs c = design(b.type, b.freq_hz, b.gain_db, b.q, kRate);
    // Both this and measured_db go through the same design() call, so a match checks the filter
    // structure and the sample loop rather than the coefficient formulas.
    const std::complex<double> s(0.0, std::tan(std::numbers::pi * freq_hz / kRate) / c.g);
    const std::complex<double> den = s * s + c.k * s + 1.0;
    // With den = s^2 + k s + 1, s/den and 1/den are the band-pass and low-pass outputs; m0, m1 and
    // m2 mix the input and those two outputs, as the sample loop in one_band_at_a_time does.
    std::complex<double> h = c.m0 + c.m1 * s / den + c.m2 / den;
    // A high_pass_24 runs the same section twice in series, so its response is the single
    // section's response squared.
    if (b.type == band_type::high_pass_24) h *= h;
    return db(std::abs(h));
}

// Longest run of frames in [from, to) where the output equals the input.
std::size_t longest_dry_run(const std::vector<float>& in, const std::vector<float>& out,
                            std::size_t from, std::size_t to) {
    std::size_t best = 0, run_len = 0;
    for (std::size_t i = from; i < to; ++i) {
        // Exact float equality; a NaN in the output never counts as dry. Example: equal at 5, 6
        // and 7 but not at 8 gives a run of 3.
        run_len = out[i] == in[i] ? run_len + 1 : 0;
        best = std::max(best, run_len);
    }
    return best;
}

double max_diff(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
    double d = 0.0;
    // Worked in double, and an empty range returns 0.
    for (std::size_t i = from; i < to; ++i) d = std::max(d, std::fabs(static_cast<double>(a[i]) - b[i]));
    return d;
}

}  // namespace

TEST(EqResponse, MeasuredMagnitudesHitTheirDesignPoints) {
    struct Case {
        const char* what;
        BandSettings b;
        double probe_hz, expect_db, tol_db;
    };
    // The -3.01 dB of high_pass_12 at fc doubles to -6.02 dB for high_pass_24's two stages. The
    // notch case accepts anything from -340 to -60 dB, because its true depth at the centre is far
    // below what f32 output can show.
    const Case cases[] = {
        {"bell +6 dB at its centre", band(band_type::bell, 1000, 6, 1.0f), 1000, 6.0, 0.005},
        {"high_pass_12 Q 0.707 at fc", band(band_type::high_pass_12, 1000, 0, 0.707f), 1000, -3.01, 0.01},
        {"high_pass_24 Q 0.707 at fc", band(band_type::high_pass_24, 1000, 0, 0.707f), 1000, -6.02, 0.01},
        {"high_pass_12 an octave down", band(band_type::high_pass_12, 1000, 0, 0.707f), 500, -12.3, 0.2},
        {"low_shelf +6 dB far below", band(band_type::low_shelf, 200, 6, 0.707f), 5, 6.0, 0.02},
        {"low_shelf +6 dB far above", band(band_type::low_shelf, 200, 6, 0.707f), 15000, 0.0, 0.02},
        {"high_shelf -9 dB at Nyquist", band(band_type::high_shelf, 3000, -9, 0.707f), 24000, -9.0, 0.02},
        {"high_shelf -9 dB far below", band(band_type::high_shelf, 3000, -9, 0.707f), 40, 0.0, 0.02},
        {"low_pass passes the bass", band(band_type::low_pass, 1000, 0, 0.707f), 20, 0.0, 0.01},
        {"notch removes its centre", band(band_type::notch, 1000, 0, 2.0f), 1000, -200.0, 140.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(measured_db(c.b, c.probe_hz), c.expect_db, c.tol_db) << c.what;
    }
}

TEST(EqResponse, MeasuredResponseFollowsTheAnalyticResponseOfTheDesign) {
    const BandSettings bands[] = {
        band(band_type::high_pass_12, 80, 0, 0.707f), band(band_type::high_pass_24, 120, 0, 1.2f),
        band(band_type::low_shelf, 250, -8, 0.6f),    band(band_type::bell, 2500, 9, 3.0f),
        band(band_type::high_shelf, 8000, 4, 0.8f),   band(band_type::low_pass, 6000, 0, 0.9f),
        band(band_type::notch, 50, 0, 5.0f),          band(9, 300, 0, 1.0f),  // any number past 6 is a notch
    };
    for (const BandSettings& b : bands)
        for (double f : {30.0, 100.0, 440.0, 1000.0, 3150.0, 10000.0, 20000.0}) {
            const double want = analytic_db(b, f);
            if (want < -80.0) continue;  // too deep to compare at f32 precision
            EXPECT_NEAR(measured_db(b, f), want, 0.01) << "type " << int(b.type) << " at " << f << " Hz";
        }
}

TEST(EqDesign, OutOfRangeSettingsAreClamped) {
    auto same = [](const Coeffs& a, const Coeffs& b) {
        return a.g == b.g && a.k == b.k && a.a1 == b.a1 && a.a2 == b.a2 && a.a3 == b.a3 && a.m0 == b.m0 &&
               a.m1 == b.m1 && a.m2 == b.m2;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Together these lines show the ranges design() keeps: frequencies above 23520 and NaN both
    // become 23520, below 1 become 1, Q is held within [0.01, 1000] with NaN taken as 0.7, and
    // gain above 60 becomes 60 with NaN taken as 0.
    EXPECT_TRUE(same(design(band_type::bell, 30000, 6, 1, 48000), design(band_type::bell, 23520, 6, 1, 48000)));
    EXPECT_TRUE(same(design(band_type::bell, nan, 6, 1, 48000), design(band_type::bell, 23520, 6, 1, 48000)));
    EXPECT_TRUE(same(design(band_type::bell, 0.1, 6, 1, 48000), design(band_type::bell, 1, 6, 1, 48000)));
    EXPECT_TRUE(same(design(band_type::bell, 1000, 6, 0, 48000), design(band_type::bell, 1000, 6, 0.01, 48000)));
    EXPECT_TRUE(same(design(band_type::bell, 1000, 6, 1e6, 48000), design(band_type::bell, 1000, 6, 1000, 48000)));
    EXPECT_TRUE(same(design(band_type::bell, 1000, 6, nan, 48000), design(band_type::bell, 1000, 6, 0.7, 48000)));
    EXPECT_TRUE(same(design(band_type::bell, 1000, 100, 1, 48000), design(band_type::bell, 1000, 60, 1, 48000)));
    EXPECT_TRUE(same(design(band_type::bell, 1000, nan, 1, 48000), design(band_type::bell, 1000, 0, 1, 48000)));
    // And the clamped band really is at 23520 Hz: a bell there lifts 23520 Hz by its gain.
    EXPECT_NEAR(measured_db(band(band_type::bell, 30000, 6, 1.0f), 23520), 6.0, 0.01);
}

TEST(EqLive, BandSwitchedOnStaysSilentForItsWarmUpThenReachesFullEffectIn20ms) {
    struct Case {
        BandSettings b;
        std::size_t warmup;
    };
    const Case cases[] = {
        {band(band_type::high_pass_12, 100, 0, 0.7f), 641},
        {band(band_type::high_pass_24, 100, 0, 0.7f), 1283},  // twice the time constant
        {band(band_type::high_pass_12, 20, 0, 0.02f), 96000},  // capped at 2 s
    };
    for (const Case& c : cases) {
        // Leaves 960 frames of fade-in after the warm-up and 2000 more to check that the output
        // stays at full effect.
        const auto in = noise(c.warmup + 960 + 2000, 0.5);
        Eq full = hard_eq(c.b);  // what the band does once fully on
        Eq live(1, kRate);
        // Without the hard flag, the band passes its input unchanged for its warm-up, then fades
        // in.
        live.set_band(0, true, c.b, false);
        ASSERT_TRUE(live.active());
        const auto want = run(full, in);
        std::vector<float> got = in;
        // The buffer is mono, so the stride passed is irrelevant; the last block is shorter when
        // the length is not a multiple of 128.
        for (std::size_t at = 0; at < got.size(); at += 128) {
            const std::size_t n = std::min<std::size_t>(128, got.size() - at);
            live.process(got.data() + at, got.size(), n);
        }
        EXPECT_EQ(longest_dry_run(in, got, 0, c.warmup), c.warmup) << "heard during warm-up";
        EXPECT_LT(longest_dry_run(in, got, c.warmup, c.warmup + 16), 16u) << "fade-in did not start";
        // Bit-for-bit equality with the band that filtered from frame 0 means the live band's
        // filter ran on the input through its silent warm-up and its fade, and only its mix was
        // held back.
        EXPECT_EQ(max_diff(want, got, c.warmup + 960, got.size()), 0.0) << "not at full effect after 20 ms";
        // Frames 900 to 950 of the fade must still differ, so the fade takes close to its full 960
        // frames.
        EXPECT_GT(max_diff(want, got, c.warmup + 900, c.warmup + 950), 0.0) << "faded in too early";
    }
}

TEST(EqLive, SmallMovesGlideAndLargeOnesFadeOutRestartAndFadeIn) {
    struct Case {
        const char* what;
        BandSettings to;
        bool restarts;
    };
    const BandSettings from = band(band_type::bell, 1000, 12, 0.7f);
    // These cases bound the rule: a 1.3x frequency step or a Q doubling glides, while 2x
    // frequency, 3x Q or a type change restarts. A gain change alone glides.
    const Case cases[] = {
        {"1000 -> 1300 Hz", band(band_type::bell, 1300, 12, 0.7f), false},
        {"1000 -> 2000 Hz", band(band_type::bell, 2000, 12, 0.7f), true},
        {"bell -> low_shelf", band(band_type::low_shelf, 1000, 12, 0.7f), true},
        {"Q doubled", band(band_type::bell, 1000, 12, 1.4f), false},
        {"Q tripled", band(band_type::bell, 1000, 12, 2.1f), true},
        {"gain only", band(band_type::bell, 1000, -12, 0.7f), false},
    };
    for (const Case& c : cases) {
        const auto in = noise(48000, 0.5, 7);
        Eq eq = hard_eq(from);
        std::vector<float> out = in;
        // The first 1000 frames run with the old settings, so the band holds real state when the
        // change arrives.
        eq.process(out.data(), out.size(), 1000);
        eq.set_band(0, true, c.to, false);
        for (std::size_t at = 1000; at < out.size(); at += 128)  // block by block, as the graph runs it
            eq.process(out.data() + at, out.size(), std::min<std::size_t>(128, out.size() - at));
        // A restart fades the band out to dry before it fades back in, which leaves at least 16
        // unchanged frames in a row; a glide keeps filtering throughout.
        const bool went_dry = longest_dry_run(in, out, 1000, out.size()) >= 16;
        EXPECT_EQ(went_dry, c.restarts) << c.what;

        // Either way the band ends exactly where a band built with the new
        // settings is (once the old filter states have died away).
        Eq fresh = hard_eq(c.to);
        const auto want = run(fresh, in);
        // Compared from 2400 frames after the change, the glide length GlideLastsAtLeast50ms
        // bounds, plus 2000 frames for the old states to die away.
        EXPECT_LT(max_diff(want, out, 1000 + 2400 + 2000, out.size()), 1e-6) << c.what;
    }
}

TEST(EqLive, GlideLastsAtLeast50ms) {
    const auto in = noise(12000, 0.5, 3);
    Eq eq = hard_eq(band(band_type::bell, 1000, 12, 0.7f));
    std::vector<float> out = in;
    eq.set_band(0, true, band(band_type::bell, 1200, 12, 0.7f), false);
    out = run(eq, out);
    Eq fresh = hard_eq(band(band_type::bell, 1200, 12, 0.7f));
    const auto want = run(fresh, in);
    // Frames 2200 to 2390 still differ by more than 1e-3, so the glide is not over before frame
    // 2400; from frame 3000 on the output must match the new band within 1e-6.
    EXPECT_GT(max_diff(want, out, 2200, 2390), 1e-3) << "glide over before 50 ms";
    EXPECT_LT(max_diff(want, out, 2400 + 600, out.size()), 1e-6) << "glide not over after 50 ms";
}

TEST(EqLive, SwitchingTheEqualiserOffFadesEveryBandOutOver20ms) {
    std::array<BandSettings, kBands> bands{};
    bands[0] = band(band_type::low_shelf, 150, 6, 0.7f);
    bands[3] = band(band_type::bell, 2000, -6, 2.0f);
    Eq eq(2, kRate);
    eq.set(true, bands, true);
    const auto in = noise(2048, 0.5, 11);
    std::vector<float> buf(2 * 2048);
    std::copy(in.begin(), in.end(), buf.begin());
    std::copy(in.begin(), in.end(), buf.begin() + 2048);
    // Two channels with stride 2048, both fed the same noise, so a single `in` serves as reference
    // for each.
    eq.process(buf.data(), 2048, 512);
    eq.set(false, bands, false);
    eq.process(buf.data() + 512, 2048, 480);
    // 480 frames into the 960-frame fade the equaliser still reports active; after 960 it does
    // not, and frames past 1472 are never processed.
    EXPECT_TRUE(eq.active());
    eq.process(buf.data() + 992, 2048, 480);
    EXPECT_FALSE(eq.active());
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const float* x = buf.data() + ch * 2048;
        EXPECT_NE(x[512 + 900], in[512 + 900]);
        // This checks only frame 1471, the last frame of the fade, for an exact dry value.
        for (std::size_t i = 512 + 959; i < 1472; ++i) EXPECT_EQ(x[i], in[i]) << "not dry after 960 frames";
    }
}

TEST(EqSamples, NonFiniteInputIsZeroedByARunningBandAndUntouchedByASkippedOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto in = sine(1024, 500, 0.5);
    in[100] = nan;
    in[200] = inf;
    in[300] = -inf;

    // A running band takes a non-finite sample as 0 and carries on unharmed.
    auto zeroed = in;
    zeroed[100] = zeroed[200] = zeroed[300] = 0.0f;
    Eq running = hard_eq(band(band_type::bell, 1000, 6, 1.0f));
    Eq reference = hard_eq(band(band_type::bell, 1000, 6, 1.0f));
    // Exact equality, so the bell must map NaN and both infinities to exactly 0 and keep its state
    // unharmed afterwards.
    EXPECT_EQ(run(running, in), run(reference, zeroed));

    Eq idle(1, kRate);
    // The band is applied at once but has enabled false, so the equaliser is inactive; process
    // still runs on it and must leave the NaN and the infinities as they are.
    idle.set_band(0, true, band(band_type::bell, 1000, 6, 1.0f, false), true);
    EXPECT_FALSE(idle.active());
    const auto untouched = run(idle, in);
    EXPECT_TRUE(std::isnan(untouched[100]));
    EXPECT_EQ(untouched[200], inf);
}

// The bands of `eq` in series as the equaliser defines them, one sample at a
// time, channel by channel: each band takes a non-finite input as 0, filters
// in double precision (a high_pass_24 in two stages), passes its input
// instead of a non-finite result, and rounds to f32 with subnormals flushed.
// Counts the outputs that overflow f32 in `overflows`.
std::vector<float> one_band_at_a_time(const Eq& eq, std::vector<float> x, std::size_t frames,
                                      std::size_t& overflows) {
    for (std::size_t k = 0; k < kBands; ++k) {
        const Band& b = eq.band(k);
        // Only bands fully on take part; in the tests that call this, the equaliser was just
        // hard-set, so each band's mix is either full or it is off.
        if (b.mix != 1.0f) continue;
        const Coeffs c = b.coeffs;
        const int stages = b.design_type == band_type::high_pass_24 ? 2 : 1;
        // x holds channels one after another with stride equal to frames; each band starts every
        // channel from zero state, which matches only a freshly set equaliser.
        for (std::size_t ch = 0; ch * frames < x.size(); ++ch) {
            double s[2][2] = {};
            for (std::size_t i = 0; i < frames; ++i) {
                float& v = x[ch * frames + i];
                const double u = std::isfinite(v) ? static_cast<double>(v) : 0.0;
                double y = u;
                for (int n = 0; n < stages; ++n) {
                    // One trapezoidal state-variable step: bp and lp are the band-pass and
                    // low-pass outputs, and each state becomes twice its output minus its old
                    // value.
                    const double d = y - s[n][1];
                    const double bp = c.a1 * s[n][0] + c.a2 * d;
                    const double lp = s[n][1] + c.a2 * s[n][0] + c.a3 * d;
                    s[n][0] = 2.0 * bp - s[n][0];
                    s[n][1] = 2.0 * lp - s[n][1];
                    y = c.m0 * y + c.m1 * bp + c.m2 * lp;
                }
                // A result that is non-finite in double falls back to the band's input, itself
                // already 0 if it was non-finite.
                if (!std::isfinite(y)) y = u;
                const float r = static_cast<float>(y);
                // A finite double too large for f32 rounds to infinity here; it is stored as is
                // and the next band reads it as 0.
                overflows += std::isinf(r) ? 1 : 0;
                // Flushes subnormals to zero; infinity passes through because its magnitude is not
                // below the smallest normal float.
                v = std::fabs(r) < std::numeric_limits<float>::min() ? 0.0f : r;
            }
        }
    }
    return x;
}

TEST(EqSamples, BandsInSeriesMatchTheOneBandAtATimeDefinitionEvenBeyondTheF32Range) {
    // Near full f32 range a boosting band overflows to infinity; the next
    // band takes that as 0. Three channels (a pair and a lone one), and
    // enough frames that the overflow comes well into the block.
    const std::size_t frames = 700;
    const std::array<BandSettings, kBands> bands{
        band(band_type::high_pass_24, 80, 0, 0.9f), band(band_type::low_shelf, 200, 3, 0.9f),
        band(band_type::bell, 1000, -2, 0.9f),      band(band_type::bell, 3000, 6, 0.9f),
        band(band_type::high_shelf, 8000, -2, 0.9f), band(band_type::bell, 3000, 6, 2.0f)};
    // At 0.9 times the f32 maximum the boosting bands overflow; at 0.5 nothing does, which the
    // last check in the loop confirms both ways.
    for (const float peak : {0.5f, 0.9f * std::numeric_limits<float>::max()}) {
        std::vector<float> in;
        for (std::size_t ch = 0; ch < 3; ++ch) {
            auto x = sine(frames, 3000.0 + 100.0 * static_cast<double>(ch), 1.0);
            // Each channel runs 400 frames at 1e-3 of the peak before jumping to full peak, so any
            // overflow falls after frame 400 of the 700-frame block.
            for (std::size_t i = 0; i < frames; ++i) x[i] *= i < 400 ? 1e-3f * peak : peak;
            in.insert(in.end(), x.begin(), x.end());
        }
        Eq eq(3, kRate);
        eq.set(true, bands, true);
        std::size_t overflows = 0;
        const auto expected = one_band_at_a_time(eq, in, frames, overflows);
        std::vector<float> out = in;
        eq.process(out.data(), frames, frames);
        EXPECT_EQ(out, expected) << "peak " << peak;
        EXPECT_EQ(overflows > 0, peak > 1.0f);
    }
}

TEST(EqSamples, HardSetFiltersFromTheFirstFrame) {
    const BandSettings b = band(band_type::high_pass_24, 200, 0, 0.7f);
    Eq eq = hard_eq(b, 2);
    EXPECT_EQ(eq.band(0).mix, 1.0f);
    EXPECT_EQ(eq.band(0).warmup_remaining, 0u);
    // A DC step through a high-pass starts to decay on the very first frames.
    std::vector<float> buf(2 * 64, 1.0f);
    eq.process(buf.data(), 64, 64);
    // Frame 10 of a constant 1.0 must already be below 1 on both channels, so neither channel
    // waited out a warm-up or fade.
    EXPECT_LT(buf[10], 1.0f);
    EXPECT_LT(buf[64 + 10], 1.0f);
}
