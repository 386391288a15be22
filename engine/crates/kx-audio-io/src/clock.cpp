/*
 * Steers a rate correction, in ppm, that holds a buffer's fill level at a target, and tells the
 * caller when the buffer should be shifted by whole frames instead. Controller::update is called
 * once per measurement with the fill and the elapsed seconds. It returns either a Correction or a
 * Shift. It runs in one of two modes. Latency catch-up drives the fill onto the target with a
 * proportional-plus-integral loop. Tracking keeps the fill found after a realign, slews the
 * set-point toward the target, and lets the Observer re-estimate the drift from the fill slope
 * over a window of slots.
 */
#include "kx_audio_io/clock.hpp"

#include <algorithm>
#include <cmath>

namespace kx_audio_io::clock {

namespace {

double clamp_abs(double v, double limit) { return std::clamp(v, -limit, limit); }

// Rounds half away from zero, saturating at the 64-bit range.
std::int64_t round_frames(double v) {
    // The self-comparison fails only for NaN, which maps to zero frames.
    if (!(v == v)) return 0;
    const double r = std::round(v);
    // The limit of ±9.2e18 stays just inside the int64 range of about ±9.22e18, so the cast cannot
    // overflow.
    if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

}  // namespace

Params Params::secondary(double target, double block, double rate_hz, bool output) {
    Params p;
    p.target = target;
    p.block = block;
    // Only output streams get a floor of half a block; for inputs the floor of -infinity never
    // triggers a realign.
    p.fill_floor = output ? block / 2.0 : -std::numeric_limits<double>::infinity();
    p.slew_scale = rate_hz;
    return p;
}

Params Params::virtual_cable(double target, double block) {
    Params p;
    p.integrator_scale = 5.0;
    p.target = target;
    p.block = block;
    p.proportional_limit = 1000.0;
    p.total_limit = 1000.0;
    p.integrator_limit = 200.0;
    return p;
}

// ---- Observer ----------------------------------------------------------

std::optional<double> Observer::observe(double fill, double correction, double dt, double s) {
    // The first sample only seeds the means and clears the slots. The warm-up that follows takes a
    // plain running average, so early noise is not locked in by a short exponential.
    if (!started()) {
        mean_fill_ = fill;
        mean_corr_ = correction;
        warm_left_ = kWarmUpSeconds;
        warm_count_ = 1;
        slot_time_ = slot_fill_sum_ = slot_corr_sum_ = 0.0;
        slot_count_ = 0;
        fill_slots_.fill(0.0);
        corr_slots_.fill(0.0);
        write_ = filled_ = 0;
        return std::nullopt;
    }
    if (warm_left_ > 0.0) {
        ++warm_count_;
        const double n = static_cast<double>(warm_count_);
        mean_fill_ += (fill - mean_fill_) / n;
        mean_corr_ += (correction - mean_corr_) / n;
        warm_left_ -= dt;
        return std::nullopt;
    }
    // A step longer than one second would overshoot, so the smoothing weight is capped at 1.
    const double b = std::min(dt, 1.0);
    mean_fill_ += b * (fill - mean_fill_);
    mean_corr_ += b * (correction - mean_corr_);
    slot_fill_sum_ += mean_fill_;
    slot_corr_sum_ += mean_corr_;
    ++slot_count_;
    slot_time_ += dt;
    if (slot_time_ < kSlotSeconds) return std::nullopt;

    const std::size_t newest = write_;
    fill_slots_[newest] = slot_fill_sum_ / slot_count_;
    corr_slots_[newest] = slot_corr_sum_ / slot_count_;
    // Once the ring is full, write_ points at the oldest slot again.
    write_ = (write_ + 1) % kSlots;
    filled_ = std::min(filled_ + 1, kSlots);
    slot_time_ = slot_fill_sum_ = slot_corr_sum_ = 0.0;
    slot_count_ = 0;
    if (filled_ < kSlots) return std::nullopt;

    // Fill slope over the 4-second window, in ppm of s, plus the trapezoidal
    // mean of the corrections applied meanwhile.
    const std::size_t oldest = write_;
    double inner = 0.0;
    for (std::size_t i = 1; i + 1 < kSlots; ++i) inner += corr_slots_[(oldest + i) % kSlots];
    // As an example, a fill that rises by 1.92 frames with s = 48000 gives 1.92 × 0.25 / 48000 ×
    // 1e6 = 10 ppm from the slope term.
    return (fill_slots_[newest] - fill_slots_[oldest]) * 0.25 / s * 1e6 +
           0.0625 * (inner + (corr_slots_[newest] + corr_slots_[oldest]) / 2.0);
}

void Observer::shift(double delta) {
    if (!started()) return;
    mean_fill_ += delta;
    // The partial slot sum holds slot_count_ means, so it has to move by delta times that count.
    // Moving every value keeps a frame shift from reading as a slope.
    slot_fill_sum_ += delta * slot_count_;
    for (double& f : fill_slots_) f += delta;
}

// ---- Controller --------------------------------------------------------

kx_proto::Result<Controller, std::string> Controller::create(const Params& p) {
    if (p.proportional_limit < 0.0 || p.total_limit < 0.0 || p.integrator_limit < 0.0)
        return kx_proto::Err(std::string("drift controller limit below 0"));
    // The negated comparison also refuses NaN.
    if (!(p.integrator_scale > 0.0)) return kx_proto::Err(std::string("drift controller integrator scale not above 0"));
    return Controller(p);
}

Controller::Controller(const Params& p) : p_(p), setpoint_(p.target) {}

// For example, a target of 600 and a block of 512 give 256 + 1024 = 1280 frames.
double Controller::tolerance() const { return std::min(p_.target, 256.0) + 2.0 * p_.block; }

double Controller::clamped_drift() const { return clamp_abs(drift_ppm(), p_.total_limit); }

Output Controller::correction(double ppm) {
    // The value is remembered so that a bad measurement can repeat it, and so the observer can
    // subtract it.
    last_output_ = ppm;
    return Correction{ppm};
}

void Controller::set_latency_catch_up(bool on) {
    // Leaving catch-up forces a realign and an observer reset, so that tracking starts from the
    // fill as it is now.
    if (p_.latency_catch_up && !on) {
        realigned_ = true;
        observer_reset_ = true;
    }
    p_.latency_catch_up = on;
}

void Controller::disturb() {
    realigned_ = true;
    observer_reset_ = true;
    settle_ = std::max(settle_, 1.0);
    hold_ = std::max(hold_, 0.2);
    smoothed_ = 0.0;
    stable_ = 0.0;
    last_output_ = clamped_drift();
}

void Controller::realign_after_priming() {
    realigned_ = true;
    smoothed_ = 0.0;
    out_of_range_ = 0;
    hold_ = 0.0;
    stable_ = 0.0;
    boost_ = 2.0;
}

void Controller::restart_boost() {
    if (p_.total_limit > p_.proportional_limit) {
        boost_ = 2.0;
        stable_ = 0.0;
    }
}

void Controller::block_realign_until(double seconds) { blocked_until_ = std::max(blocked_until_, seconds); }

Output Controller::update(double fill, double dt) {
    // A broken measurement must not poison the integrator: keep the last rate.
    if (!std::isfinite(fill) || !std::isfinite(dt)) return Correction{last_output_};

    clock_ += dt;
    const double error = fill - p_.target;
    const double tol = tolerance();
    const bool out_of_range = std::abs(error) > tol || fill < p_.fill_floor;
    if (!out_of_range) {
        out_of_range_ = 0;
    } else {
        ++out_of_range_;
        // A realign needs three out-of-range updates in a row and an expired backoff. A fill above
        // the target must also wait out blocked_until_; a fill at or below the target does not.
        if (out_of_range_ >= 3 && clock_ - last_realign_ >= backoff_ && (error <= 0.0 || clock_ >= blocked_until_)) {
            // Realigns within 5 s of the last one double the backoff up to 2 s. For example,
            // realigns at 0 and then 0.3 s raise it from 0.1 to 0.2 s. A quiet gap of 5 s or more
            // resets it to 0.1 s.
            backoff_ = clock_ - last_realign_ >= 5.0 ? 0.1 : std::min(2.0 * backoff_, 2.0);
            last_realign_ = clock_;
            realigned_ = true;
            smoothed_ = 0.0;
            out_of_range_ = 0;
            hold_ = 0.0;
            stable_ = 0.0;
            if (p_.total_limit > p_.proportional_limit) boost_ = 2.0;
            last_output_ = clamped_drift();
            const std::int64_t shift = round_frames(error);
            // The observer's fill history moves by the same frames as the shift, so its slope does
            // not see a jump.
            observer_.shift(-static_cast<double>(shift));
            return Shift{shift};
        }
    }

    // While holding, only the drift term is output and the proportional memory stays cleared.
    if (hold_ > 0.0) {
        hold_ = std::max(hold_ - dt, 0.0);
        smoothed_ = 0.0;
        return correction(clamped_drift());
    }

    // The smoothing weight is 2 × dt, capped at 1.
    const double a = std::min(2.0 * dt, 1.0);
    if (p_.latency_catch_up) {
        const double before = std::abs(smoothed_);
        smoothed_ += a * (error - smoothed_);
        const double proportional = p_.gain * smoothed_;
        if (boost_ > 0.0) {
            boost_ = std::abs(error) < 100.0 ? 0.0 : boost_ - dt;
        } else if (settle_ > 0.0) {
            settle_ -= dt;
        } else if (!out_of_range) {
            // A magnitude shrinking faster than 50 frames per second counts as converging on its
            // own. The integrator is then not sped up.
            const bool falling_fast = dt > 0.0 && (before - std::abs(smoothed_)) / dt > 50.0;
            if (p_.total_limit > p_.proportional_limit && std::abs(proportional) > 0.6 * p_.proportional_limit &&
                !falling_fast)
                stable_ += dt;
            else
                stable_ = 0.0;
            // After the proportional term has stayed above 60% of its limit for more than 0.1 s,
            // the integrator accumulates four times faster.
            const double speed = stable_ > 0.1 ? 4.0 : 1.0;
            integrator_ = clamp_abs(integrator_ + dt * smoothed_ * speed, p_.integrator_limit);
        }
        const double drift = drift_ppm();
        if (p_.total_limit > p_.proportional_limit)
            return correction(clamp_abs(clamp_abs(proportional, p_.proportional_limit) + drift, p_.total_limit));
        return correction(clamp_abs(proportional + drift, p_.proportional_limit));
    }

    // Tracking: keep the latency found, slew the set-point towards the target.
    if (realigned_) {
        realigned_ = false;
        setpoint_ = std::clamp(fill, p_.target - tol, p_.target + tol);
        smoothed_ = 0.0;
        if (observer_reset_) {
            observer_reset_ = false;
            observer_.reset();
        }
    }
    // When no slew scale is configured (NaN), frames per second are estimated as block / dt.
    const double s = p_.slew_scale == p_.slew_scale ? p_.slew_scale : (dt > 0.0 ? p_.block / dt : 0.0);
    // The set-point moves by 250 ppm of the frames per second. For example, s = 48000 and dt =
    // 0.01 give a step of 0.12 frames, and feed_forward supplies the matching 250 ppm.
    const double step = dt * s * 0.00025;
    double feed_forward = 0.0;
    if (setpoint_ > p_.target + step) {
        setpoint_ -= step;
        feed_forward = 250.0;
    } else if (setpoint_ < p_.target - step) {
        setpoint_ += step;
        feed_forward = -250.0;
    } else {
        setpoint_ = p_.target;
    }

    std::optional<double> estimate;
    if (settle_ > 0.0)
        observer_.reset();
    else if (s > 0.0)
        estimate = observer_.observe(fill, last_output_, dt, s);

    smoothed_ += a * ((fill - setpoint_) - smoothed_);
    const double proportional = p_.gain * smoothed_;
    boost_ = 0.0;
    settle_ = std::max(settle_ - dt, 0.0);
    if (estimate) {
        const double drift = drift_ppm();
        // Each estimate moves the drift one eighth of the way toward it, with at most 250 ppm per
        // step, and the result is divided by integrator_scale before it is stored.
        integrator_ = clamp_abs((drift + std::clamp((*estimate - drift) * 0.125, -250.0, 250.0)) / p_.integrator_scale,
                                p_.integrator_limit);
    }
    // The proportional and feed-forward terms are limited to ±300 ppm before the drift is added.
    return correction(clamp_abs(clamp_abs(proportional + feed_forward, 300.0) + drift_ppm(),
                                std::max(p_.proportional_limit, p_.total_limit)));
}

}  // namespace kx_audio_io::clock
