#include "kx_dsp/eq.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "kx_dsp/lanes.hpp"
#include "kx_dsp/ramp.hpp"
#include "kx_dsp/units.hpp"

namespace kx_dsp::eq {

namespace {

// A state this small only keeps a decaying tail alive on its way to denormals.
constexpr double kStateFloor = 1e-25;

// The filter parameters a band's settings stand for, in the units the glide
// moves in.
struct Target {
    double log2_freq;
    double gain_db;
    double log2_q;
};

Target sanitise(const BandSettings& s) {
    const float f = std::isfinite(s.freq_hz) ? std::max(s.freq_hz, 1.0f) : 1000.0f;
    const float g = std::isfinite(s.gain_db) ? s.gain_db : 0.0f;
    const float q = std::isfinite(s.q) ? std::max(s.q, 0.01f) : 0.7f;
    return {std::log2(static_cast<double>(f)), static_cast<double>(g),
            std::log2(static_cast<double>(q))};
}

Coeffs design_current(std::uint8_t type, double log2_freq, double gain_db, double log2_q,
                      double rate_hz) {
    return design(type, std::exp2(log2_freq), gain_db, std::exp2(log2_q), rate_hz);
}

double time_constant_of(const Coeffs& c, std::uint8_t type) {
    const double zeta = c.k / 2.0;
    const double damping = zeta > 1.0 ? zeta - std::sqrt(zeta * zeta - 1.0) : zeta;
    const double w = 2.0 * std::atan(c.g) * damping;
    const double tc = w > 0.0 ? 1.0 / w : 0.0;
    return type == band_type::high_pass_24 ? 2.0 * tc : tc;
}

// One trapezoidal SVF stage; s points at the stage's two states of one channel.
inline double svf(const Coeffs& c, double* s, double u) {
    const double d = u - s[1];
    const double bp = c.a1 * s[0] + c.a2 * d;
    const double lp = s[1] + c.a2 * s[0] + c.a3 * d;
    s[0] = 2.0 * bp - s[0];
    s[1] = 2.0 * lp - s[1];
    return c.m0 * u + c.m1 * bp + c.m2 * lp;
}

// One sample through the band's stages; a blown-up filter is reset and passes
// the input instead.
template <bool TwoStage>
inline double filter_sample(const Coeffs& c, double* states, std::size_t ch, double u) {
    double* s1 = states + 2 * ch;
    double y = svf(c, s1, u);
    if constexpr (TwoStage) y = svf(c, s1 + Band::kSecondStage, y);
    if (!std::isfinite(y)) {
        s1[0] = s1[1] = 0.0;
        s1[Band::kSecondStage] = s1[Band::kSecondStage + 1] = 0.0;
        y = u;
    }
    return y;
}

inline double clean_input(float x) { return std::isfinite(x) ? static_cast<double>(x) : 0.0; }

inline float blend(double u, double y, float mix) {
    const double out = mix >= 1.0f ? y : u + (y - u) * static_cast<double>(mix);
    return units::flush_denormal(static_cast<float>(out));
}

// --- Steady bands, fused ---
// A band with no glide, fade or warm-up has constant coefficients and mix.
// Consecutive steady bands run together frame by frame, W channels in the
// lanes of one register: each filter stage's recursion is a long dependency
// chain, and interleaving the stages and channels lets those chains overlap.
// The channels of one register may belong to different equalisers (a
// `Batch`), so every coefficient is a vector with each lane's own value.
// Every lane computes exactly what the scalar band did, operation for
// operation and with the same roundings (the signal is still rounded to f32
// between bands), so the output is bit for bit the same.

// Four-lane vectors pass between the pipeline's helpers, which are all
// inlined into one variant: no call with the baseline's convention carries
// them, so the warning about that convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

template <std::size_t W>
struct Lanes {
    typedef double d __attribute__((vector_size(8 * W)));
    typedef long long l __attribute__((vector_size(8 * W)));
    typedef float f __attribute__((vector_size(4 * W)));
};

template <std::size_t W>
using vd = typename Lanes<W>::d;
template <std::size_t W>
using vl = typename Lanes<W>::l;

template <std::size_t W>
[[gnu::always_inline]] inline vd<W> splat(double v) {
    return vd<W>{} + v;
}

// Non-finite lanes become +0.
template <std::size_t W>
[[gnu::always_inline]] inline vd<W> clean_lanes(vd<W> u) {
    const vl<W> finite = (u - u) == splat<W>(0.0);
    return reinterpret_cast<vd<W>>(reinterpret_cast<vl<W>>(u) & finite);
}

// What a stage is in its band: the band's only stage, or the first or second
// of a two-stage band (which passes its output on unrounded).
enum class StageKind : std::uint8_t { single, first, second };

// One filter stage of the pipeline; mix and full belong to the band and
// matter only on its last stage.
template <std::size_t W>
struct Stage {
    vd<W> a1, a2, a3, m0, m1, m2, mix;
    vd<W> s0, s1;  // lane = channel
    StageKind kind;
    bool full;
};

template <std::size_t W>
[[gnu::always_inline]] inline vd<W> svf_lanes(Stage<W>& f, vd<W> u) {
    const vd<W> d = u - f.s1;
    const vd<W> bp = f.a1 * f.s0 + f.a2 * d;
    const vd<W> lp = f.s1 + f.a2 * f.s0 + f.a3 * d;
    f.s0 = splat<W>(2.0) * bp - f.s0;
    f.s1 = splat<W>(2.0) * lp - f.s1;
    return f.m0 * u + f.m1 * bp + f.m2 * lp;
}

// Every lane of a comparison true.
template <std::size_t W>
[[gnu::always_inline]] inline bool all_lanes(vl<W> mask) {
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (W == 2) return __builtin_ia32_movmskpd(reinterpret_cast<vd<2>>(mask)) == 3;
#endif
    long long all = -1;
    for (std::size_t l = 0; l < W; ++l) all &= mask[l];
    return all != 0;
}

template <std::size_t W>
[[gnu::always_inline]] inline vd<W> magnitude(vd<W> r) {
    return reinterpret_cast<vd<W>>(reinterpret_cast<vl<W>>(r) & (vl<W>{} + 0x7FFFFFFFFFFFFFFFll));
}

// Widened lane by lane: written so, GCC makes one conversion of the whole
// register of it, where its vector conversion goes a half at a time.
template <std::size_t W>
[[gnu::always_inline]] inline vd<W> widen(typename Lanes<W>::f v) {
    return [&]<std::size_t... L>(std::index_sequence<L...>) __attribute__((always_inline)) {
        return vd<W>{static_cast<double>(v[L])...};
    }(std::make_index_sequence<W>{});
}

template <std::size_t W>
[[gnu::always_inline]] inline vd<W> mix_round(const Stage<W>& f, vd<W> u, vd<W> y) {
    const vd<W> out = f.full ? y : u + (y - u) * f.mix;
    return widen<W>(__builtin_convertvector(out, typename Lanes<W>::f));
}

// Below the smallest normal: +0, as units::flush_denormal does.
template <std::size_t W>
[[gnu::always_inline]] inline vd<W> flush_lanes(vd<W> r) {
    const vl<W> tiny = magnitude<W>(r) < splat<W>(static_cast<double>(units::kSmallestNormal));
    return reinterpret_cast<vd<W>>(reinterpret_cast<vl<W>>(r) & ~tiny);
}

// The band's output the long way: a blown-up lane (non-finite y) has the
// states of the band's stages (f[j], and f[j - 1] for a second stage) reset
// and passes its input; an output that does not fit f32 is cleaned for the
// next band as it would clean its input. The vectors go by reference: this
// is built once for the baseline, whose calling convention has no place for
// the wider registers.
template <std::size_t W>
[[gnu::noinline, gnu::cold]] void band_out_slow(Stage<W>* f, std::size_t j, const vd<W>& u, vd<W>& y, bool last) {
    const vl<W> finite = (y - y) == splat<W>(0.0);
    for (std::size_t l = 0; l < W; ++l)
        if (!finite[l]) {
            f[j].s0[l] = f[j].s1[l] = 0.0;
            if (f[j].kind == StageKind::second) f[j - 1].s0[l] = f[j - 1].s1[l] = 0.0;
            y[l] = u[l];
        }
    const vd<W> r = flush_lanes<W>(mix_round<W>(f[j], u, y));
    y = last ? r : clean_lanes<W>(r);
}

// The band's output from its last stage: mixed, rounded to f32, flushed.
// A non-finite y always gives an output out of the f32 range, so one test
// of the rounded output catches both rare cases (a blown-up filter, an
// output too large for f32); otherwise the output is finite and needs no
// cleaning by the next band. Checked, the test sends them the long way at
// once. Unchecked, the output only goes into `seen`, a sum that turns and
// stays non-finite at the first such output (finite f32 values cannot
// overflow it), and the caller runs the frames again checked.
template <std::size_t W, bool Checked>
[[gnu::always_inline]] inline vd<W> band_out(Stage<W>* f, std::size_t j, vd<W> u, vd<W> y, bool last,
                                             vd<W>& seen) {
    const vd<W> r = mix_round<W>(f[j], u, y);
    if constexpr (Checked) {
        const vl<W> in_range =
            magnitude<W>(r) <= splat<W>(static_cast<double>(std::numeric_limits<float>::max()));
        if (__builtin_expect(!all_lanes<W>(in_range), 0)) {
            band_out_slow<W>(f, j, u, y, last);
            return y;
        }
    } else {
        seen += r;
    }
    return flush_lanes<W>(r);
}

// One stage on one frame of the lanes. `in` is the band's input (cleaned
// here for the first stage of the pipeline, already clean after a band) or,
// for a second stage, the first stage's output with the band's input in
// in_u. The result goes to carry[j] (and carry_u[j] for a first stage).
template <std::size_t W, bool PipelineInput, bool Checked>
[[gnu::always_inline]] inline void stage_step(Stage<W>* f, std::size_t j, vd<W> in, vd<W> in_u, vd<W>* carry,
                                              vd<W>* carry_u, bool last, vd<W>& seen) {
    Stage<W>& s = f[j];
    if (!PipelineInput && s.kind == StageKind::second) {
        carry[j] = band_out<W, Checked>(f, j, in_u, svf_lanes<W>(s, in), last, seen);
        return;
    }
    const vd<W> u = PipelineInput ? clean_lanes<W>(in) : in;
    const vd<W> y = svf_lanes<W>(s, u);
    if (s.kind == StageKind::first) {
        carry[j] = y;
        carry_u[j] = u;
    } else {
        carry[j] = band_out<W, Checked>(f, j, u, y, last, seen);
    }
}

// The frame's samples of the lanes, widened in one conversion; the outputs,
// already f32 values, narrowed in one.
template <std::size_t W>
[[gnu::always_inline]] inline vd<W> load_lanes(float* const* c, std::size_t i) {
    return [&]<std::size_t... L>(std::index_sequence<L...>) __attribute__((always_inline)) {
        return widen<W>(typename Lanes<W>::f{c[L][i]...});
    }(std::make_index_sequence<W>{});
}

template <std::size_t W>
[[gnu::always_inline]] inline void store_lanes(float* const* c, std::size_t i, vd<W> y) {
    const typename Lanes<W>::f v = __builtin_convertvector(y, typename Lanes<W>::f);
    for (std::size_t l = 0; l < W; ++l) c[l][i] = v[l];
}

// N stages skewed by one frame each: in step t stage j works on frame t - j,
// taking stage j - 1's output of the step before. The stages of one step are
// independent, so their recursions run side by side; each stage still sees
// its frames in order and exactly the input it saw unpipelined. The stages
// go from last to first within a step, so a second stage that resets its
// band does so before the first stage takes its next frame. Lane l's
// channel is c[l]. Unchecked, returns false when an output left the f32
// range.
template <std::size_t W, std::size_t N, bool Checked>
[[gnu::always_inline]] inline bool fused_lanes(Stage<W>* f, float* const* c, std::size_t frames) {
    std::array<vd<W>, N> carry{};
    std::array<vd<W>, N> carry_u{};
    vd<W> seen{};
    const std::size_t steps = frames + N - 1;
    // Steps where only some stages have a frame to work on.
    auto partial = [&](std::size_t t) __attribute__((always_inline)) {
        for (std::size_t j = N; j-- > 1;) {
            if (j > t || t - j >= frames) continue;
            stage_step<W, false, Checked>(f, j, carry[j - 1], carry_u[j - 1], carry.data(), carry_u.data(),
                                          j == N - 1, seen);
        }
        if (t < frames)
            stage_step<W, true, Checked>(f, 0, load_lanes<W>(c, t), vd<W>{}, carry.data(), carry_u.data(), N == 1,
                                         seen);
        if (t >= N - 1) store_lanes<W>(c, t - (N - 1), carry[N - 1]);
    };
    std::size_t t = 0;
    for (; t < steps && (t < N - 1 || t >= frames); ++t) partial(t);
    for (; t < frames; ++t) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 12
#endif
        for (std::size_t j = N - 1; j > 0; --j)
            stage_step<W, false, Checked>(f, j, carry[j - 1], carry_u[j - 1], carry.data(), carry_u.data(),
                                          j == N - 1, seen);
        stage_step<W, true, Checked>(f, 0, load_lanes<W>(c, t), vd<W>{}, carry.data(), carry_u.data(), N == 1,
                                     seen);
        store_lanes<W>(c, t - (N - 1), carry[N - 1]);
    }
    for (; t < steps; ++t) partial(t);
    return all_lanes<W>((seen - seen) == splat<W>(0.0));
}

// Frames per unchecked run: what a run that must be repeated keeps aside.
constexpr std::size_t kRun = 256;

// Runs the stages over the frames, in runs: each run unchecked, and in the
// rare case that an output left the f32 range, again from the states and
// samples it started with, checked.
template <std::size_t W, std::size_t N>
[[gnu::always_inline]] inline void fused_runs(Stage<W>* f, float* const* c, std::size_t frames) {
    std::array<vd<W>, 2 * N> states;
    std::array<std::array<float, kRun>, W> in;
    std::array<float*, W> x;
    for (std::size_t at = 0; at < frames; at += kRun) {
        const std::size_t n = std::min(kRun, frames - at);
        for (std::size_t l = 0; l < W; ++l) x[l] = c[l] + at;
        for (std::size_t j = 0; j < N; ++j) {
            states[2 * j] = f[j].s0;
            states[2 * j + 1] = f[j].s1;
        }
        for (std::size_t l = 0; l < W; ++l) std::copy_n(x[l], n, in[l].data());
        if (__builtin_expect(fused_lanes<W, N, false>(f, x.data(), n), 1)) continue;
        for (std::size_t j = 0; j < N; ++j) {
            f[j].s0 = states[2 * j];
            f[j].s1 = states[2 * j + 1];
        }
        for (std::size_t l = 0; l < W; ++l) std::copy_n(in[l].data(), n, x[l]);
        fused_lanes<W, N, true>(f, x.data(), n);
    }
}

// The pipeline in a baseline and an AVX2 build (KX_ISA_VARIANTS): the
// register-starved pipeline needs far fewer instructions in the
// three-operand encoding. Four lanes (W = 4) fill an AVX2 register and run
// only where the AVX2 build does (lanes::avx2_running); eight (W = 8) fill
// an AVX-512 register and are built for AVX-512 alone, to run only where it
// does (lanes::avx512_running). The stage recursions keep the four-lane
// pipeline waiting on their latency more than on the arithmetic units, so
// the wider register does twice the channels in not much more time.
template <std::size_t W, std::size_t N>
KX_ISA_VARIANTS void run_fused_lanes(Stage<W>* f, float* const* c, std::size_t frames) {
    fused_runs<W, N>(f, c, frames);
}

#if defined(KX_AVX512_VARIANT)
template <std::size_t N>
KX_AVX512_VARIANT void run_fused_lanes8(Stage<8>* f, float* const* c, std::size_t frames) {
    fused_runs<8, N>(f, c, frames);
}
#endif

// Eight lanes exist only in builds with the AVX-512 variant: elsewhere
// lanes::avx512_running is false and no group is ever that wide.
template <std::size_t W, std::size_t N>
void run_pipeline(Stage<W>* f, float* const* c, std::size_t frames) {
    if constexpr (W == 8) {
#if defined(KX_AVX512_VARIANT)
        run_fused_lanes8<N>(f, c, frames);
#endif
    } else {
        run_fused_lanes<W, N>(f, c, frames);
    }
}

template <std::size_t W>
void run_stages(std::size_t n, Stage<W>* f, float* const* c, std::size_t frames) {
    switch (n) {
        case 1: run_pipeline<W, 1>(f, c, frames); break;
        case 2: run_pipeline<W, 2>(f, c, frames); break;
        case 3: run_pipeline<W, 3>(f, c, frames); break;
        case 4: run_pipeline<W, 4>(f, c, frames); break;
        case 5: run_pipeline<W, 5>(f, c, frames); break;
        case 6: run_pipeline<W, 6>(f, c, frames); break;
        case 7: run_pipeline<W, 7>(f, c, frames); break;
        case 8: run_pipeline<W, 8>(f, c, frames); break;
        case 9: run_pipeline<W, 9>(f, c, frames); break;
        case 10: run_pipeline<W, 10>(f, c, frames); break;
        case 11: run_pipeline<W, 11>(f, c, frames); break;
        default: run_pipeline<W, 12>(f, c, frames); break;
    }
}

// Where a stage's two states of channel c live in its band's states.
inline std::size_t state_at(StageKind kind, std::size_t c) {
    return (kind == StageKind::second ? Band::kSecondStage : 0) + 2 * c;
}

// The channel in one lane: its steady bands in order and where its samples are.
struct Lane {
    Band* const* bands;
    std::size_t count;
    std::size_t channel;
    float* samples;
};

// Runs W lanes through their steady bands, which come in the same stage
// order in every lane (the same number of bands, two-stage at the same
// places, fully on at the same places). Lanes beyond `used` filter silence
// in a scratch buffer through pass-through stages, which keeps it silent.
template <std::size_t W>
void run_lanes(const Lane* lanes, std::size_t used, std::size_t frames) {
    std::array<Stage<W>, 2 * kBands> f;
    std::array<float*, W> c;
    std::array<float, kRun> silence;
    if (used < W) silence.fill(0.0f);
    std::size_t n = 0;
    const Lane& first = lanes[0];
    for (std::size_t k = 0; k < first.count; ++k) {
        const Band& b = *first.bands[k];
        const bool two = b.design_type == band_type::high_pass_24;
        for (const StageKind kind : {two ? StageKind::first : StageKind::single, StageKind::second}) {
            Stage<W>& s = f[n++];
            s.kind = kind;
            s.full = b.mix >= 1.0f;
            if (!two) break;
        }
    }
    for (std::size_t l = 0; l < W; ++l) {
        c[l] = silence.data();
        std::size_t j = 0;
        for (std::size_t k = 0; k < first.count; ++k) {
            const Band* b = l < used ? lanes[l].bands[k] : nullptr;
            const Coeffs co = b ? b->coeffs : Coeffs::pass_through();
            const double mix = b ? static_cast<double>(b->mix) : 1.0;
            const std::size_t stages = f[j].kind == StageKind::single ? 1 : 2;
            for (std::size_t e = 0; e < stages; ++e, ++j) {
                Stage<W>& s = f[j];
                s.a1[l] = co.a1;
                s.a2[l] = co.a2;
                s.a3[l] = co.a3;
                s.m0[l] = co.m0;
                s.m1[l] = co.m1;
                s.m2[l] = co.m2;
                s.mix[l] = mix;
                const double* st = b ? b->states.data() + state_at(s.kind, lanes[l].channel) : nullptr;
                s.s0[l] = st ? st[0] : 0.0;
                s.s1[l] = st ? st[1] : 0.0;
            }
        }
    }
    for (std::size_t at = 0; at < frames; at += kRun) {
        for (std::size_t l = 0; l < used; ++l) c[l] = lanes[l].samples + at;
        run_stages<W>(n, f.data(), c.data(), std::min(kRun, frames - at));
    }
    for (std::size_t l = 0; l < used; ++l) {
        std::size_t j = 0;
        for (std::size_t k = 0; k < first.count; ++k) {
            Band& b = *lanes[l].bands[k];
            const std::size_t stages = f[j].kind == StageKind::single ? 1 : 2;
            for (std::size_t e = 0; e < stages; ++e, ++j) {
                double* st = b.states.data() + state_at(f[j].kind, lanes[l].channel);
                st[0] = f[j].s0[l];
                st[1] = f[j].s1[l];
            }
        }
    }
}

// Runs consecutive steady bands of one equaliser over every channel, a pair
// at a time.
void run_fused(Band* const* bands, std::size_t count, float* buffer, std::size_t stride, std::size_t channels,
               std::size_t frames) {
    for (std::size_t c = 0; c < channels; c += 2) {
        const std::size_t used = std::min<std::size_t>(2, channels - c);
        std::array<Lane, 2> lanes;
        for (std::size_t l = 0; l < used; ++l) lanes[l] = Lane{bands, count, c + l, buffer + (c + l) * stride};
        run_lanes<2>(lanes.data(), used, frames);
    }
}

void start_fade(Band& b, float target, std::uint32_t crossfade) {
    b.mix_target = target;
    if (crossfade == 0 || b.mix == target) {
        b.mix = target;
        b.mix_step = 0.0f;
        b.mix_remaining = 0;
    } else {
        b.mix_remaining = crossfade;
        b.mix_step = (target - b.mix) / static_cast<float>(crossfade);
    }
}

}  // namespace

