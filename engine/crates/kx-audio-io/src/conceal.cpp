/*
 * Conceals gaps in a multichannel float stream by repeating one pitch period taken from recent
 * audio. Every frame passed through process goes into a history ring and is then swapped out of a
 * short delay line (tail_), so the caller receives audio delayed by kTailFrames frames. That delay
 * lets begin_gap fade or reshape frames before they are heard. A gap starts through start_gap,
 * insert_frames or frames past real_frames in process; begin_gap then picks a period with
 * find_period and builds a looping cycle, which synth_at plays under the hold-then-fade envelope
 * of level_at. When real frames return, plan_resume picks a splice offset and gain figures that
 * process uses in its crossfade back to real audio.
 */
#include "kx_audio_io/conceal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kx_audio_io::conceal {

// Keeps four separate sums over the shorter of the two spans and adds them in pairs at the end;
// extra elements of the longer span are ignored.
float dot(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        l0 += a[i] * b[i];
        l1 += a[i + 1] * b[i + 1];
        l2 += a[i + 2] * b[i + 2];
        l3 += a[i + 3] * b[i + 3];
    }
    float rest = 0.0f;
    for (; i < n; ++i) rest += a[i] * b[i];
    return (l0 + l1) + (l2 + l3) + rest;
}

namespace {

constexpr double kScoreEpsilon = 1e-5;

// Cumulative energies: e[k] = sum of the squares of the first k frames.
void cumulate(const float* x, std::size_t frames, std::size_t c, double* e) {
    // e needs frames + 1 entries. The energy of frames [a, b) is then e[b] - e[a], which lets
    // find_period and plan_resume get any window's energy in constant time.
    e[0] = 0.0;
    for (std::size_t k = 0; k < frames; ++k) {
        double s = 0.0;
        for (std::size_t ch = 0; ch < c; ++ch) s += static_cast<double>(x[k * c + ch]) * x[k * c + ch];
        e[k + 1] = e[k] + s;
    }
}

}  // namespace

// stride_ is the interleaved channel count and is never below 1. Only the first c_ channels (at
// most kMaxChannels) go into history and are synthesized. Channels past c_ pass through the tail_
// delay and are faded or zeroed during a gap. scores_ holds one entry per splice offset from
// -kMaxPeriod to +kMaxPeriod.
Conceal::Conceal(std::size_t channels, std::size_t longest)
    : stride_(std::max<std::size_t>(channels, 1)),
      c_(std::min(stride_, kMaxChannels)),
      longest_(longest),
      hist_(kHistoryFrames * c_, 0.0f),
      tail_(kTailFrames * stride_, 0.0f),
      cycle_(kMaxPeriod * c_, 0.0f),
      lin_(kHistoryFrames * c_, 0.0f),
      lin_e_(kHistoryFrames + 1, 0.0),
      wait_(kResumeLook * c_, 0.0f),
      wait_e_(kResumeLook + 1, 0.0),
      syn_(kResumeSynth * c_, 0.0f),
      syn_e_(kResumeSynth + 1, 0.0),
      frame_(c_, 0.0f),
      scores_(2 * kMaxPeriod + 1, 0.0) {}

// Opens a gap on the port's request rather than because process lacks frames. A stalled source
// gets no hold and the short stall fade; otherwise the sound holds for kHoldFrames and then fades
// over at least kPortFadeFrames.
void Conceal::start_gap() {
    if (stalled_)
        begin_gap(0, kStallFadeFrames, true);
    else
        begin_gap(kHoldFrames, std::max(longest_, kPortFadeFrames), true);
}

// A call while a gap is already running only adds to extra_. process counts extra_ down by one per
// synthetic frame, and plan_resume raises it when it lengthens the synthetic run.
void Conceal::insert_frames(std::size_t frames) {
    if (!concealing_) start_gap();
    extra_ += frames;
}

void Conceal::set_source_stalled(bool stalled) {
    // Acts only while synthesized sound is still audible. Example: hold_ 100, fade_ 1000 and pos_
    // 600 give level 0.5. gain_ becomes 0.5 and hold_ becomes 600, so level_at stays at 0.5 at
    // pos_ and then falls to zero over kStallFadeFrames instead of the remaining 500 frames.
    if (stalled && !stalled_ && concealing_ && can_synth_ && pos_ < hold_ + fade_) {
        // Carry on from the level reached and fade that out quickly.
        gain_ = level_at(pos_);
        hold_ = pos_;
        fade_ = kStallFadeFrames;
    }
    stalled_ = stalled;
}

