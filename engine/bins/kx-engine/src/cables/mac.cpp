/*
 * Runs the cable lifecycle on its own thread. A Worker receives requests and device notices over a
 * channel, keeps the list of cables, and sends status snapshots and release/removed notices back.
 * Each change goes through `apply`: it checks the plug-in and writes the cable file, then polls
 * the Core Audio device list until the expected slots appear or the settle time runs out, and
 * finally calls `publish`. Removing an active cable takes two steps: the worker asks the
 * controller to release the slot, and drops the cable only when Released comes back. `spawn`
 * starts the thread, and `startup` wraps it for the engine, skipping it under null audio.
 */
#include "kx_engine/cables/mac.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "kx_engine/cables/model.hpp"
#include "kx_engine/cables/platform.hpp"

namespace kx_engine::cables::mac {

using kx_proto::cables::CableAttachment;
using kx_proto::cables::CableError;
using kx_proto::cables::CableErrorKind;
using kx_proto::cables::CableHostStatus;
using kx_proto::cables::CableInfo;
using kx_proto::cables::CableRetry;
using kx_proto::cables::CableState;
using kx_proto::cables::VirtualUsbInfo;
using kx_proto::cables::VirtualUsbStatus;
using worker::Input;
using worker::Request;
using worker::Update;

namespace {

// Merges several lambdas into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An unsigned 16-bit decimal number: an optional "+", then digits only.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
    // E.g. "+12" gives 12, "" and "+" give nothing, and "70000" fails as soon as the value passes
    // 0xFFFF, so v cannot overflow.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint32_t(c - '0');
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

Cable starting(kx_config::files::CableConfig config) {
    // A new cable starts with no error, as Creating and Attaching, until apply sees its device.
    return Cable{std::move(config), std::nullopt, CableState::Creating, CableAttachment::Attaching};
}

}  // namespace

Slots cable_slots(const std::vector<kx_audio_io::coreaudio::DeviceInfo>& rows) {
    const std::string_view prefix = platform::kDeviceUidPrefix;
    Slots slots;
    for (const auto& row : rows) {
        std::string_view uid = row.uid;
        // A UID must have something after the prefix; all other UIDs are ignored.
        if (uid.size() <= prefix.size() || !uid.starts_with(prefix)) continue;
        const std::optional<std::uint16_t> n = parse_u16(uid.substr(prefix.size()));
        // UIDs count from 1 and slots from 0, matching platform::device_uid; numbers of 0 or above
        // kSlotCount are ignored.
        if (n && *n >= 1 && *n <= model::kSlotCount) slots.insert(static_cast<std::uint8_t>(*n - 1));
    }
    return slots;
}

std::optional<Slots> visible_slots() {
    auto rows = kx_audio_io::coreaudio::enumerate();
    // A failed enumeration gives nullopt, which apply reports as Broken; an empty set instead
    // means that no cable device is listed.
    if (!rows) return std::nullopt;
    return cable_slots(*rows);
}

Worker::Worker(Sender<Update> updates, Options options)
    : updates_(std::move(updates)), options_(std::move(options)) {}

void Worker::run(Receiver<Input> inputs, std::vector<kx_config::files::CableConfig> start) {
    for (auto& config : start) cables_.push_back(starting(std::move(config)));
    // Writes the file and publishes once before any request is read.
    apply();
    // Ends when recv yields nothing, or when a Shutdown makes handle return false.
    while (std::optional<Input> input = inputs.recv())
        if (!handle(std::move(*input))) return;
}

bool Worker::handle(Input input) {
    // Finds the first cable with exactly this id.
    auto first_with_id = [&](const std::string& id) {
        return std::find_if(cables_.begin(), cables_.end(), [&](const Cable& c) { return c.config.id == id; });
    };
    auto on_request = Overloaded{
        [&](Request::Refresh&) { apply(); },
        [&](Request::Add& r) {
            cables_.push_back(starting(std::move(r.config)));
            apply();
        },
        [&](Request::Remove& r) {
            auto it = first_with_id(r.id);
            // An unknown id is ignored, and no update is sent.
            if (it == cables_.end()) return;
            const bool was_active = it->state == CableState::Active;
            it->state = CableState::Removing;
            it->attachment = CableAttachment::Detaching;
            // Publishes the Removing state before the slow apply or the wait for Released.
            publish();
            if (was_active) {
                // The controller must let go of the slot's devices before
                // the file stops listing them; the cable waits for Released.
                (void)updates_.send(Update{Update::Release{it->config.id, it->config.slot}});
                return;
            }
            // The id is copied before erase, because the iterator and the cable are gone
            // afterwards.
            std::string id = it->config.id;
            cables_.erase(it);
            // Rewrites the file without the cable before Removed is sent.
            apply();
            (void)updates_.send(Update{Update::Removed{std::move(id)}});
        },
        [&](Request::Rename& r) {
            // An unknown id still leads to an apply.
            if (auto it = first_with_id(r.id); it != cables_.end()) it->config.name = r.name;
            apply();
        },
        [&](Request::Retry& r) {
            if (auto it = first_with_id(r.id); it != cables_.end()) {
                it->error.reset();
                // Puts the cable back into its starting state; apply then decides whether it
                // becomes Active or fails again.
                it->state = CableState::Creating;
                it->attachment = CableAttachment::Attaching;
            }
            apply();
        },
        [&](Request::Shutdown&) {},
    };
    return std::visit(
        Overloaded{
            [&](Request& r) {
                if (auto* down = std::get_if<Request::Shutdown>(&r.v)) {
                    // The plug-in publishes no cable once the engine is gone.
                    (void)write_configuration(options_.cable_file, cable_file_text({}));
                    down->ack.set_value();
                    return false;
                }
                std::visit(on_request, r.v);
                return true;
            },
            [&](Input::Released& r) {
                // Removes every cable with this id, then rewrites the file without it.
                std::erase_if(cables_, [&](const Cable& c) { return c.config.id == r.id; });
                apply();
                (void)updates_.send(Update{Update::Removed{std::move(r.id)}});
                return true;
            },
            [&](Input::DeviceGone& g) {
                // Matches the first cable on this slot only; if no cable matches, the unchanged
                // state is still published.
                auto it = std::find_if(cables_.begin(), cables_.end(),
                                       [&](const Cable& c) { return c.config.slot == g.slot; });
                if (it != cables_.end()) {
                    it->state = CableState::Error;
                    it->attachment = CableAttachment::Detached;
                    it->error = CableError{CableErrorKind::Disconnected, "the cable's Core Audio device went away",
                                           CableRetry::Attach};
                }
                publish();
                return true;
            },
        },
        input.v);
}

void Worker::fail_all(CableErrorKind kind, const char* message) {
    for (Cable& c : cables_) {
        // Cables being removed are left as they are, because their removal is still under way.
        if (c.state == CableState::Removing) continue;
        c.state = CableState::Error;
        c.attachment = CableAttachment::Detached;
        c.error = CableError{kind, message, CableRetry::Attach};
    }
}

void Worker::apply() {
    const bool present = plugin_present(options_.bundle);
    version_ = present ? plugin_version(options_.bundle) : std::nullopt;
    // This probe only tells Ready from Broken; the wait after the write probes again.
    const std::optional<Slots> listed = options_.probe();

    support_ = !present ? VirtualUsbStatus::NotInstalled : !listed ? VirtualUsbStatus::Broken : VirtualUsbStatus::Ready;
    if (support_ == VirtualUsbStatus::Broken) {
        // In the Broken state an earlier write_error_ stays in the detail; only the other states
        // clear it.
        reason_ = "not_started";
    } else {
        reason_.reset();
        write_error_.reset();
    }

    // With no plug-in, nothing is written and every cable that is not being removed fails.
    if (support_ == VirtualUsbStatus::NotInstalled) {
        fail_all(CableErrorKind::DriverNotReady, "the Virtual Cables plug-in is not installed");
        publish();
        return;
    }

    std::vector<kx_config::files::CableConfig> configs;
    Slots wanted;
    for (const Cable& c : cables_) {
        // Cables being removed stay in the file until Released erases them, so their devices stay
        // listed while the release is pending.
        configs.push_back(c.config);
        wanted.insert(c.config.slot);
    }
    // On a failed write, the reason goes into the detail and the wait below is skipped.
    if (auto written = write_configuration(options_.cable_file, cable_file_text(configs)); !written) {
        write_error_ = options_.cable_file.string() + ": " + written.error().message();
        fail_all(CableErrorKind::AttachFailed, "the cable configuration could not be written");
        publish();
        return;
    }

    // The plug-in looks at the file on its own schedule; wait for the device
    // list to match, but never past the settle time.
    const auto deadline = std::chrono::steady_clock::now() + options_.settle;
    // A failed probe counts as no devices, so the loop keeps waiting.
    Slots visible = options_.probe().value_or(Slots{});
    // Only an exact match ends the wait early; an extra visible slot also keeps it waiting.
    while (visible != wanted) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Sleeps for at most the poll interval and never past the deadline; e.g. with a poll of
        // 100 ms and 30 ms left, it sleeps 30 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(options_.poll, deadline - now));
        visible = options_.probe().value_or(Slots{});
    }

