// The road of an edit: the state model changes the state, the commit
// publishes it, then the audio side follows: parameter messages for a
// patch, a new graph or an audio restart for a structural change.
#include <algorithm>

#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_engine/control/voice_capture.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
namespace json = kx_proto::json;
namespace patch_ns = kx_proto::patch;
using kx_proto::Err;

Answer Control::patch(const patch_ns::OpList& ops) {
    auto applied = state_.apply_patch(ops);
    if (!applied) return Err(std::move(applied).error());
    commit(std::move(applied->echo));

    bool groups = false;
    bool mix = false;
    for (const auto& [param, value] : applied->applied) {
        if (auto m = devices_->param_msg(*this, param, value)) send(std::move(*m));
        const patch_ns::ParamKind kind = param.kind();
        if (kind == patch_ns::ParamKind::DuckingGroups) groups = true;
        if (kind != patch_ns::ParamKind::RecorderSources && kind != patch_ns::ParamKind::RecorderMode &&
            kind != patch_ns::ParamKind::RecorderTap)
            mix = true;
    }
    // Every strip's group masks depend on the group table: send them again,
    // once, however many table operations the patch held.
    if (groups) {
        for (const auto& [id, strip] : state_.strips) {
            const patch_ns::Param key{patch_ns::Param::PriorityGroup{id}};
            const patch_ns::Param ducked{patch_ns::Param::DuckGroups{id}};
            const patch_ns::PatchValue group{patch_ns::PatchValue::Group{strip.priority_group}};
            const patch_ns::PatchValue duck_groups{patch_ns::PatchValue::Groups{strip.duck_groups}};
            if (auto m = devices_->param_msg(*this, key, group)) send(std::move(*m));
            if (auto m = devices_->param_msg(*this, ducked, duck_groups)) send(std::move(*m));
        }
    }
    if (mix) mix_changed();
    return rpc::RevResult{state_.rev}.to_value();
}

void Control::after_structural() {
    devices_->refresh_devices(*this, nullptr);
    rebuild();
    (void)hotkeys_->sync(*this);
    auto lines = mutate([this](st::EngineState& s) -> st::Check {
        recorder_->refresh_lines(s);
        return {};
    });
    if (!lines) std::terminate();  // infallible
    mix_changed();
}

void Control::rebuild() {
    const DevicePlan next = devices_->plan(*this);
    if (audio_ && next.same_devices(plan_)) {
        // The open devices stay; the audio thread swaps to the new graph.
        if (auto m = devices_->graph_msg(*this)) send(std::move(*m));
        return;
    }
    restart_audio();
}

void Control::restart_audio() {
    stop_audio();
    plan_ = devices_->plan(*this);
    devices_->start(*this, plan_, [this](std::unique_ptr<AudioLink> link) {
        audio_ = std::move(link);
        // The first news of the new thread is for a running take: its tap
        // goes back to the thread, or a take whose rate is gone ends, before
        // the restart is logged and published.
        recorder_->audio_started(*this);
    });
}

void Control::stop_audio() {
    carry_totals();
    // The thread's own taps reach the recorder before any still waiting in
    // the backlog: the recorder keeps the last tap it is given, and a tap
    // that never reached the thread is the newer one.
    if (audio_) {
        devices_->stop_thread(*this);
        audio_.reset();
    }
    voice_->audio_stopped(*this);
    devices_->stop_device_threads();
    reclaim_pending();
}

Answer Control::device_configure(const rpc::DeviceConfigureParams& p) {
    // settings.json with more device entries than its loader accepts would
    // be set aside at the next start, and every setting with it.
    if (settings_.devices.size() >= kx_config::files::kMaxDeviceEntries && !settings_.devices.contains(p.device)) {
        return Err(rpc::RpcError::make(rpc::ErrorCode::LimitExceeded,
                                       "at most " + std::to_string(kx_config::files::kMaxDeviceEntries) +
                                           " devices can keep their settings"));
    }
    auto done = mutate([&](st::EngineState& s) { return s.configure_device(p); });
    if (!done) return Err(std::move(done).error());

    std::optional<std::uint32_t> period = p.period_frames;
    if (!period) {
        if (auto it = settings_.devices.find(p.device); it != settings_.devices.end()) period = it->second.period_frames;
    }
    settings_.devices.insert_or_assign(p.device, kx_config::files::DevicePrefs{p.mode, period});
    settings_dirty_since_ = now();

    const auto in_use = [&](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), p.device) != keys.end();
    };
    // A device that is not open takes its new preferences when it next opens.
    if (in_use(plan_.inputs) || in_use(plan_.outputs)) restart_audio();
    return json::Value::object();
}

Answer Control::engine_configure(const rpc::EngineConfigureParams& p) {
    auto done = mutate([&](st::EngineState& s) { return s.configure_engine(p); });
    if (!done) return Err(std::move(done).error());

    settings_.engine.sample_rate = state_.engine.sample_rate;
    settings_.engine.block_frames = state_.engine.block_frames;
    if (p.master) settings_.engine.master = *p.master;
    settings_.engine.latency_catch_up = state_.engine.latency_catch_up;
    settings_dirty_since_ = now();

    const bool only_latency = p.latency_catch_up && !p.sample_rate && !p.block_frames && !p.master;
    if (only_latency) {
        send(Msg::set_latency_catch_up(state_.engine.latency_catch_up));
    } else {
        restart_audio();
    }
    return json::Value::object();
}

}  // namespace kx_engine::control