// Resets all splice and crossfade state, so a plan_resume result from an earlier gap does not
// carry over. fade_ is kept at least 1 so level_at never divides by zero.
void Conceal::begin_gap(std::size_t hold, std::size_t fade, bool by_port) {
    concealing_ = true;
    pos_ = 0;
    extra_ = 0;
    xfade_ = false;
    xfade_n_ = 0;
    splice_known_ = false;
    resume_planned_ = false;
    gain_ = 1.0f;
    hold_ = hold;
    fade_ = std::max<std::size_t>(fade, 1);
    by_port_ = by_port;
    // Without enough history, level_at returns 0 for the whole gap, so the gap is silence after
    // the faded tail.
    can_synth_ = hist_fill_ >= kMinHistory;

    if (!can_synth_) {
        // Nothing to repeat: fade out the delayed frames, newest at 1/97.
        for (std::size_t j = 1; j <= kTailFrames; ++j) {
            // j = 1 is the slot at tail_pos_, which holds the oldest delayed frame and is the next
            // one emit hands out. Gains therefore fall in playing order from
            // kTailFrames/(kTailFrames+1) downwards, across all stride_ channels.
            float* fr = &tail_[((tail_pos_ + j - 1) % kTailFrames) * stride_];
            const float g = 1.0f - static_cast<float>(j) / static_cast<float>(kTailFrames + 1);
            for (std::size_t ch = 0; ch < stride_; ++ch) fr[ch] *= g;
        }
        return;
    }
    find_period();

    // The cycle: the last `period` frames, its end blended with the frames one
    // period earlier so that it flows into its own start.
    const std::size_t p = period_;
    // x(-1) is the newest history frame and x(-n) is the frame n back. Adding 2 * kHistoryFrames
    // keeps the index non-negative for offsets down to -2 * kHistoryFrames, which covers the -2p
    // used below.
    auto x = [&](std::ptrdiff_t j) {
        const std::size_t idx =
            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(hist_write_ + 2 * kHistoryFrames) + j) %
            kHistoryFrames;
        return &hist_[idx * c_];
    };
    const auto sp = static_cast<std::ptrdiff_t>(p);
    for (std::size_t i = 0; i < p; ++i) {
        const auto si = static_cast<std::ptrdiff_t>(i);
        const float* a = x(si - sp);
        float* dst = &cycle_[i * c_];
        // Only the last kTailFrames cycle frames are blended. w rises from 0 at i = p -
        // kTailFrames to (kTailFrames - 1)/kTailFrames at i = p - 1, where b is x(-p - 1), the
        // frame just before the cycle's first frame x(-p). If p is below kTailFrames, every frame
        // is blended and w starts above 0.
        if (i + kTailFrames >= p) {
            const float w = static_cast<float>(i + kTailFrames - p) / static_cast<float>(kTailFrames);
            const float* b = x(si - 2 * sp);
            for (std::size_t ch = 0; ch < c_; ++ch) dst[ch] = (1.0f - w) * a[ch] + w * b[ch];
        } else {
            for (std::size_t ch = 0; ch < c_; ++ch) dst[ch] = a[ch];
        }
    }
    // Bend the delayed frames (and the history's newest frames) into the
    // repetition, so that synthesis starts at cycle frame 0.
    for (std::size_t j = 0; j < kTailFrames; ++j) {
        // The tail and the newest kTailFrames history frames hold the same frames, so both are
        // overwritten with the cycle's last kTailFrames frames. The delay line then plays into
        // cycle frame 0 without a jump. The index p - kTailFrames + j needs period_ to be at least
        // kTailFrames.
        const float* src = &cycle_[(p - kTailFrames + j) * c_];
        float* t = &tail_[((tail_pos_ + j) % kTailFrames) * stride_];
        float* h = x(static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(kTailFrames));
        for (std::size_t ch = 0; ch < c_; ++ch) t[ch] = h[ch] = src[ch];
        const float g = 1.0f - static_cast<float>(j + 1) / static_cast<float>(kTailFrames + 1);
        // Channels past c_ are not synthesized, so their delayed frames fade from
        // kTailFrames/(kTailFrames+1) down to 1/(kTailFrames+1) ahead of the zeros that follow.
        for (std::size_t ch = c_; ch < stride_; ++ch) t[ch] *= g;
    }
}

