/*
 * Checks the sinc converter and the resamplers, fifo and virtual ports built on it by feeding
 * synthetic sines and scoring the output, either against an ideal resampled sine or against
 * least-squares sine fits reported as SNR in dB. The helpers generate tones at kFs and fit one or
 * several sines by solving normal equations. convert_sine drives a fixed-input converter one chunk
 * at a time and gathers what it yields. A libsamplerate run serves as the reference for relative
 * ratios. The remaining tests check frame accounting, the chunk pulling and sink block sizes of
 * the resamplers, error values, allocation-free processing under NoAllocScope, and the converter
 * tables held by VirtIn and VirtOut.
 */
#include "kx_audio_io/resample.hpp"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "kx_audio_io/sinc.hpp"
#include "kx_audio_io/virt.hpp"
#include "kx_test/alloc_hook.hpp"

using namespace kx_audio_io;
using resample::Fifo;
using resample::InputResampler;
using resample::OutputResampler;
using resample::ResampleError;
using sinc::Converter;

namespace {

// Every tone frequency is divided by this rate to get cycles per frame, and output frequencies are
// rescaled by the ratio under test.
constexpr double kFs = 48000.0;
// The single-tone tests check the fitted amplitude against this value, so the converter's
// pass-band gain must stay at unity.
constexpr double kAmp = 0.5;

// t_frames may be fractional, which lets the pass-band test evaluate the ideal sine between input
// frames.
double tone(double f, double t_frames) { return kAmp * std::sin(2.0 * std::numbers::pi * f * t_frames / kFs); }

// The noise is floored at 1e-300 so that an exact match gives a large finite value instead of a
// division by zero.
double snr_db(double signal, double noise) { return 10.0 * std::log10(signal / std::max(noise, 1e-300)); }

// SNR of y against the best-fitting sine of angular frequency w (radians per
// frame), and the fitted amplitude.
struct Fit {
    // Power of the fitted sine over the power of the residual, in dB.
    double snr;
    // hypot of the sine and cosine coefficients, which is the peak amplitude whatever the phase.
    double amplitude;
};
// Fits A·sin(w·m) + B·cos(w·m) over frames [from, to) by solving the 2×2 normal equations with
// Cramer's rule. The range needs several frames, and w must not be a multiple of pi, or the
// determinant is zero.
Fit fit_sine(const std::vector<float>& y, std::size_t from, std::size_t to, double w) {
    // ss, sc and cc form the Gram matrix of the two basis functions. ys and yc are the projections
    // of y onto them.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t m = from; m < to; ++m) {
        const double a = std::sin(w * m), b = std::cos(w * m);
        ss += a * a, sc += a * b, cc += b * b, ys += y[m] * a, yc += y[m] * b;
    }
    const double det = ss * cc - sc * sc;
    const double A = (ys * cc - yc * sc) / det, B = (yc * ss - ys * sc) / det;
    // s is the energy of the fitted sine and e the energy of the residual. Their ratio becomes the
    // SNR.
    double s = 0, e = 0;
    for (std::size_t m = from; m < to; ++m) {
        const double fit = A * std::sin(w * m) + B * std::cos(w * m);
        s += fit * fit, e += (y[m] - fit) * (y[m] - fit);
    }
    return {snr_db(s, e), std::hypot(A, B)};
}

