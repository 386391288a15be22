// One block through the graph, in a fixed order: ducking keys of every strip
// before any strip is ducked; the voice capture before noise suppression; the
// pre-fader tap after the dynamics; meters after the limiter; buses receive
// the strips' final signal.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "kx_dsp/lanes.hpp"
#include "kx_mixer/graph.hpp"

namespace kx_mixer::graph {

namespace {

using buffers::Planar;
using kx_dsp::ramp::Ramp;

constexpr std::size_t kStride = kMaxFrames;
constexpr float kMinus3Db = 0.70710677f;

// The per-sample loops run four frames per SSE register. Each frame gets
// exactly the scalar operations in the scalar order, so every result is the
// same as frame by frame.
using kx_dsp::lanes::load4;
using kx_dsp::lanes::store4;
using kx_dsp::lanes::v4f;
using kx_dsp::lanes::v4i;

// Largest absolute sample; NaN samples are ignored (they never compare
// larger), so the lanes' maxima combine to the same value in any order.
float peak_of(const float* x, std::size_t n) {
    v4f m4 = {0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const v4f a = reinterpret_cast<v4f>(reinterpret_cast<v4i>(load4(x + t)) & 0x7FFFFFFF);
        m4 = a > m4 ? a : m4;
    }
    float m = 0.0f;
    for (int k = 0; k < 4; ++k) m = m4[k] > m ? m4[k] : m;
    for (; t < n; ++t) {
        const float a = std::fabs(x[t]);
        m = a > m ? a : m;
    }
    return m;
}

void fill(Ramp& r, std::vector<float>& s, std::size_t n) { r.fill(std::span<float>(s.data(), n)); }

void multiply(float* x, const float* g, std::size_t n) {
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) store4(x + t, load4(x + t) * load4(g + t));
    for (; t < n; ++t) x[t] *= g[t];
}

// y = x * g.
void product(float* y, const float* x, const float* g, std::size_t n) {
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) store4(y + t, load4(x + t) * load4(g + t));
    for (; t < n; ++t) y[t] = x[t] * g[t];
}

// y = x * g * h, multiplied left to right.
void product3(float* y, const float* x, const float* g, const float* h, std::size_t n) {
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) store4(y + t, load4(x + t) * load4(g + t) * load4(h + t));
    for (; t < n; ++t) y[t] = x[t] * g[t] * h[t];
}

// dst += src * gain, per frame.
void add_product(float* dst, const float* src, const float* gain, std::size_t n) {
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) store4(dst + t, load4(dst + t) + load4(src + t) * load4(gain + t));
    for (; t < n; ++t) dst[t] += src[t] * gain[t];
}

// dst += src * gain with one gain for the block (a resting send ramp: the
// same products as with its filled value).
void add_scaled(float* dst, const float* src, float gain, std::size_t n) {
    const v4f g = {gain, gain, gain, gain};
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) store4(dst + t, load4(dst + t) + load4(src + t) * g);
    for (; t < n; ++t) dst[t] += src[t] * gain;
}

// A mono bus's share of a stereo or mono strip: dst += k (a x), then
// dst += k (b x), per frame.
void add_fold(float* dst, const float* a, const float* b, const float* x, float k, std::size_t n) {
    const v4f kk = {k, k, k, k};
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const v4f xx = load4(x + t);
        v4f d = load4(dst + t) + kk * (load4(a + t) * xx);
        d = d + kk * (load4(b + t) * xx);
        store4(dst + t, d);
    }
    for (; t < n; ++t) {
        dst[t] += k * (a[t] * x[t]);
        dst[t] += k * (b[t] * x[t]);
    }
}

// The limiter's lowest gain of the block in dB, at most 0; the meter is reset.
float take_limiter_reduction(kx_dsp::limiter::Limiter& l) {
    const float g = l.gain_meter;
    l.gain_meter = 1.0f;
    return g < 1.0f ? 20.0f * std::log10(std::max(g, 0.000001f)) : 0.0f;
}

