#include "kx_audio_io/sinc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kx_audio_io::sinc {

namespace {

// Half width of the main lobe of the squared Blackman-Harris window, in bins
// of the kernel length: the transition band the window needs to reach full
// stop-band attenuation. The automatic cut-off leaves exactly that room
// below the input's Nyquist frequency.
constexpr double kWindowLobeBins = 8.0;

constexpr int kHalf = static_cast<int>(Converter::kTaps / 2);

double window_bh2(double tau) {
    // Blackman-Harris over the kernel support -64..64, squared.
    const double u = (tau + kHalf) / static_cast<double>(Converter::kTaps);
    const double two_pi_u = 2.0 * std::numbers::pi * u;
    const double bh = 0.35875 - 0.48829 * std::cos(two_pi_u) + 0.14128 * std::cos(2.0 * two_pi_u) -
                      0.01168 * std::cos(3.0 * two_pi_u);
    return bh * bh;
}

double kernel_at(double tau, double cutoff) {
    if (std::abs(tau) >= kHalf) return 0.0;
    const double x = 2.0 * cutoff * tau;
    const double s = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    return 2.0 * cutoff * s * window_bh2(tau);
}

// Four floats in one SSE register; GCC's vector extension keeps the arithmetic
// lane by lane, in the written order, so results match the scalar form bit
// for bit.
typedef float v4 __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);  // one unaligned load
    return v;
}

inline v4 splat(float x) { return v4{x, x, x, x}; }

// The kernel of one output frame, computed four taps at a time from the four
// tabulated rows around its phase (cubic Lagrange weights).
struct Interpolated {
    const float* r0;
    const float* r1;
    const float* r2;
    const float* r3;
    v4 wm, w0, w1, w2;
    v4 at(std::size_t k) const {
        return wm * load4(r0 + k) + w0 * load4(r1 + k) + w1 * load4(r2 + k) + w2 * load4(r3 + k);
    }
};

// The same kernel, already written out.
struct Stored {
    const float* ker;
    v4 at(std::size_t k) const { return load4(ker + k); }
};

// Dot products of the kernel with the history of N channels (planes `stride`
// floats apart), in eight independent lanes per channel: taps 8j..8j+3 in
// one register, 8j+4..8j+7 in the other, summed pairwise at the end. The
// kernel is taken once per four taps for all N channels.
template <std::size_t N, class Kernel>
void dot_taps(const Kernel& kernel, const float* x, std::size_t stride, float* res) {
    // Unrolled over the channels so that the accumulators live in registers.
    v4 lo[N], hi[N];
#pragma GCC unroll 4
    for (std::size_t n = 0; n < N; ++n) lo[n] = hi[n] = splat(0.0f);
    for (std::size_t k = 0; k < Converter::kTaps; k += 8) {
        const v4 ka = kernel.at(k);
        const v4 kb = kernel.at(k + 4);
#pragma GCC unroll 4
        for (std::size_t n = 0; n < N; ++n) {
            lo[n] += ka * load4(x + n * stride + k);
            hi[n] += kb * load4(x + n * stride + k + 4);
        }
    }
#pragma GCC unroll 4
    for (std::size_t n = 0; n < N; ++n) {
        const v4 s = lo[n] + hi[n];
        res[n] = (s[0] + s[1]) + (s[2] + s[3]);
    }
}

}  // namespace

std::optional<Converter> Converter::create(std::size_t channels, double ratio, Fixed fixed) {
    if (channels == 0 || !std::isfinite(ratio) || ratio < 1.0 / 16.0 || ratio > 16.0) return std::nullopt;
    return Converter(channels, ratio, fixed);
}

Converter::Converter(std::size_t channels, double ratio, Fixed fixed)
    : channels_(channels),
      fixed_(fixed),
      nominal_(ratio),
      cutoff_((0.5 - kWindowLobeBins / static_cast<double>(kTaps)) * std::min(ratio, 1.0)),
      step_from_(1.0 / ratio),
      step_to_(1.0 / ratio) {
    const double max_step = kMaxRelative / ratio;
    const double min_step = 1.0 / (kMaxRelative * ratio);
    if (fixed_ == Fixed::Input) {
        max_in_ = kChunkFrames;
        max_out_ = static_cast<std::size_t>(std::ceil(kChunkFrames / min_step)) + 2;
    } else {
        max_in_ = static_cast<std::size_t>(std::ceil(kChunkFrames * max_step)) + 4;
        max_out_ = kChunkFrames;
    }
    cap_ = 2 * kTaps + max_in_ + 8;
    hist_.assign(channels_ * cap_, 0.0f);
    kernel_.assign(kTaps, 0.0f);
    // 127 frames of silence before the first real frame: the first output
    // frame sits 64 frames before it and needs 63 frames behind it.
    len_ = kTaps - 1;
    pos_ = static_cast<double>(kHalf - 1);
    build_table();
}

void Converter::build_table() {
    const std::size_t rows = kOversampling + 3;
    table_.assign(rows * kTaps, 0.0f);
    std::vector<double> exact(rows * kTaps);
    for (std::size_t r = 0; r < rows; ++r) {
        const double phase = (static_cast<double>(r) - 1.0) / static_cast<double>(kOversampling);
        for (std::size_t k = 0; k < kTaps; ++k)
            exact[r * kTaps + k] = kernel_at(phase + (kHalf - 1) - static_cast<double>(k), cutoff_);
    }
    // Unity gain at DC, averaged over the phases (they differ only by the
    // stop-band leakage).
    double sum = 0.0;
    for (std::size_t r = 1; r <= kOversampling; ++r)
        for (std::size_t k = 0; k < kTaps; ++k) sum += exact[r * kTaps + k];
    const double scale = static_cast<double>(kOversampling) / sum;
    for (std::size_t i = 0; i < exact.size(); ++i) table_[i] = static_cast<float>(exact[i] * scale);
}