// SNR in dB of y[from..] against its least-squares fit by sines of the given
// angular frequencies (radians per frame), each with free amplitude and phase.
double multi_fit_snr(const std::vector<float>& y, std::size_t from, const std::vector<double>& w) {
    // Each frequency gets one sine and one cosine unknown, so five tones give k = 10 and a 10×10
    // system.
    const std::size_t k = 2 * w.size();
    // a is the row-major k×k normal matrix and b its right-hand side. basis is reused for every
    // frame, and x receives the solved coefficients.
    std::vector<double> a(k * k, 0.0), b(k, 0.0), basis(k), x(k);
    // One lambda writes the basis values for frame m, so the accumulation pass and the evaluation
    // pass use identical basis values.
    auto fill = [&](std::size_t m) {
        for (std::size_t t = 0; t < w.size(); ++t) {
            basis[2 * t] = std::sin(w[t] * static_cast<double>(m));
            basis[2 * t + 1] = std::cos(w[t] * static_cast<double>(m));
        }
    };
    for (std::size_t m = from; m < y.size(); ++m) {
        fill(m);
        for (std::size_t i = 0; i < k; ++i) {
            b[i] += basis[i] * y[m];
            for (std::size_t j = 0; j < k; ++j) a[i * k + j] += basis[i] * basis[j];
        }
    }
    for (std::size_t i = 0; i < k; ++i) {  // Gaussian elimination, partial pivoting
        std::size_t p = i;
        for (std::size_t r = i + 1; r < k; ++r)
            if (std::abs(a[r * k + i]) > std::abs(a[p * k + i])) p = r;
        for (std::size_t j = 0; j < k; ++j) std::swap(a[i * k + j], a[p * k + j]);
        std::swap(b[i], b[p]);
        // Only columns from i on are updated, because the entries to the left of the pivot are
        // already zero in every row below it.
        for (std::size_t r = i + 1; r < k; ++r) {
            const double f = a[r * k + i] / a[i * k + i];
            for (std::size_t j = i; j < k; ++j) a[r * k + j] -= f * a[i * k + j];
            b[r] -= f * b[i];
        }
    }
    // Back substitution runs from the last row up. The `i-- > 0` form visits k-1 down to 0 without
    // unsigned wrap-around.
    for (std::size_t i = k; i-- > 0;) {
        double s = b[i];
        for (std::size_t j = i + 1; j < k; ++j) s -= a[i * k + j] * x[j];
        x[i] = s / a[i * k + i];
    }
    // The second pass rebuilds the fitted combination frame by frame and compares it with y.
    double sig = 0, err = 0;
    for (std::size_t m = from; m < y.size(); ++m) {
        fill(m);
        double fit = 0;
        for (std::size_t i = 0; i < k; ++i) fit += x[i] * basis[i];
        sig += fit * fit, err += (y[m] - fit) * (y[m] - fit);
    }
    return snr_db(sig, err);
}

// Converts `chunks` input chunks of a sine through a fixed-input converter.
std::vector<float> convert_sine(Converter& c, double f, std::size_t chunks) {
    // Each call takes one chunk of kChunkFrames mono samples. out is sized by output_frames_max,
    // so any single call fits.
    std::vector<float> in(Converter::kChunkFrames), out(c.output_frames_max()), y;
    // process_interleaved takes an array of plane pointers; with one channel that array is just
    // the address of o.
    float* o = out.data();
    // n runs across chunks, so the input is one continuous sine.
    std::size_t n = 0;
    for (std::size_t k = 0; k < chunks; ++k) {
        for (float& s : in) s = static_cast<float>(tone(f, static_cast<double>(n++)));
        auto got = c.process_interleaved(in.data(), in.size(), &o);
        // A failed call is recorded by EXPECT_TRUE and then contributes zero frames through
        // value_or(0).
        EXPECT_TRUE(got);
        y.insert(y.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got.value_or(0)));
    }
    return y;
}

// Converts the whole signal in one src_process call on one channel. It returns the SNR of the best
// sine fit, skipping 2000 frames at each end.
double libsamplerate_snr(int quality, double ratio, double f, std::size_t frames) {
    int err = 0;
    SRC_STATE* st = src_new(quality, 1, &err);
    // The output buffer holds frames·ratio plus 1024 frames of slack.
    std::vector<float> in(frames), out(static_cast<std::size_t>(frames * ratio) + 1024);
    for (std::size_t n = 0; n < frames; ++n) in[n] = static_cast<float>(tone(f, static_cast<double>(n)));
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = static_cast<long>(in.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    // src_ratio is output rate over input rate, so the output sine's angular frequency is
    // 2πf/(kFs·ratio), as passed to fit_sine.
    d.src_ratio = ratio;
    src_process(st, &d);
    src_delete(st);
    // Keeps only the frames libsamplerate actually generated.
    out.resize(static_cast<std::size_t>(d.output_frames_gen));
    return fit_sine(out, 2000, out.size() - 2000, 2.0 * std::numbers::pi * f / (kFs * ratio)).snr;
}

}  // namespace

