/*
 * Runs one voice capture of a strip at a time. start checks the request, records a PendingCapture
 * with the client's reply and hands a zeroed buffer to the audio thread. returned gets the buffer
 * back and runs the analysis on its own thread. tick, called on each timer step, watches
 * deadlines, strip removal and the analysis' end. The pending capture moves from Capturing to
 * Analysing, or to Grace after an early reply, while it waits for its buffer. audio_stopped and
 * shutdown answer whatever is pending with an error and drop it.
 */
#include "kx_engine/control/voice_capture.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include "kx_voice/analyze.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
using kx_proto::Err;

namespace {

rpc::RpcError error(rpc::ErrorCode code, const char* message) { return rpc::RpcError::make(code, message); }

bool has_strip(const Control& c, std::uint32_t id) { return c.state().strips.count(id) != 0; }

}  // namespace

// Only the filled part of the buffer is analysed, capped at its size. The duration is samples /
// rate, e.g. 96000 at 48000 Hz gives 2.0 s; a rate of 0 is divided as 1. The buffer is freed
// before the result is built.
VoiceCaptureResult analyse(std::unique_ptr<Capture> capture, std::uint32_t rate) {
    const std::size_t written = std::min(capture->filled, capture->samples.size());
    auto r = kx_voice::analyze(std::span<const float>(capture->samples.data(), written), rate);
    const float seconds = static_cast<float>(static_cast<double>(written) / std::max<std::uint32_t>(rate, 1));
    capture.reset();
    if (r) return VoiceCaptureResult{VoiceCaptureResult::Ok{rate, seconds, r->to_value()}};
    return VoiceCaptureResult{VoiceCaptureResult::Failed{rate, seconds, r.error().to_value()}};
}

rpc::RpcError strip_removed_during_capture(std::uint32_t strip) {
    return rpc::RpcError::make(rpc::ErrorCode::NotFound, "strip removed during capture")
        .at("/strips/" + std::to_string(strip));
}

// Checks run in this order: a running capture, then the strip, then audio. Each refusal answers
// the reply at once and leaves no state behind.
void VoiceCapture::start(Control& control, const rpc::VoiceCaptureParams& params, Reply reply) {
    if (pending_) {
        reply.send(Err(error(rpc::ErrorCode::Busy, "a voice capture is already running")));
        return;
    }
    if (!has_strip(control, params.strip_id)) {
        reply.send(Err(rpc::RpcError::make(rpc::ErrorCode::NotFound, "no such strip")
                           .at("/strips/" + std::to_string(params.strip_id))));
        return;
    }
    if (!control.audio_running()) {
        reply.send(Err(error(rpc::ErrorCode::DeviceError, "audio is not running, so nothing can be recorded")));
        return;
    }
    const std::uint32_t rate = control.state().engine.sample_rate;
    auto capture = std::make_unique<Capture>();
    // The buffer is sized up front, e.g. 5 s at 48000 Hz gives 240000 zeroed samples.
    capture->samples.assign(static_cast<std::size_t>(params.seconds) * rate, 0.0f);
    capture->filled = 0;
    capture->strip = params.strip_id;

    PendingCapture p(std::move(reply));
    // Two seconds of slack past the capture length, so a 5 s capture is given until 7 s before
    // tick steps in.
    p.deadline = control.now() + std::chrono::seconds(params.seconds + 2);
    p.strip = params.strip_id;
    p.rate = rate;
    pending_.emplace(std::move(p));
    control.send(Msg::attach_capture(std::move(capture)));
}

// With nothing pending, the returned buffer is dropped here. In Grace the reply was already sent,
// so the buffer's return just ends the wait. A buffer arriving in any other state is ignored.
void VoiceCapture::returned(Control& control, std::unique_ptr<Capture> capture) {
    if (!pending_) return;  // freed here
    if (pending_->state == PendingCapture::State::Grace) {
        pending_.reset();
        return;
    }
    if (pending_->state != PendingCapture::State::Capturing) return;

    // The outcome is shared between the analysis thread and tick, which reads done and then takes
    // the result under the mutex.
    auto outcome = std::make_shared<PendingCapture::Outcome>();
    try {
        pending_->analysis = std::thread(
            [outcome, capture = std::move(capture), rate = pending_->rate, run = analysis_]() mutable {
                // The thread name shows in debuggers and system tools.
                pthread_setname_np(pthread_self(), "voice-analysis");
                try {
                    VoiceCaptureResult r = run(std::move(capture), rate);
                    std::lock_guard l(outcome->m);
                    outcome->result = std::move(r);
                } catch (...) {
                    // No result is what the controller reads as a panic.
                }
                // Set after the lock is released and also when the analysis throws, so tick sees
                // the end either way; an empty result marks the throw.
                outcome->done = true;
            });
    } catch (const std::system_error& e) {
        control.log(Level::Warn, std::string("voice capture: analysis thread failed to start: ") + e.what());
        pending_->reply.send(Err(error(rpc::ErrorCode::Internal, "the recording could not be analysed")));
        pending_.reset();
        return;
    }
    pending_->outcome = std::move(outcome);
    pending_->state = PendingCapture::State::Analysing;
}