// The compressor's reduction for the block, once its batch has run; the
// meter is reset. A compressor bypassed throughout kept its meter at 0.
float take_comp_reduction(kx_dsp::comp::Comp& c) {
    const float gr = c.gr_meter_db;
    c.gr_meter_db = 0.0f;
    return c.bypassed() ? 0.0f : gr;
}

// Eight-float vectors pass only between inlined helpers of one variant.
#pragma GCC diagnostic ignored "-Wpsabi"

using kx_dsp::lanes::v8f;

[[gnu::always_inline]] inline v8f load8(const float* p) {
    v8f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store8(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline v4f load_lanes(const float* p, v4f) { return load4(p); }
[[gnu::always_inline]] inline v8f load_lanes(const float* p, v8f) { return load8(p); }
[[gnu::always_inline]] inline void store_lanes(float* p, v4f v) { store4(p, v); }
[[gnu::always_inline]] inline void store_lanes(float* p, v8f v) { store8(p, v); }

// Four registers of frames of both bus channels, from `t` on, summed over
// every strip at its resting send gain: eight independent chains of
// additions, each frame's in strip order.
template <class V>
[[gnu::always_inline]] inline void gather_run(float* d0, float* d1, const std::vector<Strip>& strips,
                                              const std::vector<std::vector<Xp>>& crosspoints, std::size_t j,
                                              std::size_t t) {
    constexpr std::size_t w = sizeof(V) / sizeof(float);
    float* l = d0 + t;
    float* r = d1 + t;
    V l0 = load_lanes(l, V{}), l1 = load_lanes(l + w, V{}), l2 = load_lanes(l + 2 * w, V{}),
      l3 = load_lanes(l + 3 * w, V{});
    V r0 = load_lanes(r, V{}), r1 = load_lanes(r + w, V{}), r2 = load_lanes(r + 2 * w, V{}),
      r3 = load_lanes(r + 3 * w, V{});
    for (std::size_t i = 0; i < strips.size(); ++i) {
        const float v = crosspoints[i][j].ramp.value;
        if (v == 0.0f) continue;
        const V g = V{} + v;
        const float* a = strips[i].out.channel(0) + t;
        const float* b = strips[i].out.channel(1) + t;
        l0 = l0 + load_lanes(a, V{}) * g;
        l1 = l1 + load_lanes(a + w, V{}) * g;
        l2 = l2 + load_lanes(a + 2 * w, V{}) * g;
        l3 = l3 + load_lanes(a + 3 * w, V{}) * g;
        r0 = r0 + load_lanes(b, V{}) * g;
        r1 = r1 + load_lanes(b + w, V{}) * g;
        r2 = r2 + load_lanes(b + 2 * w, V{}) * g;
        r3 = r3 + load_lanes(b + 3 * w, V{}) * g;
    }
    store_lanes(l, l0);
    store_lanes(l + w, l1);
    store_lanes(l + 2 * w, l2);
    store_lanes(l + 3 * w, l3);
    store_lanes(r, r0);
    store_lanes(r + w, r1);
    store_lanes(r + 2 * w, r2);
    store_lanes(r + 3 * w, r3);
}

// A stereo bus's sum of the first two output channels of every strip at
// its resting send gain over frames [first, first + count), frame by frame
// in strip order. Frames of both bus channels stay in registers across all
// strips: thirty-two at a time where AVX2 holds eight floats to a register
// (`wide`), then sixteen, then one at a time.
KX_ISA_VARIANTS void gather_stereo(float* d0, float* d1, const std::vector<Strip>& strips,
                                   const std::vector<std::vector<Xp>>& crosspoints, std::size_t j, std::size_t first,
                                   std::size_t count_frames, bool wide) {
    const std::size_t count = strips.size();
    const std::size_t n = first + count_frames;
    std::size_t t = first;
    for (; wide && t + 32 <= n; t += 32) gather_run<v8f>(d0, d1, strips, crosspoints, j, t);
    for (; t + 16 <= n; t += 16) gather_run<v4f>(d0, d1, strips, crosspoints, j, t);
    for (; t < n; ++t)
        for (std::size_t i = 0; i < count; ++i) {
            const float v = crosspoints[i][j].ramp.value;
            if (v == 0.0f) continue;
            d0[t] += strips[i].out.channel(0)[t] * v;
            d1[t] += strips[i].out.channel(1)[t] * v;
        }
}

}  // namespace

void Graph::meter_channels(kx_dsp::level::RmsIntegrator* integrators, const float* first, std::size_t stride,
                           std::size_t count, std::size_t n, std::size_t at) {
    for (std::size_t k = 0; k < count; ++k) {
        meter_jobs_[meter_queued_++] = MeterJob{&integrators[k], first + k * stride, at + k};
        if (meter_queued_ == kMeterLanes) take_meters(n);
    }
}

void Graph::take_meters(std::size_t n) {
    // Eight channels at a time: each sum still adds its frames in order, but
    // the eight chains of additions overlap. Places without a channel of
    // their own add the first one's again, unused.
    const std::size_t used = meter_queued_;
    meter_queued_ = 0;
    if (used == 0) return;
    std::array<const float*, kMeterLanes> x;
    for (std::size_t l = 0; l < kMeterLanes; ++l) x[l] = meter_jobs_[l < used ? l : 0].samples;
    std::array<float, kMeterLanes> sums{};
    for (std::size_t t = 0; t < n; ++t) {
#pragma GCC unroll 8
        for (std::size_t l = 0; l < kMeterLanes; ++l) sums[l] += x[l][t] * x[l][t];
    }
    for (std::size_t l = 0; l < used; ++l) {
        const MeterJob& job = meter_jobs_[l];
        peak[job.at] = peak_of(job.samples, n);
        if (n > 0)
            job.integrator->add(static_cast<double>(sums[l] / static_cast<float>(n)), static_cast<std::uint32_t>(n),
                                rms_bin);
        rms[job.at] = job.integrator->rms();
    }
}

void Graph::process_rec(std::size_t frames, const buffers::PortBufs& inputs, buffers::PortBufs& outputs,
                        meters::MeterStore* meter_store, record::RecRt* rec) {
    const std::size_t n = std::min(frames, kMaxFrames);

    for (Planar& port : outputs.ports)
        for (std::span<float> ch : port.channels_mut(n)) std::fill(ch.begin(), ch.end(), 0.0f);
    captured = 0;
    for (Bus& b : buses)
        for (std::size_t k = 0; k < b.channels; ++k) std::fill_n(b.buffer.channel(k), n, 0.0f);
    std::array<std::uint32_t, kGroups> counters{};

    gather_keys(n, inputs, counters);
    // The gates, equalisers and compressors of all strips run as batches,
    // and the equalisers and compressors of all buses: their channels (or
    // their detectors) then fill every lane of the registers. A strip's
    // chain is cut around them; the strips never share state, so every
    // strip still gets exactly its own chain's result.
    for (std::size_t i = 0; i < strips.size(); ++i) run_strip_input(i, n);
    kx_dsp::gate::Batch gates(n);
    for (Strip& s : strips) gates.add(s.gate, s.work.data(), kStride, s.channels);
    gates.finish();
    kx_dsp::eq::Batch strip_eqs(n);
    for (std::size_t i = 0; i < strips.size(); ++i) {
        take_gate_meters(i);
        Strip& s = strips[i];
        if (s.eq.active()) strip_eqs.add(s.eq, s.work.data(), kStride);
    }
    strip_eqs.finish();
    // A compressor comes after the ducking gains in its strip's chain but
    // reads none of them.
    kx_dsp::comp::Batch strip_comps(n);
    for (Strip& s : strips) strip_comps.add(s.comp, s.work.data(), kStride, s.channels);
    strip_comps.finish();
    for (std::size_t i = 0; i < strips.size(); ++i) run_strip_output(i, n, counters, rec);
    take_meters(n);
    send_all(n);
    kx_dsp::eq::Batch bus_eqs(n);
    for (std::size_t j = 0; j < buses.size(); ++j) {
        Bus& b = buses[j];
        const std::size_t p = bus_meter_first[j];
        for (std::size_t k = 0; k < b.channels; ++k) input_peak[p + k] = peak_of(b.buffer.channel(k), n);
        if (b.eq.active()) bus_eqs.add(b.eq, b.buffer.data(), kStride);
    }
    bus_eqs.finish();
    kx_dsp::comp::Batch bus_comps(n);
    for (Bus& b : buses) bus_comps.add(b.comp, b.buffer.data(), kStride, b.channels);
    bus_comps.finish();
    for (std::size_t j = 0; j < buses.size(); ++j) run_bus(j, n, outputs, rec);
    take_meters(n);

    if (meter_store) {
        meter_store->write_block(generation, meters::MeterBlock{limiter_gr_db, duck_level_db, keyed_flag, key_level,
                                                                comp_gr_db, gate_gr_db, gate_flag, ns_level_db,
                                                                ns_flag, input_peak, peak, rms});
    }
}

void Graph::gather_keys(std::size_t n, const buffers::PortBufs& inputs, std::array<std::uint32_t, kGroups>& counters) {
    float* s0 = scratch[0].data();
    // The levels of strips that key nothing are followed across strips.
    kx_dsp::duck::TrackBatch tracks(n);
    for (std::size_t i = 0; i < strips.size(); ++i) {
        Strip& s = strips[i];
        const std::size_t m = s.channels;
        const std::size_t o = strip_meter_first[i];
        fill(s.input_gain, scratch[0], n);

        const bool live = s.input_port && *s.input_port < inputs.size();
        for (std::size_t k = 0; k < m; ++k) {
            float* w = s.work.channel(k);
            std::size_t t = 0;
            if (live) {
                const Planar& port = inputs[*s.input_port];
                if (s.channel_map[k] < port.channels) {
                    const float* x = port.channel(s.channel_map[k]);
                    const std::size_t have = std::min(n, port.frames);
                    product(w, x, s0, have);
                    t = have;
                }
            }
            std::fill(w + t, w + n, 0.0f);
            input_peak[o + k] = peak_of(w, n);
        }

        s.keyed = false;
        const std::uint8_t g = s.priority_group;
        const bool candidate = g >= 1 && g <= kGroups && ducking_enabled && live && !s.mute && (s.solo || !any_solo);
        if (candidate && s.fader_db > -120.0f) {
            std::span<std::uint8_t> flags(s.key.data(), n);
            s.detector.process(s.work.data(), kStride, m, flags);
            if (std::any_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f == 1; })) {
                std::uint8_t* gk = group_keys[g - 1].data();
                if (counters[g - 1] == 0) std::fill_n(gk, n, std::uint8_t{0});
                for (std::size_t t = 0; t < n; ++t) gk[t] = static_cast<std::uint8_t>(gk[t] + flags[t]);
                s.keyed = true;
                ++counters[g - 1];
            }
        } else {
            tracks.add(s.detector, s.work.data(), kStride, m);
        }
    }
    tracks.finish();
    for (std::size_t i = 0; i < strips.size(); ++i) {
        kx_dsp::duck::Detector& d = strips[i].detector;
        key_level[i] = std::sqrt(d.level_peak);
        d.level_peak = 0.0f;
    }
}

