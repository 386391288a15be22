#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kx_dsp/comp.hpp"
#include "signals.hpp"

using namespace kx_dsp::comp;
using namespace kx_dsp_test;

namespace {

CompSettings settings(float threshold_db, float ratio, float knee_db, float makeup_db = 0.0f) {
    CompSettings s;
    s.threshold_db = threshold_db;
    s.ratio = ratio;
    s.knee_db = knee_db;
    s.makeup_db = makeup_db;
    s.enabled = true;
    return s;
}

Comp hard_comp(const CompSettings& s) {
    Comp c(kRate);
    c.set(s.enabled, s, true);
    return c;
}

// Runs a mono signal through in blocks of 128 frames, as the graph does.
std::vector<float> run(Comp& c, std::vector<float> x, std::size_t block = 128) {
    for (std::size_t at = 0; at < x.size(); at += block)
        c.process(x.data() + at, x.size(), 1, std::min(block, x.size() - at));
    return x;
}

// Settled gain in dB of a steady sine at the given peak level.
double settled_gain_db(const CompSettings& s, double level_db, double freq_hz = 4000.0) {
    Comp c = hard_comp(s);
    const auto in = sine(48000, freq_hz, std::pow(10.0, level_db / 20.0));
    const auto out = run(c, in);
    return gain_db(in, out, 48000 - 9600, 9600);
}

}  // namespace

TEST(CompLevels, FullScaleSineSettlesThirteenPointThreeDecibelsDown) {
    EXPECT_NEAR(settled_gain_db(CompSettings{.enabled = true}, 0.0, 1000.0), -13.33, 0.05);
}