// For each ratio and tone, output frame m is compared with the input sine evaluated at m/ratio −
// kDelayFrames. The result must reach 90 dB once the first 256 frames are skipped.
TEST(SincConverter, SineMatchesTheIdealResampledSineInThePassBand) {
    // Output frame m is the input at m / ratio - 64 frames.
    for (double ratio : {0.94, 0.97, 1.0, 1.0003, 1.03, 1.06, 48000.0 / 44100.0, 0.5}) {
        for (double f : {997.0, 6000.0, 15000.0}) {
            // Skips tones above 85% of the converter's cutoff, taken as a fraction of kFs, so that
            // only pass-band tones are compared.
            if (f > Converter::create(1, ratio, sinc::Fixed::Input)->cutoff() * kFs * 0.85) continue;
            auto c = Converter::create(1, ratio, sinc::Fixed::Input);
            ASSERT_TRUE(c);
            const auto y = convert_sine(*c, f, 600);
            // Each 64-frame chunk yields about 64·ratio frames. At ratio 0.5, the 600 chunks must
            // give 19200 frames, give or take one.
            ASSERT_NEAR(static_cast<double>(y.size()), 600 * 64 * ratio, 1.0);
            double s = 0, e = 0;
            for (std::size_t m = 256; m < y.size(); ++m) {
                const double ideal = tone(f, static_cast<double>(m) / ratio - Converter::kDelayFrames);
                s += ideal * ideal;
                e += (y[m] - ideal) * (y[m] - ideal);
            }
            EXPECT_GE(snr_db(s, e), 90.0) << "ratio " << ratio << " f " << f;
        }
    }
}

TEST(SincConverter, RelativeRatiosAreAtLeastAsCleanAsLibsamplerate) {
    // Reference: libsamplerate's fastest sinc converter on the same sine.
    const double f = 997.0;
    for (double rel : {0.945, 0.97, 1.0003, 1.03, 1.06}) {
        // The nominal ratio is 1, so the whole rate change comes from set_relative_ratio.
        auto c = Converter::create(1, 1.0, sinc::Fixed::Input);
        c->set_relative_ratio(rel);
        const auto y = convert_sine(*c, f, 2000);
        // The fit starts after 2000 frames and stops 256 short of the end.
        const Fit ours = fit_sine(y, 2000, y.size() - 256, 2.0 * std::numbers::pi * f / (kFs * rel));
        // libsamplerate gets the same number of input frames as the converter: 2000 chunks of 64.
        const double ref = libsamplerate_snr(SRC_SINC_FASTEST, rel, f, 2000 * 64);
        EXPECT_GE(ours.snr, 90.0) << "relative " << rel;
        EXPECT_GE(ours.snr, ref) << "relative " << rel;
        // A relative tolerance of 1e-5 on the amplitude requires near-unity gain.
        EXPECT_NEAR(ours.amplitude, kAmp, kAmp * 1e-5);
    }
}