Coeffs design(std::uint8_t type, double freq_hz, double gain_db, double q, double rate_hz) {
    const double top = 0.49 * rate_hz;
    const double f = std::isfinite(freq_hz) ? std::min(std::max(freq_hz, 1.0), top) : top;
    double g = std::tan(std::numbers::pi * f / rate_hz);
    const double qq = std::isfinite(q) ? std::clamp(q, 0.01, 1000.0) : 0.7;
    double k = 1.0 / qq;
    const double a = std::isfinite(gain_db) ? std::pow(10.0, std::clamp(gain_db, -60.0, 60.0) / 40.0)
                                            : 1.0;
    double m0 = 1.0, m1 = 0.0, m2 = 0.0;
    switch (type) {
        case band_type::high_pass_12:
        case band_type::high_pass_24:
            m1 = -k;
            m2 = -1.0;
            break;
        case band_type::low_shelf:
            g /= std::sqrt(a);
            m1 = k * (a - 1.0);
            m2 = a * a - 1.0;
            break;
        case band_type::bell:
            k = 1.0 / (qq * a);
            m1 = k * (a * a - 1.0);
            break;
        case band_type::high_shelf:
            g *= std::sqrt(a);
            m0 = a * a;
            m1 = k * a * (1.0 - a);
            m2 = 1.0 - a * a;
            break;
        case band_type::low_pass:
            m0 = 0.0;
            m2 = 1.0;
            break;
        default:  // notch, and every higher number
            m1 = -k;
            break;
    }
    const double a1 = 1.0 / (1.0 + g * (g + k));
    const double a2 = g * a1;
    const double a3 = g * a2;
    const Coeffs c{g, k, a1, a2, a3, m0, m1, m2};
    for (double v : {c.g, c.k, c.a1, c.a2, c.a3, c.m0, c.m1, c.m2})
        if (!std::isfinite(v)) return Coeffs::pass_through();
    if (k <= 0.0 || g < 0.0) return Coeffs::pass_through();
    return c;
}

