#include "kx_dsp/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "kx_dsp/units.hpp"

namespace kx_dsp::denoise {

namespace {

constexpr std::uint32_t kMinGcd = 48;       // at most 1000 up-phases
constexpr std::uint32_t kMaxRate = 768000;  // beyond this the rings would be absurd
constexpr std::uint32_t kMinFrame48k = 960;
constexpr std::uint32_t kTapsAt48k = 52;
constexpr std::size_t kChunk = 4096;        // the longest block the graph hands in
constexpr float kInputClip = 4.0f;
constexpr float kToUnit = 3.0517578e-05f;   // 1 / 32768
constexpr float kMeterFloor = 1e-12f;
constexpr float kDeepestReductionDb = -96.0f;
// Extra room of the down stage's ring beyond one window, one frame and the
// pre-filled zeros.
constexpr std::size_t kDownSlack = 964;

std::uint32_t round_frames(double v) {
    return std::max<std::uint32_t>(units::saturate_u32(units::round_half_away(v)), 1);
}

std::size_t pow2_at_least(std::size_t n) {
    std::size_t s = 1;
    while (s < n) s <<= 1;
    return s;
}

// The suppressor's input: clipped, on its 16-bit scale; non-finite as 0.
inline float clip_input(float x) {
    return std::isfinite(x) ? std::clamp(x, -kInputClip, kInputClip) * model::kFullScale : 0.0f;
}

}  // namespace

Denoise::Denoise(std::size_t channels, std::uint32_t rate) : Denoise(channels, rate, model::MODEL()) {}

Denoise::Denoise(std::size_t channels, std::uint32_t rate, const model::Facility& facility)
    : supported(false),
      up_factor(1),
      down_factor(1),
      taps_per_phase(0),
      frame_48k(kMinFrame48k),
      dry_mask(0),
      latency(0),
      mix(ramp::Ramp::at(0.0f)),
      amount(ramp::Ramp::at(1.0f)),
      rate_hz(std::max<std::uint32_t>(rate, 1)),
      mix_frames_(kChunk),
      amount_frames_(kChunk) {
    const std::uint32_t r = rate_hz;
    const std::uint32_t g = std::gcd(r, kModelRate);
    if (g >= kMinGcd && r <= kMaxRate) {
        supported = true;
        up_factor = kModelRate / g;
        down_factor = r / g;
        if (up_factor != 1 || down_factor != 1) taps_per_phase = kTapsAt48k * r / std::min(r, kModelRate);
        frame_48k = (kMinFrame48k + up_factor - 1) / up_factor * up_factor;
    }
    if (taps_per_phase > 0) {
        const std::vector<double> proto = prototype(taps_per_phase, up_factor, r);
        up = Poly(proto, up_factor, down_factor);
        down = Poly(proto, down_factor, up_factor);
    }
    latency = frame_48k / up_factor * down_factor + taps_per_phase;
    priming_length = units::saturate_u32(static_cast<double>(latency) + round_frames(r * 0.05));
    fade_frames = round_frames(r * 0.02);
    meter_period = round_frames(r * 0.01);
    amount_glide = round_frames(r * 0.05);

    const std::size_t dry_size = pow2_at_least(static_cast<std::size_t>(latency) + 1);
    dry_mask = dry_size - 1;
    const std::size_t up_size = pow2_at_least(static_cast<std::size_t>(up.taps_per_phase) + 1);
    const std::size_t down_size = pow2_at_least(static_cast<std::size_t>(down.taps_per_phase) + frame_48k +
                                                up_factor / down_factor + kDownSlack);
    const std::size_t n = std::max<std::size_t>(channels, 1);
    if (supported) handed_.assign(n * kChunk, 0.0f);  // only a wrapper that can run is ever handed over
    chans.reserve(n);
    for (std::size_t c = 0; c < n; ++c)
        chans.push_back(Chan{facility.create_state(), Stage(up_size), Stage(down_size),
                             std::vector<float>(dry_size, 0.0f), {}, 0, {}});
}

void Denoise::reset_channels() {
    for (Chan& ch : chans) {
        ch.up.clear();
        ch.down.clear();
        // The suppressor's frames arrive in whole frames of 480; the zeros
        // in front make the path exactly F samples long at 48 kHz.
        ch.down.written = frame_48k - model::kFrame;
        std::fill(ch.dry.begin(), ch.dry.end(), 0.0f);
        ch.frame_in.fill(0.0f);
        ch.frame_out.fill(0.0f);
        ch.fill = 0;
    }
}

void Denoise::set(bool on, bool hard, float amount_target) {
    const float a = std::isfinite(amount_target) ? std::clamp(amount_target, 0.0f, 1.0f) : 1.0f;
    if (hard)
        amount.set(a, 0);
    else if (a != amount.target)
        amount.set(a, amount_glide);

    if (on && supported) {
        if (running) {
            if (priming == 0 && mix.target != 1.0f) mix.set(1.0f, fade_frames);
        } else {
            // Priming also on a hard set: the filters and the suppressor
            // must fill before anything of theirs is heard.
            reset_channels();
            position = 0;
            mix = ramp::Ramp::at(0.0f);
            running = true;
            priming = std::max<std::uint32_t>(priming_length, 1);
        }
        enabled = true;
        return;
    }
    priming = 0;
    enabled = false;
    if (!hard && fade_frames != 0 && mix.value != 0.0f) {
        mix.set(0.0f, fade_frames);
    } else {
        mix = ramp::Ramp::at(0.0f);
        running = false;
    }
}

void Denoise::continue_from(Denoise& other) {
    // A fading side only plays what another wrapper processed: there is no
    // running suppressor in it to take over.
    if (!other.running || other.successor_ != nullptr || other.rate_hz != rate_hz ||
        other.chans.size() != chans.size())
        return;
    const bool own_on = enabled;
    const float own_amount = amount.target;
    std::swap(*this, other);  // moves of vectors and pointers only: nothing allocated or freed
    set(own_on, false, own_amount);
    successor_ = nullptr;
    publishing_ = true;
    handed_blocks_ = 0;
    handed_frames_ = 0;
    handed_channels_ = 0;
    other.fade_as_side_of(*this);
}

// The old graph is still heard for the length of the mixer's crossfade, and
// what it holds now is this graph's freshly built wrapper: priming, it would
// pass the strip unsuppressed and undelayed. It plays the running wrapper's
// processed blocks instead, so both sides of the crossfade carry the same
// suppressed signal. Should a block of the running wrapper be missing, the
// running wrapper's delayed dry signal, copied here, continues where the
// strip's output left off: no jump back by the latency. Same rate and
// channel count: the rings match, so this only copies samples.
void Denoise::fade_as_side_of(Denoise& successor) {
    for (std::size_t c = 0; c < chans.size() && c < successor.chans.size(); ++c) {
        std::vector<float>& dst = chans[c].dry;
        const std::vector<float>& src = successor.chans[c].dry;
        std::copy_n(src.begin(), std::min(src.size(), dst.size()), dst.begin());
    }
    position = successor.position;
    priming = 0;
    mix = ramp::Ramp::at(1.0f);
    amount = ramp::Ramp::at(0.0f);  // all dry
    running = true;                 // processed for as long as the old graph is
    publishing_ = false;
    successor_ = &successor;
    played_blocks_ = 0;
}

bool Denoise::play_successor(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames) {
    Denoise& s = *successor_;
    const std::uint64_t block = ++played_blocks_;
    const bool handed = s.publishing_ && s.handed_blocks_ == block && s.handed_frames_ == frames;
    if (!handed && s.running) return false;
    // The input goes on into the dry ring, for a later block that has to
    // fall back on it.
    const std::size_t n = std::min(channels, chans.size());
    for (std::size_t c = 0; c < n; ++c) {
        const float* x = buffer + c * stride;
        float* dry = chans[c].dry.data();
        for (std::size_t i = 0; i < frames; ++i) dry[static_cast<std::size_t>(position + i) & dry_mask] = x[i];
    }
    position += frames;
    if (handed) {
        for (std::size_t c = 0; c < std::min(n, s.handed_channels_); ++c)
            std::copy_n(s.handed_.data() + c * kChunk, frames, buffer + c * stride);
    } else {
        // Stopped, the running wrapper leaves its strip unchanged and is not
        // processed: the block passes here unchanged too, and counts as one
        // it sat out.
        s.handed_blocks_ = block;
        s.handed_frames_ = 0;
    }
    return true;
}

void Denoise::publish(const float* buffer, std::size_t stride, std::size_t channels, std::size_t frames) {
    ++handed_blocks_;
    const std::size_t n = std::min(channels, chans.size());
    if (frames > kChunk || handed_.size() < n * kChunk) {
        handed_frames_ = 0;  // longer than any graph's block: the fading side falls back
        handed_channels_ = 0;
        return;
    }
    for (std::size_t c = 0; c < n; ++c) std::copy_n(buffer + c * stride, frames, handed_.data() + c * kChunk);
    handed_frames_ = frames;
    handed_channels_ = n;
}

void Denoise::run_controls(std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        float m;
        if (priming > 0) {
            --priming;
            if (priming == 0) {
                mix.set(1.0f, fade_frames);
                m = mix.advance();
            } else {
                m = mix.value;
            }
        } else {
            m = mix.advance();
        }
        mix_frames_[i] = m;
        amount_frames_[i] = amount.advance();
    }
}