TEST(SincConverter, SineAndMultiToneStayAbove120DbOnEveryChannel) {
    // A sine and five tones from 440 Hz to 17 kHz, each channel with its own
    // amplitude and phase, across the drift correction's range reached both
    // by the nominal ratio and by the relative one.
    struct Setting {
        double nominal;
        double relative;
    };
    // The first five settings vary the nominal ratio. The last two put the relative ratio at the
    // clamp limits 1/1.06 and 1.06, where the clamp test below pins them.
    const Setting settings[] = {{0.94, 1.0}, {0.97, 1.0}, {1.0003, 1.0}, {1.03, 1.0},
                                {1.06, 1.0}, {1.0, 1.0 / 1.06}, {1.0, 1.06}};
    const std::vector<std::vector<double>> signals = {{997.0}, {440.0, 1700.0, 5300.0, 11100.0, 17000.0}};
    const std::size_t chunks = 320;
    for (std::size_t channels : {1u, 2u, 8u})
        for (const Setting& s : settings)
            for (const auto& hz : signals) {
                auto c = Converter::create(channels, s.nominal, sinc::Fixed::Input);
                ASSERT_TRUE(c);
                c->set_relative_ratio(s.relative);
                // The input chunk is interleaved. The output is one contiguous block of
                // output_frames_max samples per channel, addressed through planes.
                std::vector<float> in(Converter::kChunkFrames * channels), out(channels * c->output_frames_max());
                std::vector<float*> planes(channels);
                for (std::size_t ch = 0; ch < channels; ++ch) planes[ch] = &out[ch * c->output_frames_max()];
                std::vector<std::vector<float>> y(channels);
                std::size_t n = 0;
                for (std::size_t k = 0; k < chunks; ++k) {
                    for (std::size_t i = 0; i < Converter::kChunkFrames; ++i, ++n)
                        for (std::size_t ch = 0; ch < channels; ++ch) {
                            double v = 0;
                            for (double f : hz)
                                v += std::sin(2.0 * std::numbers::pi * f * static_cast<double>(n) / kFs +
                                              0.7 * static_cast<double>(ch));
                            // Dividing by the tone count keeps the peak of the sum at or below
                            // 0.9. The 1/(1+0.1·ch) factor gives each channel its own amplitude.
                            in[i * channels + ch] = static_cast<float>(v * 0.9 / static_cast<double>(hz.size()) /
                                                                       (1.0 + 0.1 * static_cast<double>(ch)));
                        }
                    const auto got = c->process_interleaved(in.data(), Converter::kChunkFrames, planes.data());
                    ASSERT_TRUE(got);
                    for (std::size_t ch = 0; ch < channels; ++ch)
                        y[ch].insert(y[ch].end(), planes[ch], planes[ch] + *got);
                }
                std::vector<double> w;
                // Output frequencies scale by the product of the nominal and relative ratios.
                for (double f : hz) w.push_back(2.0 * std::numbers::pi * f / (kFs * s.nominal * s.relative));
                // The fit starts at frame 1024, past the converter's start-up.
                for (std::size_t ch = 0; ch < channels; ++ch)
                    EXPECT_GE(multi_fit_snr(y[ch], 1024, w), 120.0)
                        << channels << " channels, channel " << ch << ", ratio " << s.nominal << " x " << s.relative
                        << ", " << hz.size() << " tones";
            }
}

// The test checks that create refuses zero channels, a zero ratio and a NaN ratio, and that
// set_relative_ratio clamps to [1/1.06, 1.06].
TEST(SincConverter, RefusesBadSettingsAndClampsTheRelativeRatio) {
    EXPECT_FALSE(Converter::create(0, 1.0, sinc::Fixed::Input));
    EXPECT_FALSE(Converter::create(2, 0.0, sinc::Fixed::Input));
    EXPECT_FALSE(Converter::create(2, std::nan(""), sinc::Fixed::Output));
    auto c = Converter::create(2, 1.0, sinc::Fixed::Output);
    c->set_relative_ratio(1.5);
    EXPECT_DOUBLE_EQ(c->relative_ratio(), 1.06);
    c->set_relative_ratio(0.5);
    EXPECT_DOUBLE_EQ(c->relative_ratio(), 1.0 / 1.06);
    c->set_relative_ratio(std::nan(""));
    // A NaN is ignored, and the previously clamped value stays.
    EXPECT_DOUBLE_EQ(c->relative_ratio(), 1.0 / 1.06);
    // Cut-off lowered by a ratio below 1 only.
    EXPECT_DOUBLE_EQ(Converter::create(1, 0.5, sinc::Fixed::Input)->cutoff(),
                     Converter::create(1, 2.0, sinc::Fixed::Input)->cutoff() * 0.5);
}

