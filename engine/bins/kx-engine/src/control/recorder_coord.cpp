// The controller's side of recording.
#include "kx_engine/control/recorder_coord.hpp"

#include <exception>
#include <iostream>
#include <thread>
#include <type_traits>
#include <variant>

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace rec = kx_proto::recorder;
namespace st = kx_proto::state;
using kx_proto::Err;

namespace {

record::RecorderOptions shared_hooks(record::RecorderOptions o, const std::shared_ptr<RecorderCoord::Shared>& sh) {
    sh->now = o.now ? std::move(o.now) : record::NowFn([] { return Clock::now(); });
    sh->log = std::move(o.log);
    o.now = [sh] { return sh->now(); };
    o.log = [sh](Level level, std::string_view line) {
        if (sh->log) sh->log(level, line);
    };
    return o;
}

}  // namespace

RecorderCoord::RecorderCoord(record::RecorderOptions options)
    : shared_(std::make_shared<Shared>()), recorder_(shared_hooks(std::move(options), shared_)) {
    deliver = send_audio_msg;
}

void RecorderCoord::bind(Control& c) {
    if (shared_->bound) return;
    shared_->bound = true;
    shared_->now = c.seams().now;
    shared_->log = c.seams().log;
}

std::vector<std::string> RecorderCoord::check_folder(st::EngineState& state,
                                                     const std::optional<std::string>& settings_folder) {
    auto [keep, warnings] = recorder_.init_state(state.recorder, settings_folder);
    folder_ = std::move(keep);
    return warnings;
}

void RecorderCoord::refresh_lines(st::EngineState& state) {
    state.prune_recorder_selection();
    recorder_.structure_changed(state);
}

std::optional<Answer> RecorderCoord::serve(Control& c, const rpc::Call& call) {
    bind(c);
    return std::visit(
        [&](const auto& m) -> std::optional<Answer> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, rpc::Call::RecorderStart>) {
                return recorder_start(c);
            } else if constexpr (std::is_same_v<M, rpc::Call::RecorderStop>) {
                return recorder_stop(c);
            } else if constexpr (std::is_same_v<M, rpc::Call::RecorderSetFolder>) {
                return recorder_set_folder(c, m.params.folder);
            } else {
                return std::nullopt;
            }
        },
        call.alt);
}

Answer RecorderCoord::recorder_start(Control& c) {
    struct Outcome {
        std::unique_ptr<record::RecRt> tap;
        std::optional<record::StartError> refused;
    };
    const bool audio_runs = c.audio_running();
    auto started = c.mutate([&](st::EngineState& s) -> kx_proto::Result<Outcome, rpc::RpcError> {
        auto r = recorder_.start(s, audio_runs);
        if (r) return Outcome{std::move(*r), std::nullopt};
        return Outcome{nullptr, std::move(r.error())};
    });
    if (!started) std::terminate();  // infallible

    if (started->refused) {
        record::StartError& e = *started->refused;
        c.log(Level::Info, "recorder.start refused: " + e.error.message);
        if (e.code) {
            auto noted = c.mutate([&](st::EngineState& s) -> st::Check {
                rec::RecorderInfo& info = s.recorder;
                info.last_error = rec::RecorderError{*e.code, e.error.message};
                if (info.status != rec::RecorderStatus::Recording && info.status != rec::RecorderStatus::Stopping)
                    info.status = rec::RecorderStatus::Error;
                return {};
            });
            if (!noted) std::terminate();  // infallible
        }
        return Err(std::move(e.error));
    }

    deliver(c, audio::Msg::attach_recorder(std::move(started->tap)));
    if (refresh_tooltip) refresh_tooltip(c);
    return rec::RecorderStartResult{*c.state().recorder.take}.to_value();
}

Answer RecorderCoord::recorder_stop(Control& c) {
    auto stopped = c.mutate([&](st::EngineState& s) -> kx_proto::Result<record::Effects, rpc::RpcError> {
        return recorder_.stop(s, rec::RecorderStopReason::User);
    });
    if (!stopped) std::terminate();  // infallible
    apply_rec(c, std::move(*stopped));
    return kx_proto::json::Value::object();
}

Answer RecorderCoord::recorder_set_folder(Control& c, const std::optional<std::string>& folder) {
    using Chosen = std::pair<std::optional<std::string>, std::string>;
    auto set = c.mutate([&](st::EngineState& s) -> kx_proto::Result<Chosen, rpc::RpcError> {
        return recorder_.set_folder(s, folder);
    });
    if (!set) return Err(std::move(set).error());
    auto [keep, in_use] = std::move(*set);
    c.log(Level::Info, std::string("recorder folder set (") + (keep ? "chosen" : "default") + ")");
    folder_ = keep;
    if (c.settings().recorder.folder != keep) {
        c.settings_for_edit().recorder.folder = std::move(keep);
        c.settings_changed();
    }
    return rec::RecorderSetFolderResult{std::move(in_use)}.to_value();
}

