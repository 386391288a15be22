#pragma once
// The 26 third-octave bands of every spectral measurement, 50 Hz to 16 kHz;
// band 13 is the 1 kHz band. Band powers are summed between the exact edges;
// wherever a band's frequency is shown or compared with another frequency the
// nominal centre is used instead.
#include <array>
#include <cmath>
#include <cstddef>

namespace kx_voice {

inline constexpr std::size_t BAND_COUNT = 26;

inline constexpr std::array<float, BAND_COUNT> BAND_CENTRES_HZ{
    50.0f,   63.0f,   80.0f,   100.0f,  125.0f,  160.0f,  200.0f,  250.0f,   315.0f,
    400.0f,  500.0f,  630.0f,  800.0f,  1000.0f, 1250.0f, 1600.0f, 2000.0f,  2500.0f,
    3150.0f, 4000.0f, 5000.0f, 6300.0f, 8000.0f, 10000.0f, 12500.0f, 16000.0f,
};

// The exact centre 1000 * 2^((k - 13) / 3) and the edges a sixth of an
// octave either side.
inline double band_centre_exact_hz(std::size_t k) {
    return 1000.0 * std::pow(2.0, (static_cast<double>(k) - 13.0) / 3.0);
}
inline double band_lower_edge_hz(std::size_t k) { return band_centre_exact_hz(k) * 0.8908987181403393; }
inline double band_upper_edge_hz(std::size_t k) { return band_centre_exact_hz(k) * 1.122462048309373; }

}  // namespace kx_voice