void Graph::run_strip_input(std::size_t i, std::size_t n) {
    Strip& s = strips[i];
    const std::size_t m = s.channels;

    // Channel select and mono fold on the first two channels.
    if (m >= 2 && !(!s.r0.running() && !s.r1.running() && !s.r2.running() && !s.r3.running() && s.r0.value == 1.0f &&
                    s.r1.value == 0.0f && s.r2.value == 0.0f && s.r3.value == 1.0f)) {
        float* c0 = s.work.channel(0);
        float* c1 = s.work.channel(1);
        for (std::size_t t = 0; t < n; ++t) {
            const float a = c0[t];
            const float b = c1[t];
            const float v0 = s.r0.advance();
            const float v1 = s.r1.advance();
            c0[t] = a * v0 + b * v1;
            const float v2 = s.r2.advance();
            const float v3 = s.r3.advance();
            c1[t] = a * v2 + b * v3;
        }
    }

    if (capture_kind == kCaptureStrip && capture_strip == s.id) {
        const float scale = 1.0f / static_cast<float>(m);
        for (std::size_t t = 0; t < n; ++t) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < m; ++k) sum += s.work.channel(k)[t];
            capture[t] = sum * scale;
        }
        captured = n;
    }

    // Noise suppressor.
    kx_dsp::denoise::Denoise& dn = s.denoise;
    float ns_level = 0.0f;
    bool ns_on = false;
    if (dn.running) {
        dn.process(s.work.data(), kStride, m, n);
        ns_level = dn.fresh ? dn.reduction_meter_db : dn.latest_reduction_db;
        dn.reduction_meter_db = 0.0f;
        dn.fresh = false;
        if (dn.running) {
            ns_on = dn.enabled;
        } else {
            dn.latest_reduction_db = 0.0f;
            ns_level = 0.0f;
        }
    } else {
        dn.reduction_meter_db = 0.0f;
        dn.latest_reduction_db = 0.0f;
        dn.fresh = false;
    }
    ns_level_db[i] = ns_level;
    ns_flag[i] = ns_on ? 1 : 0;

}