void Denoise::complete_frame(Chan& ch) {
    ch.state->process(ch.frame_in.data(), ch.frame_out.data());
    ch.fill = 0;
    for (float s : ch.frame_out) ch.down.push(s);
}

void Denoise::run_channel(Chan& ch, float* x, std::size_t frames) {
    if (taps_per_phase == 0) {
        run_channel_direct(ch, x, frames);
        return;
    }
    float before = 0.0f;
    float after = 0.0f;
    const std::uint32_t lat = latency;
    for (std::size_t i = 0; i < frames; ++i) {
        const float m = mix_frames_[i];
        const float a = amount_frames_[i];
        const std::uint64_t pos = position + i;
        const float xi = x[i];
        const float d = ch.dry[static_cast<std::size_t>(pos - lat) & dry_mask];
        ch.dry[static_cast<std::size_t>(pos) & dry_mask] = xi;

        ch.up.push(clip_input(xi));
        while (ch.up.read_position < ch.up.written) {
            ch.frame_in[ch.fill++] = ch.up.pull(up);
            if (ch.fill == model::kFrame) complete_frame(ch);
        }
        const float y = ch.down.pull(down) * kToUnit;

        const float w = a == 1.0f ? y : a == 0.0f ? d : d + a * (y - d);
        if (m != 0.0f) x[i] = units::flush_denormal(m == 1.0f ? w : xi + m * (w - xi));

        before += d * d;
        const float e = m != 0.0f ? d + m * (w - d) : d;
        after += e * e;
    }
    energy_before += before;
    energy_after += after;
}

