// The secondary input port: engine ring -> concealer -> resampler -> planes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "kx_audio_io/ports.hpp"

namespace kx_audio_io::ports {

namespace {

void zero(std::span<float* const> planes, std::size_t frames) {
    for (float* p : planes)
        if (p) std::fill(p, p + frames, 0.0f);
}

std::uint32_t sat32(std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, 0xFFFFFFFFu)); }

}  // namespace

kx_proto::Result<SlaveIn, resample::ResampleError> SlaveIn::create(ring::SampleConsumer ring,
                                                                   std::shared_ptr<device::DevShared> shared,
                                                                   std::size_t channels, std::uint32_t device_frames,
                                                                   std::uint32_t block, std::size_t max_frames,
                                                                   std::uint32_t rate) {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    auto rs = resample::InputResampler::create(ch, std::max<std::size_t>(max_frames, 1), 1.0);
    if (!rs) return kx_proto::Err(rs.error());
    const std::size_t capacity = ring.capacity() / ch;
    detail::PortCore core(std::move(shared), ch, device_frames, block, rate, false);
    return SlaveIn(std::move(ring), std::move(core), std::move(*rs), capacity);
}

SlaveIn::SlaveIn(ring::SampleConsumer ring, detail::PortCore core, resample::InputResampler resampler,
                 std::size_t capacity_frames)
    : ring_(std::move(ring)),
      core_(std::move(core)),
      resampler_(std::move(resampler)),
      conceal_(core_.channels_, kLongestConcealment),
      capacity_frames_(capacity_frames) {}

std::size_t SlaveIn::ring_frames() const { return ring_.size() / core_.channels_; }

std::size_t SlaveIn::skip(std::size_t frames) {
    const std::size_t n = std::min(frames, ring_frames());
    ring_.advance(n * core_.channels_);
    consumed_ += n;
    return n;
}

// Markers stay in stream order; with all of them held the farthest gives
// way, or is replaced by one that lies even farther.
void SlaveIn::add_marker(std::uint64_t at) {
    std::size_t i = 0;
    while (i < marker_count_ && markers_[i] < at) ++i;
    if (i < marker_count_ && markers_[i] == at) return;
    if (marker_count_ == kMarkers) {
        if (i == kMarkers) {
            markers_[kMarkers - 1] = at;
            return;
        }
        --marker_count_;
    }
    std::copy_backward(markers_.begin() + static_cast<std::ptrdiff_t>(i),
                       markers_.begin() + static_cast<std::ptrdiff_t>(marker_count_),
                       markers_.begin() + static_cast<std::ptrdiff_t>(marker_count_ + 1));
    markers_[i] = at;
    ++marker_count_;
}

void SlaveIn::drop_passed_markers() {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < marker_count_; ++i)
        if (markers_[i] > consumed_) markers_[keep++] = markers_[i];
    marker_count_ = keep;
}