    for (Cable& c : cables_) {
        if (c.state == CableState::Removing) continue;
        // Judged against the last probe: a cable still missing at the deadline fails with
        // EnumerationTimeout and can be retried with Attach.
        if (visible.contains(c.config.slot)) {
            c.state = CableState::Active;
            c.attachment = CableAttachment::Attached;
            c.error.reset();
        } else {
            c.state = CableState::Error;
            c.attachment = CableAttachment::Detached;
            c.error = CableError{CableErrorKind::EnumerationTimeout, "the cable did not appear in Core Audio",
                                 CableRetry::Attach};
        }
    }
    publish();
}

void Worker::publish() {
    Update::Status status;
    VirtualUsbInfo& info = status.info;
    info.status = support_;
    info.version = version_;
    info.reason = reason_;
    info.problem_code.reset();
    info.detail = write_error_;
    // The host is always reported as Stopped here, and no cable is queued.
    info.host = CableHostStatus::Stopped;
    info.max_cables = static_cast<std::uint32_t>(model::kMaxCables);
    for (const Cable& c : cables_) {
        CableInfo entry;
        entry.id = c.config.id;
        entry.name = c.config.name;
        entry.serial = c.config.serial;
        entry.slot = c.config.slot;
        entry.state = c.state;
        entry.attachment = c.attachment;
        entry.error = c.error;
        entry.queued = false;
        info.cables.push_back(std::move(entry));
        // Endpoints are listed only for Active cables, keyed by slot.
        if (c.state == CableState::Active)
            status.endpoints.emplace(c.config.slot, platform::CableEndpoints::for_slot(c.config.slot));
    }
    info.waiting_for.reset();
    (void)updates_.send(Update{std::move(status)});
}

