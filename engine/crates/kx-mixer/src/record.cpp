/*
 * Captures each processed block for recording. Lines that own a file get a planar scratch buffer
 * that tap fills, and an optional stereo buffer sums sources through mix. finish applies a shared
 * gain ramp, then pushes the samples into a sample ring and a descriptor into a block ring. Each
 * block needs begin_block, then tap or mix for each source, then finish. position counts every
 * frame, whether written, dropped or announced as a gap, and push_end sends one end marker.
 */
#include "kx_mixer/record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kx_mixer::record {

namespace {
// A mono source is added to both sides scaled by 1/sqrt(2), about -3 dB, so its power matches one
// full-level side.
constexpr float kMinus3Db = 0.70710677f;
// Every planar channel slot holds kMaxFrames samples, and each per-block frame count is clamped to
// it.
constexpr std::size_t kStride = buffers::kMaxFrames;
// Float epsilon: the tolerance within which after() snaps a ramp onto its target.
constexpr float kEpsilon = 1.1920929e-7f;
}  // namespace

// Returns the sample ring capacity (two seconds of samples for the given channels) and the block
// ring capacity (rate/8, at least 8); zero rate or channels count as one. Example: 48000 Hz and 4
// channels give 384000 samples and 6000 blocks.
std::pair<std::size_t, std::size_t> ring_sizes(std::uint32_t rate, std::size_t channels) {
    const std::size_t r = std::max<std::uint32_t>(rate, 1);
    return {r * std::max<std::size_t>(channels, 1) * 2, std::max<std::size_t>(r / 8, 8)};
}

// step has magnitude 1/frames, so a full 0 to 1 swing takes frames frames and a smaller swing ends
// sooner. Example: frames 480 gives step 1/480; zero frames counts as one.
GainRamp::GainRamp(std::uint32_t frames, float start, float tgt) : value(start), target(tgt) {
    const float len = static_cast<float>(std::max<std::uint32_t>(frames, 1));
    step = tgt >= start ? 1.0f / len : -1.0f / len;
}

// Does not advance value; the caller builds the next block's ramp from after(). channels comes
// from buffer.size() / stride, and only the first min(frames, stride) samples of each channel are
// touched.
void GainRamp::apply(std::span<float> buffer, std::size_t stride, std::size_t frames) const {
    if (stride == 0) return;
    // A ramp held at unity leaves the audio untouched.
    if (value == 1.0f && target == 1.0f) return;
    const std::size_t n = std::min(frames, stride);
    const std::size_t channels = buffer.size() / stride;
    const bool rising = target >= value;
    for (std::size_t c = 0; c < channels; ++c) {
        float* x = buffer.data() + c * stride;
        if (value == target) {
            // Filling writes exact zeros, even over non-finite input that a multiply would keep.
            if (value == 0.0f)
                std::fill_n(x, n, 0.0f);
            else
                for (std::size_t k = 0; k < n; ++k) x[k] *= value;
            continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
            float g = std::clamp(value + step * static_cast<float>(k), 0.0f, 1.0f);
            // Holds at the target once reached. Example: value 0.5, target 0.6, step 1/480 reaches
            // 0.6 at k = 48 and stays there.
            g = rising ? std::min(g, target) : std::max(g, target);
            x[k] *= g;
        }
    }
}

// Gives the gain reached after frames, snapped to the target when within epsilon, overshot or past
// a 0 or 1 bound. Example: value 0, target 1, step 1/480, 960 frames clamps to 1 and returns 1.
float GainRamp::after(std::size_t frames) const {
    if (value == target) return target;
    const float c = std::clamp(value + step * static_cast<float>(frames), 0.0f, 1.0f);
    const bool rising = target >= value;
    if (std::fabs(c - target) <= kEpsilon) return target;
    if (target == 0.0f && c <= 0.0f) return target;
    if (rising ? c > target : c < target) return target;
    if (target == 1.0f && c >= 1.0f) return 1.0f;
    return c;
}

