/*
 * Encodes one block of interleaved integer samples into a complete FLAC frame. encode checks the
 * block and splits it into channels, adding mid and side for stereo. For stereo it picks the
 * channel pairing from cheap fixed-predictor estimates. analyse then gives each coded channel the
 * smallest of a constant, verbatim, fixed or LPC subframe, sized by the partitioned Rice search.
 * Header, subframes and both CRCs go through a BitWriter into the caller's vector. Impl holds
 * every working buffer, sized once in create, and reuses them for each block.
 */
#include "kx_recorder/flac_frame.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "bitwriter.hpp"

namespace kx_recorder::flac {

namespace {

// The highest LPC order, as the 5-bit order field of an LPC subframe holds order minus one.
constexpr unsigned kMaxLpcOrder = 32;
// The partition order is written in 4 bits.
constexpr unsigned kMaxPartitionOrder = 15;
// Residuals are kept within 31 bits once folded, so that an escaped
// partition never needs more than 31 raw bits and the Rice coder works on
// 32-bit words.
constexpr std::int64_t kResidualLimit = std::int64_t(1) << 30;

// The order matches the subframe type codes chosen in write_subframe.
enum class Kind : std::uint8_t { Constant, Verbatim, Fixed, Lpc };

// Zigzag folding interleaves signs: 0 becomes 0, -1 becomes 1, 1 becomes 2 and -2 becomes 3. Small
// magnitudes of either sign therefore get small Rice codes.
inline std::uint32_t fold(std::int32_t v) {
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}

inline unsigned bit_width(std::uint32_t v) { return static_cast<unsigned>(std::bit_width(v)); }

// How one channel of one frame will be written.
struct Plan {
    Kind kind = Kind::Verbatim;
    unsigned order = 0;
    unsigned wasted = 0;  // low zero bits shared by every sample
    unsigned bps = 0;     // bits per sample after the wasted bits
    std::int32_t constant = 0;
    // Quantised LPC coefficients: the first `order` entries are used, each within `precision`
    // signed bits.
    std::array<std::int32_t, kMaxLpcOrder> qlp{};
    // Right shift that is applied to the LPC prediction sum before it is subtracted.
    int shift = 0;
    unsigned precision = 0;
    unsigned partition_order = 0;
    std::vector<std::uint8_t> params;  // per partition; 15 = escaped
    std::vector<std::uint8_t> raw;     // raw bits of escaped partitions
    std::uint64_t bits = 0;            // estimated size of the subframe
    // Residual of samples order..n-1: index 0 belongs to sample `order`.
    std::vector<std::int32_t> residual;
    const std::int32_t* samples = nullptr;  // after the wasted shift
    // Storage for the samples after the wasted-bit shift; `samples` points here or at the input
    // lane.
    std::vector<std::int32_t> shifted;
};

// The fixed predictor an estimate prefers, and its estimated residual bits.
struct FixedEstimate {
    unsigned order = 0;
    double bits = 0;
};

}  // namespace

// The main settings are the default-constructed FrameSettings.
FrameSettings FrameSettings::main() { return FrameSettings{}; }

// Same as main but without fixed predictors, so only constant, verbatim and LPC subframes are
// tried.
FrameSettings FrameSettings::fallback() {
    FrameSettings s;
    s.fixed = false;
    return s;
}

struct FrameEncoder::Impl {
    StreamDesc stream;
    FrameSettings settings;
    // Deinterleaved input; for two channels also mid (2) and side (3).
    std::vector<std::vector<std::int32_t>> x;
    // The best plan per input channel and a trial plan to compare with.
    std::vector<Plan> best;
    // The trial's buffers swap with the best plan's when it wins, so neither side allocates per
    // block.
    Plan trial;
    std::vector<float> window;      // for full blocks
    std::vector<float> window_tail; // for the last, shorter block
    // The block's samples as floats times the window, read by the autocorrelation.
    std::vector<float> windowed;
    std::vector<std::uint64_t> sums;  // per partition at the finest order
    // OR of the folded residuals per partition. Its bit width is the raw width an escaped
    // partition needs.
    std::vector<std::uint32_t> ors;
    // Choices for the partition order being tried, copied into the plan only when that order wins.
    std::vector<std::uint8_t> params_scratch, raw_scratch;

    // `fixed_order` is the fixed predictor's order when already estimated.
    void analyse(const std::int32_t* x, unsigned n, unsigned bps, Plan& out, int fixed_order = -1);
    FixedEstimate estimate_fixed(const std::int32_t* s, unsigned n) const;
    bool try_fixed(const std::int32_t* s, unsigned n, unsigned bps, std::uint64_t header_bits, Plan& p,
                   int known_order);
    bool try_lpc(const std::int32_t* s, unsigned n, unsigned bps, std::uint64_t header_bits, Plan& p);
    std::uint64_t rice_search(unsigned n, unsigned order, Plan& p);
    void write_subframe(BitWriter& w, const Plan& p, unsigned n);
};

namespace {

// Tukey window: flat 1 in the middle with raised-cosine tapers at both ends. Alpha 0 or fewer than
// two samples leave it all ones.
void tukey(std::vector<float>& w, unsigned n, float alpha) {
    w.assign(n, 1.0f);
    if (alpha <= 0.0f || n < 2) return;
    // Example: n = 4096 and alpha 0.5 give np = 1023. The first and last 1024 samples taper, with
    // w[0] = w[4095] = 0 and w[1023] = w[3072] = 1.
    const int np = static_cast<int>(alpha / 2.0f * static_cast<float>(n)) - 1;
    if (np <= 0) return;
    for (int i = 0; i <= np; ++i) {
        w[std::size_t(i)] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / np));
        w[std::size_t(int(n) - np - 1 + i)] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (i + np) / np));
    }
}

}  // namespace

