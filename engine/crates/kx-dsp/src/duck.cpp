/*
 * Detects keying and turns it into a ducking gain. Detector smooths each frame's peak power (the
 * largest square over the channels, capped at kPowerCap) with a one-pole follower and flags frames
 * against on and off power thresholds spaced by hysteresis. track updates only the level and its
 * peak; TrackBatch gathers several detectors into SIMD lanes, runs them together and writes their
 * levels back. Ducker combines the key bytes of the groups chosen by a mask into an amount between
 * 0 and 1, using attack, hold and release. For each control block it then turns that amount times
 * the ramped depth in dB into a gain, interpolated from the previous block's gain.
 */
#include "kx_dsp/duck.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "follow_lanes.hpp"
#include "frame_peak.hpp"
#include "kx_dsp/lanes.hpp"
#include "kx_dsp/units.hpp"

namespace kx_dsp::duck {

namespace {

constexpr float kPowerCap = 16.0f;       // +12 dB above full scale
constexpr float kLevelFloor = 1e-20f;    // below this the level rests at 0
// The off threshold sits this many dB below the on threshold, so a level hovering near the
// threshold does not toggle the flag every frame.
constexpr double kHysteresisDb = 3.0;

// -inf is kept finite: 0 x -inf would give an unducked strip a NaN gain
// (silence that never clears) and a ramp away from it would run through NaN.
float sanitise_depth(float db) {
    // NaN becomes 0 dB, meaning no cut; anything else is clamped to a finite cut of at most 0 dB.
    return std::isnan(db) ? 0.0f : std::clamp(db, std::numeric_limits<float>::lowest(), 0.0f);
}

// The product is exact in double; the gain is rounded once.
float block_gain(float amount, float depth_db, units::Pow10Memo& pow10) {
    // Example: amount 0.5 with depth -20 dB gives g = -10, and pow10(-0.5) ≈ 0.316. A gain at or
    // below -120 dB becomes exactly 0, and an amount or depth of 0 gives exactly 1 without calling
    // pow10.
    const double g = static_cast<double>(amount) * depth_db;
    if (!std::isfinite(g) || g <= -120.0) return 0.0f;
    return g == 0.0 ? 1.0f : pow10(g / 20.0);
}

// Eight lanes only where the AVX2 build runs (lanes::avx2_running).
KX_ISA_VARIANTS void track8(float* level, float* top, const float* coeff, const float* peaks, std::size_t n,
                            std::size_t row) {
    detail::follow_lanes<lanes::v8f, true>(level, top, coeff, peaks, n, row, kLevelFloor);
}

void track4(float* level, float* top, const float* coeff, const float* peaks, std::size_t n, std::size_t row) {
    detail::follow_lanes<lanes::v4f, true>(level, top, coeff, peaks, n, row, kLevelFloor);
}

}  // namespace

// One-pole coefficient with a 10 ms time constant; at 48000 Hz, 1 - exp(-1/480) ≈ 0.00208.
Detector::Detector(std::uint32_t rate, float threshold_db)
    : coeff(static_cast<float>(1.0 - std::exp(-1.0 / (std::max<std::uint32_t>(rate, 1) * 0.01)))),
      on_threshold(0.0f),
      off_threshold(0.0f) {
    set_threshold(threshold_db);
}

void Detector::set_threshold(float threshold_db) {
    // Thresholds are compared against power, hence /10; -30 dB gives 0.001 to switch on and -33 dB
    // about 0.0005 to switch off.
    on_threshold = units::pow10_rounded(static_cast<double>(threshold_db) / 10.0);
    off_threshold = units::pow10_rounded((static_cast<double>(threshold_db) - kHysteresisDb) / 10.0);
}

void Detector::follow(float p) {
    level += coeff * (p - level);
    if (level < kLevelFloor) level = 0.0f;
    level_peak = std::max(level_peak, level);
}

// Peaks are taken in groups of 64 frames into a stack buffer; the per-frame arithmetic matches
// follow, so the result is identical, but active is not touched.
void Detector::track(const float* buffer, std::size_t stride, std::size_t channels, std::size_t frames) {
    // The same steps as follow(), on locals.
    float lvl = level;
    float top = level_peak;
    constexpr std::size_t kGroup = 64;
    float peaks[kGroup];
    for (std::size_t start = 0; start < frames; start += kGroup) {
        const std::size_t n = std::min(kGroup, frames - start);
        detail::frame_peaks<true>(buffer, stride, channels, start, n, kPowerCap, peaks);
        for (std::size_t i = 0; i < n; ++i) {
            lvl += coeff * (peaks[i] - lvl);
            if (lvl < kLevelFloor) lvl = 0.0f;
            top = std::max(top, lvl);
        }
    }
    level = lvl;
    level_peak = top;
}

void Detector::process(const float* buffer, std::size_t stride, std::size_t channels,
                       std::span<std::uint8_t> flags) {
    for (std::size_t i = 0; i < flags.size(); ++i) {
        follow(detail::frame_max_square(buffer, stride, channels, i, kPowerCap));
        // Once active, the flag holds until the level drops below off_threshold; while inactive,
        // the level must rise strictly above on_threshold.
        active = active ? level >= off_threshold : level > on_threshold;
        flags[i] = active ? 1 : 0;
    }
}

TrackBatch::TrackBatch(std::size_t frames) : Gathered(frames) {}

void TrackBatch::add(Detector& detector, const float* buffer, std::size_t stride, std::size_t channels) {
    if (frames_ == 0) return;
    keep(detector, buffer, stride, channels);
}

void TrackBatch::run() {
    // Lanes without a detector follow silence at a coefficient of 0.
    alignas(32) std::array<float, kWidth> level{};
    alignas(32) std::array<float, kWidth> top{};
    alignas(32) std::array<float, kWidth> coeff{};
    for (std::size_t l = 0; l < used_; ++l) {
        const Detector& d = *lanes_[l].proc;
        level[l] = d.level;
        top[l] = d.level_peak;
        coeff[l] = d.coeff;
    }
    constexpr std::size_t kGroup = 64;
    // Frame-major layout: frame k of lane l is at k*kWidth + l, which gives track8/track4 one row
    // per frame.
    alignas(32) std::array<float, kGroup * kWidth> peaks{};
    for (std::size_t start = 0; start < frames_; start += kGroup) {
        const std::size_t n = std::min(kGroup, frames_ - start);
        for (std::size_t l = 0; l < used_; ++l) {
            const Member& m = lanes_[l];
            float own[kGroup];
            detail::frame_peaks<true>(m.buffer, m.stride, m.channels, start, n, kPowerCap, own);
            for (std::size_t k = 0; k < n; ++k) peaks[k * kWidth + l] = own[k];
        }
        if (width_ == 8)
            track8(level.data(), top.data(), coeff.data(), peaks.data(), n, kWidth);
        else
            track4(level.data(), top.data(), coeff.data(), peaks.data(), n, kWidth);
    }
    for (std::size_t l = 0; l < used_; ++l) {
        Detector& d = *lanes_[l].proc;
        d.level = level[l];
        d.level_peak = top[l];
    }
    // Emptied so the next round of add calls can fill the lanes again.
    used_ = 0;
}

// The depth glides over 20 ms, at least one frame; at 48000 Hz that is 960 frames.
Ducker::Ducker(std::uint32_t rate, const DuckTimes& times, float depth)
    : depth_db(ramp::Ramp::at(sanitise_depth(depth))),
      rate_hz(std::max<std::uint32_t>(rate, 1)),
      attack_increment(0.0f),
      release_increment(0.0f),
      hold_frames(0),
      depth_ramp_frames(std::max<std::uint32_t>(
          units::saturate_u32(units::round_half_away(rate_hz * 0.02)), 1)) {
    set_times(times);
}

void Ducker::set_times(const DuckTimes& t) {
    attack_increment = 1.0f / static_cast<float>(units::frames_at_least_one(t.attack_ms, rate_hz));
    release_increment = 1.0f / static_cast<float>(units::frames_at_least_one(t.release_ms, rate_hz));
    const double hold_ms = std::isnan(t.hold_ms) ? 0.0 : std::max(static_cast<double>(t.hold_ms), 0.0);
    hold_frames = units::saturate_u32(units::round_half_away(hold_ms * rate_hz / 1000.0));
    // A shortened hold cuts a hold already in progress down to the new length.
    hold_counter = std::min(hold_counter, hold_frames);
}

void Ducker::set_depth(float depth) {
    const float target = sanitise_depth(depth);
    // Only a changed target restarts the ramp, so setting the same depth again leaves a glide in
    // progress alone.
    if (target != depth_db.target) depth_db.set(target, depth_ramp_frames);
}

void Ducker::process(std::uint8_t mask, const std::array<std::span<const std::uint8_t>, kGroups>& keys,
                     std::span<float> gains) {
    const std::size_t frames = gains.size();
    using bytes = std::uint8_t __attribute__((vector_size(kControlBlock)));
    for (std::size_t start = 0; start < frames; start += kControlBlock) {
        const std::size_t n = std::min<std::size_t>(kControlBlock, frames - start);
        // Which frames of the control block some group of the mask keys:
        // a whole block's key bytes at once.
        bytes any{};
        for (std::size_t g = 0; g < kGroups; ++g) {
            if (!((mask >> g) & 1u)) continue;
            bytes k{};
            if (n == kControlBlock)
                std::memcpy(&k, keys[g].data() + start, kControlBlock);
            else
                for (std::size_t i = 0; i < n; ++i) k[i] = keys[g][start + i];
            any |= k;
        }
        // The state in locals for the control block.
        float a = amount;
        std::uint32_t hold = hold_counter;
        // Where the frame loop below provably changes nothing but the hold
        // (depth at rest, attack held at 1 by the clamp, release held at 0,
        // or a hold longer than the block), the block is taken at once.
        bool done = false;
        // The shortcuts are taken only while the depth ramp is at rest, because the frame loop
        // advances the ramp on every frame.
        if (!depth_db.running()) {
            bool all_keyed = true;
            bool none_keyed = true;
            for (std::size_t i = 0; i < n; ++i) {
                all_keyed = all_keyed && any[i] != 0;
                none_keyed = none_keyed && any[i] == 0;
            }
            if (all_keyed && a == 1.0f) {
                hold = hold_frames;
                done = true;
            } else if (none_keyed && hold >= n) {
                hold -= static_cast<std::uint32_t>(n);
                done = true;
            } else if (none_keyed && hold == 0 && a == 0.0f && !std::signbit(a)) {
                done = true;
            }
        }
        for (std::size_t i = 0; !done && i < n; ++i) {
            if (any[i] != 0) {
                hold = hold_frames;
                a = std::min(a + attack_increment, 1.0f);
            } else if (hold > 0) {
                --hold;
            } else {
                a = std::max(a - release_increment, 0.0f);
            }
            depth_db.advance();
        }
        amount = a;
        hold_counter = hold;
        const float gain = block_gain(amount, depth_db.value, pow10_);
        // The gain moves in a straight line and lands exactly on gain at the block's last frame.
        // From 1 to 0.5 over 4 frames it gives 0.875, 0.75, 0.625, 0.5.
        const float slope = (gain - previous_gain) / static_cast<float>(n);
        for (std::size_t j = 1; j <= n; ++j)
            gains[start + j - 1] = j == n ? gain : previous_gain + slope * static_cast<float>(j);
        previous_gain = gain;
    }
}

}  // namespace kx_dsp::duck