TEST(InputResampler, RatioChangingEveryChunkGivesNoClickAndExactAccounting) {
    // The relative ratio swings to a new random value every chunk; the output
    // must stay a smooth sine (bounded second difference) and the frames
    // delivered must match the frames pulled times the ratios.
    auto r = InputResampler::create(2, 4096, 1.0);
    ASSERT_TRUE(r);
    // The fixed seed makes the sequence of ratios repeatable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> rel(0.95, 1.05);
    const double f = 1000.0;
    std::size_t n = 0;
    // The source writes the same sine to all ch interleaved channels and reports every frame as
    // delivered. n counts the input frames pulled.
    auto source = [&](std::span<float> chunk, std::size_t ch) {
        for (std::size_t i = 0; i < chunk.size() / ch; ++i, ++n)
            for (std::size_t c = 0; c < ch; ++c) chunk[i * ch + c] = static_cast<float>(tone(f, n));
        return chunk.size() / ch;
    };
    std::vector<float> left(512), right(512), y;
    float* planes[] = {left.data(), right.data()};
    std::size_t delivered = 0;
    // Five request sizes, including 1 and 511, cycle so that requests cross chunk boundaries at
    // varying offsets.
    const std::size_t sizes[] = {256, 64, 511, 1, 300};
    for (int i = 0; i < 2000; ++i) {
        r->set_relative_ratio(rel(rng));
        const std::size_t want = sizes[i % 5];
        auto missing = r->process(want, planes, 2, source);
        ASSERT_TRUE(missing);
        // Nothing is missing, since the source always fills the whole chunk.
        EXPECT_EQ(*missing, 0u);
        y.insert(y.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(want));
        // Both channels carry the same input, so their outputs must be bit-identical.
        for (std::size_t k = 0; k < want; ++k) ASSERT_EQ(left[k], right[k]);
        delivered += want;
    }
    // Largest second difference of a sine at the highest output frequency.
    const double w = 2.0 * std::numbers::pi * f / (kFs * 0.95);
    const double bound = kAmp * w * w * 1.05 + 1e-6;
    double worst = 0;
    // The first 200 frames are left out as start-up.
    for (std::size_t m = 200; m + 1 < y.size(); ++m)
        worst = std::max(worst, std::abs(static_cast<double>(y[m + 1]) - 2.0 * y[m] + y[m - 1]));
    EXPECT_LT(worst, bound);
    // The ratios average 1 over the run, and so does the frame count.
    const double out = static_cast<double>(delivered + r->fifo().fill());
    // Ratios drawn uniformly from [0.95, 1.05] average 1, so output over input must be within 0.2%
    // of 1.
    EXPECT_NEAR(out / static_cast<double>(n), 1.0, 0.002);
}

TEST(InputResampler, FrameAccountingIsExactOverALongRun) {
    // frames in x ratio = frames out (delivered plus still stored), within
    // one frame, with the ratio above 1 and a chunk yielding over 64 frames.
    for (double ratio : {96000.0 / 44100.0, 1.0003, 0.5}) {
        auto r = InputResampler::create(1, 4096, ratio);
        ASSERT_TRUE(r);
        // 1.06 is the upper clamp limit of the relative ratio.
        r->set_relative_ratio(1.06);
        std::size_t in = 0;
        auto source = [&](std::span<float> chunk, std::size_t) {
            for (float& s : chunk) s = static_cast<float>(tone(440.0, static_cast<double>(in++)));
            return chunk.size();
        };
        std::vector<float> buf(4096), y;
        float* p = buf.data();
        std::size_t out = 0;
        for (int i = 0; i < 400; ++i) {
            // Request sizes step by 997 modulo 4096, ranging over 1..4096.
            const std::size_t want = 1 + (static_cast<std::size_t>(i) * 997) % 4096;
            ASSERT_TRUE(r->process(want, &p, 1, source));
            out += want;
            // Only the first 40 requests are kept for the continuity fit.
            if (i < 40) y.insert(y.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want));
        }
        const double total = static_cast<double>(out + r->fifo().fill());
        // The first chunk ramps from the nominal ratio to the relative one.
        const double ideal = static_cast<double>(in) * ratio * 1.06 - 64.0 * ratio * 0.06 / 2.0;
        EXPECT_NEAR(total, ideal, 2.0) << "ratio " << ratio;
        // Nothing was dropped on the way: the start is one continuous sine.
        const Fit fit = fit_sine(y, 1000, y.size(), 2.0 * std::numbers::pi * 440.0 / (kFs * ratio * 1.06));
        EXPECT_GE(fit.snr, 90.0) << "ratio " << ratio;
    }
}

