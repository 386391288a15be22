// Request dispatch: every decoded call reaches the controller here and is
// answered through its reply slot, at once or when its worker reports.
#include <pthread.h>

#include <exception>
#include <system_error>
#include <type_traits>

#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/control/voice_capture.hpp"
#include "kx_proto/presets.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
namespace json = kx_proto::json;
using kx_proto::Err;
using kx_proto::pipe::server::Incoming;

namespace {

// Wraps an error code and message into the RPC error used for replies below.
rpc::RpcError error(rpc::ErrorCode code, std::string message) { return rpc::RpcError::make(code, std::move(message)); }

}  // namespace

Control::~Control() = default;

// Succeeds when no file is given. Any file, even an empty string, is refused against the "/file"
// field.
kx_proto::Result<void, rpc::RpcError> no_file(const std::optional<std::string>& file) {
    if (!file) return {};
    return Err(rpc::RpcError::invalid_value("/file", "only profile.delete takes file"));
}

// Profile listings and voice captures keep their reply for later: listings wait on a background
// thread and voice_ holds the capture reply. Every other call is answered at once through call.
void Control::handle(Incoming in) {
    const rpc::Call& c = in.call;
    if (c.get<rpc::Call::ProfileList>() != nullptr) {
        // Counts the waiters of the running listing plus those queued. At MAX_LISTING_WAITERS a
        // new request is refused with Busy rather than queued.
        const std::size_t waiting = listing_waiters_.size() + (listing_queue_ ? listing_queue_->size() : 0);
        if (waiting >= MAX_LISTING_WAITERS) {
            in.reply.send(Err(error(rpc::ErrorCode::Busy, "too many profile listings are waiting")));
            return;
        }
        // With no listing running, one starts for this reply alone. Otherwise the reply is queued,
        // and poll_profile_list serves the whole queue with one new listing when the current one
        // ends.
        if (!listing_) {
            std::vector<Reply> one;
            one.push_back(std::move(in.reply));
            start_listing(std::move(one));
        } else {
            if (!listing_queue_) listing_queue_.emplace();
            listing_queue_->push_back(std::move(in.reply));
        }
        return;
    }
    if (const auto* v = c.get<rpc::Call::VoiceCapture>()) {
        voice_->start(*this, v->params, std::move(in.reply));
        return;
    }
    Answer answer = call(c);
    // Only a Hello that succeeded releases the held notices.
    const bool hello_ok = c.get<rpc::Call::Hello>() != nullptr && answer.has_value();
    in.reply.send(std::move(answer));  // a client that has gone is no concern here
    if (!hello_ok) return;
    hello_seen_ = true;
    // The swap empties pending_notices_ before broadcasting. Because the Hello answer was sent
    // first, the client gets its answer before the held notices.
    std::vector<rpc::Notice> held;
    held.swap(pending_notices_);
    for (auto& n : held) broadcast(rpc::Event{std::move(n)});
}

// A strip or bus edit: the change and its commit, then the follow-up.
template <class F>
auto Control::structural(F&& edit) {
    // after_structural runs only when the edit succeeded. A refused edit returns its error
    // untouched.
    auto done = mutate(std::forward<F>(edit));
    if (done) after_structural();
    return done;
}

namespace {

// A success becomes an empty JSON object and an error passes through.
Answer empty_or(kx_proto::Result<void, rpc::RpcError> r) {
    if (!r) return Err(std::move(r).error());
    return json::Value::object();
}

}  // namespace