void VoiceCapture::tick(Control& control) {
    if (!pending_) return;
    PendingCapture& p = *pending_;
    const Instant now = control.now();
    switch (p.state) {
        // Waits for the buffer to come back until the deadline, then drops the capture; the reply
        // was already sent.
        case PendingCapture::State::Grace:
            if (now >= p.deadline) pending_.reset();
            return;
        case PendingCapture::State::Capturing:
            // A removed strip ends the capture and answers at once, then allows one second of
            // Grace for the buffer to return.
            if (!has_strip(control, p.strip)) {
                control.send(Msg::end_capture());
                p.reply.send(Err(strip_removed_during_capture(p.strip)));
                p.state = PendingCapture::State::Grace;
                p.deadline = now + std::chrono::seconds(1);
                return;
            }
            if (now < p.deadline) return;
            // The first missed deadline only asks the audio thread to end the capture and allows
            // one more second; missing that too gives up with DeviceError.
            if (!p.stop_sent) {
                p.stop_sent = true;
                p.deadline = now + std::chrono::seconds(1);
                control.send(Msg::end_capture());
                return;
            }
            p.reply.send(Err(error(rpc::ErrorCode::DeviceError, "the recording did not complete (audio stopped)")));
            pending_.reset();
            return;
        case PendingCapture::State::Analysing: {
            if (!p.outcome->done) return;
            // The capture is moved out and pending_ cleared before the join, so a new capture can
            // start as soon as this step returns.
            PendingCapture taken = std::move(*pending_);
            pending_.reset();
            taken.analysis.join();
            std::optional<VoiceCaptureResult> result;
            {
                std::lock_guard l(taken.outcome->m);
                result = std::move(taken.outcome->result);
            }
            // No result means the analysis threw.
            if (!result) {
                control.log(Level::Warn, "voice capture: analysis panicked");
                taken.reply.send(Err(error(rpc::ErrorCode::Internal, "the recording could not be analysed")));
                return;
            }
            std::string what = "ok";
            float seconds = 0.0f;
            if (const auto* ok = std::get_if<VoiceCaptureResult::Ok>(&result->outcome)) {
                seconds = ok->seconds;
            } else {
                const auto& failed = std::get<VoiceCaptureResult::Failed>(result->outcome);
                seconds = failed.seconds;
                // For the log line only: the error's "code" is used when it is a string; otherwise
                // the failure is logged as "ok".
                if (failed.error.is_object() && failed.error.contains("code") && failed.error["code"].is_string())
                    what = failed.error["code"].get<std::string>();
            }
            char secs[32];
            // One decimal for the log, e.g. 2.04 s prints as "2.0".
            std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(seconds));
            control.log(Level::Info, "voice capture analysed (" + std::string(secs) + " s): " + what);
            taken.reply.send(result->to_value());
            return;
        }
    }
}

// Any pending capture ends here. A capture whose strip has gone reports the removal; anything else
// is reported as an audio restart, including a capture already in Grace or Analysing.
void VoiceCapture::audio_stopped(Control& control) {
    if (!pending_) return;
    PendingCapture taken = std::move(*pending_);
    pending_.reset();
    if (taken.state == PendingCapture::State::Capturing && !has_strip(control, taken.strip)) {
        taken.reply.send(Err(strip_removed_during_capture(taken.strip)));
    } else {
        taken.reply.send(
            Err(error(rpc::ErrorCode::DeviceError, "audio restarted during the recording; please try again")));
    }
}

// Cancels the pending capture with a DeviceError reply before the engine goes away.
void VoiceCapture::shutdown() {
    if (!pending_) return;
    PendingCapture taken = std::move(*pending_);
    pending_.reset();
    taken.reply.send(
        Err(error(rpc::ErrorCode::DeviceError, "Lumentaris is shutting down; the recording was cancelled")));
}

}  // namespace kx_engine::control
