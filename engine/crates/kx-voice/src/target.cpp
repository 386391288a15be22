/*
 * Holds the per-band target spectrum in dB, relative to band 13 where it is exactly 0, which the
 * normalisation compares against.
 */
#include "kx_voice/target.hpp"

namespace kx_voice::target {

const std::array<double, BAND_COUNT>& target_curve() {
    static constexpr std::array<double, BAND_COUNT> kCurve{
        -19.6275, -14.6275, -9.6275, -5.6275, -2.6275, -0.6275,  2.4460,   2.7194,   2.9528,
        4.5663,   6.2497,   5.0431,  2.2866,  0.0000,  -1.0066,  -2.8531,  -3.6797,  -5.8163,
        -6.4428,  -7.6594,  -11.6760, -14.3925, -14.8491, -14.8491, -16.8491, -21.3491,
    };
    return kCurve;
}

}  // namespace kx_voice::target
