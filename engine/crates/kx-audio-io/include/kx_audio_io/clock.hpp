#pragma once
// Drift-correcting clock for a ring that is filled or drained at another
// device's clock.
//
// Once per engine block the owning port hands `Controller::update` the
// measured ring fill and the block's duration; the answer is a rate
// correction in ppm for the port's converter (relative ratio
// 1 / (1 + ppm x 1e-6)) or, when the fill has been far off for three blocks,
// a whole number of frames to drop (positive) or insert (negative) at once.
//
// Two modes: latency catch-up (the default) drives the fill to the target
// with a proportional term and an integrator; tracking (catch-up off) keeps
// whatever latency it found, slews the set-point slowly towards the target
// and learns the true drift from the `Observer`'s 4-second fill slope.
//
// Every member is for the audio thread once the port is built: fixed-size
// state, no allocation.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "kx_proto/result.hpp"

namespace kx_audio_io::clock {

struct Params {
    double gain = 20.0;              // ppm per frame of smoothed fill error
    double integrator_scale = 10.0;  // drift term in ppm = integrator x scale
    double target = 0.0;             // wanted fill, frames
    double block = 0.0;              // engine block, frames
    double proportional_limit = 5000.0;
    double total_limit = 50000.0;
    double integrator_limit = 5000.0;
    double fill_floor = -std::numeric_limits<double>::infinity();  // below it: out of range at once
    double slew_scale = std::numeric_limits<double>::quiet_NaN();  // NaN: block / dt
    bool latency_catch_up = true;

    // A secondary-device port at engine rate `rate_hz`; output ports have a
    // fill floor of half a block.
    static Params secondary(double target, double block, double rate_hz, bool output);
    // A virtual-cable port: integrator scale 5, every limit 1000 ppm, the
    // integrator within 200, no fill floor, no slew scale.
    static Params virtual_cable(double target, double block);
};

struct Correction {
    double ppm;
};
struct Shift {
    std::int64_t frames;  // > 0: drop that many frames, < 0: insert them
};
using Output = std::variant<Correction, Shift>;

// Estimates the true clock drift from how the fill moves under the
// corrections that were applied.
class Observer {
public:
    static constexpr std::size_t kSlots = 17;
    static constexpr double kSlotSeconds = 0.25;
    static constexpr double kWarmUpSeconds = 2.0;

    // Feeds one block: the fill, the correction in force (the controller's
    // last output), the block's duration and the slew scale s. Returns a
    // drift estimate in ppm whenever a slot completes with all 17 filled.
    std::optional<double> observe(double fill, double correction, double dt, double s);
    // Moves the history by `delta` frames, for frames the port inserted or
    // removed itself, so the measured slope is not disturbed.
    void shift(double delta);
    // Forgets everything; the next observation starts a new warm-up.
    void reset() { mean_fill_ = std::numeric_limits<double>::quiet_NaN(); }
    bool started() const { return mean_fill_ == mean_fill_; }
    double mean_fill() const { return mean_fill_; }

private:
    double mean_fill_ = std::numeric_limits<double>::quiet_NaN();
    double mean_corr_ = 0.0;
    double warm_left_ = 0.0;
    std::uint32_t warm_count_ = 0;
    double slot_time_ = 0.0;
    double slot_fill_sum_ = 0.0;
    double slot_corr_sum_ = 0.0;
    std::uint32_t slot_count_ = 0;
    std::array<double, kSlots> fill_slots_{};
    std::array<double, kSlots> corr_slots_{};
    std::size_t write_ = 0;
    std::size_t filled_ = 0;
};

class Controller {
public:
    // Refuses a negative limit or an integrator scale not above 0. Main thread.
    static kx_proto::Result<Controller, std::string> create(const Params& p);
    // Parameters must be valid (see create).
    explicit Controller(const Params& p);

    Output update(double fill, double dt);

    // The fill the port wants; it may change it between calls.
    void set_target(double frames) { p_.target = frames; }
    double target() const { return p_.target; }
    double block() const { return p_.block; }
    const Params& params() const { return p_; }

    // Switching catch-up off makes tracking start from the fill of that moment.
    void set_latency_catch_up(bool on);
    // Marks a disturbance seen by the port: the next tracking update takes
    // the fill of that moment as its set-point.
    void set_realigned() { realigned_ = true; }
    // A disturbance (the audio thread or the device stalled): settle for a
    // second, hold the drift term for 0.2 s, restart tracking and the observer.
    void disturb();
    // The ring was re-primed to the target: start over with a catch-up boost.
    void realign_after_priming();
    // The target moved far: chase it with the catch-up boost again.
    void restart_boost();
    // Blocks forward re-alignment until the controller's clock reaches
    // `seconds` (never earlier than an existing block).
    void block_realign_until(double seconds);

    Observer& observer() { return observer_; }
    const Observer& observer() const { return observer_; }
    double clock() const { return clock_; }
    double last_output() const { return last_output_; }
    // Drift term in ppm: integrator x integrator scale.
    double drift_ppm() const { return p_.integrator_scale * integrator_; }
    double setpoint() const { return setpoint_; }
    double tolerance() const;
    double realign_backoff() const { return backoff_; }
    std::uint32_t out_of_range_count() const { return out_of_range_; }

private:
    double clamped_drift() const;
    Output correction(double ppm);

    Params p_;
    double smoothed_ = 0.0;
    double integrator_ = 0.0;
    double last_output_ = 0.0;
    double settle_ = 0.0;
    double hold_ = 0.0;
    double stable_ = 0.0;
    double boost_ = 0.0;
    double clock_ = 0.0;
    double last_realign_ = -std::numeric_limits<double>::infinity();
    double backoff_ = 0.1;
    double blocked_until_ = -std::numeric_limits<double>::infinity();
    double setpoint_;
    std::uint32_t out_of_range_ = 0;
    bool realigned_ = false;
    bool observer_reset_ = false;
    Observer observer_;
};

}  // namespace kx_audio_io::clock
