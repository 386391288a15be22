// The virtual driver's status in the state: the holder is asked only while
// the cable worker does not run, and what it reports becomes the state's
// driver record and a notice.
#include <string>

#include "kx_engine/control/control.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;

void Control::check_driver(bool force) {
    if (auto status = driver_->poll(force, now())) on_driver(*status);
}

void Control::on_driver(const driver::Status& status) {
    auto applied = mutate([&status](st::EngineState& s) -> st::Check {
        s.driver.present = status.present;
        s.driver.attached = false;
        if (status.version) {
            const auto& v = *status.version;
            s.driver.version = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                               std::to_string(v[3]);
        }
        s.driver.error = status.code;
        return {};
    });
    (void)applied;  // cannot be refused
    notice(rpc::NoticeLevel::Info, notice_code(status.code), status.message);
}

void Control::session_change(std::uint32_t kind, std::uint32_t session_id) {
    if (!cable_worker_running_) {
        if (auto status = driver_->session_change(kind, session_id, now())) on_driver(*status);
    }
    if (kind == driver::CONSOLE_DISCONNECT)
        log(Level::Info, "console disconnected from session " + std::to_string(session_id));
}

}  // namespace kx_engine::control