double Band::time_constant() const { return time_constant_of(coeffs, design_type); }

void Band::restart(std::uint32_t crossfade_frames, double rate_hz) {
    design_type = settings.type;
    const Target t = sanitise(settings);
    log2_freq = t.log2_freq;
    gain_db = t.gain_db;
    log2_q = t.log2_q;
    glide_remaining = 0;
    pending_restart = false;
    coeffs = design_current(design_type, log2_freq, gain_db, log2_q, rate_hz);
    states.fill(0.0);
    warmup_remaining = 0;
    mix = mix_target = mix_step = 0.0f;
    mix_remaining = 0;
    if (!on) return;
    warmup_remaining = units::saturate_u32(std::min(6.0 * time_constant(), 2.0 * rate_hz));
    if (warmup_remaining == 0) start_fade(*this, 1.0f, crossfade_frames);
}

Eq::Eq(std::size_t channels, std::uint32_t rate_hz)
    : channels_(std::clamp<std::size_t>(channels, 1, kMaxChannels)),
      rate_hz_(static_cast<double>(std::max<std::uint32_t>(rate_hz, 1))),
      glide_min_frames_(ramp::ms_to_samples(rate_hz, 50.0f)),
      crossfade_frames_(ramp::ms_to_samples(rate_hz, 20.0f)) {
    for (Band& b : bands_) {
        b.log2_freq = std::log2(1000.0);
        b.gain_db = 0.0;
        b.log2_q = std::log2(static_cast<double>(0.7f));
    }
}

