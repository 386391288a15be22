// Diagnostics of the audio path: totals across audio restarts, one second
// of history and the problem lines once a second, the health window and
// the problem mark.
#include "kx_engine/control/diagnostics.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/diag/lines.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
using namespace std::chrono_literals;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
// How often each key's problems, and the health line, reach the log.
constexpr auto PROBLEM_LINE_PERIOD = 60s;
constexpr auto HEALTH_PERIOD = 60s;

// Truncates toward zero and clamps a negative duration to zero, so 1.9 s gives 1 and -0.5 s gives
// 0.
std::uint64_t whole_seconds(Clock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// A port slot's state; none while its port never wrote one. An unknown
// value reads as priming.
std::optional<diag::PortState> slot_state(std::uint8_t v) {
    // The kNoState marker is tested before the range check, so a slot that never got a state
    // yields none even if the marker lies above Lost.
    if (v == audio::PortStats::kNoState) return std::nullopt;
    if (v > static_cast<std::uint8_t>(diag::PortState::Lost)) return diag::PortState::Priming;
    return static_cast<diag::PortState>(v);
}

diag::Counts slot_counts(const audio::PortStats& slot) {
    // Only the three per-port atomics are read here and the fourth count starts at zero;
    // live_totals adds device-thread xruns per key from device_xruns() instead.
    return {slot.underrun_frames.load(relaxed), slot.dropped_frames.load(relaxed), slot.resyncs.load(relaxed), 0};
}

// A key with no entry gives all-zero counts, so a planned device that saw no problem still reports
// zeros.
diag::Counts counts_of(const diag::Totals& t, const std::string& key) {
    auto it = t.ports.find(key);
    return it == t.ports.end() ? diag::Counts{} : it->second;
}

// Port i of a table counts for the i-th planned device of that direction,
// as far as both go.
void add_ports(std::map<std::string, diag::Counts>& into, const std::vector<audio::PortStats>& slots,
               const std::vector<std::string>& keys) {
    const std::size_t n = std::min(slots.size(), keys.size());
    for (std::size_t i = 0; i < n; ++i) {
        const diag::Counts c = slot_counts(slots[i]);
        // operator[] creates a zero entry the first time a key is seen, and the counts are added
        // rather than assigned, so an input port and an output port with the same key sum into one
        // entry.
        diag::Counts& e = into[keys[i]];
        e.underrun_frames += c.underrun_frames;
        e.dropped_frames += c.dropped_frames;
        e.resyncs += c.resyncs;
    }
}

// Rounds to one decimal place, for example 12.34 to 12.3 and 12.36 to 12.4.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// printf rounds to a whole number, so 47.6 prints as "48".
std::string no_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

}  // namespace

// Finds the bucket where the running count first reaches the q share of all counted cycles and
// returns that bucket's upper edge. An empty histogram gives 0.
std::uint32_t cycle_percentile(const std::vector<std::uint64_t>& histogram, double q) {
    std::uint64_t n = 0;
    for (std::uint64_t c : histogram) n += c;
    if (n == 0) return 0;
    // The threshold is ceil(n*q) but at least 1. For n = 7 and q = 0.5 it is 4, so the bucket
    // holding the 4th smallest cycle answers. With q = 0, one sample is still needed.
    const double threshold = std::max(std::ceil(static_cast<double>(n) * q), 1.0);
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < histogram.size(); ++j) {
        sum += histogram[j];
        if (static_cast<double>(sum) < threshold) continue;
        // The first 100 buckets are 10 wide, so bucket 0 gives 10 and bucket 99 gives 1000.
        if (j < 100) return static_cast<std::uint32_t>(10 * (j + 1));
        // Later buckets are 100 wide, so bucket 100 gives 1100 and bucket 101 gives 1200. From
        // bucket 189 on the answer is 10000, because of the cap.
        return static_cast<std::uint32_t>(std::min<std::size_t>(100 * (j + 1) - 9000, 10000));
    }
    return 0;  // unreachable: the last bucket brings the sum to n
}

// Turns thousandths into a fraction rounded to two decimals. For example, 273 becomes 0.273, then
// 27.3, then 27, then 0.27.
float published_load(std::uint32_t thousandths) {
    return std::round(static_cast<float>(thousandths) / 1000.0f * 100.0f) / 100.0f;
}

// Falls back to the key itself when the state holds no device under it, so log lines and snapshots
// always have a name.
std::string Control::device_name(std::string_view key) const {
    auto it = state_.devices.find(std::string(key));
    return it == state_.devices.end() ? std::string(key) : it->second.name;
}