// The partitioned Rice parameters for the residual in `p.residual` (samples
// order..n-1 of the block), choosing the partition order by estimated bits.
std::uint64_t FrameEncoder::Impl::rice_search(unsigned n, unsigned order, Plan& p) {
    // Every partition must be the same length, so the order is capped by the power of two dividing
    // n.
    unsigned maxp = std::min(settings.max_partition_order, static_cast<unsigned>(std::countr_zero(n)));
    while (maxp > 0 && (n >> maxp) <= order) --maxp;
    const unsigned parts = 1u << maxp;
    const unsigned len = n >> maxp;
    const std::int32_t* r = p.residual.data();
    // pos counts sample positions from the end of the warm-up; the residual index is pos - order.
    for (unsigned i = 0, pos = order; i < parts; ++i) {
        const unsigned end = (i + 1) * len;
        std::uint64_t sum = 0;
        std::uint32_t any = 0;
        for (; pos < end; ++pos) {
            const std::uint32_t u = fold(r[pos - order]);
            sum += u;
            any |= u;
        }
        sums[i] = sum;
        ors[i] = any;
    }
    const unsigned kmax = settings.max_rice_parameter;
    std::uint64_t best_bits = std::numeric_limits<std::uint64_t>::max();
    // Orders are tried from the finest down to 0. After each pass, neighbouring partitions' sums
    // and ORs merge, so the data is read only once.
    for (int po = static_cast<int>(maxp);; --po) {
        const unsigned cnt = 1u << po;
        const unsigned plen = n >> po;
        // Six bits are always spent: 2 for the coding method and 4 for the partition order.
        std::uint64_t total = 6;
        for (unsigned i = 0; i < cnt; ++i) {
            const std::uint64_t c = plen - (i == 0 ? order : 0);
            const std::uint64_t s = sums[i];
            unsigned k = 0;
            std::uint64_t rice = std::numeric_limits<std::uint64_t>::max();
            if (c > 0) {
                const std::uint64_t mean = s / c;
                // k0 is floor(log2 of the mean folded value); only k0 - 1, k0 and k0 + 1 are
                // costed, within the cap.
                const unsigned k0 = mean > 0 ? static_cast<unsigned>(std::bit_width(mean)) - 1 : 0;
                for (unsigned kk = k0 > 0 ? k0 - 1 : 0; kk <= std::min(k0 + 1, kmax); ++kk) {
                    // Every value costs k low bits, a stop bit and its quotient in unary, whose
                    // sum is taken as s >> k. Example: c = 256 and s = 25600 give k0 = 6. That
                    // costs 2336, 2192 and 2248 bits for k = 5, 6 and 7, so 6 wins.
                    const std::uint64_t b = c * (kk + 1) + (s >> kk);
                    if (b < rice) {
                        rice = b;
                        k = kk;
                    }
                }
                // When k0 - 1 already exceeds the cap the loop above tries nothing, so the cap
                // itself is costed.
                if (k0 > kmax + 1) {
                    k = kmax;
                    rice = c * (kmax + 1) + (s >> kmax);
                }
            } else {
                // An empty partition costs only its 4-bit parameter.
                rice = 0;
            }
            // An escape writes every value in the width of the partition's OR, plus 5 bits for
            // that width. It is chosen when that is smaller than the Rice cost.
            const unsigned raw_bits = bit_width(ors[i]);
            const std::uint64_t escape = 5 + c * raw_bits;
            if (escape < rice) {
                params_scratch[i] = 15;
                raw_scratch[i] = static_cast<std::uint8_t>(raw_bits);
                total += 4 + escape;
            } else {
                params_scratch[i] = static_cast<std::uint8_t>(k);
                total += 4 + rice;
            }
        }
        // On a tie the finer order, tried first, is kept.
        if (total < best_bits) {
            best_bits = total;
            p.partition_order = static_cast<unsigned>(po);
            p.params.assign(params_scratch.begin(), params_scratch.begin() + cnt);
            p.raw.assign(raw_scratch.begin(), raw_scratch.begin() + cnt);
        }
        if (po == 0) break;
        for (unsigned i = 0; i < cnt / 2; ++i) {
            sums[i] = sums[2 * i] + sums[2 * i + 1];
            ors[i] = ors[2 * i] | ors[2 * i + 1];
        }
    }
    return best_bits;
}

