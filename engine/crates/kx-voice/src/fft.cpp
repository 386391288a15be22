/*
 * Wraps a kiss_fftr plan for real-input forward transforms of 4096 or 8192 points. The constructor
 * rejects any other length and throws when allocation fails, plan_ releases the plan through Free,
 * and forward checks both span sizes before writing the spectrum straight into the caller's
 * complex buffer.
 */
#include "kx_voice/fft.hpp"

#include <kiss_fftr.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace kx_voice::fft {

// kiss_fft_cpx is two floats, laid out as std::complex<float> is.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

void RealFft::Free::operator()(void* p) const { kiss_fftr_free(p); }

RealFft::RealFft(std::size_t length) : length_(length) {
    if (length != 4096 && length != 8192) throw std::invalid_argument("transform length must be 4096 or 8192");
    // A 0 asks kiss_fftr for a forward plan, and the null pointers let it allocate its own memory,
    // so a null result means that allocation failed.
    plan_.reset(kiss_fftr_alloc(static_cast<int>(length), 0, nullptr, nullptr));
    if (!plan_) throw std::bad_alloc();
}

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) {
    if (in.size() != length_ || out.size() != bins()) throw std::invalid_argument("transform buffers of the wrong size");
    // The cast to kiss_fft_cpx relies on the layout check above.
    kiss_fftr(static_cast<kiss_fftr_cfg>(plan_.get()), in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
}

}  // namespace kx_voice::fft