std::size_t SlaveIn::next_marker_room() const {
    if (marker_count_ == 0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(markers_[0] - consumed_);
}

void SlaveIn::synthesise(float* at, std::size_t frames, Block& b) {
    conceal_.process(at, frames * core_.channels_, 0);
    b.underrun += sat32(frames);
}

// The resampler's source: one interleaved chunk, always filled completely
// (with device audio, concealment or silence).
std::size_t SlaveIn::fill_chunk(std::span<float> chunk, bool conceal_only, Block& b) {
    const std::size_t ch = core_.channels_;
    const std::size_t want = chunk.size() / ch;
    std::size_t done = 0;
    while (done < want) {
        float* at = chunk.data() + done * ch;
        const std::size_t left = want - done;
        if (conceal_only) {
            // Priming: play out what the concealer still holds, or silence.
            conceal_.process(at, left * ch, 0);
            if (has_run_) b.underrun += sat32(left);
            break;
        }
        if (const std::size_t extra = conceal_.extra_frames()) {
            const std::size_t n = std::min(extra, left);
            conceal_.process(at, n * ch, 0);
            const std::size_t asked = std::min(n, realign_extra_);
            realign_extra_ -= asked;
            b.inserted += sat32(n - asked);
            done += n;
            continue;
        }
        if (marker_count_ > 0 && consumed_ >= markers_[0]) {
            // A device-side loss surfaces here: conceal it from this point.
            // A gap already running covers it, and its resume splices onto
            // the audio after the loss.
            std::copy(markers_.begin() + 1, markers_.begin() + static_cast<std::ptrdiff_t>(marker_count_),
                      markers_.begin());
            --marker_count_;
            if (!conceal_.concealing()) conceal_.start_gap();
            continue;
        }
        const std::size_t waiting = ring_frames();
        const std::size_t room = next_marker_room();
        if (waiting > 0 && conceal_.concealing() && !conceal_.resume_planned()) {
            const std::size_t look = std::min({waiting, conceal::Conceal::kResumeLook, room});
            auto s = ring_.read_slices(look * ch);
            const std::size_t k = std::min(conceal_.plan_resume(s.first, s.second), look);
            if (k > 0) b.skipped += sat32(skip(k));
            continue;
        }
        if (waiting > 0) {
            const std::size_t n = std::min({waiting, left, room});
            const std::size_t got = read_ring(ring_, ch, std::span<float>(at, n * ch));
            conceal_.process(at, got * ch, got);
            consumed_ += got;
            done += got;
            continue;
        }
        synthesise(at, left, b);
        break;
    }
    return want;
}

Report SlaveIn::pull(const Pass& pass, std::span<float* const> planes) {
    Report report;
    const std::size_t frames = pass.frames;
    core_.begin(pass);
    if (core_.device_failed()) {
        zero(planes, frames);
        report.failed = true;
        state_ = 4;
        return report;
    }
    const auto loss = core_.device_gap();
    if (loss.gap) {
        // The capture thread lost frames behind everything the ring held.
        add_marker(consumed_ + capacity_frames_);
    }
    if (loss.xruns) {
        // The device's stream lost frames before they reached the ring; the
        // thread says where. A loss already read past is too late to hide.
        const std::uint64_t at = core_.shared_->lost_at.load(std::memory_order_acquire);
        if (at >= consumed_) add_marker(at);
    }

    const double r = static_cast<double>(core_.rate_);
    const double age = core_.age(pass);
    const bool delivered = core_.last_transfer() != 0;
    const double effective = core_.effective_frames_;
    const double stale_limit =
        (started_ ? 2.0 * effective : 2.0 * std::max<double>(effective, core_.device_frames_)) / r + 0.01;
    const bool stale = age > stale_limit;
    const bool stalled = stale && (!delivered || !started_ || age > 0.08);
    std::size_t waiting = ring_frames();
    // Device audio the converter has taken in but not yet handed out still
    // waits to be played. The converter takes whole 64-frame chunks, so its
    // store walks between empty and a chunk once every 64 / (rate x drift)
    // seconds; a fill without it would walk with it, and the drift term
    // would chase that walk instead of the drift.
    double fill = resampler_.held_input_frames() + static_cast<double>(waiting) + (stale ? 0.0 : age * r);
    conceal_.set_source_stalled(stalled);
    if (stalled && waiting == 0 && !priming_) {
        priming_ = true;
        started_ = false;
    }

    Block b;
    bool conceal_only = false;
    bool fresh = !stale;
    if (priming_) {
        if (fill >= core_.target_ && waiting > 0) {
            const std::size_t excess = static_cast<std::size_t>(fill - core_.target_);
            const std::size_t n = skip(std::min(waiting, excess));
            drop_passed_markers();
            if (has_run_) report.dropped_frames += sat32(n);
            fill -= static_cast<double>(n);
            priming_ = false;
            started_ = true;
            has_run_ = true;
            core_.controller_.realign_after_priming();
        } else {
            conceal_only = true;
            fresh = false;
        }
    }

    if (fresh) {
        const clock::Output out = core_.controller_.update(fill, static_cast<double>(core_.block_) / r);
        if (const auto* c = std::get_if<clock::Correction>(&out)) {
            resampler_.set_relative_ratio(detail::PortCore::ratio_for(c->ppm));
        } else if (const auto* s = std::get_if<clock::Shift>(&out)) {
            if (s->frames > 0) {
                const std::size_t n = skip(static_cast<std::size_t>(s->frames));
                drop_passed_markers();
                conceal_.start_gap();  // smooth the jump
                report.dropped_frames += sat32(n);
            } else if (s->frames < 0) {
                const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(-s->frames), kMaxInserted);
                conceal_.insert_frames(n);
                realign_extra_ += n;
                report.dropped_frames += sat32(n);
            }
            report.resynced = true;
        }
    }
    core_.fill_ = fill;

    auto res = resampler_.process(frames, planes.data(), planes.size(), [&](std::span<float> chunk, std::size_t) {
        return fill_chunk(chunk, conceal_only, b);
    });
    if (!res) zero(planes, frames);

    report.underrun_frames = b.underrun;
    report.dropped_frames += b.skipped;
    // Frames the port made up or skipped itself move the observer's history,
    // so the slope it measures stays the device's; a re-alignment has
    // already moved it by the frames it asked for.
    core_.controller_.observer().shift(static_cast<double>(b.underrun) + static_cast<double>(b.inserted) -
                                       static_cast<double>(b.skipped));
    if (b.underrun > 0) {
        core_.controller_.set_realigned();
        core_.controller_.block_realign_until(core_.controller_.clock() + 0.5);
    }

    if (priming_ && !has_run_)
        state_ = 0;
    else if (!started_)
        state_ = 3;
    else
        state_ = stalled ? 2 : 1;
    return report;
}

}  // namespace kx_audio_io::ports
