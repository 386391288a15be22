/*
 * Checks that the batch paths for compressors, ducking detectors and gates give the same output
 * samples and state, bit for bit, as each processor's own process or track. Each Pair holds two
 * identically built processors with separate buffers, and fill_block writes the same Source
 * samples into both. The own twin then runs alone, while the batched twin is added to a batch that
 * is finished inside a scope counting allocations. Lines differ in channel count and settings,
 * take the same live changes on both twins, and have meters reset as a graph would. Counters at
 * the end confirm the processors actually engaged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kx_dsp/comp.hpp"
#include "kx_dsp/duck.hpp"
#include "kx_dsp/gate.hpp"
#include "kx_test/alloc_hook.hpp"
#include "signals.hpp"

using namespace kx_dsp_test;

namespace {

// Channel c of a line starts at c × kStride. The stride equals the longest block length, so every
// block fits.
constexpr std::size_t kStride = 4096;

// Block lengths: whole and partial control blocks, a single frame, none,
// and the longest block.
constexpr std::size_t kLengths[] = {128, 64, 300, 1, 0, 4096, 257, 512, 128, 37, 16, 15};

// Loud and quiet stretches (so that the processors engage, hold and
// release), silence that lets them rest, non-finite samples and samples
// far beyond full scale.
struct Source {
    // A fixed seed keeps the sequence, and so any failing block, the same from run to run.
    std::mt19937 gen{11};
    std::uniform_real_distribution<float> u{-1.0f, 1.0f};

    float sample(int block, std::size_t line, std::size_t channel, std::size_t t) {
        const int phase = (block + static_cast<int>(line)) % 8;
        // Blocks 60 to 74 return silence before drawing, so the generator does not advance during
        // them.
        if (block >= 60 && block < 75) return 0.0f;
        float x = u(gen) * (phase < 3 ? 0.9f : phase < 5 ? 0.05f : phase == 5 ? 0.0001f : 0.3f);
        // The overrides apply in order: a NaN every 997 frames, then negative infinity every 1499,
        // then ±3e38 on the first three frames of every 50 in blocks where block % 9 == 4, which
        // beats both.
        if ((t + channel + line) % 997 == 3) x = std::numeric_limits<float>::quiet_NaN();
        if ((t + 2 * channel + line) % 1499 == 5) x = -std::numeric_limits<float>::infinity();
        if (block % 9 == 4 && t % 50 < 3) x = 3.0e38f * (t % 2 ? 1.0f : -1.0f);
        return x;
    }
};

// Each processor twice, one run on its own and one in a batch, on the same
// samples and the same live changes.
template <class P>
struct Pair {
    // Runs through its own process or track.
    P own;
    // Runs through a batch.
    P batched;
    std::size_t channels;
    // Each buffer holds channels × kStride floats.
    std::vector<float> own_buf;
    std::vector<float> batched_buf;
};

// Draws each sample once and writes it to both twins, so both see identical input. Draws go line
// by line, channel by channel and frame by frame, and only the first n frames of each channel are
// written.
template <class P>
void fill_block(std::vector<Pair<P>>& lines, Source& src, int block, std::size_t n) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Pair<P>& l = lines[i];
        for (std::size_t c = 0; c < l.channels; ++c)
            for (std::size_t t = 0; t < n; ++t)
                l.own_buf[c * kStride + t] = l.batched_buf[c * kStride + t] = src.sample(block, i, c, t);
    }
}

// memcmp compares bit patterns over the whole buffer, so NaN outputs count as equal when their
// bits match, where == would fail.
template <class P>
void expect_same_samples(const std::vector<Pair<P>>& lines, int block) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Pair<P>& l = lines[i];
        ASSERT_EQ(std::memcmp(l.own_buf.data(), l.batched_buf.data(), l.own_buf.size() * sizeof(float)), 0)
            << "block " << block << ", line " << i;
    }
}

// Compares the float state as raw bytes for the same reason, and compares the fade's remaining
// count with ==.
bool same_state(const kx_dsp::comp::Comp& a, const kx_dsp::comp::Comp& b) {
    const float x[] = {a.detector_level, a.reduction_db, a.previous_gain, a.gr_meter_db, a.mix.value,
                       a.threshold_db.value, a.makeup_db.value};
    const float y[] = {b.detector_level, b.reduction_db, b.previous_gain, b.gr_meter_db, b.mix.value,
                       b.threshold_db.value, b.makeup_db.value};
    return std::memcmp(x, y, sizeof x) == 0 && a.mix.remaining == b.mix.remaining;
}

}  // namespace

// Compressors of every width, more than one register of them, on, off,
// fading and gliding, with their meters read and reset as the graph does.
TEST(CompBatch, EveryCompressorGetsBitForBitWhatItsOwnProcessGives) {
    using kx_dsp::comp::Comp;
    using kx_dsp::comp::CompSettings;
    // There are 19 lines of 1 to 8 channels each.
    const std::size_t widths[] = {2, 1, 2, 2, 6, 2, 1, 2, 2, 3, 2, 2, 8, 2, 1, 2, 2, 2, 2};
    std::vector<Pair<Comp>> lines;
    std::vector<CompSettings> settings;
    for (std::size_t i = 0; i < std::size(widths); ++i) {
        CompSettings s{-30.0f + static_cast<float>(i), 2.0f + 0.5f * static_cast<float>(i % 5),
                       1.0f + static_cast<float>(i % 3), 50.0f + 10.0f * static_cast<float>(i),
                       static_cast<float>(i % 4) * 3.0f, static_cast<float>(i % 3), i % 7 != 4};
        Pair<Comp> l{Comp(kRate), Comp(kRate), widths[i], std::vector<float>(widths[i] * kStride),
                     std::vector<float>(widths[i] * kStride)};
        l.own.set(s.enabled, s, true);
        l.batched.set(s.enabled, s, true);
        lines.push_back(std::move(l));
        settings.push_back(s);
    }
    Source src;
    std::size_t compressing = 0;
    for (int block = 0; block < 150; ++block) {
        const std::size_t n = kLengths[block % std::size(kLengths)];
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Each line changes once every 13 blocks, at an offset set by its index, so the
            // changes are staggered.
            if ((block + static_cast<int>(i)) % 13 != 6) continue;
            CompSettings& s = settings[i];
            // The kind of change rotates through four: threshold down 6 dB with makeup up 1.5 dB,
            // a toggle of enabled, a fast attack and release with a hard knee, or a ratio swap
            // between 1.5 and 8.
            switch ((block / 13 + i) % 4) {
                case 0: s.threshold_db -= 6.0f; s.makeup_db += 1.5f; break;
                case 1: s.enabled = !s.enabled; break;
                case 2: s.attack_ms = 1.0f; s.release_ms = 20.0f; s.knee_db = 0.0f; break;
                default: s.ratio = s.ratio > 2.0f ? 1.5f : 8.0f; break;
            }
            // Both twins take the same change before the block runs.
            lines[i].own.set(s.enabled, s, false);
            lines[i].batched.set(s.enabled, s, false);
        }
        fill_block(lines, src, block, n);
        for (Pair<Comp>& l : lines) l.own.process(l.own_buf.data(), kStride, l.channels, n);
        {
            // Constructing the batch, adding every line and finishing must allocate nothing.
            // Outputs are compared only after finish.
            kx_test::NoAllocScope scope;
            kx_dsp::comp::Batch batch(n);
            for (Pair<Comp>& l : lines) batch.add(l.batched, l.batched_buf.data(), kStride, l.channels);
            batch.finish();
            EXPECT_EQ(scope.count(), 0u);
        }
        expect_same_samples(lines, block);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // ASSERT stops at the first differing block and compressor, since every later block
            // would differ as well.
            ASSERT_TRUE(same_state(lines[i].own, lines[i].batched)) << "block " << block << ", compressor " << i;
            // Counts compressor-blocks with more than 1 dB of gain reduction, out of at most 150 ×
            // 19 = 2850.
            compressing += lines[i].own.reduction_db < -1.0f ? 1 : 0;
            // The meters are reset on both twins, as a graph does after reading them.
            lines[i].own.gr_meter_db = lines[i].batched.gr_meter_db = 0.0f;
        }
    }
    // The comparison means something only if the compressors worked.
    EXPECT_GT(compressing, 500u);
}

// Ducking detectors of every width, more than one register of them, from
// rest and from a level, with their peaks read and reset as the graph does.
TEST(DuckTrackBatch, EveryDetectorGetsBitForBitWhatItsOwnTrackGives) {
    using kx_dsp::duck::Detector;
    const std::size_t widths[] = {2, 1, 2, 2, 6, 2, 1, 2, 2, 3, 2, 2, 8, 2, 1, 2, 2, 2, 2};
    std::vector<Pair<Detector>> lines;
    for (std::size_t i = 0; i < std::size(widths); ++i) {
        // Thresholds run from -40 to -22 dB across the lines.
        const float threshold = -40.0f + static_cast<float>(i);
        lines.push_back(Pair<Detector>{Detector(kRate, threshold), Detector(kRate, threshold), widths[i],
                                       std::vector<float>(widths[i] * kStride),
                                       std::vector<float>(widths[i] * kStride)});
    }
    Source src;
    std::size_t moving = 0;
    for (int block = 0; block < 150; ++block) {
        const std::size_t n = kLengths[block % std::size(kLengths)];
        fill_block(lines, src, block, n);
        for (Pair<Detector>& l : lines) l.own.track(l.own_buf.data(), kStride, l.channels, n);
        {
            kx_test::NoAllocScope scope;
            kx_dsp::duck::TrackBatch batch(n);
            for (Pair<Detector>& l : lines) batch.add(l.batched, l.batched_buf.data(), kStride, l.channels);
            batch.finish();
            EXPECT_EQ(scope.count(), 0u);
        }
        expect_same_samples(lines, block);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Pair<Detector>& l = lines[i];
            // Level and peak are compared as raw bytes.
            const float a[] = {l.own.level, l.own.level_peak};
            const float b[] = {l.batched.level, l.batched.level_peak};
            ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "block " << block << ", detector " << i;
            // Counts detector-blocks with a nonzero level that differs from the peak, that is, a
            // level that has moved since the peak was set or reset.
            moving += l.own.level > 0.0f && l.own.level != l.own.level_peak ? 1 : 0;
            // Every third block the peaks are reset on both twins, so peak tracking restarts from
            // zero.
            if (block % 3 == 0) l.own.level_peak = l.batched.level_peak = 0.0f;
        }
    }
    EXPECT_GT(moving, 500u);
}

namespace {

// Compares the float state as raw bytes, then compares the hold counter, the open state and flag,
// and the fade's remaining count.
bool same_state(const kx_dsp::gate::Gate& a, const kx_dsp::gate::Gate& b) {
    const float x[] = {a.envelope, a.gate_gain, a.previous_gain, a.gain_meter, a.mix.value, a.open_threshold,
                       a.close_threshold, a.range_db.value};
    const float y[] = {b.envelope, b.gate_gain, b.previous_gain, b.gain_meter, b.mix.value, b.open_threshold,
                       b.close_threshold, b.range_db.value};
    return std::memcmp(x, y, sizeof x) == 0 && a.hold_counter == b.hold_counter && a.open == b.open &&
           a.open_flag == b.open_flag && a.mix.remaining == b.mix.remaining;
}

}  // namespace

// Gates of every width, more than one register of them, opening, holding,
// closing, on, off, fading and gliding, with long and zero holds and their
// meters read and reset as the graph does.
TEST(GateBatch, EveryGateGetsBitForBitWhatItsOwnProcessGives) {
    using kx_dsp::gate::Gate;
    using kx_dsp::gate::GateSettings;
    const std::size_t widths[] = {2, 1, 2, 2, 6, 2, 1, 2, 2, 3, 2, 2, 8, 2, 1, 2, 2, 2, 2};
    std::vector<Pair<Gate>> lines;
    std::vector<GateSettings> settings;
    for (std::size_t i = 0; i < std::size(widths); ++i) {
        GateSettings s{-24.0f + 2.0f * static_cast<float>(i % 6), 20.0f + static_cast<float>(i),
                       0.5f + static_cast<float>(i % 3), i % 5 == 2 ? 0.0f : 10.0f * static_cast<float>(i % 4),
                       30.0f + 20.0f * static_cast<float>(i % 3), i % 7 != 4};
        Pair<Gate> l{Gate(kRate), Gate(kRate), widths[i], std::vector<float>(widths[i] * kStride),
                     std::vector<float>(widths[i] * kStride)};
        l.own.set(s.enabled, s, true);
        l.batched.set(s.enabled, s, true);
        lines.push_back(std::move(l));
        settings.push_back(s);
    }
    Source src;
    std::size_t closed = 0;
    std::size_t open = 0;
    for (int block = 0; block < 150; ++block) {
        const std::size_t n = kLengths[block % std::size(kLengths)];
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if ((block + static_cast<int>(i)) % 13 != 6) continue;
            GateSettings& s = settings[i];
            // The kinds of change are: threshold up 8 dB with range times 1.5, a toggle of
            // enabled, hold swapped between 0 and 2000 ms, or threshold down 10 dB with a 5 ms
            // attack and 10 ms release.
            switch ((block / 13 + i) % 4) {
                case 0: s.threshold_db += 8.0f; s.range_db *= 1.5f; break;
                case 1: s.enabled = !s.enabled; break;
                case 2: s.hold_ms = s.hold_ms > 0.0f ? 0.0f : 2000.0f; break;
                default: s.threshold_db -= 10.0f; s.attack_ms = 5.0f; s.release_ms = 10.0f; break;
            }
            lines[i].own.set(s.enabled, s, false);
            lines[i].batched.set(s.enabled, s, false);
        }
        fill_block(lines, src, block, n);
        for (Pair<Gate>& l : lines) l.own.process(l.own_buf.data(), kStride, l.channels, n);
        {
            kx_test::NoAllocScope scope;
            kx_dsp::gate::Batch batch(n);
            for (Pair<Gate>& l : lines) batch.add(l.batched, l.batched_buf.data(), kStride, l.channels);
            batch.finish();
            EXPECT_EQ(scope.count(), 0u);
        }
        expect_same_samples(lines, block);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Pair<Gate>& l = lines[i];
            ASSERT_TRUE(same_state(l.own, l.batched)) << "block " << block << ", gate " << i;
            // A gate counts as closed below half gain and as open only at exactly unity, and only
            // while enabled.
            closed += l.own.enabled && l.own.gate_gain < 0.5f ? 1 : 0;
            open += l.own.enabled && l.own.gate_gain == 1.0f ? 1 : 0;
            // The meter goes back to unity and the open flag is cleared on both twins.
            l.own.gain_meter = l.batched.gain_meter = 1.0f;
            l.own.open_flag = l.batched.open_flag = false;
        }
    }
    // The comparison means something only if the gates opened and closed.
    EXPECT_GT(closed, 50u);
    // Without enough gates both closed and fully open, matching outputs would prove little.
    EXPECT_GT(open, 200u);
}
