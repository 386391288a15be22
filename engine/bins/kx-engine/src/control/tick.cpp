// The timer step: the one place where the main thread collects what the
// other threads produced and runs the jobs that are due, in a fixed order.
#include "kx_engine/control/control.hpp"

namespace kx_engine::control {

void Control::tick() {
    const auto run = [this](const std::function<void(Control&)>& hook) {
        if (hook) hook(*this);
    };
    const TickHooks& hooks = seams_.tick;

    push_backlog();
    run(hooks.drain_audio);
    run(hooks.finish_voice);
    run(hooks.poll_recorder);

    // Counted from the step that ran, not from whole-second boundaries, so
    // a late step is not followed by a hurried one.
    const Instant now = seams_.now();
    if (now - diag_.second_at >= std::chrono::seconds(1)) {
        diag_.second_at = now;
        second_step(now);
        if (cable_worker_running_) run(hooks.refresh_virtual_streams);
        if (audio_) {
            port_adapter_line(now);
            publish_stats();
        }
    }

    if (cable_worker_) run(hooks.poll_cables);
    poll_profile_list();
    // The cable worker reports the driver itself while it runs.
    if (!cable_worker_running_) check_driver(false);
    run(hooks.reopen_devices);
    run(hooks.retry_hotkeys);
    autosave(false);
}

}  // namespace kx_engine::control
