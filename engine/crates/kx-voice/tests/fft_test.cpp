// The real transform against a direct discrete Fourier transform.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "kx_voice/fft.hpp"

TEST(RealFft, MatchesTheDirectTransformAtBothLengths) {
    for (const std::size_t n : {4096u, 8192u}) {
        std::mt19937 gen(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<float> x(n);
        for (float& v : x) v = d(gen);

        kx_voice::fft::RealFft plan(n);
        ASSERT_EQ(plan.bins(), n / 2 + 1);
        std::vector<std::complex<float>> out(plan.bins());
        plan.forward(x, out);

        // Every bin, in double precision, by a rotating phasor table.
        std::vector<std::complex<double>> roots(n);
        for (std::size_t i = 0; i < n; ++i)
            roots[i] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        double worst = 0.0;
        for (std::size_t k = 0; k < plan.bins(); ++k) {
            std::complex<double> sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * roots[(i * k) % n];
            worst = std::max(worst, std::abs(sum - std::complex<double>(out[k])));
        }
        // Unnormalised: bins are of the order of sqrt(n); float rounding stays
        // far below one part in ten thousand of that.
        EXPECT_LT(worst, 1e-4 * std::sqrt(static_cast<double>(n))) << n;
    }
}

TEST(RealFft, ASineLandsInItsBinWithHalfTheLengthTimesItsAmplitude) {
    const std::size_t n = 4096;
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * 100.0 * i / n));
    kx_voice::fft::RealFft plan(n);
    std::vector<std::complex<float>> out(plan.bins());
    plan.forward(x, out);
    EXPECT_NEAR(out[100].real(), 0.5 * n / 2, 1e-2);
    EXPECT_NEAR(std::abs(out[99]), 0.0, 1e-2);
    EXPECT_NEAR(std::abs(out[0]), 0.0, 1e-2);
}
