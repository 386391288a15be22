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

namespace {

// i mod w for i below 2 w.
inline std::size_t wrap(std::size_t i, std::size_t w) { return i >= w ? i - w : i; }

}  // namespace

void Limiter::process(float* buffer, std::size_t stride, std::size_t frames) {
    if (bypassed()) return;
    const std::size_t L = lookahead_;
    const std::size_t W = window_len;
    // The running state lives in locals for the block: the samples written
    // through `buffer` could otherwise alias the members, and every frame
    // would store and reload them.
    ramp::Ramp ceil = ceiling;
    ramp::Ramp fade = mix;
    std::uint64_t prime = priming;
    std::uint64_t pos = position;
    std::size_t head = min_head;
    std::size_t len = min_len;
    double held = held_gain;
    double sum = window_sum;
    std::size_t w_index = window_index;
    std::size_t d_index = delay_index;
    float meter = gain_meter;
    MinEntry* queue = min_queue.data();
    double* win = window.data();
    float* line = delay.data();
    const double release = release_coeff;
    const std::size_t chans = channels;
    for (std::size_t i = 0; i < frames; ++i) {
        const float c = ceil.advance();
        float m_mix;
        if (prime > 0) {
            --prime;
            m_mix = 0.0f;
        } else {
            m_mix = fade.advance();
        }

        float p = 0.0f;
        for (std::size_t ch = 0; ch < chans; ++ch) {
            float& x = buffer[ch * stride + i];
            if (!std::isfinite(x) || std::fabs(x) < units::kSmallestNormal) x = 0.0f;
            p = std::max(p, std::fabs(x));
        }
        const float r = p <= c ? 1.0f : c / p;

        // Sliding minimum. The expired head goes first so that the ring of W
        // entries never has to hold W + 1 of them; head and length then stay
        // below W, so one subtraction replaces the modulo.
        while (len > 0 && queue[head].position + W <= pos) {
            head = head + 1 == W ? 0 : head + 1;
            --len;
        }
        while (len > 0) {
            const std::size_t tail = wrap(head + len - 1, W);
            if (queue[tail].gain < r) break;
            --len;
        }
        queue[wrap(head + len, W)] = MinEntry{pos, r};
        ++len;
        const double m = queue[head].gain;
        ++pos;

        if (m <= held || m - held < kSettled)
            held = m;
        else
            held += (m - held) * release;

        sum += held - win[w_index];
        win[w_index] = held;
        w_index = w_index + 1 == W ? 0 : w_index + 1;
        const float g = static_cast<float>(std::min(sum / static_cast<double>(W), 1.0));

        if (m_mix > 0.0f) meter = std::min(meter, g);

        for (std::size_t ch = 0; ch < chans; ++ch) {
            float& slot = line[ch * L + d_index];
            const float d = slot;
            float& x = buffer[ch * stride + i];
            slot = x;
            const float y = std::clamp(d * g, -c, c);
            if (m_mix >= 1.0f)
                x = y;
            else if (m_mix > 0.0f)
                x = (1.0f - m_mix) * x + m_mix * y;
        }
        d_index = d_index + 1 == L ? 0 : d_index + 1;
    }
    ceiling = ceil;
    mix = fade;
    priming = prime;
    position = pos;
    min_head = head;
    min_len = len;
    held_gain = held;
    window_sum = sum;
    window_index = w_index;
    delay_index = d_index;
    gain_meter = meter;
    if (bypassed()) reset();
}

}  // namespace kx_dsp::limiter
