/*
 * Turns diagnostics into single text lines and protocol records. health_line renders a
 * DiagSnapshot summary, then counters per device, then any gain stages that are limiting.
 * history_line renders one stored Second, and diag_second copies a Second into its RPC form.
 * clean_note shortens a free-text note and blanks invisible characters. Ages are measured against
 * an uptime the caller passes in and floored at zero.
 */
#include "kx_engine/diag/lines.hpp"

#include <cstdio>
#include <limits>

#include "kx_proto/unicode.hpp"

namespace kx_engine::diag {
namespace {

// A fixed number of decimals; an exact half goes to the even digit, as the
// C library rounds in the default mode.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Pads minutes and seconds: 5 becomes "05", 42 stays "42".
std::string two_digits(std::uint64_t v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

// Seconds since the record was taken; a record stamped later than uptime_s gives 0.
std::uint64_t age_of(const Second& s, std::uint64_t uptime_s) { return uptime_s > s.uptime_s ? uptime_s - s.uptime_s : 0; }

// Controls, zero-width and direction marks, line and paragraph separators, the byte-order mark and
// annotation characters: none of these show as text, so clean_note replaces them.
bool invisible(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string health_line(const kx_proto::rpc::DiagSnapshot& s) {
    using std::to_string;
    // The snapshot carries the master's key; its device entry has the name.
    std::string master = s.master;
    // If no device key matches, the raw key stays as the name; if several match, the last one
    // wins.
    for (const auto& d : s.devices)
        if (d.key == s.master) master = d.name;
    // Uptime split: 3725 s prints as 1h02m05s; hours are not wrapped at 24.
    std::string out = "health: up " + to_string(s.uptime_s / 3600) + "h" + two_digits(s.uptime_s / 60 % 60) + "m" +
                      two_digits(s.uptime_s % 60) + "s, window " + fixed(s.window_s, 0) + " s, " +
                      to_string(s.sample_rate) + " Hz / " + to_string(s.block_frames) + ", master " + master +
                      (s.internal_clock ? " (internal clock)" : "") + ", audio CPU " + fixed(s.audio_cpu_percent, 1) +
                      " % of one core, cycle p50 " + to_string(s.cycle_us_p50) + " µs p99 " +
                      to_string(s.cycle_us_p99) + " µs max " + to_string(s.cycle_us_max) + " µs, " +
                      to_string(s.cycles) + " cycles, xruns " + to_string(s.xruns) + ", master stalls " +
                      to_string(s.master_stalls);
    for (const auto& d : s.devices) {
        out += " | " + d.name + " [" + d.key + "]: underrun " + to_string(d.underrun_frames) + ", dropped " +
               to_string(d.dropped_frames) + ", resyncs " + to_string(d.resyncs) + ", device xruns " +
               to_string(d.device_xruns);
        // Optional fields appear only when set. The target adds "/N" on its own, so it reads "fill
        // 480/512" when both are present.
        if (d.fill_frames) out += ", fill " + to_string(*d.fill_frames);
        if (d.target_frames) out += "/" + to_string(*d.target_frames);
        if (d.state) out += ", " + *d.state;
        // Printed only when both ppm and drift are known.
        if (d.ppm && d.drift_ppm) out += ", ppm " + fixed(*d.ppm, 0) + " (drift " + fixed(*d.drift_ppm, 0) + ")";
    }
    std::string limiting;
    for (const auto& g : s.gain_reduction) {
        // Compared as the 32-bit value it is: exactly -0.05 dB is not limiting.
        if (!(g.db < -0.05f)) continue;
        if (!limiting.empty()) limiting += ", ";
        limiting += g.kind + " " + to_string(g.id) + " " + fixed(double(g.db), 1) + " dB";
    }
    // The whole section is left out when no stage is limiting.
    if (!limiting.empty()) out += " | limiting: " + limiting;
    return out;
}

std::string history_line(const Second& second, std::uint64_t uptime_s, const NameLookup& name) {
    using std::to_string;
    std::string out = "t-" + to_string(age_of(second, uptime_s)) + "s: xruns " + to_string(second.xruns) +
                      ", master stalls " + to_string(second.master_stalls) +
                      (second.internal_clock ? ", internal clock" : "");
    for (const auto& p : second.ports) {
        // Without a lookup the key stands in as the name; underrun frames are labelled "silence"
        // here.
        out += " | " + (name ? name(p.key) : p.key) + " [" + p.key + "]: silence " +
               to_string(p.counts.underrun_frames) + ", dropped " + to_string(p.counts.dropped_frames) +
               ", resyncs " + to_string(p.counts.resyncs) + ", device xruns " + to_string(p.counts.device_xruns);
        // Fill, target and ppm are written only for ports whose state is known.
        if (p.state)
            out += ", " + std::string(port_state_word(*p.state)) + " fill " + to_string(p.fill_frames) + "/" +
                   to_string(p.target_frames) + " ppm " + fixed(p.ppm, 0) + " (drift " + fixed(p.drift_ppm, 0) + ")";
    }
    return out;
}

kx_proto::rpc::DiagSecond diag_second(const Second& second, std::uint64_t uptime_s) {
    kx_proto::rpc::DiagSecond out;
    std::uint64_t age = age_of(second, uptime_s);
    // Clamped rather than truncated: an age above the 32-bit range reports the maximum, not a
    // wrapped small value.
    out.age_s = age > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                 : std::uint32_t(age);
    out.xruns = second.xruns;
    out.master_stalls = second.master_stalls;
    out.internal_clock = second.internal_clock;
    for (const auto& p : second.ports) {
        kx_proto::rpc::DiagPortSecond d;
        d.key = p.key;
        d.underrun_frames = p.counts.underrun_frames;
        d.dropped_frames = p.counts.dropped_frames;
        d.resyncs = p.counts.resyncs;
        d.device_xruns = p.counts.device_xruns;
        // With no known state, these protocol fields stay unset.
        if (p.state) {
            d.state = std::string(port_state_word(*p.state));
            d.fill_frames = p.fill_frames;
            d.target_frames = p.target_frames;
            d.ppm = p.ppm;
            d.drift_ppm = p.drift_ppm;
        }
        out.ports.push_back(std::move(d));
    }
    return out;
}

std::string clean_note(std::string_view note) {
    namespace u = kx_proto::unicode;
    // Cut to the first 200 scalars before cleaning. Each invisible scalar then becomes one space,
    // so the count stays the same, and the ends are trimmed last.
    std::string_view kept = u::first_scalars(note, 200);
    std::string out;
    out.reserve(kept.size());
    for (std::size_t pos = 0; pos < kept.size();) {
        char32_t c = u::next_scalar(kept, pos);
        u::append_utf8(out, invisible(c) ? U' ' : c);
    }
    return std::string(u::trim_white_space(out));
}

}  // namespace kx_engine::diag