TEST(CompLevels, StaticCurveWithKneeRatioAndMakeup) {
    struct Case {
        const char* what;
        CompSettings s;
        double level_db, gain_db, tol;
    };
    const Case cases[] = {
        {"below the knee", settings(-20, 3, 6), -26.0, 0.0, 0.001},
        {"knee lower edge", settings(-20, 3, 6), -23.0, 0.0, 0.001},
        {"knee middle", settings(-20, 3, 6), -20.0, -0.5, 0.02},
        {"knee upper edge", settings(-20, 3, 6), -17.0, -2.0, 0.02},
        {"above the knee", settings(-20, 3, 6), -10.0, -6.67, 0.02},
        {"ratio below 1 acts as 1", settings(-20, 0.5f, 6), -5.0, 0.0, 0.001},
        {"negative knee acts as a hard knee", settings(-20, 3, -6), -20.5, 0.0, 0.001},
        {"soft knee reaches below the threshold", settings(-20, 3, 6), -20.5, -0.35, 0.02},
        {"hard knee above threshold", settings(-20, 3, -6), -17.0, -2.0, 0.02},
        {"makeup alone", settings(0, 3, 6, 6.0f), -20.0, 6.0, 0.001},
        {"makeup on top of reduction", settings(-20, 2, 0, 3.0f), -10.0, -2.0, 0.02},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(settled_gain_db(c.s, c.level_db), c.gain_db, c.tol) << c.what;
}

TEST(CompLevels, TotalGainAtOrBelowMinus120dBMutes) {
    Comp c = hard_comp(settings(0, 3, 6, -130.0f));
    const auto out = run(c, sine(1024, 1000, 0.5));
    for (std::size_t i = 16; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

// Below the threshold the gain is the makeup alone, the f32 nearest to
// 10^(makeup / 20). Within +-6 dB the dry/wet step leaves the gain exact, so
// a sample of 0.25 comes out as a quarter of it.
TEST(CompLevels, MakeupGainIsTheNearestFloatToItsDecibelValue) {
    for (float makeup : tenths_db(-60, 60)) {
        Comp c = hard_comp(settings(0, 3, 0, makeup));
        const auto out = run(c, std::vector<float>(64, 0.25f));
        ASSERT_EQ(out[63] * 4.0f, rounded_ratio(makeup, 20.0)) << makeup << " dB";
    }
}

TEST(CompTiming, ZeroAttackAndReleaseActAsOneHundredthOfAMillisecond) {
    CompSettings zero = settings(-30, 4, 0);
    zero.attack_ms = 0.0f;
    zero.release_ms = -5.0f;
    CompSettings tiny = zero;
    tiny.attack_ms = 0.01f;
    tiny.release_ms = 0.01f;
    Comp a = hard_comp(zero), b = hard_comp(tiny);
    auto in = sine(4800, 1000, 0.8);
    for (std::size_t i = 2400; i < in.size(); ++i) in[i] *= 0.01f;  // attack, then release
    EXPECT_EQ(run(a, in), run(b, in));
}

// A 100-frame block runs as six control blocks of 16 and one of 4: the gain
// bends only at those borders, and the short block's smoothing covers exactly
// 4 frames, so the reduction after 100 frames is that of 100 frames of attack.
TEST(CompTiming, HundredFrameBlockIsSixControlBlocksAndAShortOne) {
    CompSettings s = settings(-20, 1, 0);  // no reduction while the detector settles
    Comp c = hard_comp(s);
    std::vector<float> dc(96000, 0.5f);
    run(c, dc);
    s.ratio = 4.0f;
    c.set(true, s, true);  // ratios jump; detector kept

    std::vector<float> out(100, 0.5f);
    c.process(out.data(), 100, 1, 100);
    std::vector<double> gain(100);
    for (std::size_t i = 0; i < 100; ++i) gain[i] = out[i] / 0.5;

    for (std::size_t i = 1; i + 1 < 100; ++i) {
        const double bend = gain[i + 1] - 2.0 * gain[i] + gain[i - 1];
        const bool border = (i + 1) % 16 == 0;  // frame i ends a control block
        if (!border) EXPECT_NEAR(bend, 0.0, 1e-6) << "bend inside a control block at frame " << i;
        else EXPECT_GT(std::fabs(bend), 1e-5) << "no bend at the border after frame " << i;
    }
    // DC 0.5 reads 10 log10(2 * 0.25) dB, 17 dB over the threshold.
    const double target_db = (0.25 - 1.0) * (10.0 * std::log10(0.5) + 20.0);
    const double attack_frames = 0.010 * kRate;
    const double after_100 = target_db * (1.0 - std::exp(-100.0 / attack_frames));
    EXPECT_NEAR(db(gain[99]), after_100, 0.005);
}

TEST(CompSwitching, SwitchingOffFadesToTheDrySignalOver960FramesThenLeavesItAlone) {
    Comp c = hard_comp(CompSettings{.enabled = true});
    const auto in = sine(48000 + 4096, 1000, 1.0);
    std::vector<float> out = in;
    for (std::size_t at = 0; at < 48000; at += 128) c.process(out.data() + at, out.size(), 1, 128);
    c.set(false, CompSettings{.enabled = false}, false);
    for (std::size_t at = 48000; at < out.size(); at += 128) c.process(out.data() + at, out.size(), 1, 128);

    const std::size_t off = 48000;
    EXPECT_LT(std::fabs(out[off + 12]), std::fabs(in[off + 12]) * 0.3);  // still compressed
    EXPECT_NE(out[off + 948], in[off + 948]);                              // still fading
    for (std::size_t i = off + 959; i < out.size(); ++i) ASSERT_EQ(out[i], in[i]) << "not dry at " << i;
    EXPECT_TRUE(c.bypassed());

    std::vector<float> odd = {std::numeric_limits<float>::quiet_NaN(), 1e-40f, 3.0f};
    c.process(odd.data(), 3, 1, 3);
    EXPECT_TRUE(std::isnan(odd[0]));
    EXPECT_EQ(odd[1], 1e-40f);
}

TEST(CompSwitching, SwitchedOnLiveFadesInOver960FramesFromACleanDetector) {
    Comp c(kRate);
    c.set(false, CompSettings{}, true);
    const auto in = sine(4800, 1000, 1.0);
    std::vector<float> out = in;
    c.set(true, CompSettings{.enabled = true}, false);
    out = run(c, out);
    EXPECT_NEAR(out[12], in[12], 1e-3);  // first frames still dry
    EXPECT_EQ(c.mix.value, 1.0f);
    EXPECT_LT(gain_db(in, out, 3840, 960), -3.0);  // compressing by the end
}

TEST(CompSwitching, LiveSettingChangesGlideOver50ms) {
    Comp c = hard_comp(settings(-20, 3, 0));
    const auto in = sine(48000 + 9600, 4000, 0.5);
    std::vector<float> out = in;
    for (std::size_t at = 0; at < 48000; at += 128) c.process(out.data() + at, out.size(), 1, 128);
    c.set(true, settings(-20, 3, 0, 6.0f), false);  // makeup +6 dB
    for (std::size_t at = 48000; at < out.size(); at += 128) c.process(out.data() + at, out.size(), 1, 128);
    const double before = gain_db(in, out, 48000 - 4800, 4800);
    const double mid = gain_db(in, out, 48000 + 1176, 48);
    const double late = gain_db(in, out, 48000 + 2200, 96);
    const double end = gain_db(in, out, 48000 + 2400, 4800);
    EXPECT_NEAR(end - before, 6.0, 0.01);
    EXPECT_NEAR(mid - before, 3.0, 0.1);  // halfway through the glide
    EXPECT_LT(late - before, 5.9);       // not there before 50 ms
}

TEST(CompMeter, ReportsTheDeepestReductionAndIsResetByTheOwner) {
    Comp c = hard_comp(CompSettings{.enabled = true});
    run(c, sine(48000, 1000, 1.0));
    EXPECT_NEAR(c.gr_meter_db, -13.33, 0.1);
    c.gr_meter_db = 0.0f;
    run(c, sine(128, 1000, 1.0));
    EXPECT_LT(c.gr_meter_db, -13.0f);
}