// std::visit picks the one branch matching the call's alternative. The static_assert in the last
// branch stops the build if a Call alternative has no branch.
Answer Control::call(const rpc::Call& c) {
    return std::visit(
        [&](const auto& m) -> Answer {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, rpc::Call::Hello>) {
                return rpc::HelloResult{1, state_.engine.version, state_.to_answer()}.to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::GetState>) {
                return state_.to_answer();
            } else if constexpr (std::is_same_v<M, rpc::Call::Ping>) {
                return rpc::RevResult{state_.rev}.to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::Patch>) {
                return patch(m.params.ops);
            } else if constexpr (std::is_same_v<M, rpc::Call::StripAdd>) {
                auto id = structural([&](st::EngineState& s) { return s.add_strip(m.params); });
                if (!id) return Err(std::move(id).error());
                return rpc::StripAddResult{*id}.to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::StripRemove>) {
                return empty_or(structural([&](st::EngineState& s) { return s.remove_strip(m.params.strip_id); }));
            } else if constexpr (std::is_same_v<M, rpc::Call::StripSetSource>) {
                return empty_or(structural([&](st::EngineState& s) { return s.set_strip_source(m.params); }));
            } else if constexpr (std::is_same_v<M, rpc::Call::BusAdd>) {
                auto id = structural([&](st::EngineState& s) { return s.add_bus(m.params); });
                if (!id) return Err(std::move(id).error());
                return rpc::BusAddResult{*id}.to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::BusRemove>) {
                return empty_or(structural([&](st::EngineState& s) { return s.remove_bus(m.params.bus_id); }));
            } else if constexpr (std::is_same_v<M, rpc::Call::BusSetOutputs>) {
                return empty_or(structural([&](st::EngineState& s) { return s.set_bus_outputs(m.params); }));
            } else if constexpr (std::is_same_v<M, rpc::Call::DeviceConfigure>) {
                return device_configure(m.params);
            } else if constexpr (std::is_same_v<M, rpc::Call::EngineConfigure>) {
                return engine_configure(m.params);
            } else if constexpr (std::is_same_v<M, rpc::Call::VirtualApply>) {
                return virtual_apply(m.params);
            } else if constexpr (std::is_same_v<M, rpc::Call::ProfileSave>) {
                // Save and load refuse a file field before touching any profile.
                if (auto ok = no_file(m.params.file); !ok) return Err(std::move(ok).error());
                return empty_or(save_profile(m.params.name, m.params.overwrite.value_or(false)));
            } else if constexpr (std::is_same_v<M, rpc::Call::ProfileLoad>) {
                if (auto ok = no_file(m.params.file); !ok) return Err(std::move(ok).error());
                return empty_or(load_profile(m.params.name));
            } else if constexpr (std::is_same_v<M, rpc::Call::ProfileDelete>) {
                // overwrite is refused whenever it is present, even when it is false.
                if (m.params.overwrite)
                    return Err(rpc::RpcError::invalid_value("/overwrite", "only profile.save takes overwrite"));
                return empty_or(delete_profile(m.params.name, m.params.file));
            } else if constexpr (std::is_same_v<M, rpc::Call::HotkeysSet>) {
                return hotkeys_->set(*this, m.params);
            } else if constexpr (std::is_same_v<M, rpc::Call::SettingsSet>) {
                auto r = set_settings(m.params.autostart, m.params.open_mixer_on_start);
                if (!r) return Err(std::move(r).error());
                return r->to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::MetersSubscribe> ||
                                 std::is_same_v<M, rpc::Call::MetersUnsubscribe>) {
                // Meter subscriptions are only acknowledged here.
                return json::Value::object();
            } else if constexpr (std::is_same_v<M, rpc::Call::DiagSnapshot>) {
                return diag_snapshot(false).to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::DiagMark>) {
                return mark_problem(m.params.note, "app").to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::EngineRestartAudio>) {
                // The outcome travels in the "audio_restarted" notice, not here.
                (void)devices_->user_restart_audio(*this, "user");
                return json::Value::object();
            } else if constexpr (std::is_same_v<M, rpc::Call::EngineShutdown>) {
                // Only the request and its reason are recorded. Nothing in this call stops the
                // engine, and the reply still goes out.
                quit_requested_ = true;
                quit_reason_ = "user_quit";
                return json::Value::object();
            } else if constexpr (std::is_same_v<M, rpc::Call::EqPresets>) {
                return kx_proto::presets::eq_presets().to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::VirtualUsbStatus>) {
                return state_.virtual_usb.to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::CableList>) {
                return kx_proto::cables::CableListResult{state_.virtual_usb.cables}.to_value();
            } else if constexpr (std::is_same_v<M, rpc::Call::VirtualUsbRefresh> ||
                                 std::is_same_v<M, rpc::Call::CableAdd> ||
                                 std::is_same_v<M, rpc::Call::CableRemove> ||
                                 std::is_same_v<M, rpc::Call::CableRename> ||
                                 std::is_same_v<M, rpc::Call::CableRetry>) {
                return cables_->serve(*this, c);
            } else if constexpr (std::is_same_v<M, rpc::Call::RecorderStart>) {
                return recorder_->recorder_start(*this);
            } else if constexpr (std::is_same_v<M, rpc::Call::RecorderStop>) {
                return recorder_->recorder_stop(*this);
            } else if constexpr (std::is_same_v<M, rpc::Call::RecorderSetFolder>) {
                return recorder_->recorder_set_folder(*this, m.params.folder);
            } else {
                static_assert(std::is_same_v<M, rpc::Call::ProfileList> || std::is_same_v<M, rpc::Call::VoiceCapture>,
                              "every method has its branch");
                // Answered in `handle`, later.
                return Err(error(rpc::ErrorCode::Internal, "unreachable"));
            }
        },
        c.alt);
}

