// The built-in suppressor: the spectral noise suppressor of SpeexDSP's
// preprocessor with only its denoiser on (no gain control, no voice
// detection, no dereverberation). Its overlap-add analysis delays the output
// by exactly one frame when the frame is 480 samples, which is the facility's
// promised delay; kLibraryDelay records that (a test measures it) and any
// shortfall is padded here so that the wrapper never sees the difference.
#include "kx_dsp/denoise/model.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace kx_dsp::denoise::model {

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kLibraryDelay = 480;
static_assert(kLibraryDelay <= kFacilityDelay, "the library's own delay must not exceed the facility's");
constexpr std::size_t kPad = kFacilityDelay - kLibraryDelay;
// Deepest attenuation of noise in dB; the library's default of -15 dB leaves
// too much hiss for a voice strip.
constexpr int kNoiseSuppressDb = -30;

std::int16_t to_i16(float x) {
    if (!(x == x)) return 0;
#if defined(__SSE2__)
    // The conversion instruction rounds like nearbyint in the current mode,
    // without a library call per sample.
    return static_cast<std::int16_t>(_mm_cvtss_si32(_mm_set_ss(std::clamp(x, -32768.0f, 32767.0f))));
#else
    const float r = std::nearbyint(std::clamp(x, -32768.0f, 32767.0f));
    return static_cast<std::int16_t>(r);
#endif
}

class SpeexState final : public State {
public:
    SpeexState() : st_(speex_preprocess_state_init(static_cast<int>(kFrame), kRate)) {
        int on = 1;
        int off = 0;
        int suppress = kNoiseSuppressDb;
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
        // Voice detection is off by default; setting it (even off) prints a
        // warning from the library, so it is left alone.
    }
    ~SpeexState() override { speex_preprocess_state_destroy(st_); }
    SpeexState(const SpeexState&) = delete;
    SpeexState& operator=(const SpeexState&) = delete;

    void process(const float* in, float* out) override {
        for (std::size_t i = 0; i < kFrame; ++i) frame_[i] = to_i16(in[i]);
        speex_preprocess_run(st_, frame_.data());
        if constexpr (kPad == 0) {
            for (std::size_t i = 0; i < kFrame; ++i) out[i] = frame_[i];
        } else {
            for (std::size_t i = 0; i < kFrame; ++i) {
                out[i] = pad_[pad_index_];
                pad_[pad_index_] = frame_[i];
                pad_index_ = pad_index_ + 1 == kPad ? 0 : pad_index_ + 1;
            }
        }
    }

private:
    SpeexPreprocessState* st_;
    std::array<spx_int16_t, kFrame> frame_{};
    std::array<float, kPad == 0 ? 1 : kPad> pad_{};
    std::size_t pad_index_ = 0;
};

class SpeexFacility final : public Facility {
public:
    std::unique_ptr<State> create_state() const override { return std::make_unique<SpeexState>(); }
};

}  // namespace

const Facility& MODEL() {
    // The library keeps no shared tables, so the model is the facility object
    // itself; the local static gives the one-time, thread-safe creation.
    static const SpeexFacility facility;
    return facility;
}

}  // namespace kx_dsp::denoise::model
