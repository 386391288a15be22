/*
 * Compresses planar audio in control blocks. For each block, per-frame peaks from `frame_peaks`
 * (capped at `kDetectorCap`) feed a one-pole detector, and `curve_db` maps the detector level to a
 * target reduction. That reduction is smoothed with separate attack and release coefficients, then
 * turned, together with makeup, into one linear gain that `apply_block_gain` ramps in and
 * crossfades by `mix`. `Batch` runs the detector stage of several compressors side by side in SIMD
 * lanes, then calls each one's `gain_block`, so each block's peaks are taken before its gain is
 * applied.
 */
#include "kx_dsp/comp.hpp"

#include <algorithm>
#include <cmath>

#include "block_gain.hpp"
#include "follow_lanes.hpp"
#include "frame_peak.hpp"
#include "kx_dsp/lanes.hpp"
#include "kx_dsp/units.hpp"

namespace kx_dsp::comp {

namespace {

constexpr float kDetectorCap = 16.0f;     // +12 dB above full scale, squared
constexpr float kDetectorFloor = 1e-20f;  // below this the detector rests at 0

// Soft-knee curve in dB, 0 or below. Example: threshold -20, ratio 3, knee 6 at -10 dB gives (1/3
// - 1) * 10 = -6.67, and at -20 dB, inside the knee, it gives -0.667 * 3² / 12 = -0.5. A NaN
// excess fails the first test and gives 0.
float curve_db(float level, float threshold, float ratio, float knee) {
    if (level == 0.0f) return 0.0f;
    const float level_db = 10.0f * std::log10(std::max(2.0f * level, 1e-20f));
    const float over = level_db - threshold;
    const float k = std::max(knee, 0.0f);
    if (!(2.0f * over > -k)) return 0.0f;
    const float slope = 1.0f / std::max(ratio, 1.0f) - 1.0f;
    if (2.0f * over < k) {
        const float x = over + k / 2.0f;
        return slope * x * x / (2.0f * k);
    }
    return slope * over;
}

std::uint32_t round_u32(double v) { return units::saturate_u32(units::round_half_away(v)); }

// Frames in 50 ms, counted in blocks of 16 frames. At 48 kHz, 2400 frames give 150 blocks; fewer
// than 32 frames give 1 block.
std::uint32_t glide_blocks_for(std::uint32_t rate) {
    const std::uint32_t frames = round_u32(rate * 0.05);
    return frames <= 31 ? 1 : frames >> 4;
}

// -1 over the time constant in frames, with NaN and anything under 0.01 ms treated as 0.01 ms.
// Example: 10 ms at 48 kHz gives -1/480. The exp(16 * exponent) values in the class are the
// per-block decay factors.
float exponent_for(float ms, std::uint32_t rate) {
    const double t = std::isnan(ms) ? 0.01 : std::max(static_cast<double>(ms), 0.01);
    return static_cast<float>(-1.0 / (t * 0.001 * rate));
}

// Glide toward a new value, leaving a ramp that already heads there alone.
void glide_to(ramp::Ramp& r, float value, std::uint32_t blocks) {
    if (value != r.target) r.set(value, blocks);
}

float target_reduction_db(float level, float threshold, float ratio, float knee) {
    const float t = curve_db(level, threshold, ratio, knee);
    // Settings that are not finite must not leave the smoother stuck at NaN.
    return std::isfinite(t) ? t : 0.0f;
}

// The sum of two floats is exact in double; the gain is rounded once.
float gain_of(float makeup_db, float reduction_db, units::Pow10Memo& pow10) {
    const double g_db = static_cast<double>(makeup_db) + reduction_db;
    if (g_db == 0.0) return 1.0f;
    if (!std::isfinite(g_db) || g_db <= -120.0) return 0.0f;
    const float gain = pow10(g_db / 20.0);
    return std::isfinite(gain) ? gain : 0.0f;  // an absurd makeup overflows: mute, never inf
}

// Eight lanes only where the AVX2 build runs (lanes::avx2_running).
KX_ISA_VARIANTS void follow8(float* level, const float* coeff, const float* peaks, std::size_t n,
                             std::size_t row) {
    detail::follow_lanes<lanes::v8f, false>(level, nullptr, coeff, peaks, n, row, kDetectorFloor);
}

void follow4(float* level, const float* coeff, const float* peaks, std::size_t n, std::size_t row) {
    detail::follow_lanes<lanes::v4f, false>(level, nullptr, coeff, peaks, n, row, kDetectorFloor);
}

}  // namespace

// The rate is raised to at least 1 so that every division by it is defined. The detector has a 5
// ms time constant, and the mix crossfade lasts 20 ms, at least 1 frame.
Comp::Comp(std::uint32_t rate)
    : rate_hz(std::max<std::uint32_t>(rate, 1)),
      detector_coeff(static_cast<float>(1.0 - std::exp(-1.0 / (rate_hz * 0.005)))),
      attack_exponent(exponent_for(10.0f, rate_hz)),
      release_exponent(exponent_for(150.0f, rate_hz)),
      attack_block_coeff(std::exp(16.0f * attack_exponent)),
      release_block_coeff(std::exp(16.0f * release_exponent)),
      threshold_db(ramp::Ramp::at(-20.0f)),
      ratio(ramp::Ramp::at(3.0f)),
      knee_db(ramp::Ramp::at(6.0f)),
      makeup_db(ramp::Ramp::at(0.0f)),
      glide_blocks(glide_blocks_for(rate_hz)),
      mix(ramp::Ramp::at(0.0f)),
      crossfade_frames(std::max<std::uint32_t>(round_u32(rate_hz * 0.02), 1)) {}

void Comp::set(bool on, const CompSettings& s, bool hard) {
    attack_exponent = exponent_for(s.attack_ms, rate_hz);
    release_exponent = exponent_for(s.release_ms, rate_hz);
    attack_block_coeff = std::exp(16.0f * attack_exponent);
    release_block_coeff = std::exp(16.0f * release_exponent);
    // A ratio below 1, or NaN, becomes 1, and the curve's slope then becomes 0: no reduction.
    const float new_ratio = std::isnan(s.ratio) ? 1.0f : std::max(s.ratio, 1.0f);
    const float new_knee = std::isnan(s.knee_db) ? 0.0f : std::max(s.knee_db, 0.0f);

    // Read before anything changes. When the compressor comes on from silence, the detector and
    // gain restart at rest and the parameters jump instead of gliding.
    const bool silent = bypassed();
    if (hard || (on && silent)) {
        if (silent) {
            detector_level = 0.0f;
            reduction_db = 0.0f;
            previous_gain = 1.0f;
        }
        threshold_db.set(s.threshold_db, 0);
        ratio.set(new_ratio, 0);
        knee_db.set(new_knee, 0);
        makeup_db.set(s.makeup_db, 0);
    } else {
        glide_to(threshold_db, s.threshold_db, glide_blocks);
        glide_to(ratio, new_ratio, glide_blocks);
        glide_to(knee_db, new_knee, glide_blocks);
        glide_to(makeup_db, s.makeup_db, glide_blocks);
    }
    enabled = on;
    // A hard set switches the mix at once; otherwise it fades over `crossfade_frames`.
    mix.set(on ? 1.0f : 0.0f, hard ? 0 : crossfade_frames);
}

void Comp::process(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames) {
    if (frames == 0 || bypassed()) return;
    // The last control block may be shorter than `kControlBlock`.
    for (std::size_t start = 0; start < frames; start += kControlBlock) {
        const std::size_t n = std::min<std::size_t>(kControlBlock, frames - start);

        float peaks[kControlBlock];
        detail::frame_peaks<true>(buffer, stride, channels, start, n, kDetectorCap, peaks);
        float level = detector_level;  // a local for the control block
        for (std::size_t i = 0; i < n; ++i) {
            level += detector_coeff * (peaks[i] - level);
            // Flushing to 0 keeps the decaying follower out of denormals.
            if (level < kDetectorFloor) level = 0.0f;
        }
        detector_level = level;
        gain_block(buffer, stride, channels, start, n);
    }
}

void Comp::gain_block(float* buffer, std::size_t stride, std::size_t channels, std::size_t start, std::size_t n) {
    const float threshold = threshold_db.advance();
    const float r = ratio.advance();
    const float knee = knee_db.advance();
    const float makeup = makeup_db.advance();

    const float target = target_reduction_db(detector_level, threshold, r, knee);
    float coeff;
    // A reduction already at or below the target is released toward it; anything above it attacks.
    // A short final block uses exp(exponent * n) in place of the per-block factor.
    if (reduction_db <= target)
        coeff = n == kControlBlock ? release_block_coeff : std::exp(release_exponent * static_cast<float>(n));
    else
        coeff = n == kControlBlock ? attack_block_coeff : std::exp(attack_exponent * static_cast<float>(n));
    // Example: reduction 0, target -6, factor 0.9 gives -6 + 6 * 0.9 = -0.6.
    reduction_db = target + (reduction_db - target) * coeff;
    // Snapping to exactly 0 lets the gain come out as exactly 1, so `apply_block_gain` can return
    // without touching the buffer.
    if (reduction_db > -0.000001f) reduction_db = 0.0f;

    const float gain = gain_of(makeup, reduction_db, pow10_);
    detail::apply_block_gain(buffer, stride, channels, start, n, previous_gain, gain, mix);
    previous_gain = gain;
    // Keeps the deepest reduction seen, weighted by how much of the wet signal is heard.
    gr_meter_db = std::min(gr_meter_db, reduction_db * mix.value);
}

Batch::Batch(std::size_t frames) : Gathered(frames) {}

void Batch::add(Comp& comp, float* buffer, std::size_t stride, std::size_t channels) {
    // Bypassed compressors and empty batches take no lane.
    if (frames_ == 0 || comp.bypassed()) return;
    keep(comp, buffer, stride, channels);
}

void Batch::run() {
    // Lanes without a compressor follow silence at a coefficient of 0.
    alignas(32) std::array<float, kWidth> level{};
    alignas(32) std::array<float, kWidth> coeff{};
    for (std::size_t l = 0; l < used_; ++l) {
        level[l] = lanes_[l].proc->detector_level;
        coeff[l] = lanes_[l].proc->detector_coeff;
    }
    // Frame-major layout: frame k of lane l sits at k * kWidth + l.
    alignas(32) std::array<float, kControlBlock * kWidth> peaks{};
    for (std::size_t start = 0; start < frames_; start += kControlBlock) {
        const std::size_t n = std::min<std::size_t>(kControlBlock, frames_ - start);
        // Every lane's peaks come from its buffer before any gain of this
        // control block is applied, as in `process`.
        for (std::size_t l = 0; l < used_; ++l) {
            const Member& m = lanes_[l];
            float own[kControlBlock];
            detail::frame_peaks<true>(m.buffer, m.stride, m.channels, start, n, kDetectorCap, own);
            for (std::size_t k = 0; k < n; ++k) peaks[k * kWidth + l] = own[k];
        }
        // `width_` picks the eight-lane routine, which is built for AVX2.
        if (width_ == 8)
            follow8(level.data(), coeff.data(), peaks.data(), n, kWidth);
        else
            follow4(level.data(), coeff.data(), peaks.data(), n, kWidth);
        for (std::size_t l = 0; l < used_; ++l) {
            const Member& m = lanes_[l];
            m.proc->detector_level = level[l];
            m.proc->gain_block(m.buffer, m.stride, m.channels, start, n);
        }
    }
    // Empties the batch for the next round of `add` calls.
    used_ = 0;
}

}  // namespace kx_dsp::comp