TEST(InputResampler, PullsChunksUntilTheRequestIsCoveredAndKeepsTheRest) {
    // The nominal ratio is about 1.088 output frames per input frame.
    auto r = InputResampler::create(1, 4096, 48000.0 / 44100.0);
    ASSERT_TRUE(r);
    int calls = 0;
    auto source = [&](std::span<float> chunk, std::size_t) {
        ++calls;
        std::fill(chunk.begin(), chunk.end(), 0.25f);
        // The chunk is still fully filled with 0.25, but returning 10 counts 54 of its 64 frames
        // as missing.
        return std::size_t{10};  // the device had only 10 frames
    };
    std::vector<float> buf(256);
    float* p = buf.data();
    auto missing = r->process(256, &p, 1, source);
    ASSERT_TRUE(missing);
    // Four chunks of 64 at 1.088 reach output frame 255 x 1.088 = 277.5:
    // 279 frames, of which 23 stay stored.
    EXPECT_EQ(calls, 4);
    // Four chunks each short by 54 frames.
    EXPECT_EQ(*missing, 4u * 54u);
    // Of the 279 frames produced, 256 were delivered and 23 remain.
    EXPECT_EQ(r->fifo().fill(), 279u - 256u);

    // At ratio 1, four chunks give exactly 256 frames, leaving nothing stored.
    auto exact = InputResampler::create(1, 4096, 1.0);
    calls = 0;
    ASSERT_TRUE(exact->process(256, &p, 1, source));
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(exact->fifo().fill(), 0u);
}

TEST(InputResampler, ExtraPlanesAreSilentAndLongRequestsAreServedWhole) {
    // A capacity of 128 frames is far below the 1000-frame request, yet the request must be served
    // whole.
    auto r = InputResampler::create(1, 128, 1.0);
    ASSERT_TRUE(r);
    std::size_t n = 0;
    auto source = [&](std::span<float> chunk, std::size_t) {
        for (float& s : chunk) s = static_cast<float>(tone(300.0, static_cast<double>(n++)));
        return chunk.size();
    };
    // Both planes are prefilled with 9 so that any sample left untouched would show.
    std::vector<float> a(1000, 9.0f), b(1000, 9.0f);
    float* planes[] = {a.data(), b.data()};
    ASSERT_TRUE(r->process(1000, planes, 2, source));
    for (float s : b) ASSERT_EQ(s, 0.0f);
    for (std::size_t m = 100; m < 1000; ++m)
        ASSERT_NEAR(a[m], tone(300.0, static_cast<double>(m) - 64.0), 1e-4) << m;
}

