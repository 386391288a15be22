#pragma once
// The voice capture flow: "voice.capture" hands an empty buffer to the audio
// thread, waits for it to come back full, analyses it on "voice-analysis"
// and answers the request with the result. At most one capture exists.
//
// Main thread only, except the analysis itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kx_engine/control/control.hpp"
#include "kx_mixer/mixer.hpp"
#include "kx_proto/rpc/results.hpp"

namespace kx_engine::control {

using kx_mixer::mixer::Capture;
using kx_proto::rpc::VoiceCaptureResult;

// Runs on the analysis thread: the first `filled` samples analysed at
// `rate`; the buffer is freed.
VoiceCaptureResult analyse(std::unique_ptr<Capture> capture, std::uint32_t rate);
// "strip removed during capture" at "/strips/{id}".
kx_proto::rpc::RpcError strip_removed_during_capture(std::uint32_t strip);

// The one voice capture in progress.
struct PendingCapture {
    enum class State : std::uint8_t { Capturing = 0, Analysing = 1, Grace = 2 };
    // What the analysis thread leaves behind; shared so that a thread let go
    // without a join still has somewhere to write.
    struct Outcome {
        std::mutex m;
        std::optional<VoiceCaptureResult> result;
        std::atomic<bool> done{false};  // set last, once `result` is final
    };

    State state = State::Capturing;
    bool stop_sent = false;
    Instant deadline;
    std::thread analysis;
    std::shared_ptr<Outcome> outcome;
    Reply reply;
    std::uint32_t strip = 0;
    std::uint32_t rate = 0;

    explicit PendingCapture(Reply r) : reply(std::move(r)) {}
    PendingCapture(PendingCapture&&) = default;
    PendingCapture& operator=(PendingCapture&&) = delete;
    // A running analysis is let go, never waited for.
    ~PendingCapture() {
        if (analysis.joinable()) analysis.detach();
    }
};

class VoiceCapture {
public:
    // "voice.capture": answered now when refused, else when the capture ends.
    void start(Control& control, const kx_proto::rpc::VoiceCaptureParams& params, Reply reply);
    // The audio thread handed a capture buffer back.
    void returned(Control& control, std::unique_ptr<Capture> capture);
    // The timer step's capture step.
    void tick(Control& control);
    // The audio thread was stopped for a restart.
    void audio_stopped(Control& control);
    // Shut-down: the capture is cancelled and answered.
    void shutdown();

    bool pending() const { return pending_.has_value(); }
    std::optional<PendingCapture::State> state() const {
        if (!pending_) return std::nullopt;
        return pending_->state;
    }

    using Analysis = std::function<VoiceCaptureResult(std::unique_ptr<Capture>, std::uint32_t)>;
    // Replaces the analysis; for tests whose analysis must fail or wait.
    void set_analysis(Analysis analysis) { analysis_ = std::move(analysis); }

private:
    Analysis analysis_ = analyse;
    std::optional<PendingCapture> pending_;
};

}  // namespace kx_engine::control
