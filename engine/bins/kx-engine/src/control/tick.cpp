// The timer step.
#include "kx_engine/control/control.hpp"

namespace kx_engine::control {

void Control::tick() {
    push_backlog();
    const auto run = [this](const std::function<void(Control&)>& hook) {
        if (hook) hook(*this);
    };
    const TickHooks& hooks = seams_.tick;
    run(hooks.drain_audio);
    run(hooks.finish_voice);
    run(hooks.poll_recorder);
    run(hooks.poll_cables);
    poll_profile_list();
    run(hooks.reopen_devices);
    run(hooks.retry_hotkeys);
    autosave(false);
}

}  // namespace kx_engine::control
