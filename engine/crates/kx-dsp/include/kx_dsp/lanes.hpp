// Four floats in one SSE register, for loops that run four frames (or four
// samples) at once, and eight in an AVX2 one. GCC's vector extension keeps
// the arithmetic lane by lane in the written order, so each lane gives
// exactly the scalar result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx_dsp::lanes {

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));
using v8f = float __attribute__((vector_size(32)));  // for the AVX2 builds only, see avx2_running

// Unaligned; the copy compiles to one load or store.
inline v4f load4(const float* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }

// n copies of v from p on, four to a store (the optimiser leaves a plain
// fill loop of unknown length one float at a time).
inline void fill(float* p, float v, std::size_t n) {
    const v4f vv = {v, v, v, v};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) store4(p + i, vv);
    for (; i < n; ++i) p[i] = v;
}

}  // namespace kx_dsp::lanes

// Marks a hot loop to be built twice where the build can pick a variant by
// the processor at load time (ELF on x86-64; KX_ISA_VARIANTS_BUILT is then
// defined): for the baseline and for AVX2,
// the same operations in the same order (AVX2 brings no fused multiply-add,
// so the roundings are the same), with the wider registers and the
// three-operand encoding. Left out under clang, which cannot make variants
// of a template, and under the thread checker, whose runtime is not up when
// the variant is picked.
#if defined(__x86_64__) && defined(__ELF__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    defined(__has_attribute)
#if __has_attribute(target_clones)
#define KX_ISA_VARIANTS [[gnu::target_clones("avx2", "default")]]
#define KX_ISA_VARIANTS_BUILT 1
#endif
#endif
#ifndef KX_ISA_VARIANTS
#define KX_ISA_VARIANTS
#endif

// Marks a loop written for 512-bit vectors, built for AVX-512 alone and run
// only where lanes::avx512_running says so; defined only where the variants
// are built. The build turns off fused multiply-add contraction, which this
// instruction set brings, so its roundings are those of the others.
#if defined(KX_ISA_VARIANTS_BUILT)
#define KX_AVX512_VARIANT [[gnu::target("arch=x86-64-v4")]]
#endif

namespace kx_dsp::lanes {

// True where the AVX2 builds run (or the whole program is built for AVX2).
// The baseline splits wider vectors over its registers through memory, so
// loops written for eight floats or four doubles run only then.
inline bool avx2_running() {
#if defined(__AVX2__)
    return true;
#elif defined(KX_ISA_VARIANTS_BUILT)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// True where the AVX-512 build (KX_AVX512_VARIANT) runs.
inline bool avx512_running() {
#if defined(KX_AVX512_VARIANT)
    return __builtin_cpu_supports("x86-64-v4");
#else
    return false;
#endif
}

// The gathering of a batch of processors, one to a lane: `keep` holds a
// processor with its buffer and hands each full group (eight where the AVX2
// builds run, else four) to the batch's `run`, `finish` the rest. `run`
// empties the group (`used_ = 0`) once it is done.
template <class Batch, class Processor, class Sample>
class Gathered {
public:
    explicit Gathered(std::size_t frames) : frames_(frames), width_(avx2_running() ? 8 : 4) {}

    // Runs the processors still waiting for company.
    void finish() {
        if (used_ > 0) static_cast<Batch*>(this)->run();
    }

protected:
    static constexpr std::size_t kWidth = 8;  // processors per group, at most

    struct Member {
        Processor* proc = nullptr;
        Sample* buffer = nullptr;
        std::size_t stride = 0;
        std::size_t channels = 0;
    };

    void keep(Processor& proc, Sample* buffer, std::size_t stride, std::size_t channels) {
        lanes_[used_++] = Member{&proc, buffer, stride, channels};
        if (used_ == width_) static_cast<Batch*>(this)->run();
    }

    std::array<Member, kWidth> lanes_{};
    std::size_t used_ = 0;
    std::size_t frames_;
    std::size_t width_;  // processors per group: 8 or 4
};

}  // namespace kx_dsp::lanes