FixedEstimate FrameEncoder::Impl::estimate_fixed(const std::int32_t* s, unsigned n) const {
    // Order o needs o earlier samples, so a block of n samples allows at most order n - 1.
    const unsigned maxo = std::min(settings.max_fixed_order, n > 0 ? n - 1 : 0);
    // The order by approximate entropy of each order's residual, summed
    // over 16 stretches of the block so that a loud passage does not hide
    // a quiet one. Differences of samples of up to 25 bits stay within 30
    // bits through order 4.
    constexpr unsigned kStretches = 16;
    std::array<std::array<std::uint64_t, 5>, kStretches> abs_sum{};
    std::array<unsigned, kStretches> count{};
    // Sample i starts past the warm-up and carries on across stretches. A stretch that ends before
    // it is skipped and keeps a count of 0.
    unsigned i = maxo;
    for (unsigned st = 0; st < kStretches; ++st) {
        // Example: n = 4096 gives stretches ending at 256, 512 and so on up to 4096.
        const unsigned stop = static_cast<unsigned>(std::uint64_t(n) * (st + 1) / kStretches);
        if (stop <= i) continue;
        count[st] = stop - i;
        std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;
        if (maxo == 4) {
            // The four predecessors are reloaded at each stretch, because the previous stretch may
            // have been skipped.
            std::int32_t p1 = s[i - 1], p2 = s[i - 2], p3 = s[i - 3], p4 = s[i - 4];
            for (; i < stop; ++i) {
                const std::int32_t x = s[i];
                const std::int32_t e1 = x - p1;
                const std::int32_t e2 = e1 - (p1 - p2);
                const std::int32_t e3 = e2 - (p1 - 2 * p2 + p3);
                const std::int32_t e4 = e3 - (p1 - 3 * p2 + 3 * p3 - p4);
                a0 += static_cast<std::uint32_t>(x < 0 ? -x : x);
                a1 += static_cast<std::uint32_t>(e1 < 0 ? -e1 : e1);
                a2 += static_cast<std::uint32_t>(e2 < 0 ? -e2 : e2);
                a3 += static_cast<std::uint32_t>(e3 < 0 ? -e3 : e3);
                a4 += static_cast<std::uint32_t>(e4 < 0 ? -e4 : e4);
                p4 = p3;
                p3 = p2;
                p2 = p1;
                p1 = x;
            }
        } else {
            for (; i < stop; ++i) {
                // For orders below 4, the residuals come from binomial coefficients in 64-bit
                // arithmetic, and only orders up to maxo are filled.
                std::int64_t e[5] = {s[i], 0, 0, 0, 0};
                static constexpr std::int64_t c[5][5] = {
                    {1, 0, 0, 0, 0}, {1, -1, 0, 0, 0}, {1, -2, 1, 0, 0}, {1, -3, 3, -1, 0}, {1, -4, 6, -4, 1}};
                for (unsigned o = 1; o <= maxo; ++o)
                    for (unsigned j = 0; j <= o; ++j) e[o] += c[o][j] * s[i - j];
                a0 += static_cast<std::uint64_t>(e[0] < 0 ? -e[0] : e[0]);
                a1 += static_cast<std::uint64_t>(e[1] < 0 ? -e[1] : e[1]);
                a2 += static_cast<std::uint64_t>(e[2] < 0 ? -e[2] : e[2]);
                a3 += static_cast<std::uint64_t>(e[3] < 0 ? -e[3] : e[3]);
                a4 += static_cast<std::uint64_t>(e[4] < 0 ? -e[4] : e[4]);
            }
        }
        abs_sum[st] = {a0, a1, a2, a3, a4};
    }
    unsigned order = 0;
    double best = std::numeric_limits<double>::max();
    for (unsigned o = 0; o <= maxo; ++o) {
        double bits = 0;
        for (unsigned st = 0; st < kStretches; ++st) {
            if (count[st] == 0 || abs_sum[st][o] == 0) continue;
            // log2(ln2 x mean magnitude) estimates the bits per sample of a Rice-coded residual.
            // Example: a mean of 100 gives log2(69.3), about 6.1 bits.
            const double b = std::log2(std::numbers::ln2 * double(abs_sum[st][o]) / count[st]);
            // A stretch whose estimate is not positive adds nothing, and neither does an all-zero
            // one.
            if (b > 0) bits += b * count[st];
        }
        // On a tie the lower order, found first, is kept.
        if (bits < best) {
            best = bits;
            order = o;
        }
    }
    return FixedEstimate{order, best};
}

bool FrameEncoder::Impl::try_fixed(const std::int32_t* s, unsigned n, unsigned bps, std::uint64_t header_bits,
                                   Plan& p, int known_order) {
    // A non-negative known_order skips a second estimate pass over the same samples.
    const unsigned order = known_order >= 0 ? unsigned(known_order) : estimate_fixed(s, n).order;
    std::int32_t* r = p.residual.data();
    // The residual of a fixed predictor of order k is the k-th difference of the samples.
    for (unsigned k = order; k < n; ++k) {
        std::int32_t v;
        switch (order) {
            case 0: v = s[k]; break;
            case 1: v = s[k] - s[k - 1]; break;
            case 2: v = s[k] - 2 * s[k - 1] + s[k - 2]; break;
            case 3: v = s[k] - 3 * s[k - 1] + 3 * s[k - 2] - s[k - 3]; break;
            default: v = s[k] - 4 * s[k - 1] + 6 * s[k - 2] - 4 * s[k - 3] + s[k - 4]; break;
        }
        r[k - order] = v;
    }
    p.kind = Kind::Fixed;
    p.order = order;
    // Size: subframe header bits, `order` warm-up samples in full width, and the Rice-coded
    // residual.
    p.bits = header_bits + std::uint64_t(order) * bps + rice_search(n, order, p);
    return true;
}

