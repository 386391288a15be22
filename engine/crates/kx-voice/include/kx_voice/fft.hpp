#pragma once
// Forward transform of real 32-bit input, unnormalised: N samples give the
// N/2 + 1 bins of the ordinary discrete Fourier transform, bin k at
// k * rate / N Hz. One plan is made per analysis and reused for every
// segment; only the lengths the analysis uses are offered.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace kx_voice::fft {

class RealFft {
public:
    // Lengths 4096 and 8192; any other length is a fault of the caller and
    // gives std::invalid_argument. Throws std::bad_alloc when no plan fits.
    explicit RealFft(std::size_t length);

    std::size_t length() const { return length_; }
    std::size_t bins() const { return length_ / 2 + 1; }

    // in: length() samples; out: bins() values.
    void forward(std::span<const float> in, std::span<std::complex<float>> out);

private:
    struct Free {
        void operator()(void* p) const;
    };
    std::size_t length_;
    std::unique_ptr<void, Free> plan_;
};

}  // namespace kx_voice::fft
