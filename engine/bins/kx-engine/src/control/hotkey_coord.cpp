/*
 * Keeps the state's hotkey list and the platform registrations in step. sync takes a given list or
 * the state's own, registers it through the registrar when one is attached, posts a notice for
 * each conflict not already known, schedules a retry while any conflict remains, and writes the
 * statuses back into the state only when the list changed. set validates and canonicalises a
 * client list before calling sync. retry calls sync again once the retry time has passed. pressed
 * maps a registration id back to a hotkey and runs its action, either as a profile load or as a
 * patch call.
 */
#include "kx_engine/control/hotkey_coord.hpp"

#include <algorithm>

#include "kx_proto/hotkeys.hpp"

namespace kx_engine::control {

namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
using kx_proto::Err;

void HotkeyCoord::attach(Control& control, std::unique_ptr<hotkeys::Registrar> registrar) {
    // Any earlier registrar is replaced. The immediate sync registers the hotkeys the state
    // already holds.
    hotkeys_.emplace(std::move(registrar));
    (void)sync(control);
}

void HotkeyCoord::attach(Control& control, const win::WindowHandle& window) {
    attach(control, std::make_unique<hotkeys::Platform>(window));
}

std::vector<hotkeys::Outcome> HotkeyCoord::sync(Control& control, std::optional<std::vector<st::Hotkey>> given) {
    // The list is a copy because its statuses are rewritten and it may be moved into the state.
    std::vector<st::Hotkey> list = given ? std::move(*given) : control.state().hotkeys;
    std::vector<hotkeys::Outcome> outcomes;
    if (hotkeys_) {
        outcomes = hotkeys_->sync(list);
    } else {
        // Without a registrar, each entry keeps its current status with no error, so nothing
        // registers and no status changes.
        for (const auto& h : list) outcomes.push_back(hotkeys::Outcome{std::nullopt, h.status});
    }

    const std::vector<st::Hotkey>& current = control.state().hotkeys;
    bool conflict = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        st::Hotkey& h = list[i];
        // Outcomes are read by list position, so there must be one outcome for each entry, in the
        // same order.
        const hotkeys::Outcome& o = outcomes[i];
        // A conflict counts as known only when the state already holds the same id with the same
        // keys marked Conflict. Changing the keys makes it new and reportable again.
        const bool known = std::any_of(current.begin(), current.end(), [&](const st::Hotkey& c) {
            return c.id == h.id && c.keys == h.keys && c.status == st::HotkeyStatus::Conflict;
        });
        if (!known && o.status == st::HotkeyStatus::Conflict) {
            // A conflict already reported is not reported again on a retry.
            control.notice_now(rpc::Notice(rpc::NoticeLevel::Warn, rpc::NoticeCode::HotkeyConflict,
                                           o.error.value_or(std::string()))
                                   .with("hotkey", std::to_string(h.id)));
        }
        h.status = o.status;
        conflict = conflict || o.status == st::HotkeyStatus::Conflict;
    }
    if (conflict) {
        // Each sync that still finds a conflict pushes the retry time forward, so retries repeat
        // every HOTKEY_RETRY until every conflict clears.
        retry_at_ = control.now() + HOTKEY_RETRY;
    } else {
        retry_at_.reset();
    }

    // Comparing first avoids a state mutation, and its publication, when nothing changed.
    if (list != control.state().hotkeys) {
        auto replaced = control.mutate([&list](st::EngineState& s) -> st::Check {
            s.hotkeys = std::move(list);
            return {};
        });
        (void)replaced;  // a refused list leaves the state as it was
    }
    return outcomes;
}

Answer HotkeyCoord::set(Control& control, const rpc::HotkeysSetParams& params) {
    // The whole request is refused before anything is registered if the bindings fail the state's
    // check.
    if (auto checked = control.state().check_hotkeys(params.bindings); !checked)
        return Err(std::move(checked).error());
    std::vector<st::Hotkey> list;
    list.reserve(params.bindings.size());
    for (const auto& b : params.bindings) {
        st::Hotkey h;
        h.id = b.id;
        auto combo = kx_proto::hotkeys::Combo::parse(b.keys);
        // Keys that do not parse are kept exactly as sent.
        h.keys = combo ? combo->canonical() : b.keys;
        h.action = b.action;
        // Ok is only the starting value; sync overwrites it with the registrar's outcome.
        h.status = st::HotkeyStatus::Ok;
        list.push_back(std::move(h));
    }
    std::vector<hotkeys::Outcome> outcomes = sync(control, std::move(list));
    control.mix_changed();

    rpc::HotkeysSetResult result;
    const auto& now = control.state().hotkeys;
    // Results are paired by position, up to the shorter of the outcomes and the state's list.
    for (std::size_t i = 0; i < outcomes.size() && i < now.size(); ++i)
        result.status.push_back(rpc::HotkeyResult{now[i].id, outcomes[i].status == st::HotkeyStatus::Ok,
                                                  outcomes[i].error});
    return result.to_value();
}

void HotkeyCoord::retry(Control& control) {
    // Nothing happens when no retry is pending or when it is not yet due.
    if (!retry_at_ || control.now() < *retry_at_) return;
    (void)sync(control);
}

void HotkeyCoord::pressed(Control& control, std::int32_t registration_id) {
    if (!hotkeys_) return;
    const auto id = hotkeys_->hotkey_id(registration_id);
    if (!id) return;
    const auto& list = control.state().hotkeys;
    const auto it = std::find_if(list.begin(), list.end(), [&](const st::Hotkey& h) { return h.id == *id; });
    if (it == list.end()) return;
    const st::Hotkey hotkey = *it;  // the action may replace the list
    control.log(Level::Info, "hotkey " + hotkey.keys + ": " + hotkey.action.debug());

    kx_proto::hotkeys::HotkeyEffect effect = kx_proto::hotkeys::effect(control.state(), hotkey.action);
    // A profile load takes its own path and sends no patch.
    if (auto* load = std::get_if<kx_proto::hotkeys::HotkeyEffect::LoadProfile>(&effect.v)) {
        control.load_profile_or_balloon(load->name, "hotkey");
        return;
    }
    auto& ops = std::get<kx_proto::hotkeys::HotkeyEffect::Ops>(effect.v).ops;
    // An action that yields no operations does nothing.
    if (ops.empty()) return;
    rpc::Call call{rpc::Call::Patch{rpc::PatchParams{std::move(ops)}}};
    // The operations go through the same call path as a client's patch. A refusal is only logged.
    Answer answer = control.call(call);
    if (!answer) control.log(Level::Warn, "hotkey " + hotkey.keys + ": " + answer.error().display());
}

void HotkeyCoord::clear() {
    if (hotkeys_) hotkeys_->clear();
}

}  // namespace kx_engine::control
