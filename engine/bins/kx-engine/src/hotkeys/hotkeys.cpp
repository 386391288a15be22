/*
 * Keeps the registered global hot keys in line with a wanted list. sync parses each entry and
 * rejects bad or duplicate combinations. It then unregisters combinations no longer wanted and
 * registers new ones under fresh ids through the registrar. It returns one Outcome per entry, in
 * list order. combos_ maps each registered combination to its registration id, and ids_ maps that
 * id to the list's hot key id, which hotkey_id looks up when a press arrives.
 */
#include "kx_engine/hotkeys/hotkeys.hpp"

#include <set>

#include "kx_engine/hotkeys/carbon.hpp"

namespace kx_engine::hotkeys {
namespace {

using kx_proto::hotkeys::Combo;
using kx_proto::state::HotkeyStatus;

// Ids run 1 to MAX_REGISTRATION_ID and wrap back to 1, so 0 and negative ids are never handed out.
std::int32_t after(std::int32_t id) { return id >= MAX_REGISTRATION_ID ? 1 : id + 1; }

Outcome outcome_of(const Registration& r, const Combo& combo) {
    const std::string text = combo.canonical();
    if (std::holds_alternative<Registration::Registered>(r.result)) return {std::nullopt, HotkeyStatus::Ok};
    if (std::holds_alternative<Registration::Taken>(r.result))
        return {text + " is used by another program", HotkeyStatus::Conflict};
    if (const auto* refused = std::get_if<Registration::Refused>(&r.result))
        return {text + " cannot be a global shortcut: " + std::string(refused->reason), HotkeyStatus::Conflict};
    const auto& failed = std::get<Registration::Failed>(r.result);
    return {text + " could not be registered (OSStatus " + std::to_string(failed.status) + ")", HotkeyStatus::Conflict};
}

}  // namespace

Registration Platform::register_hotkey(std::int32_t registration_id, std::uint32_t modifiers, std::uint32_t key) {
    return carbon::register_hotkey(registration_id, modifiers, key);
}

void Platform::unregister_hotkey(std::int32_t registration_id) { carbon::unregister_hotkey(registration_id); }

std::int32_t Hotkeys::take_id() {
    auto in_use = [&](std::int32_t id) {
        // An id counts as in use if either map holds it.
        if (ids_.count(id) != 0) return true;
        for (const auto& [combo, used] : combos_)
            if (used == id) return true;
        return false;
    };
    std::int32_t candidate = next_id_;
    next_id_ = after(candidate);
    // Only registered combinations hold ids, and there are far fewer
    // combinations (16 modifier sets by 256 keys) than ids: one is free.
    while (in_use(candidate)) {
        candidate = next_id_;
        next_id_ = after(candidate);
    }
    return candidate;
}

std::vector<Outcome> Hotkeys::sync(std::span<const kx_proto::state::Hotkey> list) {
    std::vector<std::optional<Outcome>> early(list.size());
    std::vector<std::optional<Combo>> combo_of(list.size());
    std::map<Combo, std::uint32_t> claimed;  // combination -> the hot key that claims it

    for (std::size_t i = 0; i < list.size(); ++i) {
        auto parsed = Combo::parse(list[i].keys);
        if (!parsed) {
            early[i] = Outcome{std::move(parsed.error()), HotkeyStatus::Invalid};
            continue;
        }
        // The first entry with a combination claims it. A later duplicate is marked Invalid and
        // names the first entry's hot key id.
        auto [at, fresh] = claimed.emplace(*parsed, list[i].id);
        if (!fresh) {
            early[i] = Outcome{parsed->canonical() + " is already used by hotkey " + std::to_string(at->second),
                               HotkeyStatus::Invalid};
            continue;
        }
        combo_of[i] = *parsed;
    }

    // Combinations no longer wanted are unregistered first, which frees their ids before take_id
    // runs.
    for (auto it = combos_.begin(); it != combos_.end();) {
        if (claimed.count(it->first) != 0) {
            ++it;
            continue;
        }
        registrar_->unregister_hotkey(it->second);
        ids_.erase(it->second);
        it = combos_.erase(it);
    }

    std::map<Combo, Outcome> by_combo;
    for (const auto& [combo, hotkey] : claimed) {
        if (auto held = combos_.find(combo); held != combos_.end()) {
            // A combination already registered keeps its system registration; only the hot key it
            // fires for is updated, and its result is a default Outcome.
            ids_[held->second] = hotkey;
            by_combo.emplace(combo, Outcome{});
            continue;
        }
        const std::int32_t id = take_id();
        Registration r = registrar_->register_hotkey(id, combo.mods, combo.vk);
        // A failed registration leaves no record, so its id stays free and the next sync tries
        // again.
        if (std::holds_alternative<Registration::Registered>(r.result)) {
            combos_.emplace(combo, id);
            ids_[id] = hotkey;
        }
        by_combo.emplace(combo, outcome_of(r, combo));
    }

    std::vector<Outcome> out;
    out.reserve(list.size());
    // Every entry without an early result has its combination in claimed, so by_combo.at finds it.
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(early[i] ? std::move(*early[i]) : by_combo.at(*combo_of[i]));
    return out;
}

void Hotkeys::clear() {
    // combos_ is emptied before the registrar is called, so nothing is left in it whatever those
    // calls do.
    auto combos = std::move(combos_);
    combos_.clear();
    for (const auto& [combo, id] : combos) registrar_->unregister_hotkey(id);
    ids_.clear();
}

// Unknown registration ids give nullopt, so presses from ids not in the map are ignored.
std::optional<std::uint32_t> Hotkeys::hotkey_id(std::int32_t registration_id) const {
    auto it = ids_.find(registration_id);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kx_engine::hotkeys