void Conceal::find_period() {
    // Unrolls the history ring oldest-first into lin_ and zero-fills the unfilled front, so
    // windows can be addressed by plain offsets.
    const std::size_t fill = hist_fill_;
    const std::size_t lead = kHistoryFrames - fill;
    std::fill(lin_.begin(), lin_.begin() + static_cast<std::ptrdiff_t>(lead * c_), 0.0f);
    for (std::size_t i = 0; i < fill; ++i) {
        const std::size_t src = (hist_write_ + kHistoryFrames - fill + i) % kHistoryFrames;
        std::copy_n(&hist_[src * c_], c_, &lin_[(lead + i) * c_]);
    }
    cumulate(lin_.data(), kHistoryFrames, c_, lin_e_.data());

    const std::size_t ref = kHistoryFrames - kReferenceFrames;  // 960
    // er is the energy of the newest kReferenceFrames frames; a silent reference leaves period_ at
    // kMinPeriod.
    const double er = lin_e_[kHistoryFrames] - lin_e_[ref];
    period_ = kMinPeriod;
    if (er <= 1e-12) return;
    const std::span<const float> reference(&lin_[ref * c_], kReferenceFrames * c_);
    // last keeps each candidate segment inside real history; the segment for lag k ends k frames
    // before the newest frame. ref - k >= lead holds exactly when k <= fill - kReferenceFrames,
    // and this subtraction needs fill of at least kReferenceFrames.
    const std::size_t last = std::min(fill - kReferenceFrames, kMaxPeriod);
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t k = kMinPeriod; k <= last; ++k) {
        const std::span<const float> seg(&lin_[(ref - k) * c_], kReferenceFrames * c_);
        const double es = lin_e_[kHistoryFrames - k] - lin_e_[ref - k];
        // Normalized cross-correlation in [-1, 1]. The 1e-12 floor stops a silent segment from
        // dividing by zero and gives it score 0.
        const double score = dot(reference, seg) / std::max(std::sqrt(er * es), 1e-12);
        // Scores that differ only by rounding count as equal: the smaller lag
        // wins, so a steady tone repeats its shortest whole number of cycles.
        if (score > best + kScoreEpsilon) {
            best = score;
            period_ = k;
        }
    }
}

float Conceal::level_at(std::size_t pos) const {
    // Envelope: gain_ while pos is below hold_, then a linear ramp to 0 at hold_ + fade_. Example:
    // gain_ 1, hold_ 10, fade_ 20 and pos 20 give 0.5.
    if (!can_synth_ || pos >= hold_ + fade_) return 0.0f;
    if (pos < hold_) return gain_;
    return gain_ * (1.0f - static_cast<float>(pos - hold_) / static_cast<float>(fade_));
}

void Conceal::synth_at(std::size_t pos, float* out) const {
    // synth_at is const, so plan_resume can look ahead without moving pos_. It writes only c_
    // channels of out, and the cycle repeats every period_ frames.
    const float g = level_at(pos);
    if (g == 0.0f) {
        std::fill(out, out + c_, 0.0f);
        return;
    }
    const float* src = &cycle_[(pos % period_) * c_];
    for (std::size_t ch = 0; ch < c_; ++ch) out[ch] = src[ch] * g;
}

void Conceal::emit(float* frame) {
    // History receives the incoming frame. The swap then stores it in the delay slot and hands the
    // caller the frame stored kTailFrames calls earlier. frame must hold stride_ floats.
    std::copy_n(frame, c_, &hist_[hist_write_ * c_]);
    hist_write_ = (hist_write_ + 1) % kHistoryFrames;
    hist_fill_ = std::min(hist_fill_ + 1, kHistoryFrames);
    float* t = &tail_[tail_pos_ * stride_];
    for (std::size_t ch = 0; ch < stride_; ++ch) std::swap(t[ch], frame[ch]);
    tail_pos_ = (tail_pos_ + 1) % kTailFrames;
}

