// Four floats in one SSE register, for loops that run four frames (or four
// samples) at once. GCC's vector extension keeps the arithmetic lane by lane
// in the written order, so each lane gives exactly the scalar result.
#pragma once

#include <cstdint>
#include <cstring>

namespace kx_dsp::lanes {

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));

// Unaligned; the copy compiles to one load or store.
inline v4f load4(const float* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }

}  // namespace kx_dsp::lanes