Answer Control::virtual_apply(const rpc::VirtualApplyParams& p) {
    // Parameters are checked first, so bad input gets its error even without the driver. With the
    // driver present, the answer is a success that carries a Failed outcome. Without it, the call
    // errors.
    if (auto checked = st::EngineState::check_virtual_apply(p); !checked) return Err(std::move(checked).error());
    if (state_.driver.present) {
        rpc::VirtualApplyResult r{rpc::ApplyOutcome::Failed,
                                  "changing virtual devices (elevated kxctl flow) is not available in this engine "
                                  "build (task T12)"};
        return r.to_value();
    }
    return Err(error(rpc::ErrorCode::DriverUnavailable, "the Lumentaris Virtual Audio driver is not installed"));
}

void Control::start_listing(std::vector<Reply> replies) {
    auto [tx, rx] = kx_proto::pipe::rt::sync_channel<kx_config::profiles::Listing>();
    auto run = std::make_unique<Listing>(std::move(rx));
    try {
        // The thread works on copies of profiles_ and state_.devices taken at start, and only
        // hands its result back through the channel.
        run->thread = std::thread(
            [store = profiles_, devices = state_.devices, tx = std::move(tx)]() mutable {
                pthread_setname_np(pthread_self(), "profile-list");
                try {
                    // If list throws, tx is destroyed without a send, which poll_profile_list sees
                    // as a closed channel with no listing.
                    tx.send(store.list(devices));
                } catch (const std::exception&) {
                    // Ending without a listing is what the waiters hear.
                }
            });
    } catch (const std::system_error& e) {
        // When the thread cannot start, every reply gets an Internal error and listing_ stays
        // empty, so the next request tries again.
        log(Level::Error, std::string("profile list thread failed to start: ") + e.what());
        for (auto& r : replies) r.send(Err(error(rpc::ErrorCode::Internal, "the profiles could not be listed")));
        return;
    }
    // listing_ and the waiters are set only once the thread is running.
    listing_ = std::move(run);
    listing_waiters_ = std::move(replies);
}

void Control::poll_profile_list() {
    if (!listing_) return;
    // try_recv does not block, so this poll only returns until a listing arrives or the channel
    // closes.
    std::optional<kx_config::profiles::Listing> got = listing_->rx.try_recv();
    if (!got && !listing_->rx.closed()) return;  // still listing
    // listing_, the waiters and the queue are cleared before anyone is answered, so the
    // start_listing at the end starts from empty members.
    listing_.reset();
    std::vector<Reply> waiters;
    waiters.swap(listing_waiters_);
    std::optional<std::vector<Reply>> queue;
    queue.swap(listing_queue_);
    if (!got) {
        for (auto& r : waiters) r.send(Err(error(rpc::ErrorCode::Internal, "the profiles could not be listed")));
    } else {
        const json::Value list = rpc::to_value(got->summaries);
        for (auto& r : waiters) r.send(Answer(list));
        // not_listed is clamped to the largest uint32 value before publishing.
        std::uint32_t unlisted = static_cast<std::uint32_t>(
            std::min<std::size_t>(got->not_listed, std::numeric_limits<std::uint32_t>::max()));
        profile_names_.clear();
        // Only valid profiles go into profile_names_. When the listing fails, the old names are
        // kept.
        for (const auto& p : got->summaries)
            if (!p.invalid) profile_names_.push_back(p.name);
        sort_profile_names(profile_names_);
        publish_profiles(st::ProfilesInfo{state_.profiles.current, state_.profiles.modified, unlisted});
    }
    // Queued replies get a fresh listing whether this one succeeded or not.
    if (queue) start_listing(std::move(*queue));
}

}  // namespace kx_engine::control
