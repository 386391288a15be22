/*
 * Checks and converts a Source, which is a device key plus the list of channel indices taken from
 * that device. One table, kSource, drives every conversion: to a value tree, to compact text, to
 * an ordered tree for pretty text, and back from a value. Adding a member to the table therefore
 * changes all of them at once. validate stops at the first fault and builds its error path from
 * the caller's prefix.
 */
#include "kx_proto/state/source.hpp"

#include <algorithm>
#include <array>

#include "kx_proto/state/device.hpp"
#include "kx_proto/json/table.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

constexpr std::size_t kMaxChannels = 8;
constexpr std::uint16_t kChannelLimit = 64;

constexpr auto kSource =
    json::table<Source>("Source", json::field("device", &Source::device), json::field("channels", &Source::channels));

}  // namespace

Check Source::validate(std::string_view prefix) const {
    const std::string base(prefix);
    if (!DeviceKeyKind::parse(device)) return Err(rpc::RpcError::invalid_value(base + "/device", "invalid device key"));
    const std::string path = base + "/channels";
    // An empty list and a list longer than kMaxChannels fail with the same error, and the message
    // text spells out the bound that kMaxChannels holds.
    if (channels.empty() || channels.size() > kMaxChannels)
        return Err(rpc::RpcError::invalid_value(path, "1..8 source channels required"));
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        // The search covers only the elements before the current one, so each repeat is caught at
        // its second occurrence; for example {3, 5, 3} fails at the third element. The check is
        // quadratic, but the size test above limits it to eight items.
        if (std::find(channels.begin(), it, *it) != it)
            return Err(rpc::RpcError::invalid_value(path, "duplicate source channel"));
        if (*it >= kChannelLimit) return Err(rpc::RpcError::invalid_value(path, "source channel index out of range"));
    }
    return {};
}

json::Value Source::to_value() const { return json::write_table<json::Value>(*this, kSource); }
void Source::write_compact(std::string& out) const { json::write_table_text(out, *this, kSource); }
json::OrderedValue Source::to_ordered_value() const { return json::write_table<json::OrderedValue>(*this, kSource); }
// Goes through the ordered tree so that members print in kSource's order.
void Source::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Source::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Source> Source::from_value(const json::Value& v) { return json::read_table(v, kSource); }

}  // namespace kx_proto::state