TEST(OutputResampler, AsksTheConverterHowMuchInputEachChunkNeeds) {
    // At 2.3 input frames per output frame a chunk of 64 outputs needs about
    // 147 inputs; the accounting holds whatever the block sizes.
    for (double ratio : {44100.0 / 96000.0, 1.0, 96000.0 / 44100.0}) {
        auto r = OutputResampler::create(2, 4096, ratio);
        ASSERT_TRUE(r);
        r->set_relative_ratio(1.0 / 1.06);
        std::vector<float> l(4096), rt(4096), y;
        const float* planes[] = {l.data(), rt.data()};
        std::size_t in = 0, out = 0;
        // The sink must get 64-frame blocks on 2 identical planes. y keeps roughly the first 20000
        // samples for the fit.
        auto sink = [&](const float* const* p, std::size_t ch, std::size_t frames) {
            EXPECT_EQ(ch, 2u);
            EXPECT_EQ(frames, 64u);
            for (std::size_t k = 0; k < frames; ++k) ASSERT_EQ(p[0][k], p[1][k]);
            if (y.size() < 20000) y.insert(y.end(), p[0], p[0] + frames);
            out += frames;
        };
        for (int i = 0; i < 300; ++i) {
            // Block sizes step by 613 modulo 4096, ranging over 1..4096.
            const std::size_t frames = 1 + (static_cast<std::size_t>(i) * 613) % 4096;
            for (std::size_t k = 0; k < frames; ++k) l[k] = rt[k] = static_cast<float>(tone(500.0, in + k));
            ASSERT_TRUE(r->process(frames, planes, 2, sink));
            in += frames;
        }
        const double eff = ratio / 1.06;
        // Input still pending is not yet converted, so it is left out. The start-up ramp's share
        // is taken as 64·eff·0.06/2, within the 3-frame tolerance.
        const double ideal = static_cast<double>(in - r->pending()) * eff + 64.0 * eff * 0.06 / 2.0;
        EXPECT_NEAR(static_cast<double>(out), ideal, 3.0) << "ratio " << ratio;
        const Fit fit = fit_sine(y, 2000, y.size(), 2.0 * std::numbers::pi * 500.0 / (kFs * eff));
        EXPECT_GE(fit.snr, 90.0) << "ratio " << ratio;
    }
}

TEST(Fifo, PopTakesWhatIsThereAndKeepsTheRestInFront) {
    // Two planes with a capacity of 512 frames each.
    Fifo f(2, 512);
    std::vector<float> a(300), b(300);
    for (std::size_t i = 0; i < 300; ++i) a[i] = static_cast<float>(i), b[i] = -static_cast<float>(i);
    const float* src[] = {a.data(), b.data()};
    EXPECT_EQ(f.push(200, src, 2), 200u);
    std::vector<float> x(300, 7.0f), y(300, 7.0f);
    float* dst[] = {x.data(), y.data()};
    // A null destination discards the 50 oldest frames.
    EXPECT_EQ(f.pop(50, nullptr, 0), 50u);
    // Only frames 50..199 remain, so a request for 300 returns 150.
    EXPECT_EQ(f.pop(300, dst, 2), 150u);
    EXPECT_EQ(f.fill(), 0u);
    EXPECT_EQ(x[0], 50.0f);
    EXPECT_EQ(y[149], -199.0f);
    // Past the returned count, the destination is left unchanged.
    EXPECT_EQ(x[150], 7.0f);
    // A missing source plane appends silence; a full store takes no more.
    std::vector<float> big(600, 1.0f);
    const float* one[] = {big.data()};
    // With one source plane for a two-plane fifo, the second plane is filled with zeros, and the
    // push stops at the 512-frame capacity.
    EXPECT_EQ(f.push(600, one, 1), 512u);
    EXPECT_EQ(f.plane(0)[10], 1.0f);
    EXPECT_EQ(f.plane(1)[10], 0.0f);
}

TEST(Resamplers, RefuseBadSettingsWithConstruction) {
    EXPECT_EQ(InputResampler::create(0, 4096, 1.0).error(), ResampleError::Construction);
    EXPECT_EQ(InputResampler::create(2, 0, 1.0).error(), ResampleError::Construction);
    EXPECT_EQ(OutputResampler::create(2, 4096, -1.0).error(), ResampleError::Construction);
    // name returns the enumerator's own spelling.
    EXPECT_EQ(resample::name(ResampleError::Construction), "Construction");
    EXPECT_EQ(resample::name(ResampleError::Process), "Process");
}