void Graph::take_gate_meters(std::size_t i) {
    // A gate bypassed throughout kept its meters at rest.
    kx_dsp::gate::Gate& gate = strips[i].gate;
    const float g = gate.gain_meter;
    const bool open = gate.open_flag;
    gate.gain_meter = 1.0f;
    gate.open_flag = false;
    gate_gr_db[i] = 0.0f;
    gate_flag[i] = 0;
    if (!gate.bypassed()) {
        // log10(1) is exactly 0: an open gate needs no logarithm.
        gate_gr_db[i] = g == 1.0f ? 0.0f : std::min(20.0f * std::log10(std::max(g, 0.000001f)), 0.0f);
        gate_flag[i] = open ? 1 : 0;
    }
}

void Graph::run_strip_output(std::size_t i, std::size_t n, const std::array<std::uint32_t, kGroups>& counters,
                             record::RecRt* rec) {
    Strip& s = strips[i];
    const std::size_t m = s.channels;
    const std::size_t o = strip_meter_first[i];
    float* s0 = scratch[0].data();
    float* s1 = scratch[1].data();
    float* s2 = scratch[2].data();
    float* s3 = scratch[3].data();

    // Gain: fader times mute and solo, then ducking.
    fill(s.fader, scratch[1], n);
    fill(s.audible, scratch[2], n);
    multiply(s1, s2, n);

    std::uint8_t active = s.duck_groups & 0x0F;
    if (s.priority_group >= 1 && s.priority_group <= kGroups)
        active &= static_cast<std::uint8_t>(~(1u << (s.priority_group - 1)));
    for (std::size_t g = 0; g < kGroups; ++g)
        if (counters[g] == 0) active &= static_cast<std::uint8_t>(~(1u << g));
    kx_dsp::duck::Ducker& d = s.ducker;
    if (!d.depth_db.running() && d.depth_db.value == 0.0f && d.previous_gain == 1.0f) {
        d.amount = 0.0f;
        d.hold_counter = 0;
    } else if (!(active == 0 && d.amount == 0.0f && d.hold_counter == 0 && d.previous_gain == 1.0f)) {
        const std::array<std::span<const std::uint8_t>, kGroups> keys{
            std::span<const std::uint8_t>(group_keys[0].data(), n), std::span<const std::uint8_t>(group_keys[1].data(), n),
            std::span<const std::uint8_t>(group_keys[2].data(), n), std::span<const std::uint8_t>(group_keys[3].data(), n)};
        d.process(active, keys, std::span<float>(s2, n));
        multiply(s1, s2, n);
    }
    duck_level_db[i] = d.amount * d.depth_db.value;
    keyed_flag[i] = s.keyed ? 1 : 0;

    comp_gr_db[i] = take_comp_reduction(s.comp);

    // Pre-fader tap: follows mute, not the fader, solo or ducking.
    std::optional<std::size_t> line;
    if (rec) line = rec->find_line(record::kLineStrip, s.id);
    if (rec && rec->pre() && line) {
        fill(s.mute_ramp, scratch[3], n);
        const std::span<const float> gains(s3, n);
        rec->tap(*line, s.work, m, gains, n);
        rec->mix(s.work, m, gains, n);
    } else if (s.mute_ramp.running()) {
        fill(s.mute_ramp, scratch[3], n);
    }

    // Fader, pan or balance, limiter and meters, by width.
    if (m == 1) {
        float* w = s.work.channel(0);
        multiply(w, s1, n);
        if (!s.limiter.bypassed()) s.limiter.process(s.work.data(), kStride, n);
        fill(s.pan_left, scratch[0], n);
        fill(s.pan_right, scratch[2], n);
        float* l = s.out.channel(0);
        float* r = s.out.channel(1);
        product(l, s0, w, n);
        product(r, s2, w, n);
        meter_channels(s.rms.data(), w, kStride, 1, n, o);
    } else if (m == 2) {
        fill(s.pan_left, scratch[0], n);
        fill(s.pan_right, scratch[2], n);
        const float* w0 = s.work.channel(0);
        const float* w1 = s.work.channel(1);
        float* l = s.out.channel(0);
        float* r = s.out.channel(1);
        product3(l, w0, s1, s0, n);
        product3(r, w1, s1, s2, n);
        if (!s.limiter.bypassed()) s.limiter.process(s.out.data(), kStride, n);
        meter_channels(s.rms.data(), s.out.channel(0), kStride, 2, n, o);
    } else {
        for (std::size_t k = 0; k < m; ++k) {
            const float* w = s.work.channel(k);
            product(s.out.channel(k), w, s1, n);
        }
        if (!s.limiter.bypassed()) s.limiter.process(s.out.data(), kStride, n);
        meter_channels(s.rms.data(), s.out.channel(0), kStride, m, n, o);
    }
    limiter_gr_db[i] = take_limiter_reduction(s.limiter);

    // Post-fader tap: a mono strip records its unpanned signal, the mix its panned pair.
    if (rec && !rec->pre() && line) {
        if (m == 1)
            rec->tap(*line, s.work, 1, std::nullopt, n);
        else
            rec->tap(*line, s.out, m, std::nullopt, n);
        rec->mix(s.out, m < 3 ? 2 : m, std::nullopt, n);
    }
}