kx_proto::Result<worker::Handle, std::string> spawn(std::vector<kx_config::files::CableConfig> cables,
                                                    Options options) {
    auto [inputs_tx, inputs_rx] = channel<Input>();
    auto [updates_tx, updates_rx] = channel<Update>();
    std::thread thread;
    try {
        // The Worker and its start list are built in the capture, so they live and are destroyed
        // on the new thread.
        thread = std::thread([worker = Worker(std::move(updates_tx), std::move(options)),
                              inputs = std::move(inputs_rx), cables = std::move(cables)]() mutable {
            ::pthread_setname_np(::pthread_self(), "cable-lifecycle");
            try {
                worker.run(std::move(inputs), std::move(cables));
            } catch (...) {
                // A failure ends the worker here and never the engine; the
                // closed channel turns later requests into no-ops and the
                // shut-down into "not acknowledged".
            }
        });
    } catch (const std::system_error& e) {
        return kx_proto::Err(std::string("spawn the cable lifecycle worker: ") + e.what());
    }
    return worker::Handle(std::move(inputs_tx), std::move(updates_rx), std::move(thread));
}

Startup startup(bool null_audio, Options options) {
    // options is copied into each spawn, so the returned callable can run more than once.
    return [null_audio, options = std::move(options)](std::vector<kx_config::files::CableConfig> cables)
               -> kx_proto::Result<std::optional<worker::Handle>, std::string> {
        // Null audio means no worker and no error.
        if (null_audio) return std::optional<worker::Handle>{};
        auto spawned = spawn(std::move(cables), options);
        if (!spawned) return kx_proto::Err(std::move(spawned).error());
        return std::optional<worker::Handle>(std::move(*spawned));
    };
}

}  // namespace kx_engine::cables::mac
