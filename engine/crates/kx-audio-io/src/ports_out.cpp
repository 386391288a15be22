// The secondary output port: planes -> resampler -> fades and drops -> engine ring.
#include <algorithm>
#include <cmath>
#include <variant>

#include "kx_audio_io/ports.hpp"

namespace kx_audio_io::ports {

kx_proto::Result<SlaveOut, resample::ResampleError> SlaveOut::create(ring::SampleProducer ring,
                                                                     std::shared_ptr<device::DevShared> shared,
                                                                     std::size_t channels,
                                                                     std::uint32_t device_frames, std::uint32_t block,
                                                                     std::size_t max_frames, std::uint32_t rate) {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    auto rs = resample::OutputResampler::create(ch, std::max<std::size_t>(max_frames, 1), 1.0);
    if (!rs) return kx_proto::Err(rs.error());
    detail::PortCore core(std::move(shared), ch, device_frames, block, rate, true);
    return SlaveOut(std::move(ring), std::move(core), std::move(*rs));
}

SlaveOut::SlaveOut(ring::SampleProducer ring, detail::PortCore core, resample::OutputResampler resampler)
    : ring_(std::move(ring)),
      core_(std::move(core)),
      resampler_(std::move(resampler)),
      chunk_(kChunkFrames * core_.channels_, 0.0f) {}

std::uint8_t SlaveOut::state() const {
    if (core_.device_failed()) return 4;
    return primed_ ? 1 : 0;
}

std::size_t SlaveOut::write_silence(std::size_t frames) {
    const std::size_t ch = core_.channels_;
    const std::size_t n = std::min(frames, ring_.free() / ch);
    auto s = ring_.write_slices(n * ch);
    std::fill(s.first.begin(), s.first.end(), 0.0f);
    std::fill(s.second.begin(), s.second.end(), 0.0f);
    ring_.commit(s.size());
    return n;
}

// The resampler's sink: fades, the scheduled drop and the ring, frame by frame.
void SlaveOut::sink(const float* const* planes, std::size_t frames, Report& r) {
    const std::size_t ch = core_.channels_;
    constexpr float kSteps = static_cast<float>(kFadeFrames);
    std::size_t room = ring_.free() / ch;
    std::size_t i = 0;
    while (i < frames && room > 0) {
        std::size_t m = 0;  // frames gathered into the chunk
        for (; i < frames && m < kChunkFrames && m < room; ++i) {
            float g = 1.0f;
            if (fade_out_ > 0) {
                --fade_out_;
                g = static_cast<float>(fade_out_) / kSteps;  // 239/240 down to 0
            } else if (pending_drop_ > 0) {
                --pending_drop_;
                ++r.dropped_frames;
                if (pending_drop_ == 0) fade_in_ = kFadeFrames;
                continue;
            } else if (fade_in_ > 0) {
                --fade_in_;
                g = 1.0f - static_cast<float>(fade_in_) / kSteps;  // 1/240 up to 1
            }
            float* dst = &chunk_[m * ch];
            for (std::size_t c = 0; c < ch; ++c) dst[c] = planes[c][i] * g;
            ++m;
        }
        ring_.write(std::span<const float>(chunk_.data(), m * ch));
        room -= m;
    }
}

Report SlaveOut::push(const Pass& pass, std::span<const float* const> planes) {
    Report report;
    core_.begin(pass);
    if (core_.device_failed()) {
        report.failed = true;
        return report;
    }
    core_.device_gap();

    const double target = core_.target_;
    const std::size_t ch = core_.channels_;
    if (!primed_) {
        const double waiting = static_cast<double>(ring_.size() / ch);
        if (waiting < target) write_silence(static_cast<std::size_t>(target - waiting));
        primed_ = true;
    }
    // Until the device has taken anything there is nothing to subtract.
    const bool delivered = core_.shared_->frames.load(std::memory_order_acquire) > 0;
    const double age = delivered ? core_.age(pass) : 0.0;
    const double r = static_cast<double>(core_.rate_);
    // Engine audio the converter holds until it has a whole 64-frame chunk
    // to convert is on its way to the device as much as the ring is; left
    // out, the estimate would walk by a chunk as that store fills and empties.
    double estimate = static_cast<double>(ring_.size() / ch) + resampler_.pending_output_frames() - age * r;
    if (delivered && !started_) {
        started_ = true;
        if (estimate < target)
            estimate += static_cast<double>(write_silence(static_cast<std::size_t>(std::ceil(target - estimate))));
    }
    core_.fill_ = estimate;

    const clock::Output out = core_.controller_.update(estimate, static_cast<double>(core_.block_) / r);
    if (const auto* c = std::get_if<clock::Correction>(&out)) {
        resampler_.set_relative_ratio(detail::PortCore::ratio_for(c->ppm));
    } else if (const auto* s = std::get_if<clock::Shift>(&out)) {
        if (s->frames > 0) {
            if (pending_drop_ == 0 && fade_out_ == 0) {
                pending_drop_ = static_cast<std::size_t>(s->frames);
                fade_out_ = kFadeFrames;
            }
        } else if (s->frames < 0) {
            const std::size_t n = write_silence(static_cast<std::size_t>(-s->frames));
            report.dropped_frames += static_cast<std::uint32_t>(n);
            fade_in_ = kFadeFrames;
        }
        report.resynced = true;
    }

    // Missing planes play silence.
    const float* in[8] = {};
    const std::size_t n = std::min<std::size_t>(planes.size(), 8);
    std::copy_n(planes.begin(), n, in);
    auto res = resampler_.process(pass.frames, in, n,
                                  [&](const float* const* p, std::size_t, std::size_t frames) { sink(p, frames, report); });
    (void)res;  // a failed conversion loses this block; the ring runs short and the device thread fades
    return report;
}

}  // namespace kx_audio_io::ports