void Graph::send_all(std::size_t n) {
    // Every bus sums its strips in strip order, frame by frame, so the sums
    // do not depend on how the work is arranged. The common case, a stereo
    // bus fed by mono and stereo strips at resting send gains, keeps frames
    // of the bus in registers across all strips; those buses go through the
    // block a span at a time, all of them over one span of the strips'
    // outputs while it is in the first-level cache.
    bool any = false;
    for (std::size_t j = 0; j < buses.size(); ++j) {
        bool gather = buses[j].channels == 2;
        for (std::size_t i = 0; gather && i < strips.size(); ++i)
            gather = strips[i].channels <= 2 && !crosspoints[i][j].ramp.running();
        bus_gathers[j] = gather ? 1 : 0;
        any = any || gather;
        if (!gather)
            for (std::size_t i = 0; i < strips.size(); ++i) send_one(i, j, n);
    }
    if (!any) return;
    constexpr std::size_t kSpan = 32;
    const bool wide = kx_dsp::lanes::avx2_running();
    for (std::size_t t = 0; t < n; t += kSpan) {
        const std::size_t span = std::min(kSpan, n - t);
        for (std::size_t j = 0; j < buses.size(); ++j)
            if (bus_gathers[j])
                gather_stereo(buses[j].buffer.channel(0), buses[j].buffer.channel(1), strips, crosspoints, j, t,
                              span, wide);
    }
}