// At the model's rate both conversions are the one-tap identity: a sample
// passes as its dot product gives it (0 + sample, so -0 reads as +0),
// without the up ring, the dot product and the phase division. The samples
// run in stretches that end where a suppressor frame completes; the frame is
// denoised before the stretch's outputs are read, which reads the same
// values as frame by frame: the down stage always holds the position being
// read (its zeros in front keep it a frame ahead) and has room for another
// frame beyond the unread ones.
void Denoise::run_channel_direct(Chan& ch, float* x, std::size_t frames) {
    float before = 0.0f;
    float after = 0.0f;
    const std::uint32_t lat = latency;
    float* dry = ch.dry.data();
    const std::size_t mask = dry_mask;
    Stage& dn = ch.down;
    for (std::size_t i = 0; i < frames;) {
        const std::size_t k = std::min(frames - i, model::kFrame - ch.fill);
        float* in = ch.frame_in.data() + ch.fill;
        for (std::size_t j = 0; j < k; ++j) in[j] = 0.0f + clip_input(x[i + j]);
        ch.fill += k;
        if (ch.fill == model::kFrame) complete_frame(ch);
        const float* ring = dn.ring.data();
        const std::size_t ring_mask = dn.mask;
        const std::uint64_t written = dn.written;
        std::uint64_t read = dn.read_position;
        for (std::size_t j = i; j < i + k; ++j) {
            const float m = mix_frames_[j];
            const float a = amount_frames_[j];
            const std::uint64_t pos = position + j;
            const float xi = x[j];
            const float d = dry[static_cast<std::size_t>(pos - lat) & mask];
            dry[static_cast<std::size_t>(pos) & mask] = xi;
            const float y = (read < written ? 0.0f + ring[static_cast<std::size_t>(read) & ring_mask] : 0.0f) * kToUnit;
            ++read;

            const float w = a == 1.0f ? y : a == 0.0f ? d : d + a * (y - d);
            if (m != 0.0f) x[j] = units::flush_denormal(m == 1.0f ? w : xi + m * (w - xi));

            before += d * d;
            const float e = m != 0.0f ? d + m * (w - d) : d;
            after += e * e;
        }
        dn.read_position = read;
        i += k;
    }
    energy_before += before;
    energy_after += after;
}

