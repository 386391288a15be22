#include "kx_dsp/limiter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kx_dsp/lanes.hpp"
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
    quiet = 0;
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

using lanes::load4;
using lanes::store4;
using lanes::v4f;
using lanes::v4i;

}  // namespace

void Limiter::process(float* buffer, std::size_t stride, std::size_t frames) {
    if (bypassed()) return;
    for (std::size_t off = 0; off < frames; off += kChunk)
        process_chunk(buffer + off, stride, std::min(kChunk, frames - off));
    if (bypassed()) reset();
}

// One chunk in three passes: the ramps, the cleaned samples and each frame's
// peak; then the serial gain computation; then the delay line and the gain,
// channel by channel. Every frame gets exactly the operations it got when
// all three ran frame by frame, so the output is the same bit for bit; the
// passes over samples run four frames per SSE register.
void Limiter::process_chunk(float* buffer, std::size_t stride, std::size_t frames) {
    const std::size_t L = lookahead_;
    const std::size_t W = window_len;
    std::array<float, kChunk> cs;  // ceiling per frame
    std::array<float, kChunk> ms;  // mix per frame
    std::array<float, kChunk> ps;  // peak per frame
    std::array<float, kChunk> gs;  // gain per frame

    // Ramps. A chunk that starts fully on with a resting ceiling stays so.
    const bool steady = priming == 0 && !mix.running() && mix.value >= 1.0f && !ceiling.running();
    const float steady_ceiling = ceiling.value;  // read only when steady
    const float steady_mix = mix.value;
    // A steady chunk reads its ceiling and mix as one value each.
    if (!steady) {
        for (std::size_t i = 0; i < frames; ++i) {
            cs[i] = ceiling.advance();
            if (priming > 0) {
                --priming;
                ms[i] = 0.0f;
            } else {
                ms[i] = mix.advance();
            }
        }
    }

    // Non-finite and subnormal samples become 0; the peak is the largest
    // magnitude of the frame.
    lanes::fill(ps.data(), 0.0f, frames);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        float* x = buffer + ch * stride;
        std::size_t i = 0;
        for (; i + 4 <= frames; i += 4) {
            const v4f v = load4(x + i);
            const v4f mag = reinterpret_cast<v4f>(reinterpret_cast<v4i>(v) & 0x7FFFFFFF);
            const v4i keep = (mag >= units::kSmallestNormal) & (mag <= std::numeric_limits<float>::max());
            const v4f clean = reinterpret_cast<v4f>(reinterpret_cast<v4i>(v) & keep);
            const v4f cmag = reinterpret_cast<v4f>(reinterpret_cast<v4i>(mag) & keep);
            store4(x + i, clean);
            const v4f p = load4(ps.data() + i);
            store4(ps.data() + i, p < cmag ? cmag : p);
        }
        for (; i < frames; ++i) {
            if (!std::isfinite(x[i]) || std::fabs(x[i]) < units::kSmallestNormal) x[i] = 0.0f;
            ps[i] = std::max(ps[i], std::fabs(x[i]));
        }
    }

    // Sliding minimum, release and moving average: serial. A limiter whose
    // held gain has been 1 for a whole window has only 1 in its window and
    // one entry of 1 in its queue; while every peak stays at or under the
    // ceiling, each frame replaces that entry with its own and adds 1 - 1 to
    // the sum, so every gain of the chunk is the same and is taken once.
    std::uint64_t pos = position;
    std::size_t head = min_head;
    std::size_t len = min_len;
    double held = held_gain;
    double sum = window_sum;
    std::size_t w_index = window_index;
    std::size_t calm = quiet;
    float meter = gain_meter;
    MinEntry* queue = min_queue.data();
    double* win = window.data();
    bool under = calm >= W;
    if (under && steady) {
        // No peak is NaN, so all are at or under the ceiling exactly when
        // the largest is.
        v4f top4 = {0.0f, 0.0f, 0.0f, 0.0f};
        std::size_t i = 0;
        for (; i + 4 <= frames; i += 4) {
            const v4f p = load4(ps.data() + i);
            top4 = top4 < p ? p : top4;
        }
        float top = 0.0f;
        for (int k = 0; k < 4; ++k) top = std::max(top, top4[k]);
        for (; i < frames; ++i) top = std::max(top, ps[i]);
        under = top <= steady_ceiling;
    } else {
        for (std::size_t i = 0; under && i < frames; ++i) under = ps[i] <= cs[i];
    }
    float under_gain = 1.0f;  // every frame's gain of a chunk under the ceiling
    if (under) {
        const float g = static_cast<float>(std::min(sum / static_cast<double>(W), 1.0));
        queue[head] = MinEntry{pos + frames - 1, 1.0f};
        len = 1;
        pos += frames;
        w_index = (w_index + frames) % W;
        under_gain = g;
        if (steady) {
            meter = std::min(meter, g);  // the mix is fully on
        } else {
            std::fill_n(gs.data(), frames, g);
            if (std::any_of(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(frames),
                            [](float m) { return m > 0.0f; }))
                meter = std::min(meter, g);
        }
    }
    for (std::size_t i = 0; !under && i < frames; ++i) {
        const float p = ps[i];
        const float c = steady ? steady_ceiling : cs[i];
        const float r = p <= c ? 1.0f : c / p;
        // The expired head goes first so that the ring of W entries never
        // has to hold W + 1 of them; head and length then stay below W, so
        // one subtraction replaces the modulo.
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
            held += (m - held) * release_coeff;
        calm = held == 1.0 ? std::min(calm + 1, W) : 0;

        sum += held - win[w_index];
        win[w_index] = held;
        w_index = w_index + 1 == W ? 0 : w_index + 1;
        const float g = static_cast<float>(std::min(sum / static_cast<double>(W), 1.0));
        gs[i] = g;
        if ((steady ? steady_mix : ms[i]) > 0.0f) meter = std::min(meter, g);
    }
    position = pos;
    min_head = head;
    min_len = len;
    held_gain = held;
    window_sum = sum;
    window_index = w_index;
    quiet = calm;
    gain_meter = meter;

    // Delay line and gain, in runs that do not wrap the delay ring.
    for (std::size_t ch = 0; ch < channels; ++ch) {
        float* x = buffer + ch * stride;
        float* line = delay.data() + ch * L;
        std::size_t d_index = delay_index;
        for (std::size_t i = 0; i < frames;) {
            const std::size_t run = std::min(frames - i, L - d_index);
            float* slot = line + d_index;
            std::size_t k = 0;
            if (steady) {
                const float c = steady_ceiling;
                const v4f hi = {c, c, c, c};
                const v4f lo = -hi;
                const v4f one_gain = {under_gain, under_gain, under_gain, under_gain};
                for (; k + 4 <= run; k += 4) {
                    const v4f d = load4(slot + k);
                    store4(slot + k, load4(x + i + k));
                    v4f y = d * (under ? one_gain : load4(gs.data() + i + k));
                    y = y < lo ? lo : y;
                    y = hi < y ? hi : y;
                    store4(x + i + k, y);
                }
                // The frames left over; the mix is fully on.
                for (; k < run; ++k) {
                    const std::size_t t = i + k;
                    const float d = slot[k];
                    slot[k] = x[t];
                    x[t] = std::clamp(d * (under ? under_gain : gs[t]), -c, c);
                }
            }
            for (; k < run; ++k) {
                const std::size_t t = i + k;
                const float d = slot[k];
                slot[k] = x[t];
                const float c = cs[t];
                const float y = std::clamp(d * gs[t], -c, c);
                const float m_mix = ms[t];
                if (m_mix >= 1.0f)
                    x[t] = y;
                else if (m_mix > 0.0f)
                    x[t] = (1.0f - m_mix) * x[t] + m_mix * y;
            }
            i += run;
            d_index = d_index + run == L ? 0 : d_index + run;
        }
    }
    delay_index = (delay_index + frames) % L;
}

}  // namespace kx_dsp::limiter