void Graph::send_one(std::size_t i, std::size_t j, std::size_t n) {
    Strip& s = strips[i];
    const std::size_t m = s.channels;
    float* x = scratch[1].data();
    Xp& xp = crosspoints[i][j];
    const bool resting = !xp.ramp.running();
    if (resting && xp.ramp.value == 0.0f) return;
    Bus& b = buses[j];
    const std::size_t c = b.channels;
    if (!resting || c == 1) fill(xp.ramp, scratch[1], n);
    if (c == 1) {
        float* dst = b.buffer.channel(0);
        if (m <= 2) {
            add_fold(dst, s.out.channel(0), s.out.channel(1), x, m == 1 ? kMinus3Db : 0.5f, n);
        } else {
            const float k = 1.0f / static_cast<float>(m);
            for (std::size_t ch = 0; ch < m; ++ch) {
                const float* src = s.out.channel(ch);
                for (std::size_t t = 0; t < n; ++t) dst[t] += k * (src[t] * x[t]);
            }
        }
        return;
    }
    // Two-channel buses fold wider strips by parity; wider buses take
    // the channels they have.
    const std::size_t count = m <= 2 ? 2 : c == 2 ? m : std::min(c, m);
    for (std::size_t ch = 0; ch < count; ++ch) {
        const float* src = s.out.channel(ch);
        float* dst = b.buffer.channel(m <= 2 ? ch : c == 2 ? ch % 2 : ch);
        if (resting)
            add_scaled(dst, src, xp.ramp.value, n);
        else
            add_product(dst, src, x, n);
    }
}