void Conceal::process(float* samples, std::size_t sample_count, std::size_t real_frames) {
    // Only whole frames are handled; trailing samples short of a full frame are left unchanged.
    // The first real_frames frames (capped at the frame count) are real input and the rest are
    // filled by concealment, so within one call real audio always comes before synthetic audio.
    const std::size_t frames = sample_count / stride_;
    const std::size_t real = std::min(real_frames, frames);
    constexpr float kSteps = static_cast<float>(kCrossfadeFrames + 1);
    for (std::size_t f = 0; f < real; ++f) {
        float* fr = samples + f * stride_;
        // The first real frame after a gap ends it and starts a kCrossfadeFrames crossfade, which
        // keeps advancing pos_ through the synthetic signal.
        if (concealing_) {
            concealing_ = false;
            xfade_ = true;
            xfade_n_ = 0;
        }
        if (xfade_) {
            synth_at(pos_++, frame_.data());
            // t runs 1/(N+1) … N/(N+1) for N = kCrossfadeFrames, so neither weight reaches 0 or 1
            // inside the crossfade.
            const float t = static_cast<float>(xfade_n_ + 1) / kSteps;
            const float u = 1.0f - t;
            float g = 1.0f;
            // With splice figures, g makes the mix's level follow a*t + b*u rather than the weaker
            // sum of partly uncorrelated signals. Example: a = b, t = u = 0.5 and r = 0 give root
            // 0.707a and g 1.414; with r = 1, g is 1.
            if (splice_known_) {
                const float a = splice_a_, b = splice_b_;
                const float root = std::sqrt(a * a * t * t + b * b * u * u + 2.0f * t * u * splice_r_ * a * b);
                if (root > 1e-9f) g = (a * t + b * u) / root;
            }
            for (std::size_t ch = 0; ch < stride_; ++ch) {
                // Channels past c_ crossfade in from silence.
                const float syn = ch < c_ ? frame_[ch] : 0.0f;
                fr[ch] = g * (t * fr[ch] + u * syn);
            }
            if (++xfade_n_ == kCrossfadeFrames) xfade_ = false;
        }
        emit(fr);
    }
    for (std::size_t f = real; f < frames; ++f) {
        float* fr = samples + f * stride_;
        // Missing frames open a gap themselves, with by_port false. Unlike start_gap, the fade
        // here is longest_ as given, raised to at least 1 by begin_gap.
        if (!concealing_) {
            if (stalled_)
                begin_gap(0, kStallFadeFrames, false);
            else
                begin_gap(kHoldFrames, longest_, false);
        }
        synth_at(pos_++, frame_.data());
        if (extra_ > 0) --extra_;
        std::copy_n(frame_.data(), c_, fr);
        // Channels past c_ stay zero throughout a synthetic run.
        std::fill(fr + c_, fr + stride_, 0.0f);
        emit(fr);
    }
}