diag::Totals Control::live_totals() const {
    // carried_totals holds counts from earlier audio instances, kept there by carry_totals. With
    // no audio, those carried totals are the whole answer.
    diag::Totals totals = diag_.carried_totals;
    if (!audio_) return totals;
    diag::Totals sample;
    // When stats() gives nothing, only CPU time and device-thread xruns are sampled.
    if (const audio::Stats* s = audio_->stats()) {
        sample.histogram.reserve(s->histogram.size());
        for (const auto& bucket : s->histogram) sample.histogram.push_back(bucket.load(relaxed));
        sample.cycles = s->cycles.load(relaxed);
        sample.xruns = s->xruns.load(relaxed);
        sample.master_stalls = s->master_stalls.load(relaxed);
        // A device used for input and output shares one entry.
        add_ports(sample.ports, s->input_ports, plan_.inputs);
        add_ports(sample.ports, s->output_ports, plan_.outputs);
    }
    sample.cpu_seconds = audio_->cpu_seconds();
    // Keys from device_xruns() get an entry even when no planned port has that key, which is how
    // diag_snapshot comes to list unplanned devices.
    for (const auto& [key, xruns] : audio_->device_xruns()) sample.ports[key].device_xruns += xruns;
    totals.add(sample);
    return totals;
}

void Control::carry_totals() {
    // Folds the current audio's counters into carried_totals so they outlive this audio_. Calling
    // it twice on the same audio_ adds them twice. Without audio nothing changes.
    if (audio_) diag_.carried_totals = live_totals();
}

void Control::second_step(Instant now) {
    // Everything below works on the counts since second_baseline. The baseline only moves at the
    // end, after the history entry and the problem lines have used the same diff.
    const diag::Totals live = live_totals();
    const diag::Totals diff = live.since(diag_.second_baseline);
    audio::Stats* stats = audio_ ? audio_->stats() : nullptr;

    diag::Second second;
    if (stats) {
        const auto add = [&](const std::vector<audio::PortStats>& slots, const std::vector<std::string>& keys) {
            const std::size_t n = std::min(slots.size(), keys.size());
            for (std::size_t i = 0; i < n; ++i) {
                // Ports whose planned key is empty are left out of the history entry.
                if (keys[i].empty()) continue;
                const audio::PortStats& slot = slots[i];
                diag::PortSecond p;
                p.key = keys[i];
                p.counts = counts_of(diff, keys[i]);
                p.ppm = slot.ppm.load(relaxed);
                p.drift_ppm = slot.drift_ppm.load(relaxed);
                p.fill_frames = slot.fill_frames.load(relaxed);
                p.target_frames = slot.target_frames.load(relaxed);
                p.state = slot_state(slot.state.load(relaxed));
                second.ports.push_back(std::move(p));
            }
        };
        add(stats->input_ports, plan_.inputs);
        add(stats->output_ports, plan_.outputs);
    }
    second.uptime_s = whole_seconds(now - engine_start_);
    second.xruns = diff.xruns;
    second.master_stalls = diff.master_stalls;
    // Reads as internal clock when there is no audio at all. With audio but no stats it reads
    // false.
    second.internal_clock = !audio_ || (stats != nullptr && stats->internal_clock.load(relaxed) != 0);
    diag_.history.push(std::move(second));

    auto& logs = diag_.problem_logs;
    // The "xrun" entry tallies master-cycle xruns. Every other entry is a device key tallying its
    // port counts.
    if (diff.xruns > 0) {
        ProblemLog& e = logs["xrun"];
        e.xruns += diff.xruns;
        ++e.seconds;
    }
    for (const auto& [key, c] : diff.ports) {
        // A second whose counts are all zero is skipped, so e.seconds counts only the seconds that
        // had a problem for that key.
        if (c.all_zero()) continue;
        ProblemLog& e = logs[key];
        e.underrun_frames += c.underrun_frames;
        e.dropped_frames += c.dropped_frames;
        e.resyncs += c.resyncs;
        e.device_xruns += c.device_xruns;
        ++e.seconds;
    }

    // Each key's problems reach the log at once the first time, then at
    // most once a minute with what gathered in between.
    struct Report {
        std::string key;
        ProblemLog counts;
        std::string window;
    };
    std::vector<Report> reports;
    for (auto& [key, e] : logs) {
        // A key whose last line already went out, and which has had no problem since, stays silent
        // but keeps its reported_at.
        if (e.seconds == 0) continue;
        if (e.reported_at && now - *e.reported_at < PROBLEM_LINE_PERIOD) continue;
        // Example: a key reported at 100 s that had problems in 5 seconds since gives "5 of the
        // last 60 s" at 160 s.
        std::string window = e.reported_at ? std::to_string(e.seconds) + " of the last " +
                                                 std::to_string(whole_seconds(now - *e.reported_at)) + " s"
                                           : "the last second";
        reports.push_back({key, e, std::move(window)});
        // Counts restart after each line while reported_at moves to now, so the next line for this
        // key waits a full period.
        e = ProblemLog{};
        e.reported_at = now;
    }
    for (const Report& r : reports) {
        using std::to_string;
        if (r.key == "xrun") {
            // cycle_us_max is read before the health reset at the end of this call, so it covers
            // the health window as it stood.
            const std::uint32_t longest = stats ? stats->cycle_us_max.load(relaxed) : 0;
            log(Level::Warn, "xrun: " + to_string(r.counts.xruns) +
                                 " cycle(s) finished after the master's deadline in " + r.window +
                                 " (longest cycle in this health window " + to_string(longest) + " µs)");
        } else {
            log(Level::Warn, "device " + device_name(r.key) + " [" + r.key + "]: " +
                                 to_string(r.counts.underrun_frames) +
                                 " frames of silence inserted (device delivered too little), " +
                                 to_string(r.counts.dropped_frames) + " frames dropped, " +
                                 to_string(r.counts.resyncs) + " resyncs, " + to_string(r.counts.device_xruns) +
                                 " device-thread xruns in " + r.window);
        }
    }

    diag_.second_baseline = live;

    // diag_snapshot(true) moves health_since to now and zeroes cycle_us_max, so the health line
    // comes about once per period.
    if (now - diag_.health_since >= HEALTH_PERIOD) log(Level::Info, diag::health_line(diag_snapshot(true)));
}

