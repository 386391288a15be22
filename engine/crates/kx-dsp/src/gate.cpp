#include "kx_dsp/gate.hpp"

#include <algorithm>
#include <cmath>

#include "block_gain.hpp"
#include "frame_peak.hpp"
#include "kx_dsp/units.hpp"

namespace kx_dsp::gate {

namespace {

constexpr float kEnvelopeCap = 4.0f;      // +12 dB above full scale
constexpr float kEnvelopeFloor = 1e-20f;  // below this the envelope rests at 0
constexpr double kHysteresisDb = 3.0;

std::uint32_t round_u32(double v) { return units::saturate_u32(units::round_half_away(v)); }

std::uint32_t glide_blocks_for(std::uint32_t rate) {
    const std::uint32_t frames = round_u32(rate * 0.05);
    return frames <= 31 ? 1 : frames >> 4;
}

float sanitise_range(float range_db) { return std::isnan(range_db) ? 0.0f : std::max(range_db, 0.0f); }

void glide_to(ramp::Ramp& r, float value, std::uint32_t blocks) {
    if (value != r.target) r.set(value, blocks);
}

// The attenuation in dB is exact in double; the gain is rounded once.
float block_gain(float gate_gain, float range_db, units::Pow10Memo& pow10) {
    if (gate_gain == 1.0f) return 1.0f;
    const double db = -(1.0 - gate_gain) * static_cast<double>(range_db);
    if (!std::isfinite(db) || db <= -120.0) return 0.0f;
    return pow10(db / 20.0);
}

}  // namespace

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
    attack_increment = 1.0f / static_cast<float>(units::frames_at_least_one(s.attack_ms, rate_hz));
    release_increment = 1.0f / static_cast<float>(units::frames_at_least_one(s.release_ms, rate_hz));
    const double hold_ms = std::isnan(s.hold_ms) ? 0.0 : std::max(static_cast<double>(s.hold_ms), 0.0);
    hold_frames = round_u32(hold_ms * rate_hz / 1000.0);
    hold_counter = std::min(hold_counter, hold_frames);
}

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
    const std::uint32_t glide = hard ? 0 : glide_blocks;
    const std::uint32_t crossfade = hard ? 0 : crossfade_frames;
    const float range = sanitise_range(s.range_db);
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
    update_thresholds();
    enabled = on;
    mix.set(on ? 1.0f : 0.0f, crossfade);
}

void Gate::continue_from(const Gate& other) {
    if (!enabled || !other.enabled) return;
    envelope = other.envelope;
    open = other.open;
    gate_gain = other.gate_gain;
    previous_gain = other.previous_gain;
    hold_counter = std::min(hold_frames, other.hold_counter);
}

void Gate::process(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames) {
    if (frames == 0 || bypassed()) return;
    for (std::size_t start = 0; start < frames; start += kControlBlock) {
        const std::size_t n = std::min<std::size_t>(kControlBlock, frames - start);

        if (threshold_db.running()) {
            threshold_db.advance();
            update_thresholds();
        }
        const float range = range_db.advance();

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
            if (trig || hold > 0) flagged = true;
        }
        envelope = env;
        open = is_open;
        hold_counter = hold;
        gate_gain = position;
        open_flag = flagged;

        const float gain = block_gain(gate_gain, range, pow10_);
        detail::apply_block_gain(buffer, stride, channels, start, n, previous_gain, gain, mix);
        previous_gain = gain;
        gain_meter = std::min(gain_meter, (gain - 1.0f) * mix.value + 1.0f);
    }
}

}  // namespace kx_dsp::gate
