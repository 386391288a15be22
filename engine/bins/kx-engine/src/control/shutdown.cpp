// The controller's shut-down, after the control loop has ended. Clients are
// still connected ("ipc" runs until the engine is dropped), so they hear
// why the engine closes, see a running take end, and get the last delta
// with the status "stopped". Nothing the user changed is lost: both files
// are written before audio stops.
#include <exception>

#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/control/voice_capture.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;

void Control::shutdown() {
    hotkeys_->clear();

    if (quit_reason_) {
        const std::string reason(*quit_reason_);
        log(Level::Info, "shutting down (" + reason + ")");
        broadcast(rpc::Event{
            rpc::Notice(rpc::NoticeLevel::Info, rpc::NoticeCode::EngineShutdown, "Lumentaris was closed")
                .with("reason", reason)});
    }

    // A take gets a short while to finalise its files; one that does not is
    // repaired at the next start from its journal.
    if (recorder_->stop_for_shutdown(*this)) {
        const Instant stopped = now();
        while (!recorder_->take_ended()) {
            if (now() - stopped >= TAKE_END_WAIT) {
                log(Level::Warn, "the recording was not finalized within 5 s; it is repaired at the next start");
                break;
            }
            platform_.sleep(TAKE_END_POLL);
            push_backlog();
            devices_->drain_audio(*this);
            recorder_->recorder_poll(*this);
        }
    }

    autosave(true);

    voice_->shutdown();

    stop_audio();

    if (cables_->has_worker()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(CABLE_SHUTDOWN_WAIT);
        if (!cables_->shutdown(wait)) {
            log(Level::Warn, "the cables did not finish shutting down in " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                 " s");
        }
    }

    auto stopped = mutate([](st::EngineState& s) -> st::Check {
        s.engine.status = st::EngineStatus::Stopped;
        return {};
    });
    if (!stopped) std::terminate();  // infallible
}

}  // namespace kx_engine::control