void Eq::set(bool on, const std::array<BandSettings, kBands>& bands, bool hard) {
    for (std::size_t i = 0; i < kBands; ++i) set_band(i, on, bands[i], hard);
}

void Eq::set_band(std::size_t index, bool on, const BandSettings& settings, bool hard) {
    if (index >= kBands) return;
    Band& b = bands_[index];
    b.settings = settings;
    b.on = on && settings.enabled;

    if (hard) {
        b.restart(0, rate_hz_);
        b.warmup_remaining = 0;
        b.mix = b.mix_target = b.on ? 1.0f : 0.0f;
        b.mix_step = 0.0f;
        b.mix_remaining = 0;
        return;
    }

    const bool silent = b.mix_remaining == 0 && b.mix == 0.0f;
    if (silent || b.pending_restart) {
        // A silent band restarts now and warms up; a band already fading out
        // to restart picks up these settings when it gets there.
        if (silent) b.restart(crossfade_frames_, rate_hz_);
        if (b.on) return;
        b.warmup_remaining = 0;
        start_fade(b, 0.0f, crossfade_frames_);
        return;
    }

    if (!b.on) {
        start_fade(b, 0.0f, crossfade_frames_);
        return;
    }

    const Target t = sanitise(settings);
    const bool small_move = settings.type == b.design_type &&
                            std::fabs(t.log2_freq - b.log2_freq) <= 0.5 &&
                            std::fabs(t.log2_q - b.log2_q) <= 1.0;
    if (!small_move) {
        b.pending_restart = true;
        start_fade(b, 0.0f, crossfade_frames_);
        return;
    }

    start_fade(b, 1.0f, crossfade_frames_);
    if (t.log2_freq == b.log2_freq && t.gain_db == b.gain_db && t.log2_q == b.log2_q) return;
    const Coeffs next = design_current(b.design_type, t.log2_freq, t.gain_db, t.log2_q, rate_hz_);
    const double longest = std::max(b.time_constant(), time_constant_of(next, b.design_type));
    const double len = std::min(std::max(10.0 * longest, static_cast<double>(glide_min_frames_)),
                                2.0 * rate_hz_);
    b.glide_remaining = std::max<std::uint32_t>(units::saturate_u32(len), 1);
    const double n = static_cast<double>(b.glide_remaining);
    b.glide_steps = {(t.log2_freq - b.log2_freq) / n, (t.gain_db - b.gain_db) / n,
                     (t.log2_q - b.log2_q) / n};
}