namespace {

// The LPC residual with the order known at compile time, so that the
// prediction unrolls; false when a residual leaves 31 bits.
template <unsigned Order>
bool lpc_residual_fixed(const std::int32_t* s, unsigned n, const std::int32_t* qlp, int shift, std::int32_t* r) {
    // Order is a template constant, so the inner loop has a fixed trip count.
    for (unsigned i = Order; i < n; ++i) {
        std::int64_t sum = 0;
#pragma GCC unroll 16
        for (unsigned j = 0; j < Order; ++j) sum += std::int64_t(qlp[j]) * s[i - 1 - j];
        const std::int64_t v = std::int64_t(s[i]) - (sum >> shift);
        // A residual of 2^30 or more in size is refused, which keeps folded values within 31 bits
        // for the Rice coder and escapes.
        if (v >= kResidualLimit || v < -kResidualLimit) return false;
        r[i - Order] = static_cast<std::int32_t>(v);
    }
    return true;
}

bool lpc_residual(const std::int32_t* s, unsigned n, unsigned order, const std::int32_t* qlp, int shift,
                  std::int32_t* r) {
    switch (order) {
        case 1: return lpc_residual_fixed<1>(s, n, qlp, shift, r);
        case 2: return lpc_residual_fixed<2>(s, n, qlp, shift, r);
        case 3: return lpc_residual_fixed<3>(s, n, qlp, shift, r);
        case 4: return lpc_residual_fixed<4>(s, n, qlp, shift, r);
        case 5: return lpc_residual_fixed<5>(s, n, qlp, shift, r);
        case 6: return lpc_residual_fixed<6>(s, n, qlp, shift, r);
        case 7: return lpc_residual_fixed<7>(s, n, qlp, shift, r);
        case 8: return lpc_residual_fixed<8>(s, n, qlp, shift, r);
        case 9: return lpc_residual_fixed<9>(s, n, qlp, shift, r);
        case 10: return lpc_residual_fixed<10>(s, n, qlp, shift, r);
        case 11: return lpc_residual_fixed<11>(s, n, qlp, shift, r);
        case 12: return lpc_residual_fixed<12>(s, n, qlp, shift, r);
        default: break;
    }
    // Orders above 12 take the same path with a runtime order.
    for (unsigned i = order; i < n; ++i) {
        std::int64_t sum = 0;
        for (unsigned j = 0; j < order; ++j) sum += std::int64_t(qlp[j]) * s[i - 1 - j];
        const std::int64_t v = std::int64_t(s[i]) - (sum >> shift);
        if (v >= kResidualLimit || v < -kResidualLimit) return false;
        r[i - order] = static_cast<std::int32_t>(v);
    }
    return true;
}

// Autocorrelation of lags 0..max_lag, four lags per pass over the data.
void autocorrelation(const float* d, unsigned n, unsigned max_lag, double* autoc) {
    // Each pass computes lags lag..lag+3 in one sweep. Example: a highest lag of 12 takes passes
    // at 0, 4, 8 and 12, and the last pass stores only lag 12.
    for (unsigned lag = 0; lag <= max_lag; lag += 4) {
        double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        unsigned i = lag;
        // The first samples lack some of the longer lags.
        for (const unsigned head = std::min(n, lag + 3); i < head; ++i) {
            const double x = d[i];
            a0 += x * d[i - lag];
            if (i >= lag + 1) a1 += x * d[i - lag - 1];
            if (i >= lag + 2) a2 += x * d[i - lag - 2];
        }
        for (; i < n; ++i) {
            const double x = d[i];
            a0 += x * d[i - lag];
            a1 += x * d[i - lag - 1];
            a2 += x * d[i - lag - 2];
            a3 += x * d[i - lag - 3];
        }
        autoc[lag] = a0;
        if (lag + 1 <= max_lag) autoc[lag + 1] = a1;
        if (lag + 2 <= max_lag) autoc[lag + 2] = a2;
        if (lag + 3 <= max_lag) autoc[lag + 3] = a3;
    }
}

}  // namespace