void Denoise::meter(std::size_t channels, std::size_t frames) {
    meter_counter += frames;
    if (meter_counter < meter_period) return;
    float reduction = 0.0f;
    const double floor = static_cast<double>(meter_counter) * static_cast<double>(channels) * kMeterFloor;
    if (energy_before > floor && std::isfinite(energy_after))
        reduction = std::clamp(10.0f * std::log10(energy_after / energy_before), kDeepestReductionDb, 0.0f);
    reduction_meter_db = fresh ? std::min(reduction_meter_db, reduction) : reduction;
    latest_reduction_db = reduction;
    fresh = true;
    energy_before = 0.0f;
    energy_after = 0.0f;
    meter_counter = 0;
}

float Denoise::take_reduction_db() {
    float shown = 0.0f;
    if (!running)
        latest_reduction_db = 0.0f;
    else
        shown = fresh ? reduction_meter_db : latest_reduction_db;
    reduction_meter_db = 0.0f;
    fresh = false;
    return shown;
}

void Denoise::process(float* buffer, std::size_t stride, std::size_t channels, std::size_t frames) {
    if (successor_ && play_successor(buffer, stride, channels, frames)) return;
    if (running) {
        const std::size_t n = std::min(channels, chans.size());
        for (std::size_t off = 0; off < frames; off += kChunk) {
            const std::size_t k = std::min(kChunk, frames - off);
            run_controls(k);
            for (std::size_t c = 0; c < n; ++c) run_channel(chans[c], buffer + c * stride + off, k);
            position += k;
        }
        if (!enabled && !mix.running() && mix.value == 0.0f) running = false;
        meter(n, frames);
    }
    if (publishing_) publish(buffer, stride, channels, frames);
}

void prepare_thread() {
    std::unique_ptr<model::State> state = model::MODEL().create_state();
    std::array<float, model::kFrame> in{};
    std::array<float, model::kFrame> out{};
    std::uint32_t s = 1;
    for (int frame = 0; frame < 4; ++frame) {
        for (float& x : in) {
            s = s * 1664525u + 1013904223u;
            x = (static_cast<float>(s >> 8) * 5.9604645e-08f - 0.5f) * 2000.0f;  // 2^-24
        }
        state->process(in.data(), out.data());
    }
}

}  // namespace kx_dsp::denoise