bool Eq::active() const {
    for (const Band& b : bands_)
        if (b.mix_remaining > 0 || b.mix != 0.0f || b.warmup_remaining > 0 || b.pending_restart)
            return true;
    return false;
}

void Eq::restart_faded() {
    for (Band& b : bands_)
        if (b.pending_restart && b.mix_remaining == 0 && b.mix == 0.0f) b.restart(crossfade_frames_, rate_hz_);
}

namespace {

bool idle(const Band& b) { return b.mix_remaining == 0 && b.mix == 0.0f && b.warmup_remaining == 0; }

bool steady(const Band& b) { return b.glide_remaining == 0 && b.mix_remaining == 0 && b.warmup_remaining == 0; }

}  // namespace

std::uint32_t Eq::steady_shape() const {
    std::uint32_t shape = 0;
    std::uint32_t count = 0;
    for (const Band& b : bands_) {
        if (idle(b)) continue;
        if (!steady(b)) return 0;
        const std::uint32_t two = b.design_type == band_type::high_pass_24 ? 1 : 0;
        const std::uint32_t full = b.mix >= 1.0f ? 2 : 0;
        shape |= (two | full) << (3 + 2 * count);
        ++count;
    }
    return count == 0 ? 0 : shape | count;
}

void Eq::floor_states() {
    // Only the states of this equaliser's channels ever move from 0: two a
    // channel in each stage's half.
    const std::size_t used = 2 * channels_;
    for (Band& b : bands_)
        for (const std::size_t half : {std::size_t{0}, Band::kSecondStage})
            for (std::size_t i = half; i < half + used; ++i) {
                double& s = b.states[i];
                s = std::fabs(s) < kStateFloor ? 0.0 : s;
            }
}

