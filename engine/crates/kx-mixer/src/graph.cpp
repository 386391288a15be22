// Graph construction: the only place the graph allocates.
#include "kx_mixer/graph.hpp"

#include <algorithm>

#include "kx_dsp/units.hpp"

namespace kx_mixer::graph {

namespace {

using kx_dsp::ramp::Ramp;
using kx_dsp::units::linear_gain;

// Linear gain of -3 dB: its square is 0.5, so when the mono fold sets all four coefficients to it,
// each side takes both channels at half power.
constexpr float kMinus3Db = 0.70710677f;

// A strip with no channel map is mono, and a longer map is cut to kMaxChannels; a bus asking for 0
// channels likewise gets 1.
std::size_t strip_channels(const StripSpec& s) {
    return s.channel_map.empty() ? 1 : std::min(s.channel_map.size(), kMaxChannels);
}

std::size_t bus_channels(const BusSpec& b) { return b.channels == 0 ? 1 : std::min(b.channels, kMaxChannels); }

// The groups that duck a strip: its mask within groups 1..4, never the group
// it keys itself.
std::uint8_t ducking_mask(std::uint8_t duck_groups, std::uint8_t priority_group) {
    // Only the low four bits count, one per group 1..4, and the strip's own group bit is then
    // cleared. Example: duck_groups 0x0B with priority_group 2 gives 0x0B & ~0x02 = 0x09, while
    // priority 0 clears nothing.
    std::uint8_t mask = duck_groups & 0x0F;
    if (priority_group >= 1 && priority_group <= kGroups) mask &= static_cast<std::uint8_t>(~(1u << (priority_group - 1)));
    return mask;
}

// Each maker builds the processor and hands it the spec's starting settings before it is moved
// into its strip or bus.
kx_dsp::eq::Eq make_eq(std::size_t channels, std::uint32_t rate, bool on, const EqBands& bands) {
    kx_dsp::eq::Eq eq(channels, rate);
    eq.set(on, bands, true);
    return eq;
}

kx_dsp::denoise::Denoise make_denoise(std::size_t channels, std::uint32_t rate, bool on, float amount) {
    kx_dsp::denoise::Denoise d(channels, rate);
    d.set(on, true, amount);
    return d;
}

kx_dsp::gate::Gate make_gate(std::uint32_t rate, const GateSettings& s) {
    kx_dsp::gate::Gate g(rate);
    g.set(s.enabled, s, true);
    return g;
}

kx_dsp::comp::Comp make_comp(std::uint32_t rate, const CompSettings& s) {
    kx_dsp::comp::Comp c(rate);
    c.set(s.enabled, s, true);
    return c;
}

kx_dsp::limiter::Limiter make_limiter(std::size_t channels, std::uint32_t rate, bool on, float ceiling_db) {
    kx_dsp::limiter::Limiter l(channels, rate);
    l.set(on, true, ceiling_db);
    return l;
}

}  // namespace

// If the ducking mask comes out empty, the strip gets a duck depth of 0 dB whatever its spec says.
// `work` and `out` are sized from the member `channels`, so that member must be declared before
// them. `out` has at least two channels, so a mono strip still has a stereo pair.
Strip::Strip(const StripSpec& s, std::uint32_t rate, const kx_dsp::duck::DuckTimes& times, bool any_solo)
    : denoise(make_denoise(strip_channels(s), rate, s.denoise_enabled, s.denoise_amount)),
      detector(rate, s.duck_threshold_db),
      limiter(make_limiter(strip_channels(s), rate, s.limiter_enabled, s.limiter_ceiling_db)),
      eq(make_eq(strip_channels(s), rate, s.eq_enabled, s.eq_bands)),
      gate(make_gate(rate, s.gate)),
      comp(make_comp(rate, s.comp)),
      ducker(rate, times, ducking_mask(s.duck_groups, s.priority_group) != 0 ? s.duck_depth_db : 0.0f),
      input_port(s.input_port),
      channels(strip_channels(s)),
      work(channels, kMaxFrames),
      out(std::max<std::size_t>(2, channels), kMaxFrames),
      key(kMaxFrames, 0),
      denoise_amount(s.denoise_amount),
      denoise_enabled(s.denoise_enabled),
      gate_settings(s.gate),
      comp_settings(s.comp),
      eq_bands(s.eq_bands),
      eq_enabled(s.eq_enabled),
      id(s.strip_id),
      pan(s.pan),
      fader_db(s.fader_db),
      duck_threshold_db(s.duck_threshold_db),
      duck_depth_db(s.duck_depth_db),
      priority_group(s.priority_group),
      duck_groups(s.duck_groups),
      mute(s.mute),
      solo(s.solo),
      mono(s.mono),
      channel_select(s.channel_select) {
    // Slots past `channels` keep their old values, and an empty map gives the single slot the
    // value 0.
    for (std::size_t k = 0; k < channels; ++k) channel_map[k] = s.channel_map.empty() ? 0 : s.channel_map[k];
    set_fold(0);
    input_gain = Ramp::at(linear_gain(s.input_gain_db));
    fader = Ramp::at(linear_gain(s.fader_db));
    // A strip starts audible only when it is unmuted and either soloed or no strip is soloed, so
    // with one soloed strip in the graph every unsoloed strip starts at 0.
    audible = Ramp::at(!mute && (solo || !any_solo) ? 1.0f : 0.0f);
    mute_ramp = Ramp::at(mute ? 0.0f : 1.0f);
    const kx_dsp::pan::StereoGains g = pan_gains();
    pan_left = Ramp::at(g.left);
    pan_right = Ramp::at(g.right);
}

// The four coefficients default to identity (1, 0, 0, 1). channel_select 1, and any value of 2 or
// more, each have their own set and win over mono, which sets all four to -3 dB. Each ramp
// receives the same `length`.
void Strip::set_fold(std::uint32_t length) {
    float t0 = 1.0f, t1 = 0.0f, t2 = 0.0f, t3 = 1.0f;
    if (channel_select >= 2) {
        t0 = 0.0f, t1 = 1.0f, t2 = 0.0f, t3 = 1.0f;
    } else if (channel_select == 1) {
        t0 = 1.0f, t1 = 0.0f, t2 = 1.0f, t3 = 0.0f;
    } else if (mono) {
        t0 = t1 = t2 = t3 = kMinus3Db;
    }
    r0.set(t0, length);
    r1.set(t1, length);
    r2.set(t2, length);
    r3.set(t3, length);
}

// Two channels use balance and one channel uses mono panning; wider strips ignore pan and get
// unity on both sides.
kx_dsp::pan::StereoGains Strip::pan_gains() const {
    if (channels == 2) return kx_dsp::pan::balance(pan);
    if (channels == 1) return kx_dsp::pan::mono_pan(pan);
    return {1.0f, 1.0f};
}

// A muted bus starts with both its fader ramp and its mute ramp at 0 instead of the fader gain;
// mono is a 0-or-1 ramp.
Bus::Bus(const BusSpec& s, std::uint32_t rate)
    : outputs(s.outputs),
      limiter(make_limiter(bus_channels(s), rate, s.limiter_enabled, s.limiter_ceiling_db)),
      eq(make_eq(bus_channels(s), rate, s.eq_enabled, s.eq_bands)),
      comp(make_comp(rate, s.comp)),
      buffer(bus_channels(s), kMaxFrames),
      channels(bus_channels(s)),
      fader(Ramp::at(s.mute ? 0.0f : linear_gain(s.fader_db))),
      mute_ramp(Ramp::at(s.mute ? 0.0f : 1.0f)),
      mono(Ramp::at(s.mono ? 1.0f : 0.0f)),
      comp_settings(s.comp),
      eq_bands(s.eq_bands),
      eq_enabled(s.eq_enabled),
      id(s.bus_id),
      fader_db(s.fader_db),
      mute(s.mute) {
    const kx_dsp::pan::StereoGains g = kx_dsp::pan::balance(s.balance);
    balance_left = Ramp::at(g.left);
    balance_right = Ramp::at(g.right);
}

// A sample rate of 0 is raised to 1 before the 20 ms and 5 ms ramp lengths and the RMS bin are
// derived from it.
Graph::Graph(GraphSpec spec)
    : duck_attack_ms(spec.duck_attack_ms),
      duck_hold_ms(spec.duck_hold_ms),
      duck_release_ms(spec.duck_release_ms),
      ducking_enabled(spec.ducking_enabled),
      generation(spec.generation),
      rate(std::max<std::uint32_t>(spec.sample_rate, 1)),
      long_ramp(kx_dsp::ramp::ms_to_samples(rate, 20.0f)),
      short_ramp(kx_dsp::ramp::ms_to_samples(rate, 5.0f)),
      rms_bin(kx_dsp::level::rms_bin_length(rate)) {
    // This is computed before any strip is built, because each strip's starting audibility depends
    // on it.
    any_solo = std::any_of(spec.strips.begin(), spec.strips.end(), [](const StripSpec& s) { return s.solo; });
    const kx_dsp::duck::DuckTimes times{spec.duck_attack_ms, spec.duck_hold_ms, spec.duck_release_ms};

    strips.reserve(spec.strips.size());
    for (const StripSpec& s : spec.strips) strips.emplace_back(s, rate, times, any_solo);
    buses.reserve(spec.buses.size());
    for (const BusSpec& b : spec.buses) buses.emplace_back(b, rate);

    // The matrix is always strips x buses, and spec rows or columns beyond that are ignored.
    // Missing entries become disabled at 0 dB with a silent ramp. A disabled crosspoint keeps its
    // gain_db, but its ramp starts at 0.
    crosspoints.resize(strips.size());
    for (std::size_t i = 0; i < strips.size(); ++i) {
        crosspoints[i].resize(buses.size());
        for (std::size_t j = 0; j < buses.size(); ++j) {
            Xp& x = crosspoints[i][j];
            if (i < spec.crosspoints.size() && j < spec.crosspoints[i].size()) {
                const XpSpec& xs = spec.crosspoints[i][j];
                x.gain_db = xs.gain_db;
                x.enabled = xs.enabled;
                x.ramp = Ramp::at(xs.enabled ? linear_gain(xs.gain_db) : 0.0f);
            } else {
                x = Xp{0.0f, Ramp::at(0.0f), false};
            }
        }
    }

    // Meter channels are numbered strips first, then buses, and each row records its first one.
    // Example: strips of 1 and 2 channels plus one 2-channel bus give firsts 0, 1 and 3, for 5
    // meter channels in total.
    std::size_t meter_channels = 0;
    layout.reserve(strips.size() + buses.size());
    for (const Strip& s : strips) {
        strip_meter_first.push_back(meter_channels);
        layout.push_back(MeterRow{s.channels, s.id, false});
        meter_channels += s.channels;
    }
    for (const Bus& b : buses) {
        bus_meter_first.push_back(meter_channels);
        layout.push_back(MeterRow{b.channels, b.id, true});
        meter_channels += b.channels;
    }

    // Every working buffer is sized for kMaxFrames here, so block processing needs no allocation.
    port_bufs = buffers::PortBufs(spec.output_port_channels, kMaxFrames);
    capture.assign(kMaxFrames, 0.0f);
    for (auto& s : scratch) s.assign(kMaxFrames, 0.0f);
    for (auto& g : group_keys) g.assign(kMaxFrames, 0);
    bus_gathers.assign(buses.size(), 0);

    // Per-entry arrays hold one slot per layout row, and per-channel arrays hold one slot per
    // meter channel.
    const std::size_t entries = layout.size();
    limiter_gr_db.assign(entries, 0.0f);
    duck_level_db.assign(entries, 0.0f);
    keyed_flag.assign(entries, 0);
    key_level.assign(entries, 0.0f);
    comp_gr_db.assign(entries, 0.0f);
    gate_gr_db.assign(entries, 0.0f);
    gate_flag.assign(entries, 0);
    ns_level_db.assign(entries, 0.0f);
    ns_flag.assign(entries, 0);
    input_peak.assign(meter_channels, 0.0f);
    peak.assign(meter_channels, 0.0f);
    rms.assign(meter_channels, 0.0f);
}

}  // namespace kx_mixer::graph
