#include "kx_engine/cables/worker.hpp"

namespace kx_engine::cables::worker {

Handle::Handle(Sender<Input> inputs, Receiver<Update> updates, std::thread thread)
    : inputs_(std::move(inputs)), updates_(std::move(updates)), thread_(std::move(thread)) {}

Handle& Handle::operator=(Handle&& o) noexcept {
    if (this != &o) {
        let_go();
        inputs_ = std::move(o.inputs_);
        updates_ = std::move(o.updates_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

Handle::~Handle() { let_go(); }

void Handle::let_go() {
    inputs_.reset();  // the worker sees its input channel closed and ends
    updates_.reset();
    if (thread_.joinable()) thread_.detach();
}

void Handle::request(Request r) { send(Input{std::move(r)}); }

void Handle::send(Input input) {
    if (inputs_) (void)inputs_->send(std::move(input));
}

std::optional<Update> Handle::try_update() { return updates_ ? updates_->try_recv() : std::nullopt; }

bool Handle::shutdown(std::chrono::milliseconds timeout) && {
    if (!inputs_) return false;
    std::promise<void> ack;
    std::future<void> acked = ack.get_future();
    // A worker that has ended drops the promise, which readies the future
    // with an error instead of a value: not acknowledged, without waiting.
    (void)inputs_->send(Input{Request{Request::Shutdown{std::move(ack)}}});
    bool ok = false;
    if (acked.wait_for(timeout) == std::future_status::ready) {
        try {
            acked.get();
            ok = true;
        } catch (const std::future_error&) {
        }
    }
    if (ok && thread_.joinable()) thread_.join();
    let_go();
    return ok;
}

}  // namespace kx_engine::cables::worker
