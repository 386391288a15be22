/*
 * Stress tests the equaliser, compressor and gate as one chain on planar stereo buffers. The first
 * test draws random settings, sometimes NaN, infinite or huge, along with random signal blocks,
 * and requires every output sample to pass clean_sample. The second makes scripted live changes
 * inside a kx_test::NoAllocScope and requires its count to stay 0. Draw supplies the random
 * settings and fill_block the signals, both from a fixed seed so that failures repeat.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <vector>

#include "kx_dsp/comp.hpp"
#include "kx_dsp/eq.hpp"
#include "kx_dsp/gate.hpp"
#include "kx_dsp/level.hpp"
#include "kx_dsp/pan.hpp"
#include "kx_dsp/ramp.hpp"
#include "kx_test/alloc_hook.hpp"
#include "signals.hpp"

using namespace kx_dsp_test;
namespace eq = kx_dsp::eq;

namespace {

// Blocks reach 4096 frames in the allocation test and at most 1024 in the first test, both within
// the stride.
constexpr std::size_t kStride = 4096;  // the graph's buffers hold 4096 frames
constexpr std::size_t kChannels = 2;

std::array<eq::BandSettings, eq::kBands> all_bands() {
    return {eq::BandSettings{80, 0, 0.7f, eq::band_type::high_pass_24, true},
            eq::BandSettings{200, 3, 0.8f, eq::band_type::low_shelf, true},
            eq::BandSettings{1000, -4, 1.5f, eq::band_type::bell, true},
            eq::BandSettings{3000, 5, 2.0f, eq::band_type::bell, true},
            eq::BandSettings{9000, 2, 0.7f, eq::band_type::high_shelf, true},
            eq::BandSettings{16000, 0, 0.7f, eq::band_type::low_pass, true}};
}

// Settings drawn from the usable ranges, now and then a value that is not
// finite or far out of range.
struct Draw {
    std::mt19937 gen;
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }
    // Cases 0 to 3 of 20, one draw in five, give NaN, +infinity, -1e30 or 1e30; the rest are
    // uniform within the range.
    float wild(float lo, float hi) {
        switch (std::uniform_int_distribution<int>(0, 19)(gen)) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            case 2: return -1e30f;
            case 3: return 1e30f;
            default: return uniform(lo, hi);
        }
    }
    bool coin() { return std::uniform_int_distribution<int>(0, 1)(gen) == 1; }
};

// A block of test signal: noise, a tone, silence after noise, or a tail of
// tiny values that a careless filter would carry into denormals.
void fill_block(Draw& d, float* buf, std::size_t frames) {
    const int kind = std::uniform_int_distribution<int>(0, 3)(d.gen);
    // -140..12 dB, so the quietest amplitudes are 1e-7, well below the -120 dB floor of
    // linear_gain.
    const float amp = std::pow(10.0f, d.uniform(-140.0f, 12.0f) / 20.0f);
    for (std::size_t c = 0; c < kChannels; ++c)
        for (std::size_t i = 0; i < frames; ++i) {
            float x = 0.0f;
            if (kind == 0) x = d.uniform(-amp, amp);
            if (kind == 1) x = amp * std::sin(0.05f * static_cast<float>(i + c));
            // Kind 3 is 0 to 6 times 1e-37, just above the smallest normal float, so filter state
            // decaying from it would soon reach subnormals. Kind 2 leaves zeros, which follow
            // whatever the previous block left in the filters.
            if (kind == 3) x = 1e-37f * static_cast<float>(i % 7);
            buf[c * kStride + i] = x;
        }
}

}  // namespace

TEST(Realtime, ProcessorsNeverOutputNonFiniteOrSubnormalSamplesForFiniteInput) {
    Draw d{std::mt19937(2024)};
    for (int trial = 0; trial < 40; ++trial) {
        eq::Eq e(kChannels, kRate);
        kx_dsp::comp::Comp c(kRate);
        kx_dsp::gate::Gate g(kRate);
        auto bands = all_bands();
        e.set(true, bands, d.coin());
        std::vector<float> buf(kChannels * kStride);
        for (int block = 0; block < 60; ++block) {
            if (block % 10 == 0) {
                auto& b = bands[std::uniform_int_distribution<int>(0, 5)(d.gen)];
                // The type is a uniform float in 0..8 truncated by the cast, and any of the other
                // fields may be wild.
                b = eq::BandSettings{d.wild(10, 20000), d.wild(-24, 24), d.wild(0.1f, 10),
                                     static_cast<std::uint8_t>(d.uniform(0, 8)), d.coin()};
                e.set(d.coin(), bands, false);
                c.set(d.coin(),
                      kx_dsp::comp::CompSettings{d.wild(-60, 0), d.wild(1, 20), d.wild(0, 200), d.wild(0, 2000),
                                                 d.wild(0, 24), d.wild(-12, 24), true},
                      false);
                g.set(d.coin(),
                      kx_dsp::gate::GateSettings{d.wild(-90, 0), d.wild(0, 80), d.wild(0, 100), d.wild(0, 1000),
                                                 d.wild(0, 2000), true},
                      false);
            }
            const std::size_t frames = std::uniform_int_distribution<std::size_t>(1, 1024)(d.gen);
            fill_block(d, buf.data(), frames);
            // The order is gate, equaliser, compressor, so each later stage is fed the earlier
            // stage's possibly extreme output.
            g.process(buf.data(), kStride, kChannels, frames);
            e.process(buf.data(), kStride, frames);
            c.process(buf.data(), kStride, kChannels, frames);
            for (std::size_t ch = 0; ch < kChannels; ++ch)
                for (std::size_t i = 0; i < frames; ++i)
                    ASSERT_TRUE(clean_sample(buf[ch * kStride + i]))
                        << "trial " << trial << " block " << block << " sample " << buf[ch * kStride + i];
        }
    }
}

// Everything that allocates is built before the scope opens, including the replacement gate, the
// noise source and the scratch buffer; only calls made inside the scope are counted.
TEST(Realtime, ProcessingAndLiveChangesNeverAllocate) {
    eq::Eq e(kChannels, kRate);
    kx_dsp::comp::Comp c(kRate);
    kx_dsp::gate::Gate g(kRate);
    kx_dsp::level::RmsIntegrator meter;
    auto bands = all_bands();
    e.set(true, bands, true);
    c.set(true, kx_dsp::comp::CompSettings{.enabled = true}, true);
    g.set(true, kx_dsp::gate::GateSettings{.enabled = true}, true);
    std::vector<float> buf(kChannels * kStride);
    const auto source = noise(kStride, 0.3);
    std::vector<float> scratch(kStride);
    kx_dsp::gate::Gate replaced(kRate);
    replaced.set(true, kx_dsp::gate::GateSettings{.enabled = true}, true);

    kx_test::NoAllocScope scope;
    for (int block = 0; block < 200; ++block) {
        for (std::size_t ch = 0; ch < kChannels; ++ch)
            std::copy(source.begin(), source.end(), buf.begin() + static_cast<std::ptrdiff_t>(ch * kStride));
        // Blocks alternate between 100 frames and the full 4096-frame stride.
        const std::size_t frames = block % 2 ? 4096 : 100;
        if (block == 10) bands[2].freq_hz = 1200;  // glide
        if (block == 20) bands[3].type = eq::band_type::notch;  // fade out, restart, warm up
        if (block == 30) bands[5].enabled = false;  // fade out
        if (block == 40) bands[5].enabled = true;  // warm up and fade in
        // Every tenth block reapplies the bands; block 150 passes false, which switches the
        // equaliser off.
        if (block % 10 == 0) e.set(block != 150, bands, false);
        if (block == 50) c.set(true, kx_dsp::comp::CompSettings{.threshold_db = -30, .enabled = true}, false);
        if (block == 60) c.set(false, kx_dsp::comp::CompSettings{}, false);
        if (block == 70) c.set(true, kx_dsp::comp::CompSettings{.enabled = true}, false);
        if (block == 80) g.set(true, kx_dsp::gate::GateSettings{.threshold_db = -10, .enabled = true}, false);
        // The gate takes over from another gate mid-stream, and that must not allocate either.
        if (block == 90) g.continue_from(replaced);
        if (block == 100) g.set(false, kx_dsp::gate::GateSettings{}, false);
        g.process(buf.data(), kStride, kChannels, frames);
        e.process(buf.data(), kStride, frames);
        c.process(buf.data(), kStride, kChannels, frames);
        // A Ramp built inside the loop brings its construction, set and fill inside the scope too.
        kx_dsp::ramp::Ramp r = kx_dsp::ramp::Ramp::at(0.0f);
        r.set(1.0f, kx_dsp::ramp::ms_to_samples(kRate, 20.0f));
        r.fill(std::span<float>(scratch.data(), frames));
        meter.add(0.1, static_cast<std::uint32_t>(frames), 480);
        (void)meter.rms();
        (void)kx_dsp::pan::mono_pan(0.3f);
        (void)kx_dsp::pan::balance(-0.3f);
    }
    // The test passes only if the scope counted nothing.
    EXPECT_EQ(scope.count(), 0u);
}
