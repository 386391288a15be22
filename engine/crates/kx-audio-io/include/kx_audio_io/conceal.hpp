#pragma once
// Gap concealment for a secondary input.
//
// Every frame of the input passes through `Conceal::process`, which delays it
// by 96 frames and keeps the last 1216 frames. When real audio is missing it
// repeats the last period of the signal (found by waveform similarity), holds
// it, fades it out and then plays silence; when real audio returns it splices
// back in with a level-compensated 480-frame crossfade. The 96-frame delay
// lets a gap bend the not-yet-emitted audio into the repetition, or fade it
// out when there is too little history to repeat.
//
// Buffers are interleaved 32-bit floats with the port's channel count; a port
// with more than 8 channels conceals only the first 8 (the others pass
// through the same delay and are silent in a gap).
//
// Built on the main thread with every buffer sized; all members are for the
// audio thread afterwards: no allocation, no locks, no system calls.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kx_audio_io::conceal {

// Dot product of two sample runs (the shorter length when they differ),
// summed in four lanes plus a remainder.
float dot(std::span<const float> a, std::span<const float> b);

class Conceal {
public:
    static constexpr std::size_t kMaxChannels = 8;
    static constexpr std::size_t kHistoryFrames = 1216;
    static constexpr std::size_t kTailFrames = 96;
    static constexpr std::size_t kMinHistory = 736;   // needed to repeat anything
    static constexpr std::size_t kMinPeriod = 480;
    static constexpr std::size_t kMaxPeriod = 960;
    static constexpr std::size_t kReferenceFrames = 256;
    static constexpr std::size_t kHoldFrames = 960;
    static constexpr std::size_t kPortFadeFrames = 1920;  // least fade of a gap the port starts
    static constexpr std::size_t kStallFadeFrames = 96;
    static constexpr std::size_t kCrossfadeFrames = 480;
    static constexpr std::size_t kResumeLook = 960;        // waiting frames plan_resume looks at
    static constexpr std::size_t kResumeSynth = 1440;      // synthetic frames it compares against

    // `longest` = the longest concealment, the fade of a gap that process
    // starts by itself (3840 for secondary inputs). Main thread.
    Conceal(std::size_t channels, std::size_t longest);

    // The first `real_frames` frames of `samples` are real audio, the rest
    // (up to sample_count / channels frames) is to be filled. Every frame is
    // replaced by the frame leaving the 96-frame delay.
    void process(float* samples, std::size_t sample_count, std::size_t real_frames);
    // Begins a gap at the current point (the port at a gap marker, or after
    // dropping frames): hold 960 frames, fade over max(longest, 1920).
    void start_gap();
    // Frames the drift clock asked to insert: they are synthesised before
    // anything else; starts a gap when passing.
    void insert_frames(std::size_t frames);
    // The source is known to have stalled: a gap starting now fades over 96
    // frames without a hold, and a running one is shortened to a 96-frame fade
    // from the level it has reached.
    void set_source_stalled(bool stalled);
    // Called once when audio is waiting again during a gap: how many waiting
    // frames to drop so that the returning audio joins the synthetic signal
    // well. The waiting audio may come in two slices (a ring's two halves).
    std::size_t plan_resume(std::span<const float> first, std::span<const float> second = {});

    bool concealing() const { return concealing_; }
    bool resume_planned() const { return resume_planned_; }
    bool can_synthesise() const { return can_synth_; }
    std::size_t channels() const { return stride_; }
    std::size_t period() const { return period_; }
    std::size_t extra_frames() const { return extra_; }
    std::size_t synthesised() const { return pos_; }
    std::size_t hold() const { return hold_; }
    std::size_t fade() const { return fade_; }
    std::size_t history_fill() const { return hist_fill_; }

private:
    void begin_gap(std::size_t hold, std::size_t fade, bool by_port);
    void find_period();
    float level_at(std::size_t pos) const;
    // Writes synthetic frame `pos` (c channels) into `out`.
    void synth_at(std::size_t pos, float* out) const;
    // Records a produced frame (stride channels) and returns, in place, the
    // frame leaving the delay.
    void emit(float* frame);

    std::size_t stride_;  // channels of the caller's buffers
    std::size_t c_;       // channels concealed, at most 8
    std::size_t longest_;

    bool concealing_ = true;
    std::vector<float> hist_;  // kHistoryFrames x c
    std::size_t hist_write_ = 0;
    std::size_t hist_fill_ = 0;
    std::vector<float> tail_;  // kTailFrames x stride, oldest at tail_pos_
    std::size_t tail_pos_ = 0;
    std::vector<float> cycle_;  // kMaxPeriod x c
    std::size_t period_ = kMinPeriod;

    std::vector<float> lin_;      // history, oldest first, right-aligned
    std::vector<double> lin_e_;   // cumulative energies of lin_
    std::vector<float> wait_;     // waiting frames for plan_resume
    std::vector<double> wait_e_;
    std::vector<float> syn_;      // synthetic continuation for plan_resume
    std::vector<double> syn_e_;
    std::vector<float> frame_;    // one synthetic frame
    std::vector<double> scores_;  // plan_resume's candidate scores

    std::size_t pos_ = 0;
    std::size_t hold_ = 0;
    std::size_t fade_ = kStallFadeFrames;
    std::size_t extra_ = 0;
    float gain_ = 1.0f;
    bool can_synth_ = false;
    bool stalled_ = false;
    bool resume_planned_ = false;
    bool by_port_ = false;

    bool xfade_ = false;
    std::size_t xfade_n_ = 0;
    bool splice_known_ = false;
    float splice_a_ = 0.0f;
    float splice_b_ = 0.0f;
    float splice_r_ = 0.0f;
};

}  // namespace kx_audio_io::conceal