std::size_t Conceal::plan_resume(std::span<const float> first, std::span<const float> second) {
    // Chooses where the real audio waiting in first and then second (stride_-interleaved) should
    // join the synthetic signal. It records energy and correlation for the crossfade gain in
    // process and returns how many waiting frames to skip. resume_planned_ is set even when an
    // early return yields 0.
    resume_planned_ = true;
    const std::size_t waiting = (first.size() + second.size()) / stride_;
    const std::size_t w = std::min(waiting, kResumeLook);
    // Nothing is planned with fewer than kTailFrames waiting frames, without a cycle, outside a
    // gap, or once the envelope has reached 0.
    if (w < kTailFrames || !can_synth_ || !concealing_ || pos_ >= hold_ + fade_) return 0;

    for (std::size_t f = 0; f < w; ++f)
        for (std::size_t ch = 0; ch < c_; ++ch) {
            const std::size_t s = f * stride_ + ch;
            wait_[f * c_ + ch] = s < first.size() ? first[s] : second[s - first.size()];
        }
    cumulate(wait_.data(), w, c_, wait_e_.data());
    // syn_ holds the next kResumeSynth synthetic frames exactly as process will produce them,
    // since synth_at leaves pos_ unchanged.
    for (std::size_t m = 0; m < kResumeSynth; ++m) synth_at(pos_ + m, &syn_[m * c_]);
    cumulate(syn_.data(), kResumeSynth, c_, syn_e_.data());

    // Candidates: k > 0 skips k waiting frames, k < 0 lets the synthetic
    // signal run |k| frames longer before the splice.
    using I = std::ptrdiff_t;
    const I half = static_cast<I>(period_ / 2);
    const I span_left = static_cast<I>(hold_ + fade_);
    I left = 0, right = 0;
    // Right after a port-started gap, both skipping waiting frames and extending synthesis are
    // allowed, each capped at half a period. Otherwise only extension is allowed, capped at one
    // period less a frame and at the frames left before the envelope ends.
    if (by_port_ && pos_ == 0) {
        left = std::min(std::max(static_cast<I>(w) - 480, static_cast<I>(w / 4)), half);
        right = std::min(span_left - 1, half);
    } else {
        right = std::min(span_left - static_cast<I>(pos_) - 1, static_cast<I>(period_) - 1);
    }
    // The clamps keep k + right within the 2 * kMaxPeriod + 1 entries of scores_.
    right = std::clamp<I>(right, 0, static_cast<I>(kMaxPeriod));
    left = std::clamp<I>(left, 0, static_cast<I>(kMaxPeriod));

    struct Window {
        double ex, ey, xy;
    };
    // Compares waiting frames from xs with synthetic frames from ys over at most kReferenceFrames
    // frames, shortened so neither buffer is overrun.
    auto window = [&](I k) {
        const std::size_t xs = static_cast<std::size_t>(std::max<I>(k, 0));
        const std::size_t ys = static_cast<std::size_t>(std::max<I>(-k, 0));
        const std::size_t n = std::min({kReferenceFrames, w - xs, kResumeSynth - ys});
        const double ex = wait_e_[xs + n] - wait_e_[xs];
        const double ey = syn_e_[ys + n] - syn_e_[ys];
        const double xy = dot(std::span<const float>(&wait_[xs * c_], n * c_),
                              std::span<const float>(&syn_[ys * c_], n * c_));
        return Window{ex, ey, xy};
    };
    double best = -std::numeric_limits<double>::infinity();
    for (I k = -right; k <= left; ++k) {
        const Window win = window(k);
        // score = |x + y|^2 / (4 |x|^2). It is 1 when the synthetic window equals the waiting one,
        // 0.25 when the synthetic window is silent and 0 when it is inverted. A silent waiting
        // window scores 0.
        const double score = win.ex <= 1e-9 ? 0.0 : (2.0 * win.xy + win.ex + win.ey) / (4.0 * win.ex);
        scores_[static_cast<std::size_t>(k + right)] = score;
        best = std::max(best, score);
    }
    // The offset nearest to 0 within 0.03 of the best, +j before -j.
    I chosen = 0;
    // The offset holding best always qualifies, so the loop always stops on some offset; a smaller
    // |j| wins over a higher score.
    for (I j = 0; j <= std::max(left, right); ++j) {
        if (j <= left && scores_[static_cast<std::size_t>(j + right)] >= best - 0.03) {
            chosen = j;
            break;
        }
        if (j <= right && scores_[static_cast<std::size_t>(right - j)] >= best - 0.03) {
            chosen = -j;
            break;
        }
    }
    const Window win = window(chosen);
    // Splice figures need energy on both sides; otherwise process crossfades without gain
    // correction. A negative correlation is treated as 0.
    if (win.ex > 1e-9 && win.ey > 1e-9) {
        splice_known_ = true;
        splice_a_ = static_cast<float>(std::sqrt(win.ex));
        splice_b_ = static_cast<float>(std::sqrt(win.ey));
        splice_r_ = static_cast<float>(std::clamp(win.xy / std::sqrt(win.ex * win.ey), 0.0, 1.0));
    }
    // A negative offset lengthens the synthetic run by |chosen| frames through extra_; a positive
    // one is returned for the caller to skip.
    if (chosen < 0) extra_ += static_cast<std::size_t>(-chosen);
    return static_cast<std::size_t>(std::max<I>(chosen, 0));
}

}  // namespace kx_audio_io::conceal
