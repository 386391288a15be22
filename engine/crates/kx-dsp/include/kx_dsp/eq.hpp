#pragma once
// The six-band equaliser of every strip and bus. Each band is a trapezoidal
// state-variable filter in double precision. A band never clicks: switched on
// live it filters silently until settled and then fades in; small changes
// glide with coefficients recomputed every frame; a type change or a large
// jump fades out, restarts and fades in again.
//
// Thread contract: built and hard-set on the control thread while a graph is
// built; afterwards `set`, `set_band`, `active` and `process` run on the audio
// thread only. Nothing here allocates, locks or calls the system.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kx_dsp::eq {

// Band type numbers, in the order of the engine state's EQ types. Every
// number above 6 designs a notch as well.
namespace band_type {
inline constexpr std::uint8_t high_pass_12 = 0;  // one stage, 12 dB per octave
inline constexpr std::uint8_t high_pass_24 = 1;  // two identical stages in series
inline constexpr std::uint8_t low_shelf = 2;
inline constexpr std::uint8_t bell = 3;
inline constexpr std::uint8_t high_shelf = 4;
inline constexpr std::uint8_t low_pass = 5;
inline constexpr std::uint8_t notch = 6;
}  // namespace band_type

inline constexpr std::size_t kBands = 6;
inline constexpr std::size_t kMaxChannels = 8;

// What the graph hands in for one band.
struct BandSettings {
    float freq_hz = 1000.0f;
    float gain_db = 0.0f;
    float q = 0.7f;
    std::uint8_t type = band_type::bell;
    bool enabled = false;
};

// Filter coefficients: warped frequency g, damping k, update coefficients
// a1..a3, and the output mix m0..m2 of input, band-pass and low-pass.
struct Coeffs {
    double g, k, a1, a2, a3, m0, m1, m2;
    static constexpr Coeffs pass_through() { return {0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0}; }
};

// Designs one band. Frequency is clamped to 1 .. 0.49 * rate (non-finite:
// 0.49 * rate), Q to 0.01 .. 1000 (non-finite: 0.7), gain to -60 .. 60 dB
// (non-finite: 0 dB). A design that comes out non-finite or unstable gives
// the pass-through set.
Coeffs design(std::uint8_t type, double freq_hz, double gain_db, double q, double rate_hz);

// One band: its filter states, coefficients, fades and glide.
struct Band {
    // Where the second stage's states begin in `states`.
    static constexpr std::size_t kSecondStage = 2 * kMaxChannels;

    // Two states per channel for the first stage (indices 0..15), two per
    // channel for the second stage that only high_pass_24 uses (16..31).
    std::array<double, 2 * kSecondStage> states{};
    Coeffs coeffs = Coeffs::pass_through();  // those now in use
    float mix = 0.0f;                        // 0 = bypassed, 1 = fully filtered
    float mix_target = 0.0f;
    float mix_step = 0.0f;                   // per frame
    std::uint32_t mix_remaining = 0;         // frames of the running mix fade
    double log2_freq = 0.0;                  // current (possibly gliding) values
    double gain_db = 0.0;
    double log2_q = 0.0;
    std::array<double, 3> glide_steps{};     // per frame: log2 freq, gain, log2 Q
    std::uint32_t glide_remaining = 0;       // frames
    std::uint32_t warmup_remaining = 0;      // frames of filtering without being heard
    BandSettings settings;                   // last handed in
    std::uint8_t design_type = band_type::bell;
    bool on = false;                         // equaliser enabled and band enabled
    bool pending_restart = false;            // fading out to restart with new settings

    // Restarts from the stored settings: zeroed states, and when on a silent
    // warm-up of six time constants (at most 2 s) before fading in.
    void restart(std::uint32_t crossfade_frames, double rate_hz);

    // Settling time constant in frames of the coefficients in use (doubled
    // for high_pass_24); 0 for the pass-through set.
    double time_constant() const;
};

class Eq {
public:
    // channels clamped to 1..8; every band starts idle as a disabled bell.
    Eq(std::size_t channels, std::uint32_t rate_hz);

    // set_band for bands 0..5 with the same on and hard.
    void set(bool on, const std::array<BandSettings, kBands>& bands, bool hard);

    // New settings for one band (index above 5 ignored). hard: no fades,
    // fully on or idle at once (graph construction); otherwise warm-up,
    // glide or fade-restart as the change calls for.
    void set_band(std::size_t index, bool on, const BandSettings& settings, bool hard);

    // True while any band is audible, fading, warming up or about to restart;
    // the owner skips `process` otherwise.
    bool active() const;

    // Filters `frames` frames of the equaliser's channels in place; channel c's
    // frame i is at buffer[c * stride + i].
    void process(float* buffer, std::size_t stride, std::size_t frames);

    const Band& band(std::size_t index) const { return bands_[index]; }
    std::size_t channels() const { return channels_; }

private:
    friend class Batch;

    // Restarts the bands whose fade-out to a restart has ended.
    void restart_faded();
    // After restart_faded: what the audible bands' stages are (the number of
    // bands, and which are two-stage and fully on), when every audible band
    // is steady and there is at least one; otherwise 0.
    std::uint32_t steady_shape() const;
    // Zeroes the states too small to matter; ends every block.
    void floor_states();
    void process_band(Band& b, float* buffer, std::size_t stride, std::size_t frames);

    std::array<Band, kBands> bands_;
    std::size_t channels_;
    double rate_hz_;
    std::uint32_t glide_min_frames_;  // 50 ms
    std::uint32_t crossfade_frames_;  // 20 ms
    std::uint8_t lanes_left_ = 0;      // of a block in a Batch: channels not yet run
};

// Runs the blocks of many equalisers together. The channels of equalisers
// whose audible bands are all steady share registers across equalisers,
// eight channels of double to an AVX-512 register where the processor has
// them, four to an AVX2 register, two to an SSE2 register otherwise, so that
// every lane does work even for mono equalisers; the others run on their
// own. Every channel gets bit for bit what the equaliser's own `process`
// gives it.
//
// Audio thread: a Batch lives for one block on the stack, holds no more than
// a few groups of lanes and allocates nothing.
class Batch {
public:
    // Every equaliser added is run over the same `frames` frames.
    explicit Batch(std::size_t frames);

    // Filters the equaliser's channels in place, now or by `finish`; channel
    // c's frame i is at buffer[c * stride + i]. Neither the equaliser nor the
    // buffer may be touched until `finish`.
    void add(Eq& eq, float* buffer, std::size_t stride);

    // Runs the lanes still waiting for company.
    void finish();

private:
    static constexpr std::size_t kWidth = 8;  // channels per group, at most
    static constexpr std::size_t kOpen = 4;   // groups of different shapes waiting at once

    struct Member {
        Eq* eq;
        float* samples;
        std::uint8_t channel;
    };
    struct Group {
        std::uint32_t shape = 0;  // 0: free
        std::size_t used = 0;
        std::array<Member, kWidth> lanes{};
    };

    void run(Group& g);

    std::array<Group, kOpen> open_{};
    std::size_t frames_;
    std::size_t width_;  // channels per group: 8, 4 or 2
};

}  // namespace kx_dsp::eq