bool FrameEncoder::Impl::try_lpc(const std::int32_t* s, unsigned n, unsigned bps, std::uint64_t header_bits,
                                 Plan& p) {
    // LPC needs at least order 1 and one sample after the warm-up.
    unsigned max_order = std::min(settings.max_lpc_order, n > 1 ? n - 1 : 0);
    if (max_order == 0) return false;
    const std::vector<float>* win = &window;
    // Only a shorter last block needs its own window, and it is rebuilt on each call.
    if (n != stream.block_frames) {
        tukey(window_tail, n, settings.tukey_alpha);
        win = &window_tail;
    }
    for (unsigned i = 0; i < n; ++i) windowed[i] = static_cast<float>(s[i]) * (*win)[i];
    std::array<double, kMaxLpcOrder + 4> autoc{};
    autocorrelation(windowed.data(), n, max_order, autoc.data());
    // A zero energy after windowing, such as silence, leaves nothing to predict.
    if (autoc[0] <= 0) return false;

    // Levinson-Durbin: predictor coefficients and error for every order.
    std::array<std::array<double, kMaxLpcOrder>, kMaxLpcOrder> coef{};
    std::array<double, kMaxLpcOrder> error{};
    std::array<double, kMaxLpcOrder> lpc{};
    double err = autoc[0];
    unsigned orders = max_order;
    // Each step i extends the predictor to order i + 1 and stores its coefficients (negated) and
    // its prediction error.
    for (unsigned i = 0; i < max_order; ++i) {
        double r = -autoc[i + 1];
        for (unsigned j = 0; j < i; ++j) r -= lpc[j] * autoc[i - j];
        r /= err;
        lpc[i] = r;
        unsigned j = 0;
        for (; j < (i >> 1); ++j) {
            const double t = lpc[j];
            lpc[j] += r * lpc[i - 1 - j];
            lpc[i - 1 - j] += r * t;
        }
        // With an odd number of updated coefficients, the middle one is its own mirror and is
        // updated once.
        if (i & 1) lpc[j] += lpc[j] * r;
        err *= (1.0 - r * r);
        for (j = 0; j <= i; ++j) coef[i][j] = -lpc[j];
        error[i] = err;
        // A prediction error that is no longer positive ends the recursion, and only the orders
        // found so far are considered.
        if (err <= 0) {
            orders = i + 1;
            break;
        }
    }
    // The order by expected residual bits plus the cost of its coefficients.
    unsigned order = 1;
    double best = std::numeric_limits<double>::max();
    // Expected residual bits per sample are half the log2 of the error scaled by 0.5 / n, and
    // never negative.
    const double scale = 0.5 / n;
    for (unsigned o = 1; o <= orders; ++o) {
        const double e = error[o - 1];
        double bits_per_sample = 0;
        if (e > 0) bits_per_sample = std::max(0.0, 0.5 * std::log2(scale * e));
        else if (e < 0) bits_per_sample = 1e32;
        // The residual bits add to `order` warm-up samples and coefficients. Example: order 8 with
        // precision 15 and 24-bit samples adds 8 x 39 = 312 bits.
        const double total = bits_per_sample * (n - o) + double(o) * (settings.lpc_precision + bps);
        if (total < best) {
            best = total;
            order = o;
        }
    }

    // Quantise with the precision asked for; the rounding error is carried
    // from one coefficient to the next.
    const double* lp = coef[order - 1].data();
    double cmax = 0;
    for (unsigned i = 0; i < order; ++i) cmax = std::max(cmax, std::fabs(lp[i]));
    if (!(cmax > 0) || !std::isfinite(cmax)) return false;
    int log2cmax = 0;
    (void)std::frexp(cmax, &log2cmax);
    --log2cmax;
    const unsigned precision = settings.lpc_precision;
    // One of the precision's bits is the sign: the largest coefficient
    // must fit the remaining ones after the shift.
    int shift = static_cast<int>(precision) - 1 - log2cmax - 1;
    // Caps the shift at 15, the largest value the signed 5-bit shift field in write_subframe
    // holds.
    if (shift > 15) shift = 15;
    // A coefficient too large for the precision would need a negative shift, which is not used, so
    // LPC is dropped for this channel.
    if (shift < 0) return false;
    const std::int32_t qmax = (1 << (precision - 1)) - 1;
    const std::int32_t qmin = -qmax - 1;
    // Each coefficient's rounding error is added to the next one before it is rounded.
    double carry = 0;
    for (unsigned i = 0; i < order; ++i) {
        carry += lp[i] * double(1 << shift);
        auto q = static_cast<std::int32_t>(std::lround(carry));
        q = std::clamp(q, qmin, qmax);
        carry -= q;
        p.qlp[i] = q;
    }

    // A residual outside the limit drops LPC, and the other candidates stand.
    if (!lpc_residual(s, n, order, p.qlp.data(), shift, p.residual.data())) return false;
    p.kind = Kind::Lpc;
    p.order = order;
    p.shift = shift;
    p.precision = precision;
    // Besides warm-up samples and coefficients, an LPC subframe spends 4 bits on precision and 5
    // on shift.
    p.bits = header_bits + std::uint64_t(order) * bps + 4 + 5 + std::uint64_t(order) * precision +
             rice_search(n, order, p);
    return true;
}

// The cheapest subframe for one channel of `n` samples of `bps` bits.
void FrameEncoder::Impl::analyse(const std::int32_t* x, unsigned n, unsigned bps, Plan& out, int fixed_order) {
    // The OR of all samples gives their shared low zero bits; `same` detects a constant channel.
    std::uint32_t any = 0;
    bool same = true;
    for (unsigned i = 0; i < n; ++i) {
        any |= static_cast<std::uint32_t>(x[i]);
        same = same && x[i] == x[0];
    }
    out.samples = x;
    out.wasted = 0;
    out.bps = bps;
    if (same && settings.constant) {
        out.kind = Kind::Constant;
        out.constant = x[0];
        // A constant subframe is its 8-bit header and one sample.
        out.bits = 8 + bps;
        return;
    }
    const std::int32_t* s = x;
    // Wasted bits are the trailing zeros common to every sample, and an all-zero channel has none.
    unsigned wasted = any == 0 ? 0 : static_cast<unsigned>(std::countr_zero(any));
    if (wasted >= bps) wasted = 0;
    if (wasted > 0) {
        for (unsigned i = 0; i < n; ++i) out.shifted[i] = x[i] >> wasted;
        s = out.shifted.data();
        out.samples = s;
        out.wasted = wasted;
        out.bps = bps - wasted;
    }
    const unsigned sbps = out.bps;
    // The wasted-bit count costs as many bits as its value in the unary field written after the
    // 8-bit header.
    const std::uint64_t header_bits = 8 + wasted;
    out.kind = Kind::Verbatim;
    // Verbatim is the starting choice, and a predictor replaces it only when its estimate is
    // strictly smaller.
    out.bits = header_bits + std::uint64_t(n) * sbps;

    // Swapping the vectors hands the winner's buffers to `out` and gives the old ones to the
    // trial, so nothing allocates.
    auto keep_if_better = [&](bool ok) {
        if (ok && trial.bits < out.bits) {
            std::swap(out.residual, trial.residual);
            out.kind = trial.kind;
            out.order = trial.order;
            out.qlp = trial.qlp;
            out.shift = trial.shift;
            out.precision = trial.precision;
            out.partition_order = trial.partition_order;
            std::swap(out.params, trial.params);
            std::swap(out.raw, trial.raw);
            out.bits = trial.bits;
        }
    };
    // An order estimated before the wasted bits were shifted out still holds.
    if (settings.fixed) keep_if_better(try_fixed(s, n, sbps, header_bits, trial, fixed_order));
    // LPC competes with whichever of verbatim or fixed is already held.
    if (settings.lpc) keep_if_better(try_lpc(s, n, sbps, header_bits, trial));
}

