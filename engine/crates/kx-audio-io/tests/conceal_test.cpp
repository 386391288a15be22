#include "kx_audio_io/conceal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kx_test/alloc_hook.hpp"

using kx_audio_io::conceal::Conceal;
using kx_audio_io::conceal::dot;

namespace {

constexpr double kFs = 48000.0;
constexpr std::size_t kDelay = Conceal::kTailFrames;

float tone(double f, double n) { return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f * n / kFs)); }

// Drives a mono concealer frame by frame through a timeline: real frames of
// a 100 Hz tone, then gaps, and records what comes out.
struct Timeline {
    explicit Timeline(std::size_t channels = 1) : c(channels, 3840), ch(channels) {}
    Conceal c;
    std::size_t ch;
    std::size_t n = 0;  // input timeline position
    std::vector<float> out;

    void real(std::size_t frames, double f = 100.0, double offset = 0.0) {
        std::vector<float> buf(frames * ch);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t k = 0; k < ch; ++k) buf[i * ch + k] = tone(f, static_cast<double>(n + i) + offset);
        c.process(buf.data(), buf.size(), frames);
        keep(buf, frames);
    }
    void gap(std::size_t frames) {
        std::vector<float> buf(frames * ch, 123.0f);
        c.process(buf.data(), buf.size(), 0);
        keep(buf, frames);
    }
    void keep(const std::vector<float>& buf, std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i) out.push_back(buf[i * ch]);
        n += frames;
    }
};

double worst_second_difference(const std::vector<float>& y, std::size_t from, std::size_t to) {
    double worst = 0;
    for (std::size_t m = from + 1; m + 1 < to; ++m)
        worst = std::max(worst, std::abs(static_cast<double>(y[m + 1]) - 2.0 * y[m] + y[m - 1]));
    return worst;
}

// Second difference of the 100 Hz tone at full level, with a little room.
const double kSmooth = 0.5 * std::pow(2.0 * std::numbers::pi * 100.0 / kFs, 2) * 1.1;

}  // namespace

TEST(Conceal, HundredHertzToneRepeatsWholeCyclesWithoutAClick) {
    Timeline r;
    r.real(3000);
    r.gap(400);  // the gap and the crossfade after it stay within the hold
    EXPECT_EQ(r.c.period(), 480u);
    r.real(3000);
    // The output is the input delayed by 96 frames, bridged across the gap
    // by an exact continuation of the tone.
    for (std::size_t m = 600; m < r.out.size(); ++m)
        ASSERT_NEAR(r.out[m], tone(100.0, static_cast<double>(m - kDelay)), 2e-4) << m;
    EXPECT_LT(worst_second_difference(r.out, 600, r.out.size()), kSmooth);
}

TEST(Conceal, TwoThousandFrameGapHolds960AndFadesThe1040After) {
    Timeline r;
    r.real(3000);
    r.gap(2000);
    r.real(600);
    // Synthetic frame p leaves the delay at 3000 + 96 + p.
    for (std::size_t p = 0; p < 2000; ++p) {
        const double g = p < 960 ? 1.0 : 1.0 - (static_cast<double>(p) - 960.0) / 3840.0;
        const float want = static_cast<float>(g) * tone(100.0, 3000.0 + static_cast<double>(p));
        ASSERT_NEAR(r.out[3000 + kDelay + p], want, 2e-4) << p;
    }
}

TEST(Conceal, GapLongerThanHoldPlusFadeEndsInSilence) {
    Timeline r;
    r.real(3000);
    r.gap(960 + 3840 + 500);
    for (std::size_t m = 3000 + kDelay + 960 + 3840; m < r.out.size(); ++m) ASSERT_EQ(r.out[m], 0.0f) << m;
    EXPECT_GT(std::abs(r.out[3000 + kDelay + 960 + 3840 - 100]), 0.0f);
}

TEST(Conceal, ShortHistoryFadesTheDelayedFramesAndPlaysSilence) {
    Timeline r;
    r.real(600);  // fewer than 736 frames of history
    r.gap(400);
    EXPECT_FALSE(r.c.can_synthesise());
    // The 96 delayed frames fade out, the newest at 1/97.
    for (std::size_t j = 1; j <= 96; ++j)
        ASSERT_NEAR(r.out[600 + j - 1], tone(100.0, 600.0 - 96 + j - 1) * (1.0f - j / 97.0f), 1e-6) << j;
    for (std::size_t m = 600 + kDelay; m < r.out.size(); ++m) ASSERT_EQ(r.out[m], 0.0f);
}

TEST(Conceal, SilenceBeforeTheGapGivesPeriod480AndSilence) {
    Conceal c(2, 3840);
    std::vector<float> buf(2 * 2000, 0.0f);
    c.process(buf.data(), buf.size(), 2000);
    std::fill(buf.begin(), buf.end(), 5.0f);
    c.process(buf.data(), buf.size(), 0);
    EXPECT_EQ(c.period(), 480u);
    EXPECT_TRUE(c.can_synthesise());
    for (float s : buf) ASSERT_EQ(s, 0.0f);
}