// Reports the counts since health_baseline over the time since health_since. With reset, it then
// starts a new window from this snapshot's totals and time.
rpc::DiagSnapshot Control::diag_snapshot(bool reset) {
    const Instant now = this->now();
    const diag::Totals live = live_totals();
    const diag::Totals diff = live.since(diag_.health_baseline);
    const double window = std::chrono::duration<double>(now - diag_.health_since).count();
    audio::Stats* stats = audio_ ? audio_->stats() : nullptr;

    rpc::DiagSnapshot snap;
    std::uint32_t longest = 0;
    // exchange reads and zeroes the maximum in one atomic step, so a longer cycle stored between a
    // separate read and clear cannot be lost.
    if (stats) longest = reset ? stats->cycle_us_max.exchange(0, relaxed) : stats->cycle_us_max.load(relaxed);

    // Device order: planned inputs, then planned outputs not already listed, then any key with
    // counts but no planned port. Duplicates within plan_.inputs are kept.
    std::vector<std::string> keys = plan_.inputs;
    const auto listed = [&keys](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
    for (const auto& k : plan_.outputs)
        if (!listed(k)) keys.push_back(k);
    for (const auto& [k, c] : diff.ports)
        if (!listed(k)) keys.push_back(k);

    // For a key planned both ways the input slot wins. A plan index beyond the slot table gives no
    // slot.
    const auto slot_of = [&](const std::string& key) -> const audio::PortStats* {
        if (!stats) return nullptr;
        const auto index = [&key](const std::vector<std::string>& planned) {
            return static_cast<std::size_t>(std::find(planned.begin(), planned.end(), key) - planned.begin());
        };
        if (std::size_t i = index(plan_.inputs); i < plan_.inputs.size() && i < stats->input_ports.size())
            return &stats->input_ports[i];
        if (std::size_t i = index(plan_.outputs); i < plan_.outputs.size() && i < stats->output_ports.size())
            return &stats->output_ports[i];
        return nullptr;
    };

    for (const auto& key : keys) {
        rpc::DiagDevice d;
        d.key = key;
        d.name = device_name(key);
        const diag::Counts c = counts_of(diff, key);
        d.underrun_frames = c.underrun_frames;
        d.dropped_frames = c.dropped_frames;
        d.resyncs = c.resyncs;
        d.device_xruns = c.device_xruns;
        if (const audio::PortStats* slot = slot_of(key)) {
            // Without a written state, state, ppm, drift and target stay unset. fill_frames is
            // checked on its own against kNoFrames.
            if (auto state = slot_state(slot->state.load(relaxed))) {
                d.state = std::string(diag::port_state_word(*state));
                d.ppm = one_decimal(slot->ppm.load(relaxed));
                d.drift_ppm = one_decimal(slot->drift_ppm.load(relaxed));
                d.target_frames = slot->target_frames.load(relaxed);
            }
            if (const std::uint32_t fill = slot->fill_frames.load(relaxed); fill != audio::PortStats::kNoFrames)
                d.fill_frames = fill;
        }
        snap.devices.push_back(std::move(d));
    }

    if (meters_) meters_->gain_reduction(snap.gain_reduction);

    // Both percentiles come from the histogram difference, so they cover only cycles in this
    // window.
    snap.cycle_us_p50 = cycle_percentile(diff.histogram, 0.5);
    snap.cycle_us_p99 = cycle_percentile(diff.histogram, 0.99);
    snap.uptime_s = whole_seconds(now - engine_start_);
    snap.window_s = window;
    snap.sample_rate = state_.engine.sample_rate;
    snap.block_frames = state_.engine.block_frames;
    snap.master = plan_.master ? *plan_.master : std::string("internal");
    snap.internal_clock = !audio_ || (stats != nullptr && stats->internal_clock.load(relaxed) != 0);
    // Example: 3 CPU seconds in a 60 s window gives 5 percent. A zero-length window gives 0 rather
    // than dividing by zero.
    snap.audio_cpu_percent = window > 0.0 ? diff.cpu_seconds / window * 100.0 : 0.0;
    snap.cycle_us_max = longest;
    snap.cycles = diff.cycles;
    snap.xruns = diff.xruns;
    snap.master_stalls = diff.master_stalls;

    if (reset) {
        diag_.health_baseline = live;
        diag_.health_since = now;
    }
    return snap;
}

rpc::DiagMarkResult Control::mark_problem(std::optional<std::string> note, std::string_view source) {
    rpc::DiagMarkResult result;
    // The snapshot is taken without reset, so a mark leaves the health window and the longest
    // cycle untouched.
    result.snapshot = diag_snapshot(false);
    if (note) {
        std::string cleaned = diag::clean_note(*note);
        // A note that cleans to nothing is dropped rather than logged as an empty quote.
        if (!cleaned.empty()) result.note = std::move(cleaned);
    }
    const std::uint64_t uptime = whole_seconds(now() - engine_start_);

    log(Level::Warn, "==== MARK: audio problem reported (" + std::string(source) + ")" +
                         (result.note ? ": \"" + *result.note + "\"" : std::string()) + " ====");
    log(Level::Warn, "MARK now: " + diag::health_line(result.snapshot));
    const diag::NameLookup names = [this](std::string_view key) { return device_name(key); };
    for (const diag::Second& s : diag_.history)
        log(Level::Warn, "MARK history " + diag::history_line(s, uptime, names));
    log(Level::Warn, "==== MARK end ====");

    result.history_s = static_cast<std::uint32_t>(diag_.history.size());
    // Calls from the app, which dispatch tags "app", get only the result. Marks from any other
    // source also raise a notice.
    if (source != "app") {
        notice(rpc::NoticeLevel::Info, rpc::NoticeCode::ProblemMarked,
               "Audio problem marked in the engine log, with the last " + std::to_string(result.history_s) + " s.");
    }
    for (const diag::Second& s : diag_.history) result.history.push_back(diag::diag_second(s, uptime));
    return result;
}

void Control::port_adapter_line(Instant now) {
    const audio::Stats* s = audio_ ? audio_->stats() : nullptr;
    if (!s) return;
    PortLog& last = diag_.port_log;
    const std::uint64_t silence = s->underrun_frames.load(relaxed);
    const std::uint64_t dropped = s->dropped_frames.load(relaxed);
    // Nothing is logged while neither total has changed since the last line.
    if (silence == last.underrun_frames && dropped == last.dropped_frames) return;
    // The remembered totals stay, so the line follows once the minute is up.
    if (last.at && now - *last.at < PROBLEM_LINE_PERIOD) return;
    // Example: a line logged at 0 s with 100 silence frames. Frames added at 30 s wait, and at 60
    // s the line logs the totals as they are then.
    last = PortLog{silence, dropped, now};
    using std::to_string;
    log(Level::Info, "port adapters: " + to_string(silence) + " frames of silence inserted, " + to_string(dropped) +
                         " frames dropped; master " + to_string(s->frames.load(relaxed)) + " frames in " +
                         to_string(s->cycles.load(relaxed)) + " cycles; first slave input ppm " +
                         no_decimals(s->first_in_ppm.load(relaxed)) + " fill " +
                         no_decimals(s->first_in_fill.load(relaxed)) + " ring " +
                         to_string(s->first_in_ring_frames.load(relaxed)));
}

void Control::publish_stats() {
    const audio::Stats* s = audio_ ? audio_->stats() : nullptr;
    if (!s) return;
    // Both values come from relaxed loads and are compared with what the state last published, not
    // with the previous call.
    const float load = published_load(s->cpu_load.load(relaxed));
    const std::uint64_t xruns = s->xruns.load(relaxed);
    const st::EngineInfo& e = state_.engine;
    // Compared in 32-bit floating point, as published: 0.27 to 0.28 stays.
    if (xruns == e.xruns && std::fabs(load - e.cpu_load) < 0.01f) return;
    // Both fields are written together, so a change in either one republishes both.
    auto published = mutate([load, xruns](st::EngineState& state) -> st::Check {
        state.engine.cpu_load = load;
        state.engine.xruns = xruns;
        return {};
    });
    (void)published;  // cannot be refused
}

}  // namespace kx_engine::control
