/*
 * Sets and reads the flush-to-zero bits of the calling thread's floating-point control register on
 * x86-64 and arm64. On other targets it does nothing and reports the mode as off. Enabling only
 * ORs bits in and never clears any.
 */
#include "kx_platform/mach/fpu.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace kx_platform::fpu {

#if defined(__x86_64__)
// MXCSR bit 15 flushes denormal results to zero, bit 6 treats denormal inputs as zero.
constexpr unsigned kFtzDaz = 0x8040;

void enable_flush_to_zero() { _mm_setcsr(_mm_getcsr() | kFtzDaz); }
bool flush_to_zero_enabled() { return (_mm_getcsr() & kFtzDaz) == kFtzDaz; }
#elif defined(__aarch64__)
// FPCR bit 24 is the FZ field.
constexpr std::uint64_t kFz = std::uint64_t{1} << 24;

void enable_flush_to_zero() {
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    // A read-modify-write keeps the other FPCR fields, such as the rounding mode, as they were.
    asm volatile("msr fpcr, %0" : : "r"(fpcr | kFz));
}
bool flush_to_zero_enabled() {
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & kFz) != 0;
}
#else
void enable_flush_to_zero() {}
bool flush_to_zero_enabled() { return false; }
#endif

}  // namespace kx_platform::fpu