void Converter::set_relative_ratio(double relative) {
    if (!std::isfinite(relative)) return;
    target_rel_ = std::clamp(relative, 1.0 / kMaxRelative, kMaxRelative);
    step_to_ = 1.0 / (nominal_ * target_rel_);
}

std::size_t Converter::input_frames_next() const {
    if (fixed_ == Fixed::Input) return kChunkFrames;
    double t = pos_;
    for (std::size_t k = 0; k + 1 < kChunkFrames; ++k)
        t += step_at(static_cast<double>(k + 1) / static_cast<double>(kChunkFrames));
    const double need = std::floor(t) + static_cast<double>(kHalf + 1) - static_cast<double>(len_);
    return need > 0.0 ? static_cast<std::size_t>(need) : 0;
}

bool Converter::append_check(std::size_t frames) const {
    return frames == input_frames_next() && len_ + frames <= cap_;
}

std::optional<std::size_t> Converter::process(const float* const* planes, std::size_t frames, float* const* out) {
    if (!append_check(frames)) return std::nullopt;
    for (std::size_t ch = 0; ch < channels_; ++ch)
        std::memcpy(&hist_[ch * cap_ + len_], planes[ch], frames * sizeof(float));
    len_ += frames;
    return run(out);
}

std::optional<std::size_t> Converter::process_interleaved(const float* input, std::size_t frames, float* const* out) {
    if (!append_check(frames)) return std::nullopt;
    for (std::size_t ch = 0; ch < channels_; ++ch) {
        float* dst = &hist_[ch * cap_ + len_];
        for (std::size_t i = 0; i < frames; ++i) dst[i] = input[i * channels_ + ch];
    }
    len_ += frames;
    return run(out);
}

void Converter::render(double t, float* const* out, std::size_t index) {
    const double whole = std::floor(t);
    const double phase = (t - whole) * static_cast<double>(kOversampling);
    const std::size_t p = std::min(static_cast<std::size_t>(phase), kOversampling - 1);
    const float mu = static_cast<float>(phase - static_cast<double>(p));
    // Cubic (four-point Lagrange) weights for tabulated phases p-1..p+2.
    const float wm = -mu * (mu - 1.0f) * (mu - 2.0f) / 6.0f;
    const float w0 = (mu + 1.0f) * (mu - 1.0f) * (mu - 2.0f) / 2.0f;
    const float w1 = -(mu + 1.0f) * mu * (mu - 2.0f) / 2.0f;
    const float w2 = (mu + 1.0f) * mu * (mu - 1.0f) / 6.0f;
    const float* r0 = &table_[p * kTaps];  // row of phase p - 1
    const Interpolated kernel{r0, r0 + kTaps, r0 + 2 * kTaps, r0 + 3 * kTaps, splat(wm), splat(w0), splat(w1), splat(w2)};
    const std::size_t first = static_cast<std::size_t>(whole) - (kHalf - 1);
    const float* x = &hist_[first];
    float res[4];
    // Up to four channels take the kernel straight from the table rows; more
    // write it out once and read it back for every four channels.
    switch (channels_) {
        case 1: dot_taps<1>(kernel, x, cap_, res); break;
        case 2: dot_taps<2>(kernel, x, cap_, res); break;
        case 3: dot_taps<3>(kernel, x, cap_, res); break;
        case 4: dot_taps<4>(kernel, x, cap_, res); break;
        default: {
            float* ker = kernel_.data();
            for (std::size_t k = 0; k < kTaps; k += 4) {
                const v4 v = kernel.at(k);
                std::memcpy(ker + k, &v, sizeof v);
            }
            const Stored stored{ker};
            std::size_t ch = 0;
            for (; ch + 4 <= channels_; ch += 4) {
                dot_taps<4>(stored, x + ch * cap_, cap_, res);
                for (std::size_t n = 0; n < 4; ++n) out[ch + n][index] = res[n];
            }
            for (; ch < channels_; ++ch) {
                dot_taps<1>(stored, x + ch * cap_, cap_, res);
                out[ch][index] = res[0];
            }
            return;
        }
    }
    for (std::size_t ch = 0; ch < channels_; ++ch) out[ch][index] = res[ch];
}

std::size_t Converter::run(float* const* out) {
    std::size_t n = 0;
    const double chunk = static_cast<double>(kChunkFrames);
    if (fixed_ == Fixed::Input) {
        // Ramp by input position across the chunk that just arrived.
        const double start = pos_;
        while (n < max_out_ && std::floor(pos_) + kHalf + 1 <= static_cast<double>(len_)) {
            render(pos_, out, n++);
            pos_ += step_at(std::min((pos_ - start) / chunk, 1.0));
        }
    } else {
        for (; n < kChunkFrames; ++n) {
            render(pos_, out, n);
            pos_ += step_at(static_cast<double>(n + 1) / chunk);
        }
    }
    step_from_ = step_to_;
    // Keep the 63 frames behind the next output instant, nothing older.
    const double whole = std::floor(pos_);
    if (whole > kHalf - 1) {
        const std::size_t drop = std::min(static_cast<std::size_t>(whole) - (kHalf - 1), len_);
        for (std::size_t ch = 0; ch < channels_; ++ch) {
            float* plane = &hist_[ch * cap_];
            std::memmove(plane, plane + drop, (len_ - drop) * sizeof(float));
        }
        len_ -= drop;
        pos_ -= static_cast<double>(drop);
    }
    return n;
}

}  // namespace kx_audio_io::sinc
