// The controller's outlets: committed deltas and notices to every client,
// messages to the audio thread in order, notices held until the first hello.
#include <algorithm>

#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_proto/pipe/connection.hpp"

namespace kx_engine::control {

namespace files = kx_config::files;
namespace rpc = kx_proto::rpc;

void Control::broadcast(const rpc::Event& event) {
    // Nobody listening is not a failure: the event is simply not kept.
    events_.send(kx_proto::pipe::server::event_frame(event));
}

void Control::commit(kx_proto::patch::OpList delta) {
    const bool selection = std::any_of(delta.begin(), delta.end(), [](const kx_proto::patch::JsonPatchOp& op) {
        return op.path.starts_with("/recorder/selection");
    });
    auto published = state_.commit(std::move(delta));
    if (!published) return;
    broadcast(rpc::Event{std::move(*published)});
    if (!selection) return;
    files::RecorderSettings rebuilt = files::RecorderSettings::make(settings_.recorder.folder, state_.recorder.selection);
    const files::RecorderSettings& cur = settings_.recorder;
    if (rebuilt.folder == cur.folder && rebuilt.sources == cur.sources && rebuilt.mode == cur.mode &&
        rebuilt.tap == cur.tap)
        return;
    settings_.recorder = std::move(rebuilt);
    settings_dirty_since_ = now();
}

void Control::send(Msg msg) {
    if (msg.tag == Msg::graph) {
        // The new graph is built from the current state: graphs still
        // waiting, and the parameter changes queued for them, are moot. What
        // carries an object (a take's tap, a capture, a port) keeps its place.
        std::deque<Msg> kept;
        for (Msg& m : backlog_) {
            if (m.tag == Msg::graph || m.tag == Msg::param)
                dispose(std::move(m));
            else
                kept.push_back(std::move(m));
        }
        backlog_.swap(kept);
    }
    backlog_.push_back(std::move(msg));
    push_backlog();
}

void Control::push_backlog() {
    if (!audio_) {
        reclaim_pending();
        return;
    }
    while (!backlog_.empty()) {
        // A message that does not fit stays at the front, so order holds.
        if (!audio_->push(backlog_.front())) return;
        backlog_.pop_front();
    }
}

void Control::reclaim_pending() {
    std::deque<Msg> taken;
    taken.swap(backlog_);
    for (Msg& m : taken) dispose(std::move(m));
}

void Control::dispose(Msg&& m) {
    if (m.tag == Msg::recorder && m.mix.recorder) recorder_->take_back(std::move(m.mix.recorder));
    Msg gone = std::move(m);  // everything else it carries is freed here
}

void Control::notice(rpc::NoticeLevel level, rpc::NoticeCode code, std::string message,
                     std::optional<std::string> device) {
    log(Level::Info, "notice " + std::string(rpc::debug_name(code)) + ": " + message);
    rpc::Notice n(level, code, std::move(message));
    if (device) n = std::move(n).with("device", std::move(*device));
    broadcast(rpc::Event{std::move(n)});
}

void Control::notice_now(rpc::Notice n) {
    log(Level::Info, "notice " + std::string(rpc::debug_name(n.code)) + ": " + n.message);
    broadcast(rpc::Event{std::move(n)});
}

void Control::hold_notice(rpc::Notice n) {
    if (hello_seen_) {
        broadcast(rpc::Event{std::move(n)});
        return;
    }
    pending_notices_.push_back(std::move(n));
}

rpc::NoticeCode notice_code(std::string_view status_code) {
    if (status_code == "driver_missing") return rpc::NoticeCode::DriverMissing;
    if (status_code == "driver_busy") return rpc::NoticeCode::DriverBusy;
    if (status_code == "driver_access_denied") return rpc::NoticeCode::DriverAccessDenied;
    if (status_code == "driver_preempted") return rpc::NoticeCode::DriverPreempted;
    if (status_code == "driver_version_mismatch") return rpc::NoticeCode::DriverVersionMismatch;
    return rpc::NoticeCode::DriverDetached;
}

std::string describe(const std::optional<std::string>& failure) {
    return failure ? *failure : std::string("device thread stopped");
}

}  // namespace kx_engine::control