void RecorderCoord::recorder_poll(Control& c) {
    bind(c);
    const Instant now = c.seams().now();
    bool due = recorder_.recovery_finished();
    if (!due) {
        if (const record::Take* take = recorder_.take()) {
            due = now >= take->next_publication || take->stop_reason || take->shared->stop_or_finished();
        } else {
            due = now >= recorder_.next_idle_check();
        }
    }
    if (!due) return;
    const bool had_take = recorder_.has_take();
    auto polled = c.mutate([&](st::EngineState& s) -> kx_proto::Result<record::Effects, rpc::RpcError> {
        return recorder_.poll(s);
    });
    if (!polled) std::terminate();  // infallible
    apply_rec(c, std::move(*polled));
    if (had_take && !recorder_.has_take() && refresh_tooltip) refresh_tooltip(c);
}

void RecorderCoord::audio_started(Control& c) { audio_started(c, c.state().engine.sample_rate); }

void RecorderCoord::audio_started(Control& c, std::uint32_t rate) {
    bind(c);
    auto followed = c.mutate([&](st::EngineState& s) -> kx_proto::Result<record::Effects, rpc::RpcError> {
        return recorder_.audio_started(s, rate);
    });
    if (!followed) std::terminate();  // infallible
    apply_rec(c, std::move(*followed));
}

void RecorderCoord::take_back(std::unique_ptr<record::RecRt> tap) { recorder_.take_back(std::move(tap)); }

void RecorderCoord::apply_rec(Control& c, record::Effects effects) {
    bind(c);
    for (record::Effect& e : effects) {
        if (audio::Msg* m = e.as_audio()) {
            deliver(c, std::move(*m));
        } else if (const rpc::Notice* n = e.as_notice()) {
            c.log(Level::Info, "notice " + std::string(rpc::debug_name(n->code)) + ": " + n->message);
            c.hold_notice(*n);
        }
    }
}

bool RecorderCoord::stop_for_shutdown(Control& c) {
    bind(c);
    if (!recorder_.has_take()) return false;
    auto stopped = c.mutate([&](st::EngineState& s) -> kx_proto::Result<record::Effects, rpc::RpcError> {
        return recorder_.stop(s, rec::RecorderStopReason::EngineExit);
    });
    if (!stopped) std::terminate();  // infallible
    apply_rec(c, std::move(*stopped));
    return true;
}

bool RecorderCoord::finish_for_shutdown(Control& c, const std::function<void(std::chrono::milliseconds)>& sleep) {
    if (!stop_for_shutdown(c)) return true;

    const Instant deadline = c.seams().now() + SHUTDOWN_TAKE_WAIT;
    while (recorder_.has_take()) {
        if (c.seams().now() > deadline) {
            c.log(Level::Warn, "the recording was not finalized within 5 s; it is repaired at the next start");
            return false;
        }
        sleep(SHUTDOWN_TAKE_STEP);
        c.push_backlog();
        if (c.seams().tick.drain_audio) c.seams().tick.drain_audio(c);
        recorder_poll(c);
    }
    return true;
}

void send_audio_msg(Control& c, audio::Msg msg) { c.send(std::move(msg)); }

std::shared_ptr<RecorderCoord> install_recorder(Seams& seams, record::RecorderOptions options) {
    if (!seams.now) seams.now = [] { return Clock::now(); };
    if (!seams.log) {
        seams.log = [](Level level, std::string_view line) {
            static constexpr std::string_view names[] = {"error", "warn", "info", "debug"};
            std::clog << names[static_cast<int>(level)] << " " << line << "\n";
        };
    }
    options.now = seams.now;
    options.log = seams.log;
    auto coord = std::make_shared<RecorderCoord>(std::move(options));
    seams.recorder = coord;
    std::weak_ptr<RecorderCoord> weak = coord;
    seams.services.push_back([weak](Control& c, const rpc::Call& call) -> std::optional<Answer> {
        if (auto coord = weak.lock()) return coord->serve(c, call);
        return std::nullopt;
    });
    // A tap whose message never reached an audio thread comes straight back,
    // so the take that owns it can end; the rest goes where it went before.
    seams.audio.dispose = [weak, before = std::move(seams.audio.dispose)](audio::Msg&& m) {
        if (m.tag == audio::Msg::recorder && m.mix.recorder) {
            if (auto coord = weak.lock()) coord->take_back(std::move(m.mix.recorder));
        }
        if (before) before(std::move(m));
    };
    std::function<void(Control&)> before = std::move(seams.tick.poll_recorder);
    seams.tick.poll_recorder = [weak, before](Control& c) {
        if (before) before(c);
        if (auto coord = weak.lock()) coord->recorder_poll(c);
    };
    return coord;
}

RecorderCoord* recorder_coord(Control& c) { return dynamic_cast<RecorderCoord*>(c.seams().recorder.get()); }

void finish_recording_for_shutdown(Control& c) {
    if (RecorderCoord* coord = recorder_coord(c))
        coord->finish_for_shutdown(c, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace kx_engine::control
