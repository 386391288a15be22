// The timer step: the one place where the main thread collects what the
// other threads produced and runs the jobs that are due, in a fixed order.
#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/control/voice_capture.hpp"

namespace kx_engine::control {

void Control::tick() {
    push_backlog();
    devices_->drain_audio(*this);
    voice_->tick(*this);
    recorder_->recorder_poll(*this);

    // Counted from the step that ran, not from whole-second boundaries, so
    // a late step is not followed by a hurried one.
    const Instant now = this->now();
    if (now - diag_.second_at >= std::chrono::seconds(1)) {
        diag_.second_at = now;
        second_step(now);
        if (cable_worker_running_) cables_->refresh_virtual_streams(*this);
        if (audio_) {
            port_adapter_line(now);
            publish_stats();
        }
    }

    if (cables_->has_worker()) cables_->poll(*this);
    poll_profile_list();
    // The cable worker reports the driver itself while it runs.
    if (!cable_worker_running_) check_driver(false);
    devices_->reopen_due(*this);
    hotkeys_->retry(*this);
    autosave(false);
}

}  // namespace kx_engine::control