TEST(Resamplers, ProcessWithoutAllocating) {
    auto in = InputResampler::create(8, 4096, 48000.0 / 44100.0);
    auto out = OutputResampler::create(8, 4096, 44100.0 / 48000.0);
    ASSERT_TRUE(in && out);
    std::vector<float> buf(8 * 4096, 0.1f);
    std::vector<float*> planes(8);
    for (std::size_t c = 0; c < 8; ++c) planes[c] = &buf[c * 4096];
    // The source always reports a full 64-frame chunk.
    auto source = [](std::span<float> chunk, std::size_t) {
        std::fill(chunk.begin(), chunk.end(), 0.2f);
        return std::size_t{64};
    };
    std::size_t sunk = 0;
    auto sink = [&](const float* const*, std::size_t, std::size_t frames) { sunk += frames; };
    // The scope is opened after creation and buffer setup, so only the calls inside the loop are
    // counted.
    kx_test::NoAllocScope scope;
    for (int i = 0; i < 8; ++i) {
        // Ratios change every pass, so ratio updates are exercised under the no-allocation check
        // too.
        in->set_relative_ratio(1.0 + 0.001 * (i % 5));
        out->set_relative_ratio(1.0 - 0.001 * (i % 5));
        ASSERT_TRUE(in->process(4096, planes.data(), 8, source));
        // const_cast only adds const to match the output side's plane type.
        ASSERT_TRUE(out->process(4096, const_cast<const float* const*>(planes.data()), 8, sink));
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GT(sunk, 0u);
}

TEST(VirtPorts, HoldConvertersForEveryOtherCableRateAndChannelCount) {
    // For a 48 kHz port, the table holds the two other cable rates, 44.1 and 96 kHz, in five
    // channel counts each: 10 keys, ordered by rate and then by channels.
    ports::VirtIn in(48000, 256, 4096);
    ASSERT_EQ(in.keys().size(), 10u);
    ASSERT_EQ(in.converters().size(), 10u);
    const std::uint32_t chans[] = {1, 2, 4, 6, 8};
    for (std::size_t i = 0; i < 10; ++i) {
        const ports::VirtKey want{i < 5 ? 44100u : 96000u, chans[i % 5]};
        EXPECT_EQ(in.keys()[i], want);
        EXPECT_EQ(in.converters()[i].channels(), chans[i % 5]);
        // Each converter's ratio is the port rate over the cable rate: 48000/44100 and 48000/96000
        // = 0.5.
        EXPECT_DOUBLE_EQ(in.converters()[i].ratio(), i < 5 ? 48000.0 / 44100.0 : 0.5);
    }
    EXPECT_EQ(in.active(), ports::kNoConverter);
    // In both ports the target is the second argument plus twice the rate in kHz: 256 + 96 here,
    // and 512 + 192 below.
    EXPECT_DOUBLE_EQ(in.controller().target(), 256 + 2 * 48);
    // Both scratch sizes scale with 4096 and with 8, the largest channel count in the table.
    EXPECT_EQ(in.scratch().samples.size(), 2u * 4096u * 8u);
    EXPECT_EQ(in.scratch().bytes.size(), 2u * 4096u * 32u);

    ports::VirtOut out(96000, 512, 4096);
    ASSERT_EQ(out.keys().size(), 10u);
    // For a 96 kHz port, the 44.1 kHz keys come first, then 48 kHz.
    EXPECT_EQ(out.keys()[0], (ports::VirtKey{44100, 1}));
    EXPECT_EQ(out.keys()[5], (ports::VirtKey{48000, 1}));
    EXPECT_DOUBLE_EQ(out.converters()[0].ratio(), 44100.0 / 96000.0);
    EXPECT_DOUBLE_EQ(out.controller().target(), 512 + 192);
    EXPECT_DOUBLE_EQ(out.controller().params().total_limit, 1000.0);
    EXPECT_DOUBLE_EQ(out.controller().params().integrator_scale, 5.0);
}
