#pragma once
// The controller's book of virtual cables: the configured cables (the list
// that settings.json keeps), the status record published at "/virtual_usb",
// and the ids whose removal is under way. It decides every cable request of
// a client and refuses what does not fit; it does no I/O and talks to
// nobody. Main thread only; never shared with another thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kx_config/files/settings.hpp"
#include "kx_proto/cables.hpp"
#include "kx_proto/result.hpp"
#include "kx_proto/rpc/error.hpp"

namespace kx_engine::cables::registry {

using kx_config::files::CableConfig;
using kx_proto::cables::CableInfo;
using kx_proto::cables::VirtualUsbInfo;
using kx_proto::rpc::RpcError;

class Registry {
public:
    // `configured` is the cable list of the loaded settings; the record
    // starts "unavailable" with room for 30 cables and no entries.
    explicit Registry(std::vector<CableConfig> configured = {});

    // Nothing, or InvalidValue "another cable is already called \"{name}\""
    // at "/name" when a configured cable other than `except` has the same
    // name after lower-casing.
    kx_proto::Result<void, RpcError> name_taken(std::string_view name,
                                                std::optional<std::string_view> except = std::nullopt) const;

    // A new cable with the given (already validated) name or the first free
    // "Cable {n}", a slot that the mix does not reference, a fresh id and its
    // serial; listed as "creating" and queued until the worker reports it.
    kx_proto::Result<CableConfig, RpcError> add(const std::optional<std::string>& name,
                                                const std::set<std::string>& referenced);
    // Marks the cable as being removed; it stays configured until `removed`.
    kx_proto::Result<void, RpcError> remove(std::string_view id);
    // True when the name changed; false (and nothing done) for the same bytes.
    kx_proto::Result<bool, RpcError> rename(std::string_view id, std::string_view name);
    // Queues another attempt for a cable in "error".
    kx_proto::Result<void, RpcError> retry(std::string_view id);
    // Takes a worker's status snapshot as the record, keeping what the
    // worker has not caught up with: pending renames, removals and additions.
    void set_info(VirtualUsbInfo snapshot);
    // Forgets a cable whose removal finished; true when `configured` changed.
    bool removed(std::string_view id);

    const std::vector<CableConfig>& configured() const { return configured_; }
    const VirtualUsbInfo& info() const { return info_; }
    VirtualUsbInfo& info() { return info_; }
    const std::set<std::string>& removing() const { return removing_; }

private:
    CableConfig* find(std::string_view id);
    CableInfo* find_info(std::string_view id);

    std::vector<CableConfig> configured_;  // creation order
    VirtualUsbInfo info_;
    std::set<std::string> removing_;
};

}  // namespace kx_engine::cables::registry