// Type codes: 0 constant, 1 verbatim, 8 plus order for fixed, and 32 plus order minus one for LPC.
// They are shifted left one bit so that the low bit flags wasted bits.
void FrameEncoder::Impl::write_subframe(BitWriter& w, const Plan& p, unsigned n) {
    unsigned type = 0;
    switch (p.kind) {
        case Kind::Constant: type = 0; break;
        case Kind::Verbatim: type = 1; break;
        case Kind::Fixed: type = 8 | p.order; break;
        case Kind::Lpc: type = 32 | (p.order - 1); break;
    }
    w.put(type << 1 | (p.wasted > 0 ? 1u : 0u), 8);
    if (p.wasted > 0) {
        // Wasted bits are written as count minus one zeros and a one; example: 3 gives 001.
        w.zeros(p.wasted - 1);
        w.put(1, 1);
    }
    const std::int32_t* s = p.samples;
    switch (p.kind) {
        case Kind::Constant: w.put_signed(p.constant, p.bps); return;
        case Kind::Verbatim:
            for (unsigned i = 0; i < n; ++i) w.put_signed(s[i], p.bps);
            return;
        case Kind::Fixed:
        case Kind::Lpc: break;
    }
    // Warm-up samples go out in full width before any coefficients or residual.
    for (unsigned i = 0; i < p.order; ++i) w.put_signed(s[i], p.bps);
    if (p.kind == Kind::Lpc) {
        // Precision is stored minus one in 4 bits, followed by the shift as a signed 5-bit value.
        w.put(p.precision - 1, 4);
        w.put_signed(p.shift, 5);
        for (unsigned i = 0; i < p.order; ++i) w.put_signed(p.qlp[i], p.precision);
    }
    w.put(0, 2);  // partitioned Rice, 4-bit parameters
    w.put(p.partition_order, 4);
    const unsigned parts = 1u << p.partition_order;
    const unsigned plen = n >> p.partition_order;
    const std::int32_t* r = p.residual.data();
    for (unsigned i = 0; i < parts; ++i) {
        const unsigned c = plen - (i == 0 ? p.order : 0);
        // Parameter 15 marks an escaped partition: a 5-bit width follows, then each residual as a
        // signed value of that width.
        if (p.params[i] == 15) {
            w.put(15, 4);
            w.put(p.raw[i], 5);
            for (unsigned j = 0; j < c; ++j) w.put_signed(r[j], p.raw[i]);
        } else {
            const unsigned k = p.params[i];
            w.put(k, 4);
            for (unsigned j = 0; j < c; ++j) w.rice(fold(r[j]), k);
        }
        // Residuals are consumed in order, so the first partition's warm-up never shifts the
        // others.
        r += c;
    }
}

FrameEncoder::FrameEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameEncoder::FrameEncoder(FrameEncoder&&) noexcept = default;
FrameEncoder& FrameEncoder::operator=(FrameEncoder&&) noexcept = default;
FrameEncoder::~FrameEncoder() = default;

const StreamDesc& FrameEncoder::stream() const { return impl_->stream; }
const FrameSettings& FrameEncoder::settings() const { return impl_->settings; }

kx_proto::Result<FrameEncoder, std::string> FrameEncoder::create(const StreamDesc& stream,
                                                                 const FrameSettings& settings) {
    using kx_proto::Err;
    // Every limit is checked before any buffer exists, and each refusal is returned as text that
    // names it.
    if (stream.channels < 1 || stream.channels > 8)
        return Err(std::to_string(stream.channels) + " channels; a FLAC stream has 1 to 8");
    if (stream.sample_rate < 1 || stream.sample_rate > 655350)
        return Err("sample rate " + std::to_string(stream.sample_rate) + " Hz out of range 1..655350");
    if (stream.bits_per_sample < 4 || stream.bits_per_sample > 24)
        return Err(std::to_string(stream.bits_per_sample) + " bits per sample out of range 4..24");
    if (stream.block_frames < 16 || stream.block_frames > 65535)
        return Err("block size " + std::to_string(stream.block_frames) + " out of range 16..65535");
    if (settings.max_fixed_order > 4) return Err(std::string("fixed predictor order above 4"));
    if (settings.max_lpc_order < 1 || settings.max_lpc_order > kMaxLpcOrder)
        return Err(std::string("LPC order out of range 1..32"));
    if (settings.lpc_precision < 5 || settings.lpc_precision > 15)
        return Err(std::string("LPC coefficient precision out of range 5..15"));
    if (settings.max_rice_parameter > 14) return Err(std::string("Rice parameter above 14"));
    if (settings.max_partition_order > kMaxPartitionOrder) return Err(std::string("partition order above 15"));
    if (!(settings.tukey_alpha >= 0.0f && settings.tukey_alpha <= 1.0f))
        return Err(std::string("Tukey window alpha out of range 0..1"));

    auto impl = std::make_unique<Impl>();
    impl->stream = stream;
    impl->settings = settings;
    const std::size_t n = stream.block_frames;
    // Stereo gets four lanes so that mid and side have their own samples and plans.
    const std::size_t lanes = stream.channels == 2 ? 4 : stream.channels;
    impl->x.assign(lanes, std::vector<std::int32_t>(n));
    impl->best.resize(lanes);
    // Scratch space is sized for the finest partition order the settings allow, so rice_search
    // needs no allocation.
    const std::size_t parts = std::size_t(1) << settings.max_partition_order;
    for (Plan* p = impl->best.data(); p != impl->best.data() + lanes; ++p) {
        p->residual.resize(n);
        p->shifted.resize(n);
        p->params.reserve(parts);
        p->raw.reserve(parts);
    }
    impl->trial.residual.resize(n);
    impl->trial.params.reserve(parts);
    impl->trial.raw.reserve(parts);
    // The full-block window is built once here. Only a shorter final block builds another.
    tukey(impl->window, static_cast<unsigned>(n), settings.tukey_alpha);
    // Reserving a full block lets window_tail be rebuilt for any shorter block without allocating.
    impl->window_tail.reserve(n);
    impl->windowed.resize(n);
    impl->sums.resize(parts);
    impl->ors.resize(parts);
    impl->params_scratch.resize(parts);
    impl->raw_scratch.resize(parts);
    return FrameEncoder(std::move(impl));
}