void Graph::run_bus(std::size_t j, std::size_t n, buffers::PortBufs& outputs, record::RecRt* rec) {
    Bus& b = buses[j];
    const std::size_t e = strips.size() + j;
    const std::size_t p = bus_meter_first[j];
    const std::size_t c = b.channels;
    float* s0 = scratch[0].data();
    float* s1 = scratch[1].data();
    float* s2 = scratch[2].data();
    float* s3 = scratch[3].data();

    comp_gr_db[e] = take_comp_reduction(b.comp);

    std::optional<std::size_t> line;
    if (rec) line = rec->find_line(record::kLineBus, b.id);
    if (rec && rec->pre() && line) {
        fill(b.mute_ramp, scratch[3], n);
        const std::span<const float> gains(s3, n);
        rec->tap(*line, b.buffer, c, gains, n);
        rec->mix(b.buffer, c, gains, n);
    } else if (b.mute_ramp.running()) {
        fill(b.mute_ramp, scratch[3], n);
    }

    fill(b.fader, scratch[0], n);
    for (std::size_t k = 0; k < c; ++k) multiply(b.buffer.channel(k), s0, n);

    if (c >= 2) {
        // Idle only when the ramp was at rest at 0 before this block: a
        // release that lands on 0 inside the block still folds its earlier
        // frames.
        const bool idle = !b.mono.running() && b.mono.value == 0.0f;
        if (!idle) fill(b.mono, scratch[1], n);
        fill(b.balance_left, scratch[2], n);
        float* c0 = b.buffer.channel(0);
        float* c1 = b.buffer.channel(1);
        for (std::size_t t = 0; t < n; ++t) {
            float a = c0[t];
            float bb = c1[t];
            if (!idle) {
                const float mid = 0.5f * (bb + a);
                bb = bb + s1[t] * (mid - bb);
                a = a + s1[t] * (mid - a);
            }
            const float right = b.balance_right.advance();
            c0[t] = a * s2[t];
            c1[t] = bb * right;
        }
    }

    if (!b.limiter.bypassed()) b.limiter.process(b.buffer.data(), kStride, n);
    meter_channels(b.rms.data(), b.buffer.channel(0), kStride, c, n, p);
    limiter_gr_db[e] = take_limiter_reduction(b.limiter);

    if (rec && !rec->pre() && line) {
        rec->tap(*line, b.buffer, c, std::nullopt, n);
        rec->mix(b.buffer, c, std::nullopt, n);
    }

    for (const OutputSpec& os : b.outputs) {
        if (os.port >= outputs.size()) continue;
        Planar& port = outputs[os.port];
        if (os.first_channel >= port.channels) continue;  // also keeps first + k from wrapping
        const std::size_t have = std::min(n, port.frames);
        for (std::size_t k = 0; k < c; ++k) {
            const std::size_t pc = os.first_channel + k;
            if (pc >= port.channels) break;
            std::copy_n(b.buffer.channel(k), have, port.channel(pc));
        }
    }
}

}  // namespace kx_mixer::graph
