#pragma once
// Stand-in suppressors for the wrapper's tests: each one delays by exactly one
// frame of 480 samples, as every suppressor must, and scales by a fixed gain.
#include <algorithm>
#include <array>
#include <memory>

#include "kx_dsp/denoise/model.hpp"

namespace kx_dsp_test {

class DelayFacility final : public kx_dsp::denoise::model::Facility {
public:
    explicit DelayFacility(float gain = 1.0f) : gain_(gain) {}

    std::unique_ptr<kx_dsp::denoise::model::State> create_state() const override {
        ++created;
        return std::make_unique<State>(gain_);
    }

    mutable int created = 0;

private:
    class State final : public kx_dsp::denoise::model::State {
    public:
        explicit State(float gain) : gain_(gain) {}
        void process(const float* in, float* out) override {
            std::copy(held_.begin(), held_.end(), out);
            for (std::size_t i = 0; i < held_.size(); ++i) held_[i] = in[i] * gain_;
        }

    private:
        float gain_;
        std::array<float, kx_dsp::denoise::model::kFrame> held_{};
    };
    float gain_;
};

}  // namespace kx_dsp_test