kx_proto::Result<void, std::string> FrameEncoder::encode(std::span<const std::int32_t> interleaved,
                                                         std::uint64_t number, std::vector<std::uint8_t>& out) {
    using kx_proto::Err;
    Impl& m = *impl_;
    const unsigned ch = m.stream.channels;
    const unsigned bps = m.stream.bits_per_sample;
    // An empty block is refused, as is one that is not a whole number of frames or is longer than
    // block_frames.
    if (interleaved.empty() || interleaved.size() % ch != 0 || interleaved.size() / ch > m.stream.block_frames)
        return Err("a block of " + std::to_string(interleaved.size()) + " samples does not fit " +
                   std::to_string(ch) + " channels of 1.." + std::to_string(m.stream.block_frames) + " frames");
    // The frame-number coding below carries at most six continuation bytes, which hold 31 bits.
    if (number >= (std::uint64_t(1) << 31)) return Err(std::string("frame number beyond 31 bits"));
    const auto n = static_cast<unsigned>(interleaved.size() / ch);

    // Example: 24 bits allow -8388608..8388607.
    const std::int32_t lo = -(1 << (bps - 1));
    const std::int32_t hi = (1 << (bps - 1)) - 1;
    // The extremes start at 0, which lies inside any allowed range, so only real samples can fail
    // the check.
    std::int32_t seen_lo = 0, seen_hi = 0;
    for (unsigned c = 0; c < ch; ++c) {
        std::int32_t* dst = m.x[c].data();
        const std::int32_t* src = interleaved.data() + c;
        for (unsigned i = 0; i < n; ++i, src += ch) {
            dst[i] = *src;
            seen_lo = std::min(seen_lo, *src);
            seen_hi = std::max(seen_hi, *src);
        }
    }
    if (seen_lo < lo || seen_hi > hi) return Err("a sample lies outside " + std::to_string(bps) + " bits");

    // ch - 1 codes independent channels. lanes maps each coded channel to the lane and plan it
    // reads, which stays the identity unless stereo decorrelation picks another pair.
    unsigned assignment = ch - 1;
    std::array<unsigned, 8> lanes{0, 1, 2, 3, 4, 5, 6, 7};
    if (ch == 2 && m.settings.stereo_decorrelation) {
        std::int32_t* l = m.x[0].data();
        std::int32_t* r = m.x[1].data();
        std::int32_t* mid = m.x[2].data();
        std::int32_t* side = m.x[3].data();
        for (unsigned i = 0; i < n; ++i) {
            // Side needs one bit more than the input. Mid drops the sum's low bit, which a decoder
            // recovers from side's low bit.
            side[i] = l[i] - r[i];
            mid[i] = (l[i] + r[i]) >> 1;
        }
        // The pairing is chosen on the fixed predictors' estimates, which
        // cost one pass per signal; only the chosen pair is analysed fully.
        const std::array<FixedEstimate, 4> est{m.estimate_fixed(l, n), m.estimate_fixed(r, n),
                                               m.estimate_fixed(mid, n), m.estimate_fixed(side, n)};
        // In the units the subframes will use: wasted low bits shifted out,
        // and never more than verbatim samples would take.
        std::array<double, 4> lane_bits{};
        for (unsigned k = 0; k < 4; ++k) {
            const std::int32_t* x = m.x[k].data();
            std::uint32_t any = 0;
            for (unsigned i = 0; i < n; ++i) any |= static_cast<std::uint32_t>(x[i]);
            // Lane 3 is side, one bit wider than the inputs.
            const unsigned lane_bps = k == 3 ? bps + 1 : bps;
            const unsigned wasted = any == 0 ? 0 : std::min(static_cast<unsigned>(std::countr_zero(any)), lane_bps - 1);
            // Shifting out w wasted bits saves w bits per residual sample. Example: w = 3 on 4096
            // samples at order 2 saves 3 x 4094 = 12282 bits.
            const double shifted = std::max(0.0, est[k].bits - double(wasted) * (n - est[k].order));
            lane_bits[k] = std::min(shifted, double(n) * (lane_bps - wasted));
        }
        const double b0 = lane_bits[0], b1 = lane_bits[1], bm = lane_bits[2], bs = lane_bits[3];
        // The costs, in order: independent, left/side, side/right and mid/side.
        const std::array<double, 4> cost{b0 + b1, b0 + bs, bs + b1, bm + bs};
        const auto pick = static_cast<unsigned>(std::min_element(cost.begin(), cost.end()) - cost.begin());
        static constexpr unsigned kLanes[4][2] = {{0, 1}, {0, 3}, {3, 1}, {2, 3}};
        // The pairings map to channel assignments 1 (independent stereo), 8 (left/side), 9
        // (side/right) and 10 (mid/side).
        assignment = pick == 0 ? 1 : 7 + pick;
        lanes[0] = kLanes[pick][0];
        lanes[1] = kLanes[pick][1];
        // Only the two chosen lanes are analysed, and each reuses its fixed order from the
        // estimate.
        for (unsigned c = 0; c < 2; ++c)
            m.analyse(m.x[lanes[c]].data(), n, lanes[c] == 3 ? bps + 1 : bps, m.best[lanes[c]],
                      static_cast<int>(est[lanes[c]].order));
    } else {
        for (unsigned c = 0; c < ch; ++c) m.analyse(m.x[c].data(), n, bps, m.best[c]);
    }

    // Every plan's size is an upper bound of what it writes.
    std::uint64_t bound_bits = 0;
    for (unsigned c = 0; c < ch; ++c) bound_bits += m.best[lanes[c]].bits;
    // The 32 extra bytes cover the frame header and CRCs, which the plans' bits do not include.
    BitWriter w(out, static_cast<std::size_t>(bound_bits / 8) + 32);
    w.put(0xFFF8, 16);  // sync code, fixed block size
    unsigned bs_code = 0;
    unsigned bs_extra_bits = 0;
    // Common sizes have their own code. Any other size is written after the frame number as n - 1:
    // in 8 bits up to 256 (code 6) and in 16 bits above (code 7). Example: 1000 is written as 999
    // in 16 bits.
    switch (n) {
        case 192: bs_code = 1; break;
        case 576: bs_code = 2; break;
        case 1152: bs_code = 3; break;
        case 2304: bs_code = 4; break;
        case 4608: bs_code = 5; break;
        case 256: bs_code = 8; break;
        case 512: bs_code = 9; break;
        case 1024: bs_code = 10; break;
        case 2048: bs_code = 11; break;
        case 4096: bs_code = 12; break;
        case 8192: bs_code = 13; break;
        case 16384: bs_code = 14; break;
        case 32768: bs_code = 15; break;
        default:
            bs_code = n <= 256 ? 6 : 7;
            bs_extra_bits = n <= 256 ? 8 : 16;
            break;
    }
    const std::uint32_t rate = m.stream.sample_rate;
    unsigned sr_code = 0;
    unsigned sr_extra_bits = 0;
    std::uint32_t sr_extra = 0;
    // Rates with no own code are written in kHz, Hz or tens of Hz after the header. Example: 32000
    // gives code 12 followed by 32. A rate fitting none of them leaves code 0, which refers a
    // decoder to STREAMINFO.
    if (rate == 44100) sr_code = 9;
    else if (rate == 48000) sr_code = 10;
    else if (rate == 96000) sr_code = 11;
    else if (rate % 1000 == 0 && rate / 1000 <= 255) sr_code = 12, sr_extra_bits = 8, sr_extra = rate / 1000;
    else if (rate <= 65535) sr_code = 13, sr_extra_bits = 16, sr_extra = rate;
    else if (rate % 10 == 0 && rate / 10 <= 65535) sr_code = 14, sr_extra_bits = 16, sr_extra = rate / 10;
    w.put(bs_code << 4 | sr_code, 8);
    // Depth codes: 8 bits gives 1, 12 gives 2, 16 gives 4, 20 gives 5 and 24 gives 6. Any other
    // depth gets 0, meaning "from STREAMINFO".
    static constexpr unsigned kSizeCode[25] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6};
    const unsigned size_code = bps < 25 ? kSizeCode[bps] : 0;
    // Channel assignment takes 4 bits, sample size 3 and a reserved zero bit.
    w.put(assignment << 4 | size_code << 1, 8);
    // Frame number, UTF-8-like.
    if (number < 0x80) {
        w.put(static_cast<std::uint32_t>(number), 8);
    } else {
        // Example: frame 200 needs one continuation byte and is written as 0xC3 0x88, with 3 in
        // the lead byte's 5 bits and 8 in the continuation's 6.
        unsigned extra = 1;
        while (extra < 6 && number >= (std::uint64_t(1) << (5 * extra + 6))) ++extra;
        const unsigned lead_bits = 6 - extra;
        const auto lead_mask = static_cast<std::uint32_t>((0xFF00u >> (extra + 1)) & 0xFFu);
        w.put(lead_mask | (static_cast<std::uint32_t>(number >> (6 * extra)) & ((1u << lead_bits) - 1u)), 8);
        for (unsigned k = extra; k-- > 0;) w.put(0x80u | static_cast<std::uint32_t>((number >> (6 * k)) & 0x3Fu), 8);
    }
    if (bs_extra_bits) w.put(n - 1, bs_extra_bits);
    if (sr_extra_bits) w.put(sr_extra, sr_extra_bits);
    // The header ends on a byte boundary, so after sync the bytes written are exactly the header
    // that CRC-8 covers.
    w.sync();
    w.put(crc8(std::span(w.data(), w.bytes())), 8);

    // Subframes follow in channel order, each taken from the plan of the lane that channel maps
    // to.
    for (unsigned c = 0; c < ch; ++c) {
        m.write_subframe(w, m.best[lanes[c]], n);
    }
    // The frame is padded to a byte, and CRC-16 covers everything from the sync code through the
    // padding.
    w.align();
    w.sync();
    const std::uint16_t crc = crc16(std::span(w.data(), w.bytes()));
    w.put(crc, 16);
    // Cuts the vector down to the frame's bytes, dropping the spare capacity reserved up front.
    w.finish();
    return {};
}

}  // namespace kx_recorder::flac
