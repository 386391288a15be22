/*
 * Tests the denoise wrapper around a suppressor that works on 480-sample frames. The tests cover
 * the conversion factors and filters for each rate, how the processed path lines up with the
 * delayed dry path, priming and fades on switching, the amount glide, input clipping, the
 * reduction meter, and handing running state from one graph to another. Most tests use
 * DelayFacility, whose states delay by one frame and scale by a fixed gain, so expected samples
 * can be written exactly. The last test runs the real model and finds its delay by
 * cross-correlation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "denoise_facility.hpp"
#include "kx_dsp/denoise.hpp"
#include "signals.hpp"

using kx_dsp::denoise::Denoise;
using namespace kx_dsp_test;

namespace {

// Runs a mono signal through in blocks of `block` frames.
std::vector<float> run(Denoise& d, std::vector<float> x, std::size_t block = 256) {
    // x.size() is passed as the channel stride of a single channel, so only the frame count bounds
    // each call, and the last block may be shorter than block.
    for (std::size_t at = 0; at < x.size(); at += block)
        d.process(x.data() + at, x.size(), 1, std::min(block, x.size() - at));
    return x;
}

// A band-limited test signal well inside every rate's pass band.
std::vector<float> tones(std::size_t frames, std::uint32_t rate) {
    // Peaks add to at most 0.6, well below the ±4 clip that DenoiseInput shows on the processed
    // path.
    auto a = sine(frames, 1000.0, 0.4, rate);
    const auto b = sine(frames, 3100.0, 0.2, rate);
    for (std::size_t i = 0; i < frames; ++i) a[i] += b[i];
    return a;
}

// Frames until a wrapper switched on with a hard set is fully on.
std::size_t settled(const Denoise& d) { return d.priming_length + d.fade_frames; }

}  // namespace

TEST(DenoiseConversion, FactorsTapsFrameAndLatencyPerRate) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t q, p, t, latency, up_taps, down_taps;
    };
    DelayFacility f;
    // The factors are 48000 and the rate, each divided by their gcd. For 44100 the gcd is 300,
    // giving 160 and 147; 96000 gives 1 and 2; 8000 gives 6 and 1. At 48 kHz both factors are 1
    // and there are no prototype taps.
    for (const Case c : {Case{44100, 160, 147, 52, 934, 53, 57}, Case{48000, 1, 1, 0, 960, 1, 1},
                         Case{96000, 1, 2, 104, 2024, 105, 53}, Case{8000, 6, 1, 52, 212, 53, 313}}) {
        Denoise d(2, c.rate, f);
        EXPECT_TRUE(d.supported) << c.rate;
        EXPECT_EQ(d.up_factor, c.q) << c.rate;
        EXPECT_EQ(d.down_factor, c.p) << c.rate;
        EXPECT_EQ(d.taps_per_phase, c.t) << c.rate;
        EXPECT_EQ(d.frame_48k, 960u) << c.rate;
        EXPECT_EQ(d.latency, c.latency) << c.rate;
        EXPECT_EQ(d.up.taps_per_phase, c.up_taps) << c.rate;
        EXPECT_EQ(d.down.taps_per_phase, c.down_taps) << c.rate;
        // Upsampling has one phase per up_factor and advances by down_factor; downsampling swaps
        // the two.
        EXPECT_EQ(d.up.phases, c.q);
        EXPECT_EQ(d.up.step, c.p);
        EXPECT_EQ(d.down.phases, c.p);
        EXPECT_EQ(d.down.step, c.q);
    }
    // Four rates times two channels.
    EXPECT_EQ(f.created, 8);  // one suppressor state per channel, made here
    // 52 taps per phase times 160 phases plus one centre tap gives 8321.
    EXPECT_EQ(kx_dsp::denoise::prototype(52, 160, 44100).size(), 8321u);
}

TEST(DenoiseConversion, PrototypeIsSymmetricWithUnityGainAndEveryPhasePassesDC) {
    for (const std::uint32_t rate : {44100u, 96000u}) {
        DelayFacility f;
        Denoise d(1, rate, f);
        const auto proto = kx_dsp::denoise::prototype(d.taps_per_phase, d.up_factor, rate);
        // The whole prototype sums to 1, so its DC gain is unity.
        EXPECT_NEAR(std::accumulate(proto.begin(), proto.end(), 0.0), 1.0, 1e-12);
        // Mirror symmetry of the taps means the prototype is linear-phase.
        for (std::size_t i = 0; i < proto.size(); ++i) ASSERT_NEAR(proto[i], proto[proto.size() - 1 - i], 1e-15);
        for (const auto* poly : {&d.up, &d.down})
            for (std::uint32_t p = 0; p < poly->phases; ++p) {
                const float* h = poly->phase_taps(p);
                const double sum = std::accumulate(h, h + poly->taps_per_phase, 0.0);
                // Each phase passing DC at about unity keeps a constant input level whichever
                // phase produces an output frame; 2e-3 allows for the spread between phases.
                ASSERT_NEAR(sum, 1.0, 2e-3) << rate << " phase " << p;
            }
    }
}

TEST(DenoiseConversion, RatesSharingTooLittleWith48kNeverSwitchOn) {
    DelayFacility f;
    // Each rate reduces against 48000 to large factors (44101 and 48000 share no factor), so the
    // wrapper marks them unsupported.
    for (const std::uint32_t rate : {44101u, 11025u * 3 + 1, 1000003u}) {
        Denoise d(1, rate, f);
        EXPECT_FALSE(d.supported) << rate;
        // An unsupported wrapper still reports the 48 kHz latency.
        EXPECT_EQ(d.latency, 960u);
        // Neither a hard nor a soft switch-on starts an unsupported wrapper.
        d.set(true, true, 1.0f);
        d.set(true, false, 1.0f);
        EXPECT_FALSE(d.running);
        EXPECT_FALSE(d.enabled);
        const auto x = tones(4000, 48000);
        // The output equals the input bit for bit, with no delay.
        EXPECT_EQ(run(d, x), x);
    }
}

TEST(DenoiseAlignment, ProcessedPathLinesUpWithTheDelayedDryPathAtEveryRate) {
    // Through a suppressor that is a plain 480-sample delay, the processed
    // path must equal the dry path delayed by the latency; at 48 kHz exactly,
    // elsewhere up to the conversion filters' pass-band error.
    for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
        for (const float amount : {0.0f, 0.5f, 1.0f}) {
            DelayFacility f;
            Denoise d(1, rate, f);
            d.set(true, true, amount);
            const auto x = tones(settled(d) + 6000, rate);
            const auto y = run(d, x, 300);
            // At 48 kHz nothing is resampled, and amount 0 uses only the delayed dry path, so both
            // match exactly; otherwise the filters' pass-band ripple is allowed.
            const float tol = rate == 48000 || amount == 0.0f ? 0.0f : 2e-3f;
            // Checking starts only once priming and the fade are done.
            for (std::size_t i = settled(d); i < x.size(); ++i)
                ASSERT_NEAR(y[i], x[i - d.latency], tol) << rate << " amount " << amount << " frame " << i;
        }
    }
}

TEST(DenoiseSwitching, SwitchOnLeavesTheSignalFor3360FramesThenFadesOver960) {
    DelayFacility f(0.5f);
    Denoise d(1, kRate, f);
    d.set(true, false, 1.0f);
    // 3360 frames are seven 480-sample frames.
    EXPECT_EQ(d.priming, 3360u);
    const auto x = tones(6000, kRate);
    const auto y = run(d, x, 128);
    // Frames 0 to 3358 are untouched input.
    for (std::size_t i = 0; i < 3359; ++i) ASSERT_EQ(y[i], x[i]) << i;
    // Index 3359, the 3360th frame, already carries 1/960 of the wet path, and index 3359 + 959
    // carries all of it. The wet path is the facility gain of 0.5 applied to the input from 960
    // frames earlier.
    for (std::size_t k = 0; k < 960; ++k) {
        const std::size_t i = 3359 + k;
        const float mix = static_cast<float>(k + 1) / 960.0f;
        ASSERT_NEAR(y[i], x[i] + mix * (0.5f * x[i - 960] - x[i]), 1e-5f) << i;
    }
    // After the fade only the wet path is heard.
    for (std::size_t i = 3359 + 960; i < y.size(); ++i) ASSERT_EQ(y[i], 0.5f * x[i - 960]) << i;
}

TEST(DenoiseSwitching, SwitchOffFadesOutOver960FramesThenStopsAndHardSetsAreImmediate) {
    DelayFacility f(0.5f);
    Denoise d(1, kRate, f);
    d.set(true, true, 1.0f);
    auto x = tones(settled(d) + 3000, kRate);
    auto y = run(d, std::vector<float>(x.begin(), x.begin() + settled(d)));
    // A soft switch-off keeps the wrapper running while the mix fades out.
    d.set(false, false, 1.0f);
    EXPECT_TRUE(d.running);
    std::vector<float> tail(x.begin() + settled(d), x.end());
    const auto out = run(d, tail, 100);
    EXPECT_FALSE(d.running);
    // The first frame after switch-off already has the mix down one step, to 959/960.
    EXPECT_NEAR(out[0], x[settled(d)] + (959.0f / 960.0f) * (0.5f * x[settled(d) - 960] - x[settled(d)]), 1e-5f);
    // From frame 960 the tail passes through undelayed.
    for (std::size_t i = 960; i < out.size(); ++i) ASSERT_EQ(out[i], tail[i]) << i;

    d.set(true, true, 1.0f);  // a hard switch-on primes as well
    EXPECT_TRUE(d.running);
    EXPECT_EQ(d.priming, 3360u);
    // A hard switch-off stops at once and drops the mix to 0, with no fade.
    d.set(false, true, 1.0f);
    EXPECT_FALSE(d.running);
    EXPECT_EQ(d.mix.value, 0.0f);
}

TEST(DenoiseAmount, ClampedNaNAsOneAndGlidesOver50Milliseconds) {
    DelayFacility f;
    Denoise d(1, kRate, f);
    struct Case {
        float in, out;
    };
    // Amounts above 1 clamp to 1, below 0 clamp to 0, and NaN becomes 1.
    for (const Case c : {Case{2.0f, 1.0f}, Case{-1.0f, 0.0f}, Case{std::numeric_limits<float>::quiet_NaN(), 1.0f},
                         Case{0.25f, 0.25f}}) {
        d.set(true, true, c.in);
        EXPECT_EQ(d.amount.value, c.out) << c.in;
    }
    d.set(true, false, 0.75f);
    // A soft set glides over 2400 frames, 50 ms at 48 kHz.
    EXPECT_EQ(d.amount.remaining, 2400u);
    EXPECT_EQ(d.amount.target, 0.75f);
}

TEST(DenoiseInput, BeyondFourIsClippedAndNaNIsSilentOnTheProcessedPath) {
    DelayFacility f;
    Denoise d(1, kRate, f);
    d.set(true, true, 1.0f);
    std::vector<float> x(settled(d) + 2000, 0.0f);
    x[settled(d)] = 9.0f;
    x[settled(d) + 1] = -100.0f;
    x[settled(d) + 2] = std::numeric_limits<float>::quiet_NaN();
    x[settled(d) + 3] = 3.5f;
    const auto y = run(d, x);
    // Each probe shows up 960 frames later: 9 clips to 4, -100 to -4, NaN becomes 0, and 3.5
    // passes.
    EXPECT_EQ(y[settled(d) + 960], 4.0f);
    EXPECT_EQ(y[settled(d) + 961], -4.0f);
    EXPECT_EQ(y[settled(d) + 962], 0.0f);
    EXPECT_EQ(y[settled(d) + 963], 3.5f);
}

TEST(DenoiseMeter, ReportsTheReductionOfEachTenMillisecondPeriod) {
    struct Case {
        float facility_gain;
        float amount;
        float input;  // constant input level (0: silence)
        float expected_db;
    };
    // Gain 0.5 reads 20 log10 0.5 = -6.0206 dB. Gain 0 at amount 0.5 reads the same, since half
    // the dry level remains. Gain 0 at full amount bottoms out at -96 dB. Silent input reports no
    // reduction.
    for (const Case c : {Case{1.0f, 1.0f, 0.3f, 0.0f}, Case{0.5f, 1.0f, 0.3f, -6.0206f},
                         Case{0.0f, 0.5f, 0.3f, -6.0206f}, Case{0.0f, 1.0f, 0.3f, -96.0f},
                         Case{0.0f, 1.0f, 0.0f, 0.0f}}) {
        DelayFacility f(c.facility_gain);
        Denoise d(2, kRate, f);
        d.set(true, true, c.amount);
        std::vector<float> buf(2 * 4096, c.input);
        // Both channels share a stride of 4096, and each call covers one 480-frame, 10 ms period
        // until the wrapper has settled and a further 960 frames have passed.
        for (std::size_t done = 0; done < settled(d) + 960; done += 480) d.process(buf.data(), 4096, 2, 480);
        // Clearing fresh lets the next period show that it sets it again.
        d.fresh = false;
        d.process(buf.data(), 4096, 2, 480);
        EXPECT_TRUE(d.fresh);
        EXPECT_NEAR(d.reduction_meter_db, c.expected_db, 1e-3) << c.facility_gain << " " << c.amount;
        EXPECT_NEAR(d.latest_reduction_db, c.expected_db, 1e-3);
    }
}

TEST(DenoiseMeter, KeepsTheDeepestPeriodUntilTheOwnerReads) {
    DelayFacility f(0.5f);
    Denoise d(1, kRate, f);
    d.set(true, true, 1.0f);
    std::vector<float> x(4096, 0.3f);
    for (std::size_t done = 0; done < settled(d) + 960; done += 480) d.process(x.data(), 4096, 1, 480);
    // As the amount falls, each later period reduces less, so the first period measured stays the
    // deepest.
    d.set(true, false, 0.0f);  // amount glides to 0 over 2400 frames: less reduction each period
    d.fresh = false;
    d.process(x.data(), 4096, 1, 480);
    const float first = d.latest_reduction_db;
    for (int i = 0; i < 4; ++i) d.process(x.data(), 4096, 1, 480);
    // The held meter keeps the deepest period while latest_reduction_db follows the newest.
    EXPECT_EQ(d.reduction_meter_db, first);
    EXPECT_GT(d.latest_reduction_db, first + 1.0f);
    const float latest = d.latest_reduction_db;

    // Taking the meter returns the held deepest value and clears fresh.
    EXPECT_EQ(d.take_reduction_db(), first);
    EXPECT_FALSE(d.fresh);
    // 100 frames finish no period, so the next take falls back to the latest value.
    d.process(x.data(), 4096, 1, 100);  // no period completes: the latest stays on show
    EXPECT_EQ(d.take_reduction_db(), latest);
    // A hard switch-off zeroes both readings.
    d.set(false, true, 0.0f);
    EXPECT_EQ(d.take_reduction_db(), 0.0f);
    EXPECT_EQ(d.latest_reduction_db, 0.0f);
}

TEST(DenoiseHandOver, ARebuiltGraphContinuesWithoutPrimingAgain) {
    DelayFacility f(0.5f);
    const auto x = tones(20000, kRate);

    Denoise reference(2, kRate, f);
    reference.set(true, true, 1.0f);
    std::vector<float> ref(2 * 20000);
    std::copy(x.begin(), x.end(), ref.begin());
    std::copy(x.begin(), x.end(), ref.begin() + 20000);
    // The reference runs all 20000 frames in one wrapper, split at the same 12000-frame point as
    // the hand-over below.
    reference.process(ref.data(), 20000, 2, 12000);
    reference.process(ref.data() + 12000, 20000, 2, 8000);

    Denoise old_graph(2, kRate, f);
    old_graph.set(true, true, 1.0f);
    std::vector<float> buf(2 * 20000);
    std::copy(x.begin(), x.end(), buf.begin());
    std::copy(x.begin(), x.end(), buf.begin() + 20000);
    old_graph.process(buf.data(), 20000, 2, 12000);

    Denoise new_graph(2, kRate, f);
    new_graph.set(true, true, 1.0f);
    const auto* unused = new_graph.chans[0].state.get();
    // continue_from takes the old graph's running state, position and suppressor states and skips
    // priming, which makes the output identical to the reference.
    new_graph.continue_from(old_graph);
    EXPECT_TRUE(new_graph.running);
    EXPECT_EQ(new_graph.priming, 0u);
    EXPECT_EQ(new_graph.position, 12000u);
    // The states are swapped, so the new graph's unused state ends up in the old graph.
    EXPECT_EQ(old_graph.chans[0].state.get(), unused);  // the old graph carries the unused state away
    new_graph.process(buf.data() + 12000, 20000, 2, 8000);
    EXPECT_EQ(buf, ref);
}

// After a hand-over the old graph is still heard through the mixer's
// crossfade: its wrapper plays the block that the running wrapper has just
// processed, never one of another time, whichever the two is processed first.
TEST(DenoiseHandOver, TheFadingSidePlaysWhatTheRunningWrapperProcessed) {
    constexpr std::size_t kStride = 4096;
    DelayFacility f(0.5f);
    for (const std::uint32_t rate : {48000u, 44100u}) {
        const auto x = tones(60000, rate);
        Denoise old_graph(2, rate, f);
        Denoise new_graph(2, rate, f);
        old_graph.set(true, true, 1.0f);
        new_graph.set(true, true, 1.0f);
        std::size_t t = 0;
        // One block of the input from frame t (the second channel at half
        // level) through d.
        auto through = [&](Denoise& d, std::size_t n) {
            std::vector<float> buf(2 * kStride);
            for (std::size_t i = 0; i < n; ++i) {
                buf[i] = x[t + i];
                buf[kStride + i] = 0.5f * x[t + i];
            }
            d.process(buf.data(), kStride, 2, n);
            return buf;
        };
        auto input_at = [&](std::size_t n, std::size_t delay) {
            std::vector<float> buf(2 * kStride);
            for (std::size_t i = 0; i < n; ++i) {
                buf[i] = x[t + i - delay];
                buf[kStride + i] = 0.5f * x[t + i - delay];
            }
            return buf;
        };
        // The old graph warms up for 20000 frames before the hand-over.
        for (; t < 20000; t += 500) through(old_graph, 500);
        new_graph.continue_from(old_graph);
        // The old graph keeps running after the hand-over so the mixer can crossfade from it.
        EXPECT_TRUE(old_graph.running) << rate;

        enum class Order { new_first, old_first, old_alone };
        struct Step {
            Order order;
            std::size_t blocks;
            const char* expect;  // what the old graph's side plays
        };
        const Step steps[] = {
            {Order::new_first, 12, "new"},
            {Order::old_first, 3, "dry"},  // nothing processed yet for this block
            {Order::new_first, 4, "new"},
            {Order::new_first, 12, "new"},  // switched off below: its fade
            {Order::old_alone, 4, "input"},  // stopped, the running side is not processed
            {Order::new_first, 4, "new"},    // on again: it primes
            {Order::new_first, 3, "dry"},    // hand-over ended
        };
        int step_no = 0;
        for (const Step& st : steps) {
            // The switches happen at the start of steps 3, 5 and 6, to match the expectations in
            // steps above.
            if (step_no == 3) new_graph.set(false, false, 1.0f);
            if (step_no == 5) new_graph.set(true, false, 1.0f);
            if (step_no == 6) new_graph.end_handover();
            for (std::size_t b = 0; b < st.blocks; ++b) {
                // Block sizes vary from 64 to 763 frames, always within kStride: step 0 gives 64,
                // 161, 258, and so on.
                const std::size_t n = 64 + (97 * (b + 3 * step_no)) % 700;
                std::vector<float> live, fading;
                if (st.order == Order::new_first) {
                    live = through(new_graph, n);
                    fading = through(old_graph, n);
                } else if (st.order == Order::old_first) {
                    fading = through(old_graph, n);
                    live = through(new_graph, n);
                } else {
                    ASSERT_FALSE(new_graph.running) << rate;
                    fading = through(old_graph, n);
                }
                const std::string e = st.expect;
                // "new" wants the running side's block exactly, "dry" wants the input delayed by
                // the latency, and "input" wants it undelayed; t is past 20000, so the delayed
                // index never underflows.
                const auto want = e == "new" ? live : input_at(n, e == "dry" ? old_graph.latency : 0);
                for (std::size_t c = 0; c < 2; ++c)
                    for (std::size_t i = 0; i < n; ++i)
                        ASSERT_EQ(fading[c * kStride + i], want[c * kStride + i])
                            << rate << " step " << step_no << " block " << b << " channel " << c << " frame " << i;
                // t advances once per block, so both graphs see the same input frames.
                t += n;
            }
            ++step_no;
        }
    }
}

TEST(DenoiseHandOver, NewSettingsApplyAndMismatchedShapesStartOver) {
    DelayFacility f(0.5f);
    std::vector<float> x(4096 * 2, 0.1f);
    auto running = [&] {
        auto d = std::make_unique<Denoise>(2, kRate, f);
        d->set(true, true, 1.0f);
        d->process(x.data(), 4096, 2, 4096);
        d->process(x.data(), 4096, 2, 4096);
        return d;
    };
    {
        auto old_graph = running();
        Denoise turned_off(2, kRate, f);
        turned_off.set(false, true, 0.5f);
        turned_off.continue_from(*old_graph);
        // A graph built switched off still takes the running state and fades out from it, while
        // keeping its own amount target.
        EXPECT_TRUE(turned_off.running);  // fades out from the carried state
        EXPECT_FALSE(turned_off.enabled);
        EXPECT_EQ(turned_off.mix.target, 0.0f);
        EXPECT_EQ(turned_off.amount.target, 0.5f);
    }
    for (const auto& [channels, rate] : {std::pair{1, 48000u}, std::pair{2, 44100u}}) {
        auto old_graph = running();
        Denoise other(channels, rate, f);
        other.set(true, true, 1.0f);
        other.continue_from(*old_graph);
        // A different channel count or rate cannot take the state, so priming starts over and the
        // old graph keeps its own.
        EXPECT_EQ(other.priming, other.priming_length);
        EXPECT_EQ(old_graph->priming, 0u);
    }
    Denoise idle(2, kRate, f);
    Denoise fresh(2, kRate, f);
    fresh.set(true, true, 1.0f);
    fresh.continue_from(idle);  // nothing runs in the old graph: start over
    // An idle old graph has nothing to hand over, so priming starts over.
    EXPECT_EQ(fresh.priming, fresh.priming_length);
}

TEST(DenoiseRealFacility, DelaysByExactlyOneFrame) {
    // A loud tone complex with a slow swell: the suppressor leaves it largely
    // intact, so the cross-correlation peak shows its delay.
    auto state = kx_dsp::denoise::model::MODEL().create_state();
    const std::size_t n = 480 * 40;
    std::vector<float> in(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        in[i] = static_cast<float>(8000.0 * std::sin(2 * M_PI * 440 * t) * std::sin(2 * M_PI * 3 * t) +
                                   3000.0 * std::sin(2 * M_PI * 1234 * t));
    }
    // The model's state is driven one 480-sample frame at a time.
    for (std::size_t f = 0; f < n; f += 480) state->process(in.data() + f, out.data() + f);
    std::size_t best = 0;
    double best_c = -1e300;
    for (std::size_t lag = 0; lag < 1500; ++lag) {
        double c = 0.0;
        // Correlation skips the first ten frames while the model settles, and stops 1600 short of
        // the end so that i + lag stays in range for every lag below 1500.
        for (std::size_t i = 4800; i + 1600 < n; ++i) c += static_cast<double>(in[i]) * out[i + lag];
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    EXPECT_EQ(best, kx_dsp::denoise::model::kFacilityDelay);
    kx_dsp::denoise::prepare_thread();
}
