#include "kx_dsp/limiter.hpp"

#include <algorithm>
#include <cmath>

#include "kx_dsp/units.hpp"

namespace kx_dsp::limiter {

namespace {

std::uint32_t round_frames(double v) {
    return std::max<std::uint32_t>(units::saturate_u32(units::round_half_away(v)), 1);
}

// A release step smaller than this is taken as arrived, so that the held gain
// settles exactly instead of creeping forever.
constexpr double kSettled = 0.000001;

}  // namespace

Limiter::Limiter(std::size_t channel_count, std::uint32_t rate)
    : window_sum(0.0),
      channels(std::clamp<std::size_t>(channel_count, 1, kMaxChannels)),
      window_len(0),
      release_coeff(0.0),
      ceiling(ramp::Ramp::at(1.0f)),
      mix(ramp::Ramp::at(0.0f)),
      fade_frames(0),
      glide_frames(0),
      lookahead_(0) {
    const double r = std::max<std::uint32_t>(rate, 1);
    lookahead_ = round_frames(r * 1.5 / 1000.0);
    window_len = lookahead_ + 1;
    release_coeff = 1.0 - std::exp(-1.0 / (r * 0.06));
    fade_frames = round_frames(r * 0.01);
    glide_frames = round_frames(r * 0.02);
    delay.assign(channels * lookahead_, 0.0f);
    min_queue.assign(window_len, MinEntry{0, 1.0f});
    window.assign(window_len, 1.0);
    reset();
}

void Limiter::reset() {
    std::fill(delay.begin(), delay.end(), 0.0f);
    min_head = 0;
    min_len = 0;
    std::fill(window.begin(), window.end(), 1.0);
    window_index = 0;
    window_sum = static_cast<double>(window_len);
    position = 0;
    delay_index = 0;
    held_gain = 1.0;
    priming = 0;
}

void Limiter::set(bool on, bool hard, float ceiling_db) {
    if (!on) {
        enabled = false;
        mix.set(0.0f, hard ? 0 : fade_frames);
        return;
    }
    const float linear = units::linear_gain(ceiling_db);
    if (enabled || mix.running() || mix.value != 0.0f) {
        if (hard) {
            ceiling.set(linear, 0);
            mix.set(1.0f, 0);
        } else {
            if (linear != ceiling.target) ceiling.set(linear, glide_frames);
            if (mix.target != 1.0f) mix.set(1.0f, fade_frames);
        }
        enabled = true;
        return;
    }
    // From silence: the delay line holds nothing yet, so the wet side starts
    // only once it has filled.
    reset();
    ceiling.set(linear, 0);
    enabled = true;
    if (hard) {
        mix.set(1.0f, 0);
    } else {
        priming = lookahead_;
        mix.set(1.0f, fade_frames);
    }
}

void Limiter::process(float* buffer, std::size_t stride, std::size_t frames) {
    if (bypassed()) return;
    const std::size_t L = lookahead_;
    const std::size_t W = window_len;
    for (std::size_t i = 0; i < frames; ++i) {
        const float c = ceiling.advance();
        float m_mix;
        if (priming > 0) {
            --priming;
            m_mix = 0.0f;
        } else {
            m_mix = mix.advance();
        }

        float p = 0.0f;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            float& x = buffer[ch * stride + i];
            if (!std::isfinite(x) || std::fabs(x) < units::kSmallestNormal) x = 0.0f;
            p = std::max(p, std::fabs(x));
        }
        const float r = p <= c ? 1.0f : c / p;

        // Sliding minimum. The expired head goes first so that the ring of W
        // entries never has to hold W + 1 of them.
        while (min_len > 0 && min_queue[min_head].position + W <= position) {
            min_head = min_head + 1 == W ? 0 : min_head + 1;
            --min_len;
        }
        while (min_len > 0) {
            const std::size_t tail = (min_head + min_len - 1) % W;
            if (min_queue[tail].gain < r) break;
            --min_len;
        }
        min_queue[(min_head + min_len) % W] = MinEntry{position, r};
        ++min_len;
        const double m = min_queue[min_head].gain;
        ++position;

        if (m <= held_gain || m - held_gain < kSettled)
            held_gain = m;
        else
            held_gain += (m - held_gain) * release_coeff;

        window_sum += held_gain - window[window_index];
        window[window_index] = held_gain;
        window_index = window_index + 1 == W ? 0 : window_index + 1;
        const float g = static_cast<float>(std::min(window_sum / static_cast<double>(W), 1.0));

        if (m_mix > 0.0f) gain_meter = std::min(gain_meter, g);

        for (std::size_t ch = 0; ch < channels; ++ch) {
            float& slot = delay[ch * L + delay_index];
            const float d = slot;
            float& x = buffer[ch * stride + i];
            slot = x;
            const float y = std::clamp(d * g, -c, c);
            if (m_mix >= 1.0f)
                x = y;
            else if (m_mix > 0.0f)
                x = (1.0f - m_mix) * x + m_mix * y;
        }
        delay_index = delay_index + 1 == L ? 0 : delay_index + 1;
    }
    if (bypassed()) reset();
}

}  // namespace kx_dsp::limiter
