/*
 * Implements a noise gate whose detector follows each frame's loudest channel with a peak
 * envelope, opens and closes with a 3 dB hysteresis and a hold, and moves a 0 to 1 position by
 * fixed attack and release steps. That position sets each block's gain in dB over the range.
 * Gate::process runs the detector serially per control block, between begin_block, which advances
 * the threshold and range ramps, and end_block, which applies the gain and updates the meter.
 * Batch::run does the same for several gates at once, one gate per lane: it copies each gate's
 * state into Detectors, runs detect8 or detect4, and writes the state back in the same begin,
 * detect, end order.
 */
#include "kx_dsp/gate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "block_gain.hpp"
#include "frame_peak.hpp"
#include "kx_dsp/lanes.hpp"
#include "kx_dsp/units.hpp"

namespace kx_dsp::gate {

namespace {

constexpr float kEnvelopeCap = 4.0f;      // +12 dB above full scale
constexpr float kEnvelopeFloor = 1e-20f;  // below this the envelope rests at 0
// The closing threshold lies this many dB below the opening one, so a level near the threshold
// does not flip the gate every frame.
constexpr double kHysteresisDb = 3.0;

// Rounds half away from zero, then saturates into the uint32 range.
std::uint32_t round_u32(double v) { return units::saturate_u32(units::round_half_away(v)); }

// Threshold and range glide over about 50 ms, counted as frames >> 4: at 48000 Hz, 2400 frames
// give 150; any rate giving 31 frames or fewer glides over 1.
std::uint32_t glide_blocks_for(std::uint32_t rate) {
    const std::uint32_t frames = round_u32(rate * 0.05);
    return frames <= 31 ? 1 : frames >> 4;
}

// NaN and negative ranges become 0, which leaves the signal unattenuated.
float sanitise_range(float range_db) { return std::isnan(range_db) ? 0.0f : std::max(range_db, 0.0f); }

// Restarts the ramp only when the target changes, so repeating a setting does not restart a glide
// in progress.
void glide_to(ramp::Ramp& r, float value, std::uint32_t blocks) {
    if (value != r.target) r.set(value, blocks);
}

// The attenuation in dB is exact in double; the gain is rounded once.
float block_gain(float gate_gain, float range_db, units::Pow10Memo& pow10) {
    if (gate_gain == 1.0f) return 1.0f;
    // Position 0.5 with range 40 gives -20 dB and a gain of 10^-1 = 0.1; at -120 dB or below, or
    // for a non-finite result, the gain is exactly 0.
    const double db = -(1.0 - gate_gain) * static_cast<double>(range_db);
    if (!std::isfinite(db) || db <= -120.0) return 0.0f;
    return pow10(db / 20.0);
}

// The detectors of a register of gates (lane l: gate l), in the layout the
// registers load.
struct Detectors {
    // One gate per lane; open and flagged use -1 for true so they match the all-ones masks that
    // vector comparisons yield. A four-lane run loads and stores only the first four entries.
    static constexpr std::size_t kLanes = 8;
    alignas(32) std::array<float, kLanes> env;
    alignas(32) std::array<float, kLanes> coeff;
    alignas(32) std::array<float, kLanes> open_threshold;
    alignas(32) std::array<float, kLanes> close_threshold;
    alignas(32) std::array<float, kLanes> attack;
    alignas(32) std::array<float, kLanes> release;
    alignas(32) std::array<float, kLanes> position;
    alignas(32) std::array<std::int32_t, kLanes> open;     // 0 or -1
    alignas(32) std::array<std::int32_t, kLanes> flagged;  // 0 or -1
    alignas(32) std::array<std::uint32_t, kLanes> hold;
    alignas(32) std::array<std::uint32_t, kLanes> hold_frames;
};

// Float, signed and unsigned vector types of W lanes; the signed type holds comparison masks.
template <std::size_t W>
struct LaneTypes;
template <>
struct LaneTypes<8> {
    using F = lanes::v8f;
    using I = std::int32_t __attribute__((vector_size(32)));
    using U = std::uint32_t __attribute__((vector_size(32)));
};
template <>
struct LaneTypes<4> {
    using F = lanes::v4f;
    using I = lanes::v4i;
    using U = std::uint32_t __attribute__((vector_size(16)));
};

// Eight-float vectors pass only between inlined helpers of one variant.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V, class A>
[[gnu::always_inline]] inline V load(const A& a) {
    // Copies the first sizeof(V) bytes of the array, so a four-lane V reads only lanes 0 to 3.
    V v;
    std::memcpy(&v, a.data(), sizeof v);
    return v;
}

template <class V, class A>
[[gnu::always_inline]] inline void store(A& a, V v) {
    std::memcpy(a.data(), &v, sizeof v);
}

// n frames of `Gate::process`'s detector loop, every lane with the
// operations of that loop (std::max(a, b) is b when a < b, else a;
// std::min(a, b) is b when b < a, else a). peaks holds each frame's peaks of
// all lanes, eight floats a frame.
template <std::size_t W>
[[gnu::always_inline]] inline void detect_lanes(Detectors& d, const float* peaks, std::size_t n) {
    using F = typename LaneTypes<W>::F;
    using I = typename LaneTypes<W>::I;
    using U = typename LaneTypes<W>::U;
    F env = load<F>(d.env);
    F position = load<F>(d.position);
    I open = load<I>(d.open);
    I flagged = load<I>(d.flagged);
    U hold = load<U>(d.hold);
    const F coeff = load<F>(d.coeff);
    const F open_threshold = load<F>(d.open_threshold);
    const F close_threshold = load<F>(d.close_threshold);
    const F attack = load<F>(d.attack);
    const F release = load<F>(d.release);
    const U hold_frames = load<U>(d.hold_frames);
    const F floor = F{} + kEnvelopeFloor;
    const F one = F{} + 1.0f;
    for (std::size_t k = 0; k < n; ++k) {
        F p;
        std::memcpy(&p, peaks + k * Detectors::kLanes, sizeof p);
        const F decayed = env * coeff;
        // This is std::max(peak, env * coeff): the decayed envelope wins only when the peak lies
        // below it.
        env = p < decayed ? decayed : p;
        env = env < floor ? F{} : env;
        // An open lane stays open while env reaches close_threshold; a closed one opens only above
        // open_threshold.
        const I trig = open ? (env >= close_threshold) : (env > open_threshold);
        open = trig;
        const F up = position + attack;
        const F down = position - release;
        const I holding = hold > 0;
        // The scalar loop's three cases: rising to at most 1 when triggered, unchanged while
        // holding, otherwise falling to at least 0.
        position = trig ? (one < up ? one : up) : holding ? position : (down < F{} ? F{} : down);
        // Holding is judged from the old counter: a triggered lane reloads hold_frames and a
        // holding one counts down by one.
        hold = trig ? hold_frames : holding ? hold - 1 : hold;
        // Uses the updated counter, as the scalar check after the decrement does; flagged only
        // ever gains bits.
        flagged = flagged | trig | (hold > 0);
    }
    store(d.env, env);
    store(d.position, position);
    store(d.open, open);
    store(d.flagged, flagged);
    store(d.hold, hold);
}

// Eight lanes only where the AVX2 build runs (lanes::avx2_running).
KX_ISA_VARIANTS void detect8(Detectors& d, const float* peaks, std::size_t n) { detect_lanes<8>(d, peaks, n); }

void detect4(Detectors& d, const float* peaks, std::size_t n) { detect_lanes<4>(d, peaks, n); }

}  // namespace

// rate_hz is at least 1. The envelope decays with a 20 ms time constant, at 48000 Hz a coefficient
// of exp(-1/960), and the mix crossfade lasts 20 ms, 960 frames there.
Gate::Gate(std::uint32_t rate)
    : threshold_db(ramp::Ramp::at(-50.0f)),
      range_db(ramp::Ramp::at(40.0f)),
      mix(ramp::Ramp::at(0.0f)),
      rate_hz(std::max<std::uint32_t>(rate, 1)),
      envelope_coeff(static_cast<float>(std::exp(-1.0 / (rate_hz * 0.02)))),
      open_threshold(0.0f),
      close_threshold(0.0f),
      attack_increment(0.0f),
      release_increment(0.0f),
      hold_frames(0),
      glide_blocks(glide_blocks_for(rate_hz)),
      crossfade_frames(std::max<std::uint32_t>(round_u32(rate_hz * 0.02), 1)) {
    set_times(GateSettings{});
    update_thresholds();
}

void Gate::set_times(const GateSettings& s) {
    // The position moves from 0 to 1 over the attack time and back over the release time, one
    // increment per frame.
    attack_increment = 1.0f / static_cast<float>(units::frames_at_least_one(s.attack_ms, rate_hz));
    release_increment = 1.0f / static_cast<float>(units::frames_at_least_one(s.release_ms, rate_hz));
    // A NaN or negative hold becomes 0; 10 ms at 48000 Hz gives 480 frames.
    const double hold_ms = std::isnan(s.hold_ms) ? 0.0 : std::max(static_cast<double>(s.hold_ms), 0.0);
    hold_frames = round_u32(hold_ms * rate_hz / 1000.0);
    // A running hold never outlasts a newly shortened hold time.
    hold_counter = std::min(hold_counter, hold_frames);
}

// At -50 dB the gate opens above about 0.00316 and, once open, closes below -53 dB, about 0.00224.
void Gate::update_thresholds() {
    const float t = threshold_db.value;
    open_threshold = units::linear_gain(t);
    // Both thresholds follow the setting's own -120 dB floor; the closing one
    // is not floored separately.
    close_threshold =
        open_threshold > 0.0f ? units::pow10_rounded((static_cast<double>(t) - kHysteresisDb) / 20.0) : 0.0f;
}

void Gate::set(bool on, const GateSettings& s, bool hard) {
    set_times(s);
    // A hard set jumps threshold, range and mix at once instead of gliding.
    const std::uint32_t glide = hard ? 0 : glide_blocks;
    const std::uint32_t crossfade = hard ? 0 : crossfade_frames;
    const float range = sanitise_range(s.range_db);
    // Only a switch on from bypass replaces the detector state; a running gate keeps it and glides
    // to the new settings.
    if (on && bypassed()) {
        // Starts open and holding, so that switching on never chops the
        // signal that is already there.
        envelope = 0.0f;
        open = false;
        gate_gain = 1.0f;
        previous_gain = 1.0f;
        hold_counter = hold_frames;
        threshold_db.set(s.threshold_db, 0);
        range_db.set(range, 0);
    } else {
        glide_to(threshold_db, s.threshold_db, glide);
        glide_to(range_db, range, glide);
    }
    // Needed after a jump of the threshold; during a glide begin_block recomputes the thresholds
    // block by block.
    update_thresholds();
    enabled = on;
    mix.set(on ? 1.0f : 0.0f, crossfade);
}

void Gate::continue_from(const Gate& other) {
    // State passes only between two enabled gates, and the hold counter is capped at this gate's
    // own hold time.
    if (!enabled || !other.enabled) return;
    envelope = other.envelope;
    open = other.open;
    gate_gain = other.gate_gain;
    previous_gain = other.previous_gain;
    hold_counter = std::min(hold_frames, other.hold_counter);
}

void Gate::process(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames) {
    if (frames == 0 || bypassed()) return;
    // The last block may be shorter; the detector sees each frame's largest absolute sample,
    // capped at kEnvelopeCap.
    for (std::size_t start = 0; start < frames; start += kControlBlock) {
        const std::size_t n = std::min<std::size_t>(kControlBlock, frames - start);
        const float range = begin_block();

        // The detector's state in locals for the control block.
        float env = envelope;
        bool is_open = open;
        std::uint32_t hold = hold_counter;
        float position = gate_gain;
        bool flagged = open_flag;
        float peaks[kControlBlock];
        detail::frame_peaks<false>(buffer, stride, channels, start, n, kEnvelopeCap, peaks);
        for (std::size_t i = 0; i < n; ++i) {
            env = std::max(peaks[i], env * envelope_coeff);
            if (env < kEnvelopeFloor) env = 0.0f;
            const bool trig = is_open ? env >= close_threshold : env > open_threshold;
            is_open = trig;
            if (trig) {
                hold = hold_frames;
                position = std::min(position + attack_increment, 1.0f);
            } else if (hold > 0) {
                --hold;
            } else {
                position = std::max(position - release_increment, 0.0f);
            }
            // open_flag is never cleared in this loop.
            if (trig || hold > 0) flagged = true;
        }
        envelope = env;
        open = is_open;
        hold_counter = hold;
        gate_gain = position;
        open_flag = flagged;

        end_block(buffer, stride, channels, start, n, range);
    }
}

float Gate::begin_block() {
    // Thresholds are recomputed only while their ramp runs; the range advances every block and its
    // value goes on to end_block.
    if (threshold_db.running()) {
        threshold_db.advance();
        update_thresholds();
    }
    return range_db.advance();
}

void Gate::end_block(float* buffer, std::size_t stride, std::size_t channels, std::size_t start, std::size_t n,
                     float range) {
    // The old previous_gain and the new gain both go to apply_block_gain, then the new one
    // replaces it.
    const float gain = block_gain(gate_gain, range, pow10_);
    detail::apply_block_gain(buffer, stride, channels, start, n, previous_gain, gain, mix);
    previous_gain = gain;
    // The meter keeps the smallest mix-weighted gain: gain 0.1 at mix 0.5 reads 0.55.
    gain_meter = std::min(gain_meter, (gain - 1.0f) * mix.value + 1.0f);
}

Batch::Batch(std::size_t frames) : Gathered(frames) {}

void Batch::add(Gate& gate, float* buffer, std::size_t stride, std::size_t channels) {
    if (frames_ == 0 || gate.bypassed()) return;
    keep(gate, buffer, stride, channels);
}

void Batch::run() {
    // Lanes without a gate follow silence and stay closed.
    Detectors d{};
    // Peaks are interleaved frame by frame, kWidth floats per frame, lane l at offset l.
    alignas(32) std::array<float, kControlBlock * kWidth> peaks{};
    std::array<float, kWidth> range{};
    for (std::size_t start = 0; start < frames_; start += kControlBlock) {
        const std::size_t n = std::min<std::size_t>(kControlBlock, frames_ - start);
        // Each gate's block begins and its state enters lane l before the lanes run, the order
        // Gate::process uses.
        for (std::size_t l = 0; l < used_; ++l) {
            const Member& m = lanes_[l];
            Gate& g = *m.proc;
            range[l] = g.begin_block();
            d.env[l] = g.envelope;
            d.coeff[l] = g.envelope_coeff;
            d.open_threshold[l] = g.open_threshold;
            d.close_threshold[l] = g.close_threshold;
            d.attack[l] = g.attack_increment;
            d.release[l] = g.release_increment;
            d.position[l] = g.gate_gain;
            d.open[l] = g.open ? -1 : 0;
            d.flagged[l] = g.open_flag ? -1 : 0;
            d.hold[l] = g.hold_counter;
            d.hold_frames[l] = g.hold_frames;
            float own[kControlBlock];
            detail::frame_peaks<false>(m.buffer, m.stride, m.channels, start, n, kEnvelopeCap, own);
            for (std::size_t k = 0; k < n; ++k) peaks[k * kWidth + l] = own[k];
        }
        // Eight lanes only for an eight-wide batch, otherwise four.
        if (width_ == 8)
            detect8(d, peaks.data(), n);
        else
            detect4(d, peaks.data(), n);
        for (std::size_t l = 0; l < used_; ++l) {
            const Member& m = lanes_[l];
            Gate& g = *m.proc;
            // State returns to each gate before end_block, which reads gate_gain.
            g.envelope = d.env[l];
            g.open = d.open[l] != 0;
            g.hold_counter = d.hold[l];
            g.gate_gain = d.position[l];
            g.open_flag = d.flagged[l] != 0;
            g.end_block(m.buffer, m.stride, m.channels, start, n, range[l]);
        }
    }
    // The batch is emptied, so gates must be added again before the next run.
    used_ = 0;
}

}  // namespace kx_dsp::gate