// Every spec becomes a line, so find_line and the tapped flag work for all of them. Only own_file
// lines get a buffer and count in ring_channels_, and the mix adds two more channels.
RecRt::RecRt(std::vector<RecLineSpec> specs, bool mix, bool pre, kx_audio_io::ring::SampleProducer samples,
             BlockProducer blocks)
    : samples_(std::move(samples)), blocks_(std::move(blocks)), pre_(pre) {
    if (mix) mix_.assign(2 * kStride, 0.0f);
    lines_.reserve(specs.size());
    for (const RecLineSpec& s : specs) {
        RecLine line;
        line.kind = s.kind;
        line.id = s.id;
        // A spec with zero channels is treated as one channel.
        line.channels = std::max<std::size_t>(s.channels, 1);
        line.stride = kStride;
        if (s.own_file) {
            line.buffer.assign(line.channels * kStride, 0.0f);
            ring_channels_ += line.channels;
        }
        lines_.push_back(std::move(line));
    }
    if (mix) ring_channels_ += 2;
}

// Linear search by kind and id; the index it returns is what tap expects.
std::optional<std::size_t> RecRt::find_line(std::uint32_t kind, std::uint32_t id) const {
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].kind == kind && lines_[i].id == id) return i;
    return std::nullopt;
}

// Clears the tapped flags so finish can silence lines that no source reached this block. It also
// zeroes both mix halves, because mix only adds into them.
void RecRt::begin_block(std::size_t frames) {
    for (RecLine& l : lines_) l.tapped = false;
    const std::size_t n = std::min(frames, kStride);
    if (!mix_.empty()) {
        std::fill_n(mix_.data(), n, 0.0f);
        std::fill_n(mix_.data() + kStride, n, 0.0f);
    }
}

// Lines without a buffer are still marked tapped. Destination channels beyond the source's are
// zeroed, and per-frame gains shorter than the block fall back to unity for the remaining frames.
void RecRt::tap(std::size_t index, const buffers::Planar& source, std::size_t source_channels,
                std::optional<std::span<const float>> gains, std::size_t frames) {
    if (index >= lines_.size()) return;
    RecLine& line = lines_[index];
    line.tapped = true;
    if (line.buffer.empty()) return;
    const std::size_t n = std::min({frames, line.stride, source.frames});
    const std::size_t src_ch = std::min(source_channels, source.channels);
    for (std::size_t c = 0; c < line.channels; ++c) {
        float* dst = line.buffer.data() + c * line.stride;
        if (c >= src_ch) {
            std::fill_n(dst, n, 0.0f);
            continue;
        }
        const float* src = source.channel(c);
        std::size_t k = 0;
        if (gains) {
            const std::size_t g = std::min(n, gains->size());
            for (; k < g; ++k) dst[k] = src[k] * (*gains)[k];
        }
        for (; k < n; ++k) dst[k] = src[k];
    }
}

// Adds into the stereo buffer rather than overwriting it. A mono source goes to both sides at -3
// dB; otherwise even channels go left and odd channels go right, so a six-channel source sums 0,
// 2, 4 left and 1, 3, 5 right.
void RecRt::mix(const buffers::Planar& source, std::size_t source_channels,
                std::optional<std::span<const float>> gains, std::size_t frames) {
    if (mix_.empty()) return;
    const std::size_t n = std::min({frames, kStride, source.frames});
    const std::size_t src_ch = std::min(source_channels, source.channels);
    const std::size_t g = gains ? std::min(n, gains->size()) : 0;
    float* left = mix_.data();
    float* right = mix_.data() + kStride;
    if (src_ch == 1) {
        const float* x = source.channel(0);
        std::size_t k = 0;
        for (; k < g; ++k) {
            const float v = x[k] * (*gains)[k] * kMinus3Db;
            left[k] += v;
            right[k] += v;
        }
        for (; k < n; ++k) {
            const float v = x[k] * kMinus3Db;
            left[k] += v;
            right[k] += v;
        }
        return;
    }
    for (std::size_t c = 0; c < src_ch; ++c) {
        const float* x = source.channel(c);
        float* dst = c % 2 == 0 ? left : right;
        std::size_t k = 0;
        for (; k < g; ++k) dst[k] += x[k] * (*gains)[k];
        for (; k < n; ++k) dst[k] += x[k];
    }
}