void Eq::process(float* buffer, std::size_t stride, std::size_t frames) {
    // Steady bands are collected and run fused; a band that glides, fades or
    // warms up runs alone, after the steady bands before it.
    std::array<Band*, kBands> collected;
    std::size_t count = 0;
    auto flush = [&] {
        if (count > 0) run_fused(collected.data(), count, buffer, stride, channels_, frames);
        count = 0;
    };
    restart_faded();
    for (Band& b : bands_) {
        if (idle(b) || frames == 0) continue;
        if (steady(b)) {
            collected[count++] = &b;
        } else {
            flush();
            process_band(b, buffer, stride, frames);
        }
    }
    flush();
    floor_states();
}

Batch::Batch(std::size_t frames)
    : frames_(frames), width_(lanes::avx512_running() ? 8 : lanes::avx2_running() ? 4 : 2) {}

void Batch::add(Eq& eq, float* buffer, std::size_t stride) {
    if (frames_ == 0) {
        eq.process(buffer, stride, frames_);
        return;
    }
    eq.restart_faded();
    const std::uint32_t shape = eq.steady_shape();
    if (shape == 0) {
        eq.process(buffer, stride, frames_);
        return;
    }
    eq.lanes_left_ = static_cast<std::uint8_t>(eq.channels_);
    for (std::size_t c = 0; c < eq.channels_; ++c) {
        Group* g = nullptr;
        for (Group& o : open_)
            if (o.shape == shape) g = &o;
        for (std::size_t k = 0; !g && k < kOpen; ++k)
            if (open_[k].shape == 0) g = &open_[k];
        if (!g) {
            // Every place waits for another shape: the fullest group goes with what it has.
            g = &open_[0];
            for (Group& o : open_)
                if (o.used > g->used) g = &o;
            run(*g);
        }
        g->shape = shape;
        g->lanes[g->used++] = Member{&eq, buffer + c * stride, static_cast<std::uint8_t>(c)};
        if (g->used == width_) run(*g);
    }
}