TEST(Conceal, StalledSourceFadesOverNinetySixFrames) {
    // Known stall before the gap: no hold, a 96-frame fade.
    {
        Timeline r;
        r.real(3000);
        r.c.set_source_stalled(true);
        r.gap(300 + kDelay);  // the delay too, so that all 300 synthetic frames come out
        for (std::size_t p = 0; p < 300; ++p) {
            const float g = p < 96 ? 1.0f - static_cast<float>(p) / 96.0f : 0.0f;
            ASSERT_NEAR(r.out.at(3000 + kDelay + p), g * tone(100.0, 3000.0 + p), 2e-4) << p;
        }
    }
    // Stall noticed in the middle of the fade: from the level reached, 96 frames.
    {
        Timeline r;
        r.real(3000);
        r.gap(1500);  // hold 960 + 540 frames of fade
        const float level = 1.0f - 540.0f / 3840.0f;
        r.c.set_source_stalled(true);
        r.gap(300 + kDelay);
        for (std::size_t p = 0; p < 300; ++p) {
            const float g = p < 96 ? level * (1.0f - static_cast<float>(p) / 96.0f) : 0.0f;
            ASSERT_NEAR(r.out.at(3000 + kDelay + 1500 + p), g * tone(100.0, 3000.0 + 1500 + p), 2e-4) << p;
        }
    }
}

TEST(Conceal, PlanResumeAlignsTheReturningAudio) {
    // A gap the port starts at a marker, then audio returns out of step with
    // the continuation: 100 frames behind it, or 100 frames ahead of it.
    struct Case {
        double offset;      // returning audio = tone at (position + offset)
        std::size_t skip_lo, skip_hi, extra_lo, extra_hi;
    };
    // Within 0.03 of the best score, the offset nearest to 0 wins: for a 100
    // Hz tone that is some 30 frames short of the exact 100.
    const Case cases[] = {{-100.0, 60, 100, 0, 0}, {100.0, 0, 0, 60, 100}};
    for (const Case& k : cases) {
        Timeline r;
        r.real(3000);
        r.c.start_gap();
        std::vector<float> waiting(960);
        for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i] = tone(100.0, 3000.0 + i + k.offset);
        const std::size_t skip = r.c.plan_resume(std::span<const float>(waiting).first(500),
                                                 std::span<const float>(waiting).subspan(500));
        EXPECT_TRUE(r.c.resume_planned());
        EXPECT_GE(skip, k.skip_lo) << k.offset;
        EXPECT_LE(skip, k.skip_hi) << k.offset;
        const std::size_t extra = r.c.extra_frames();
        EXPECT_GE(extra, k.extra_lo) << k.offset;
        EXPECT_LE(extra, k.extra_hi) << k.offset;
        // Play the extra frames, then the waiting audio past the skip: the
        // splice stays at full level, and what remains of the misalignment
        // only bends the waveform (a jump would be far above this bound).
        if (extra) r.gap(extra);
        r.real(2000, 100.0, k.offset + static_cast<double>(skip) - static_cast<double>(extra));
        EXPECT_LT(worst_second_difference(r.out, 600, r.out.size()), kSmooth * 6) << k.offset;
        double peak = 0;
        for (std::size_t m = 3000 + kDelay; m < r.out.size(); ++m) peak = std::max(peak, double(std::abs(r.out[m])));
        EXPECT_NEAR(peak, 0.5, 0.01);
    }
}

TEST(Conceal, PlanResumeDeclinesWithoutEnoughToCompare) {
    Timeline r;
    r.real(3000);
    r.gap(100);
    std::vector<float> few(95, 0.1f);
    EXPECT_EQ(r.c.plan_resume(few), 0u);
    Timeline late;
    late.real(3000);
    late.gap(960 + 3840);  // past hold and fade
    std::vector<float> plenty(960, 0.1f);
    EXPECT_EQ(late.c.plan_resume(plenty), 0u);
    EXPECT_EQ(late.c.extra_frames(), 0u);
}

TEST(Conceal, InsertedFramesAreSynthesisedFirst) {
    Timeline r;
    r.real(3000);
    r.c.insert_frames(300);
    EXPECT_TRUE(r.c.concealing());
    EXPECT_EQ(r.c.extra_frames(), 300u);
    r.gap(200);
    EXPECT_EQ(r.c.extra_frames(), 100u);
    EXPECT_EQ(r.c.hold(), Conceal::kHoldFrames);
    EXPECT_EQ(r.c.fade(), 3840u);
}

TEST(Conceal, WideInputConcealsTheFirstEightChannels) {
    Timeline r(10);
    r.real(3000);
    std::vector<float> buf(10 * 200, 1.0f);
    r.c.process(buf.data(), buf.size(), 0);
    // Channel 0 continues the tone, channel 9 holds only its delayed frames
    // (faded) and then silence.
    for (std::size_t i = 0; i < 200; ++i) {
        ASSERT_NEAR(buf[i * 10], tone(100.0, 3000.0 - 96 + i), 2e-4);
        if (i >= 96) {
            ASSERT_EQ(buf[i * 10 + 9], 0.0f);
        }
    }
}

TEST(Conceal, DotSumsInLanesWithARemainder) {
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 9u, 256u}) {
        std::vector<float> a(n), b(n + 3);
        double want = 0;
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = 0.5f + static_cast<float>(i);
            b[i] = 1.0f - 0.25f * static_cast<float>(i);
            want += static_cast<double>(a[i]) * b[i];
        }
        EXPECT_NEAR(dot(a, b), want, 1e-3 * (1.0 + std::abs(want))) << n;
    }
}

TEST(Conceal, GapsAndResumesRunWithoutAllocating) {
    Conceal c(8, 3840);
    std::vector<float> buf(8 * 4096);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = tone(230.0, static_cast<double>(i / 8));
    std::vector<float> waiting(buf.begin(), buf.begin() + 8 * 960);
    kx_test::NoAllocScope scope;
    for (int round = 0; round < 4; ++round) {
        c.process(buf.data(), buf.size(), 4096);
        c.start_gap();
        c.process(buf.data(), 8 * 500, 0);
        (void)c.plan_resume(waiting);
        c.insert_frames(100);
        c.set_source_stalled(round % 2 == 0);
        c.process(buf.data(), buf.size(), 1000);
    }
    EXPECT_EQ(scope.count(), 0u);
}