// Ramps the tapped lines and the mix, and writes silence for untapped ones. It then flushes any
// gap and writes the block only if both rings can take all of it; otherwise the block is counted
// as dropped.
void RecRt::finish(std::size_t frames, const GainRamp& ramp) {
    const std::size_t n = std::min(frames, kStride);
    for (RecLine& line : lines_) {
        if (line.buffer.empty()) continue;
        if (line.tapped) {
            ramp.apply(line.buffer, line.stride, n);
        } else {
            // A strip or bus that left the graph records silence.
            for (std::size_t c = 0; c < line.channels; ++c) std::fill_n(line.buffer.data() + c * line.stride, n, 0.0f);
        }
    }
    if (!mix_.empty()) ramp.apply(mix_, kStride, n);

    // A gap descriptor carries at most UINT32_MAX frames, and the rest stays pending for later
    // blocks. Example: a pending gap of 5e9 pushes 4294967295 frames now.
    if (pending_gap > 0 && blocks_.free() > 0) {
        const std::uint64_t count = std::min<std::uint64_t>(pending_gap, std::numeric_limits<std::uint32_t>::max());
        blocks_.push(RecBlock{position, static_cast<std::uint32_t>(count), kBlockGap});
        position += count;
        pending_gap -= count;
    }
    // Audio waits until the gap is fully announced, so descriptors stay in position order; a block
    // is written whole or not at all.
    const bool room =
        pending_gap == 0 && blocks_.free() > 0 && samples_.free() >= ring_channels_ * n;
    if (!room) {
        // A dropped block leaves no descriptor, but position still advances so later blocks keep
        // their timeline place.
        ++dropped_blocks;
        position += n;
        return;
    }
    write_samples(n);
    blocks_.push(RecBlock{position, static_cast<std::uint32_t>(n), kBlockAudio});
    position += n;
}

// Each channel's n samples are copied contiguously, in order: the lines in lines_ order, then mix
// left, then mix right. put splits a channel across the ring's two slices where the ring wraps.
void RecRt::write_samples(std::size_t n) {
    const std::size_t total = ring_channels_ * n;
    kx_audio_io::ring::Slices<float> s = samples_.write_slices(total);
    std::size_t at = 0;  // samples written so far, across both runs
    auto put = [&](const float* src) {
        std::size_t left = n;
        while (left > 0) {
            std::span<float> run = at < s.first.size() ? s.first.subspan(at) : s.second.subspan(at - s.first.size());
            const std::size_t k = std::min(left, run.size());
            std::copy_n(src, k, run.data());
            src += k;
            left -= k;
            at += k;
        }
    };
    for (const RecLine& line : lines_) {
        if (line.buffer.empty()) continue;
        for (std::size_t c = 0; c < line.channels; ++c) put(line.buffer.data() + c * line.stride);
    }
    if (!mix_.empty()) {
        put(mix_.data());
        put(mix_.data() + kStride);
    }
    // Samples are published before the descriptor that announces them.
    samples_.commit(total);
}

// Repeat calls return true once the end is sent, and a released consumer counts as done. It
// returns false only when the block ring is full, so the caller retries.
bool RecRt::push_end() {
    if (end_pushed) return true;
    if (blocks_.consumer_released()) {
        end_pushed = true;
        return true;
    }
    if (!blocks_.push(RecBlock{position, 0, kBlockEnd})) return false;
    end_pushed = true;
    return true;
}

}  // namespace kx_mixer::record