void Batch::finish() {
    for (Group& g : open_)
        if (g.used > 0) run(g);
}

void Batch::run(Group& g) {
    std::array<std::array<Band*, kBands>, kWidth> bands;
    std::array<Lane, kWidth> lanes;
    for (std::size_t l = 0; l < g.used; ++l) {
        const Member& m = g.lanes[l];
        std::size_t count = 0;
        for (Band& b : m.eq->bands_)
            if (!idle(b)) bands[l][count++] = &b;
        lanes[l] = Lane{bands[l].data(), count, m.channel, m.samples};
    }
    // A group with lanes for half a register or less takes the narrower one.
    if (width_ == 8 && g.used > 4)
        run_lanes<8>(lanes.data(), g.used, frames_);
    else if (width_ >= 4)
        run_lanes<4>(lanes.data(), g.used, frames_);
    else
        run_lanes<2>(lanes.data(), g.used, frames_);
    for (std::size_t l = 0; l < g.used; ++l) {
        Eq& eq = *g.lanes[l].eq;
        if (--eq.lanes_left_ == 0) eq.floor_states();
    }
    g.shape = 0;
    g.used = 0;
}

void Eq::process_band(Band& b, float* buffer, std::size_t stride, std::size_t frames) {
    const bool two_stage = b.design_type == band_type::high_pass_24;
    const Target settled = sanitise(b.settings);
    for (std::size_t i = 0; i < frames; ++i) {
        if (b.glide_remaining > 0) {
            if (--b.glide_remaining == 0) {
                b.log2_freq = settled.log2_freq;
                b.gain_db = settled.gain_db;
                b.log2_q = settled.log2_q;
            } else {
                b.log2_freq += b.glide_steps[0];
                b.gain_db += b.glide_steps[1];
                b.log2_q += b.glide_steps[2];
            }
            b.coeffs = design_current(b.design_type, b.log2_freq, b.gain_db, b.log2_q, rate_hz_);
        }
        const bool warming = b.warmup_remaining > 0;
        if (!warming && b.mix_remaining > 0) {
            --b.mix_remaining;
            b.mix = b.mix_remaining == 0 ? b.mix_target : b.mix + b.mix_step;
        }
        for (std::size_t ch = 0; ch < channels_; ++ch) {
            float& x = buffer[ch * stride + i];
            const double u = clean_input(x);
            const double y = two_stage ? filter_sample<true>(b.coeffs, b.states.data(), ch, u)
                                       : filter_sample<false>(b.coeffs, b.states.data(), ch, u);
            if (!warming) x = blend(u, y, b.mix);
        }
        if (warming && --b.warmup_remaining == 0 && b.on) start_fade(b, 1.0f, crossfade_frames_);
    }
}

}  // namespace kx_dsp::eq
