// The controller's shut-down, after the control loop has ended. Clients are
// still connected ("ipc" runs until the engine is dropped), so they hear
// why the engine closes, see a running take end, and get the last delta
// with the status "stopped". Nothing the user changed is lost: both files
// are written before audio stops.
#include <exception>
#include <thread>

#include "kx_engine/control/control.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;

void Control::shutdown() {
    const ShutdownHooks& hooks = seams_.shutdown;
    const auto run = [this](const std::function<void(Control&)>& hook) {
        if (hook) hook(*this);
    };

    run(hooks.clear_hotkeys);

    if (quit_reason_) {
        const std::string reason(*quit_reason_);
        log(Level::Info, "shutting down (" + reason + ")");
        broadcast(rpc::Event{
            rpc::Notice(rpc::NoticeLevel::Info, rpc::NoticeCode::EngineShutdown, "Lumentaris was closed")
                .with("reason", reason)});
    }

    // A take gets a short while to finalise its files; one that does not is
    // repaired at the next start from its journal.
    if (hooks.stop_take && hooks.stop_take(*this)) {
        const Instant stopped = seams_.now();
        while (hooks.take_ended && !hooks.take_ended(*this)) {
            if (seams_.now() - stopped >= TAKE_END_WAIT) {
                log(Level::Warn, "the recording was not finalized within 5 s; it is repaired at the next start");
                break;
            }
            if (hooks.sleep) {
                hooks.sleep(TAKE_END_POLL);
            } else {
                std::this_thread::sleep_for(TAKE_END_POLL);
            }
            push_backlog();
            run(seams_.tick.drain_audio);
            run(seams_.tick.poll_recorder);
        }
    }

    autosave(true);

    run(hooks.cancel_capture);

    audio_.reset();
    reclaim_pending();
    run(hooks.stop_devices);

    if (cable_worker_) {
        std::unique_ptr<CableWorker> worker = std::move(cable_worker_);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(CABLE_SHUTDOWN_WAIT);
        if (!worker->shutdown(wait)) {
            log(Level::Warn, "the cables did not finish shutting down in " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                 " s");
        }
    }

    run(hooks.release_driver);

    auto stopped = mutate([](st::EngineState& s) -> st::Check {
        s.engine.status = st::EngineStatus::Stopped;
        return {};
    });
    if (!stopped) std::terminate();  // infallible
}

}  // namespace kx_engine::control
