#pragma once
// The controller's side of recording: the three recorder requests, the
// recorder's turn in the timer step, audio restarts and taps coming back
// from the audio side, structural changes, and the wait for a take at
// shut-down. Every recorder operation runs inside one state change; its
// delta is committed and the effects it returns are applied afterwards
// (`apply_rec`), so the recorder never calls the controller.
//
// Owned by the controller, which keeps no recording state of its own. Main
// thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx_engine/audio/msg.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/record/recorder.hpp"

namespace kx_engine::control {

class RecorderCoord {
public:
    // The options' clock and log are the controller's.
    explicit RecorderCoord(record::RecorderOptions options);

    // ---- Creation and structural edits ----
    // Puts the configured folder into the state; notes about settings.json.
    std::vector<std::string> check_folder(kx_proto::state::EngineState& state,
                                          const std::optional<std::string>& settings_folder);
    // The folder chosen by the user; none for the default folder.
    const std::optional<std::string>& folder() const { return folder_; }
    // The idle folder check, inside a state change.
    void idle_check(kx_proto::state::EngineState& state, bool now) { recorder_.idle_check(state, now); }
    // After strips or buses changed: the selection follows, and a running
    // take marks the files whose line has gone.
    void refresh_lines(kx_proto::state::EngineState& state);
    // Starts the repair of takes that a crash interrupted.
    void start_recovery() { recorder_.start_recovery(); }

    // ---- Requests ----
    Answer recorder_start(Control& c);
    Answer recorder_stop(Control& c);
    Answer recorder_set_folder(Control& c, const std::optional<std::string>& folder);

    // ---- Timer step, audio side ----
    // Polls the recorder when something is due.
    void recorder_poll(Control& c);
    // After every audio (re)start that leaves an audio thread running, at
    // the engine's rate (the state's unless given), once the new thread is
    // the running one, so that what the recorder sends it arrives.
    void audio_started(Control& c);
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

    record::Recorder& recorder() { return recorder_; }
    const record::Recorder& recorder() const { return recorder_; }

private:
    record::Recorder recorder_;
    std::optional<std::string> folder_;
};

}  // namespace kx_engine::control
