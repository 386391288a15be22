/*
 * Keeps the engine's view of the cables: the configured list, and the latest status snapshot shown
 * to clients. Requests to add, remove, rename or retry are checked against both and mark the
 * affected status entry as queued. `set_info` merges each new snapshot, keeping local names,
 * removal marks and any configured cable the snapshot does not yet list. `removed` forgets a cable
 * once its removal has finished.
 */
#include "kx_engine/cables/registry.hpp"

#include <uuid/uuid.h>

#include <algorithm>

#include "kx_engine/cables/model.hpp"

namespace kx_engine::cables::registry {

using kx_proto::Err;
using kx_proto::cables::CableAttachment;
using kx_proto::cables::CableRetry;
using kx_proto::cables::CableState;
using kx_proto::cables::VirtualUsbStatus;
using kx_proto::rpc::ErrorCode;

namespace {

// The name as a quoted literal: backslash and double quote escaped.
std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// uuid_unparse_lower writes 36 characters plus the terminator, which exactly fills text[37].
std::string random_id() {
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

RpcError busy(std::string message) { return RpcError::make(ErrorCode::Busy, std::move(message)); }

}  // namespace

Registry::Registry(std::vector<CableConfig> configured) : configured_(std::move(configured)) {
    // Until a snapshot reports Ready, add refuses with DriverUnavailable.
    info_.status = VirtualUsbStatus::Unavailable;
    info_.max_cables = static_cast<std::uint32_t>(model::kMaxCables);
}

// The pointer points into configured_ and goes stale after any push_back or erase there.
CableConfig* Registry::find(std::string_view id) {
    auto it = std::find_if(configured_.begin(), configured_.end(), [&](const CableConfig& c) { return c.id == id; });
    return it == configured_.end() ? nullptr : &*it;
}

CableInfo* Registry::find_info(std::string_view id) {
    auto it = std::find_if(info_.cables.begin(), info_.cables.end(), [&](const CableInfo& c) { return c.id == id; });
    return it == info_.cables.end() ? nullptr : &*it;
}

kx_proto::Result<void, RpcError> Registry::name_taken(std::string_view name,
                                                      std::optional<std::string_view> except) const {
    for (const CableConfig& c : configured_) {
        // Lets a cable keep its own name during a rename.
        if (except && c.id == *except) continue;
        // Names are matched with same_cable_name rather than plain equality, and the error quotes
        // the existing name.
        if (kx_proto::cables::same_cable_name(c.name, name))
            return Err(RpcError::invalid_value("/name", "another cable is already called " + quoted_name(c.name)));
    }
    return {};
}

kx_proto::Result<CableConfig, RpcError> Registry::add(const std::optional<std::string>& name,
                                                      const std::set<std::string>& referenced) {
    if (info_.status != VirtualUsbStatus::Ready)
        return Err(RpcError::make(ErrorCode::DriverUnavailable, "Virtual Cable Support is not ready"));
    if (configured_.size() >= model::kMaxCables)
        return Err(RpcError::make(ErrorCode::LimitExceeded, "at most " + std::to_string(model::kMaxCables) + " cables"));

    std::string chosen;
    if (name) {
        // A given name that clashes is an error; a free one is used as it is.
        if (auto taken = name_taken(*name); !taken) return Err(std::move(taken).error());
        chosen = *name;
    } else {
        // The first free default name wins; e.g. with Cable 1 and Cable 2 taken, it picks Cable 3.
        // The loop breaks when name_taken succeeds, which means the name is free.
        for (std::size_t n = 1;; ++n) {
            chosen = "Cable " + std::to_string(n);
            if (name_taken(chosen)) break;
        }
    }

    std::set<std::uint8_t> used;
    for (const CableConfig& c : configured_) used.insert(c.slot);
    // Slots already configured are excluded, and referenced carries the names the mix still uses.
    const std::optional<std::uint8_t> slot = model::pick_slot(used, referenced);
    if (!slot) return Err(RpcError::make(ErrorCode::LimitExceeded, "no free audio slot"));

    CableConfig config;
    // The serial is derived from the new id, so it stays fixed for the cable's life.
    config.id = random_id();
    config.name = std::move(chosen);
    config.serial = model::serial_for(config.id);
    config.slot = *slot;
    configured_.push_back(config);

    CableInfo entry;
    entry.id = config.id;
    entry.name = config.name;
    entry.serial = config.serial;
    entry.slot = config.slot;
    // Shown as queued and Detached until a snapshot lists the cable.
    entry.state = CableState::Creating;
    entry.attachment = CableAttachment::Detached;
    entry.queued = true;
    info_.cables.push_back(std::move(entry));
    return config;
}

kx_proto::Result<void, RpcError> Registry::remove(std::string_view id) {
    // The config stays until removed() is called; only the mark and the status entry change.
    if (!find(id)) return Err(kx_proto::cables::unknown_cable(id));
    removing_.insert(std::string(id));
    if (CableInfo* entry = find_info(id)) {
        entry->queued = true;
        entry->state = CableState::Removing;
        entry->error.reset();
    }
    return {};
}

kx_proto::Result<bool, RpcError> Registry::rename(std::string_view id, std::string_view name) {
    CableConfig* cable = find(id);
    if (!cable) return Err(kx_proto::cables::unknown_cable(id));
    // An identical name is a successful no-op that returns false; the clash check runs before the
    // busy checks.
    if (cable->name == name) return false;
    if (auto taken = name_taken(name, cable->id); !taken) return Err(std::move(taken).error());
    CableInfo* entry = find_info(id);
    if (entry && entry->state == CableState::Removing) return Err(busy("the cable is being removed"));
    if (entry && entry->error && entry->error->retry == CableRetry::Remove)
        return Err(busy("the cable has to be removed first (retry remove)"));
    cable->name = std::string(name);
    if (entry) entry->name = cable->name;
    return true;
}

kx_proto::Result<void, RpcError> Registry::retry(std::string_view id) {
    if (!find(id)) return Err(kx_proto::cables::unknown_cable(id));
    CableInfo* entry = find_info(id);
    // Only a cable in Error can be retried; a cable with no status entry yet counts as busy.
    if (!entry || entry->state != CableState::Error) return Err(busy("nothing to retry"));
    entry->queued = true;
    return {};
}

void Registry::set_info(VirtualUsbInfo snapshot) {
    for (CableInfo& entry : snapshot.cables) {
        // Local names win over the snapshot's, so a rename shows before the snapshot reports it.
        if (const CableConfig* cable = find(entry.id)) entry.name = cable->name;
        if (removing_.contains(entry.id)) {
            // queued stays true until the snapshot itself reports Removing.
            entry.queued = entry.state != CableState::Removing;
            entry.state = CableState::Removing;
            entry.error.reset();
        }
    }
    for (const CableConfig& cable : configured_) {
        auto listed = [&](const std::vector<CableInfo>& list) {
            return std::find_if(list.begin(), list.end(), [&](const CableInfo& c) { return c.id == cable.id; });
        };
        if (listed(snapshot.cables) != snapshot.cables.end()) continue;
        // A configured cable that the snapshot lacks, such as one just added, keeps its previous
        // entry.
        if (auto old = listed(info_.cables); old != info_.cables.end()) snapshot.cables.push_back(*old);
    }
    info_ = std::move(snapshot);
}

bool Registry::removed(std::string_view id) {
    const std::size_t before = configured_.size();
    std::erase_if(configured_, [&](const CableConfig& c) { return c.id == id; });
    std::erase_if(info_.cables, [&](const CableInfo& c) { return c.id == id; });
    // Returns true only if a configured cable went away; the status entry and the removal mark are
    // dropped either way.
    if (auto it = removing_.find(std::string(id)); it != removing_.end()) removing_.erase(it);
    return configured_.size() != before;
}

}  // namespace kx_engine::cables::registry
