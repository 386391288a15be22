#pragma once
// The calling thread's floating-point control register: flush-to-zero makes
// denormal inputs and results read as zero (FZ in FPCR on arm64; FTZ and DAZ
// in MXCSR on x86-64).
namespace kx_platform::fpu {

void enable_flush_to_zero();
bool flush_to_zero_enabled();

}  // namespace kx_platform::fpu
