// The sample-rate conversion of the noise-suppression wrapper: the Kaiser
// prototype, its polyphase split and the stage that runs it.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kx_dsp/denoise.hpp"

namespace kx_dsp::denoise {

namespace {

// Kaiser window shape parameter used in prototype; a larger value gives lower sidelobes at the
// cost of a wider transition band.
constexpr double kKaiserBeta = 7.857;

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
    // Sums (z/2)^(2k)/(k!)^2: t holds (z/2)^k/k! and each term is its square.
    double sum = 1.0;
    double t = 1.0;
    for (int k = 1; k < 500; ++k) {
        t *= (z / 2.0) / k;
        const double term = t * t;
        sum += term;
        // Stops once a term adds less than 1e-12 of the sum, or after 499 terms.
        if (term <= 1e-12 * sum) break;
    }
    return sum;
}

}  // namespace

// Builds a Kaiser-windowed sinc of taps_per_phase*up+1 taps centred on its middle tap; for
// example, 16 taps per phase with up = 3 gives 49 taps centred on tap 24.
std::vector<double> prototype(std::uint32_t taps_per_phase, std::uint32_t up, std::uint32_t rate_hz) {
    const double r = std::max<std::uint32_t>(rate_hz, 1);
    const std::size_t len = static_cast<std::size_t>(taps_per_phase) * up + 1;
    const double centre = static_cast<double>(taps_per_phase) * up / 2.0;
    // The cutoff is in cycles per upsampled sample. For a rate at or below kModelRate it is
    // 1/(2*up), the input's Nyquist, and above that rate kModelRate's Nyquist. A zero rate is
    // treated as 1.
    const double fc = std::min(r, static_cast<double>(kModelRate)) / 2.0 / (r * up);
    const double i0_beta = bessel_i0(kKaiserBeta);
    std::vector<double> taps(len);
    double sum = 0.0;
    for (std::size_t n = 0; n < len; ++n) {
        const double x = static_cast<double>(n) - centre;
        const double arg = std::numbers::pi * 2.0 * fc * x;
        const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
        // With taps_per_phase 0, centre is 0 and the single tap gets the full window.
        const double rel = centre > 0.0 ? x / centre : 0.0;
        // The clamp stops rounding at the end taps from putting a negative value under the square
        // root.
        const double w = bessel_i0(kKaiserBeta * std::sqrt(std::max(1.0 - rel * rel, 0.0))) / i0_beta;
        taps[n] = 2.0 * fc * sinc * w;
        sum += taps[n];
    }
    // Scales the taps to sum to 1, so the filter has unity gain at DC.
    for (double& t : taps) t /= sum;
    return taps;
}

// Tap p + j*phases goes to phase p, stored in reverse so pull can take a plain dot product against
// an oldest-first window. Each tap is multiplied by phases to make up for the gain lost to
// zero-stuffing. For 49 taps over 3 phases, taps_per_phase is 17 and the last 2 of the 51 slots
// stay 0.
Poly::Poly(std::span<const double> proto, std::uint32_t phase_count, std::uint32_t step_size)
    : phases(std::max<std::uint32_t>(phase_count, 1)),
      step(step_size),
      taps_per_phase(static_cast<std::uint32_t>((proto.size() + phases - 1) / phases)) {
    taps.assign(static_cast<std::size_t>(phases) * taps_per_phase, 0.0f);
    for (std::uint32_t p = 0; p < phases; ++p)
        for (std::uint32_t j = 0; j < taps_per_phase; ++j) {
            const std::size_t idx = p + static_cast<std::size_t>(j) * phases;
            if (idx < proto.size())
                taps[static_cast<std::size_t>(p) * taps_per_phase + (taps_per_phase - 1 - j)] =
                    static_cast<float>(proto[idx] * phases);
        }
}

// mask only works as a modulo if size is a power of two; the ring's double length lets pull read n
// floats past any masked start without wrapping, as long as n ≤ size.
Stage::Stage(std::size_t size) : ring(2 * size, 0.0f), mask(size - 1) {}

void Stage::clear() {
    std::fill(ring.begin(), ring.end(), 0.0f);
    written = 0;
    read_position = 0;
    phase = 0;
}

// When no input has reached read_position, pull returns 0 but the phase still advances. With
// phases 3 and step 2, phase 0 goes to 2 with read_position unchanged, then to 1 with
// read_position up by 1.
float Stage::pull(const Poly& filter) {
    float out = 0.0f;
    if (read_position < written) {
        const std::size_t n = filter.taps_per_phase;
        // read_position + 1 - n can wrap below zero early on; masking still brings it back to the
        // right slot modulo size.
        const std::size_t start = static_cast<std::size_t>(read_position + 1 - n) & mask;
        const float* w = ring.data() + start;
        const float* h = filter.phase_taps(phase);
        // Independent partial sums let the compiler keep several products in
        // flight (and vectorise) without reordering a single sum.
        float acc[8] = {};
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8)
            for (std::size_t j = 0; j < 8; ++j) acc[j] += w[k + j] * h[k + j];
        // Picks up the n % 8 taps left after the blocks of eight.
        for (; k < n; ++k) acc[0] += w[k] * h[k];
        out = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    }
    const std::uint32_t t = phase + filter.step;
    read_position += t / filter.phases;
    phase = t % filter.phases;
    return out;
}

}  // namespace kx_dsp::denoise
