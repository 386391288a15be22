// The controller's side of recording.
#include "kx_engine/control/recorder_coord.hpp"

#include <exception>
#include <iostream>
#include <thread>
#include <type_traits>
#include <variant>

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace rec = kx_proto::recorder;
namespace st = kx_proto::state;
using kx_proto::Err;

RecorderCoord::RecorderCoord(record::RecorderOptions options) : recorder_(std::move(options)) {}

// The recorder settles its state from the saved folder setting. The folder it chooses to keep is
// remembered here, and the warnings are returned for the caller to report.
std::vector<std::string> RecorderCoord::check_folder(st::EngineState& state,
                                                     const std::optional<std::string>& settings_folder) {
    auto [keep, warnings] = recorder_.init_state(state.recorder, settings_folder);
    folder_ = std::move(keep);
    return warnings;
}

// The selection is pruned before structure_changed sees the state.
void RecorderCoord::refresh_lines(st::EngineState& state) {
    state.prune_recorder_selection();
    recorder_.structure_changed(state);
}

// The mutation lambda never returns an error. A refusal is packed into Outcome, so the call goes
// through, the refusal is handled afterwards, and a failed mutate is treated as impossible.
Answer RecorderCoord::recorder_start(Control& c) {
    struct Outcome {
        std::unique_ptr<record::RecRt> tap;
        std::optional<record::StartError> refused;
    };
    // The audio status is read before mutate and captured by the lambda.
    const bool audio_runs = c.audio_running();
    auto started = c.mutate([&](st::EngineState& s) -> kx_proto::Result<Outcome, rpc::RpcError> {
        auto r = recorder_.start(s, audio_runs);
        if (r) return Outcome{std::move(*r), std::nullopt};
        return Outcome{nullptr, std::move(r.error())};
    });
    if (!started) std::terminate();  // infallible

    if (started->refused) {
        record::StartError& e = *started->refused;
        c.log(Level::Info, "recorder.start refused: " + e.error.message);
        // Only refusals with a recorder error code are written to last_error. A take that is
        // recording or stopping keeps its status rather than being shown as Error.
        if (e.code) {
            auto noted = c.mutate([&](st::EngineState& s) -> st::Check {
                rec::RecorderInfo& info = s.recorder;
                info.last_error = rec::RecorderError{*e.code, e.error.message};
                if (info.status != rec::RecorderStatus::Recording && info.status != rec::RecorderStatus::Stopping)
                    info.status = rec::RecorderStatus::Error;
                return {};
            });
            if (!noted) std::terminate();  // infallible
        }
        return Err(std::move(e.error));
    }

    // The tap is moved into a message for the audio thread; the controller no longer holds it.
    c.send(audio::Msg::attach_recorder(std::move(started->tap)));
    c.refresh_tooltip();
    return rec::RecorderStartResult{*c.state().recorder.take}.to_value();
}

// A user stop goes through the same effect handling as polling, so its audio messages and notices
// leave the same way.
Answer RecorderCoord::recorder_stop(Control& c) {
    auto stopped = c.mutate([&](st::EngineState& s) -> kx_proto::Result<record::Effects, rpc::RpcError> {
        return recorder_.stop(s, rec::RecorderStopReason::User);
    });
    if (!stopped) std::terminate();  // infallible
    apply_rec(c, std::move(*stopped));
    return kx_proto::json::Value::object();
}

// Chosen pairs the folder to keep in settings (nullopt meaning the default) with the folder
// actually in use, which is returned to the client.
Answer RecorderCoord::recorder_set_folder(Control& c, const std::optional<std::string>& folder) {
    using Chosen = std::pair<std::optional<std::string>, std::string>;
    auto set = c.mutate([&](st::EngineState& s) -> kx_proto::Result<Chosen, rpc::RpcError> {
        return recorder_.set_folder(s, folder);
    });
    if (!set) return Err(std::move(set).error());
    auto [keep, in_use] = std::move(*set);
    c.log(Level::Info, std::string("recorder folder set (") + (keep ? "chosen" : "default") + ")");
    folder_ = keep;
    // Settings are changed and marked for saving only when the kept folder differs, so repeating
    // the same choice schedules no write.
    if (c.settings().recorder.folder != keep) {
        c.settings_for_edit().recorder.folder = std::move(keep);
        c.settings_changed();
    }
    return rec::RecorderSetFolderResult{std::move(in_use)}.to_value();
}

// A cheap check decides whether the full poll is due. With a take: its publication time arrived, a
// stop reason is set, or its shared state reports stop or finish. Without one: the idle check time
// arrived. A finished recovery always makes it due.
void RecorderCoord::recorder_poll(Control& c) {
    const Instant now = c.now();
    bool due = recorder_.recovery_finished();
    if (!due) {
        if (const record::Take* take = recorder_.take()) {
            due = now >= take->next_publication || take->stop_reason || take->shared->stop_or_finished();
        } else {
            due = now >= recorder_.next_idle_check();
        }
    }
    if (!due) return;
    // Remembered so the tooltip is refreshed once, on the poll that ends the take.
    const bool had_take = recorder_.has_take();
    auto polled = c.mutate([&](st::EngineState& s) -> kx_proto::Result<record::Effects, rpc::RpcError> {
        return recorder_.poll(s);
    });
    if (!polled) std::terminate();  // infallible
    apply_rec(c, std::move(*polled));
    if (had_take && !recorder_.has_take()) c.refresh_tooltip();
}

// Uses the engine's current sample rate from the state.
void RecorderCoord::audio_started(Control& c) { audio_started(c, c.state().engine.sample_rate); }

void RecorderCoord::audio_started(Control& c, std::uint32_t rate) {
    auto followed = c.mutate([&](st::EngineState& s) -> kx_proto::Result<record::Effects, rpc::RpcError> {
        return recorder_.audio_started(s, rate);
    });
    if (!followed) std::terminate();  // infallible
    apply_rec(c, std::move(*followed));
}

// The tap comes back from the audio thread and is returned to the recorder.
void RecorderCoord::take_back(std::unique_ptr<record::RecRt> tap) { recorder_.take_back(std::move(tap)); }

// Effects are handled in order. Audio messages go to the audio thread; notices are logged and held
// for clients; an effect of neither kind is passed over.
void RecorderCoord::apply_rec(Control& c, record::Effects effects) {
    for (record::Effect& e : effects) {
        if (audio::Msg* m = e.as_audio()) {
            c.send(std::move(*m));
        } else if (const rpc::Notice* n = e.as_notice()) {
            c.log(Level::Info, "notice " + std::string(rpc::debug_name(n->code)) + ": " + n->message);
            c.hold_notice(*n);
        }
    }
}

// Returns whether a take existed, so shutdown knows whether to wait for it to end; with no take
// the state is not touched.
bool RecorderCoord::stop_for_shutdown(Control& c) {
    if (!recorder_.has_take()) return false;
    auto stopped = c.mutate([&](st::EngineState& s) -> kx_proto::Result<record::Effects, rpc::RpcError> {
        return recorder_.stop(s, rec::RecorderStopReason::EngineExit);
    });
    if (!stopped) std::terminate();  // infallible
    apply_rec(c, std::move(*stopped));
    return true;
}

}  // namespace kx_engine::control
