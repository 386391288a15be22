#pragma once
// The controller's side of recording: the three recorder requests, the
// recorder's turn in the timer step, audio restarts and taps coming back
// from the audio side, structural changes, and the wait for a take at
// shut-down. Every recorder operation runs inside one state change; its
// delta is committed and the effects it returns are applied afterwards
// (`apply_rec`), so the recorder never calls the controller.
//
// Plugged into the controller through its seams (`install_recorder`); the
// controller keeps no recording state of its own. Main thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx_engine/audio/msg.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/seams.hpp"
#include "kx_engine/record/recorder.hpp"

namespace kx_engine::control {

// Longest wait for a take to end at shut-down.
inline constexpr auto SHUTDOWN_TAKE_WAIT = std::chrono::seconds(5);
inline constexpr auto SHUTDOWN_TAKE_STEP = std::chrono::milliseconds(10);

class RecorderCoord final : public RecorderLink {
public:
    // The options' clock and log are the seams' (see `install_recorder`).
    explicit RecorderCoord(record::RecorderOptions options);

    // ---- The controller's recorder joint ----
    // Puts the configured folder into the state; notes about settings.json.
    std::vector<std::string> check_folder(kx_proto::state::EngineState& state,
                                          const std::optional<std::string>& settings_folder) override;
    void idle_check(kx_proto::state::EngineState& state, bool now) override { recorder_.idle_check(state, now); }
    // After strips or buses changed: the selection follows, and a running
    // take marks the files whose line has gone.
    void refresh_lines(kx_proto::state::EngineState& state) override;
    void start_recovery() override { recorder_.start_recovery(); }

    // ---- Requests ----
    // The requests "recorder.*"; none for every other call.
    std::optional<Answer> serve(Control& c, const kx_proto::rpc::Call& call);
    Answer recorder_start(Control& c);
    Answer recorder_stop(Control& c);
    Answer recorder_set_folder(Control& c, const std::optional<std::string>& folder);

    // ---- Timer step, audio side ----
    // Polls the recorder when something is due.
    void recorder_poll(Control& c);
    // After every audio (re)start that leaves an audio thread running, at
    // the engine's rate (the state's unless given).
    void audio_started(Control& c) override;
    void audio_started(Control& c, std::uint32_t rate);
    // A tap handed back by the audio side: released, left by a stopped
    // audio thread, or never delivered.
    void take_back(std::unique_ptr<record::RecRt> tap);
    // Carries out what a recorder operation asked for, in order.
    void apply_rec(Control& c, record::Effects effects);

    // ---- Shut-down ----
    // Ends a running take with engine_exit and applies the effects; false
    // when no take ran. The shut-down then waits for `take_ended`.
    bool stop_for_shutdown(Control& c);
    bool take_ended() const { return !recorder_.has_take(); }
    // Ends a running take with engine_exit and waits for it at most 5 s,
    // moving messages, draining the audio side and polling every 10 ms;
    // `sleep` waits one step. True when no take is left.
    bool finish_for_shutdown(Control& c, const std::function<void(std::chrono::milliseconds)>& sleep);

    record::Recorder& recorder() { return recorder_; }
    const record::Recorder& recorder() const { return recorder_; }

    // How an audio message reaches the audio thread. Default:
    // `send_audio_msg`.
    std::function<void(Control&, audio::Msg)> deliver;
    // Brings the menu-bar tooltip in line when a take starts or ends.
    // Default: nothing.
    std::function<void(Control&)> refresh_tooltip;

    // The controller's clock and log, which the recorder shares; taken at
    // install time and bound once to the controller's own on first contact.
    struct Shared {
        record::NowFn now;
        record::LogFn log;
        bool bound = false;
    };

private:
    void bind(Control& c);

    std::shared_ptr<Shared> shared_;
    record::Recorder recorder_;
};

// Sends a recorder message to the audio thread through the controller's
// queue. Without an audio thread the message is disposed of, and the
// recorder's dispose hook (see `install_recorder`) takes its tap back.
void send_audio_msg(Control& c, audio::Msg msg);

// The recorder plugged into the controller's seams: the recorder joint, the
// handler of "recorder.*", the timer step's recorder poll and the return of
// undelivered taps (chained before the dispose already set, so plug the
// audio devices first). Fills the
// seams' clock and log when unset, so the recorder shares them.
std::shared_ptr<RecorderCoord> install_recorder(Seams& seams, record::RecorderOptions options);

// The controller's recorder coordination; none when another joint is plugged in.
RecorderCoord* recorder_coord(Control& c);

// Shut-down: ends a running take and waits for it at most 5 s (real sleep).
void finish_recording_for_shutdown(Control& c);

}  // namespace kx_engine::control
