#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kx_dsp/eq.hpp"
#include "kx_test/alloc_hook.hpp"
#include "signals.hpp"

using namespace kx_dsp::eq;
using namespace kx_dsp_test;

namespace {

constexpr std::size_t kStride = 4096;
using Bands = std::array<BandSettings, kBands>;

// Band sets whose steady stages differ: a two-stage high-pass first, last or
// not at all, and fewer bands on.
Bands band_set(int which) {
    Bands b{BandSettings{80, 0, 0.7f, band_type::high_pass_24, true},
            BandSettings{200, 3, 0.8f, band_type::low_shelf, true},
            BandSettings{1000, -4, 1.5f, band_type::bell, true},
            BandSettings{3000, 5, 2.0f, band_type::bell, true},
            BandSettings{9000, 4, 0.7f, band_type::high_shelf, true},
            BandSettings{16000, 0, 0.7f, band_type::low_pass, true}};
    switch (which % 6) {
        case 1: b[0].type = band_type::high_pass_12; break;
        case 2: b[5] = {60, 0, 0.7f, band_type::high_pass_24, true}; break;
        case 3: b[2].enabled = b[4].enabled = false; break;
        case 4: b[0].enabled = false; b[3].type = band_type::notch; break;
        case 5: for (std::size_t k = 1; k < kBands; ++k) b[k].enabled = false; break;
        default: break;
    }
    return b;
}

struct Line {
    Eq own;
    Eq batched;
    Bands bands;
    std::vector<float> own_buf;
    std::vector<float> batched_buf;
};

bool same_bits(const Eq& a, const Eq& b) {
    for (std::size_t k = 0; k < kBands; ++k)
        if (std::memcmp(a.band(k).states.data(), b.band(k).states.data(), sizeof(double) * 32) != 0) return false;
    return true;
}

}  // namespace

// Equalisers of every width and of many stage orders, steady, gliding,
// fading, warming up and restarting, on signals with non-finite samples and
// samples that drive the bands beyond the f32 range, and silence that lets
// their tails die away, in blocks longer than a checked run and of a single
// frame or none.
TEST(EqBatch, EveryChannelGetsBitForBitWhatItsOwnEqualiserGives) {
    const std::size_t widths[] = {1, 2, 2, 3, 1, 8, 2, 6, 1, 2, 2, 5, 2, 1};
    std::vector<Line> lines;
    for (std::size_t i = 0; i < std::size(widths); ++i) {
        const Bands b = band_set(static_cast<int>(i));
        Line l{Eq(widths[i], kRate), Eq(widths[i], kRate), b, std::vector<float>(widths[i] * kStride),
               std::vector<float>(widths[i] * kStride)};
        l.own.set(true, b, true);
        l.batched.set(true, b, true);
        lines.push_back(std::move(l));
    }
    const std::size_t lengths[] = {128, 64, 300, 1, 0, 4096, 257, 512, 128, 37};
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::size_t batched_blocks = 0;
    for (int block = 0; block < 120; ++block) {
        const std::size_t n = lengths[block % std::size(lengths)];
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Line& l = lines[i];
            // Live changes: glides, restarts, a band off and on, the whole equaliser off and on.
            const bool silence = block >= 60 && block < 80;  // tails die away to the state floor
            if (!silence && (block + static_cast<int>(i)) % 17 == 5) {
                Bands& b = l.bands;
                switch ((block / 17 + i) % 5) {
                    case 0: b[2].freq_hz *= 1.2f; b[2].gain_db += 1.0f; break;
                    case 1: b[3].freq_hz *= 3.0f; break;
                    case 2: b[1].enabled = !b[1].enabled; break;
                    case 3: b[4].type = b[4].type == band_type::bell ? band_type::high_shelf : band_type::bell; break;
                    default: b = band_set(block + static_cast<int>(i)); break;
                }
                const bool on = (block / 17 + i) % 7 != 3;
                l.own.set(on, b, false);
                l.batched.set(on, b, false);
            }
            for (std::size_t c = 0; c < l.own.channels(); ++c)
                for (std::size_t t = 0; t < n; ++t) {
                    float x = 0.5f * u(gen);
                    if ((t + c + i) % 997 == 3) x = std::numeric_limits<float>::quiet_NaN();
                    if ((t + 2 * c + i) % 1499 == 5) x = -std::numeric_limits<float>::infinity();
                    if (block % 9 == 4 && t % 50 < 3) x = 3.0e38f * (t % 2 ? 1.0f : -1.0f);
                    if (silence) x = 0.0f;
                    l.own_buf[c * kStride + t] = l.batched_buf[c * kStride + t] = x;
                }
        }
        for (Line& l : lines)
            if (l.own.active()) l.own.process(l.own_buf.data(), kStride, n);
        {
            kx_test::NoAllocScope scope;
            Batch batch(n);
            for (Line& l : lines)
                if (l.batched.active()) batch.add(l.batched, l.batched_buf.data(), kStride);
            batch.finish();
            EXPECT_EQ(scope.count(), 0u);
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Line& l = lines[i];
            ASSERT_EQ(std::memcmp(l.own_buf.data(), l.batched_buf.data(), l.own_buf.size() * sizeof(float)), 0)
                << "block " << block << ", equaliser " << i;
            ASSERT_TRUE(same_bits(l.own, l.batched)) << "block " << block << ", equaliser " << i;
        }
        std::size_t steady = 0;
        for (const Line& l : lines) {
            bool all = l.own.active();
            for (std::size_t k = 0; k < kBands; ++k) {
                const Band& b = l.own.band(k);
                all = all && b.glide_remaining == 0 && b.mix_remaining == 0 && b.warmup_remaining == 0;
            }
            steady += all ? 1 : 0;
        }
        batched_blocks += steady >= 6 ? 1 : 0;
    }
    // The comparison means something only if most blocks shared registers.
    EXPECT_GT(batched_blocks, 60u);
}
