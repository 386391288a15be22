#include "kx_proto/state/source.hpp"

#include <algorithm>
#include <array>

#include "kx_proto/state/device.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

constexpr std::size_t kMaxChannels = 8;
constexpr std::uint16_t kChannelLimit = 64;

constexpr std::array<json::FieldDesc, 2> kFields{{{"device"}, {"channels"}}};

}  // namespace

Check Source::validate(std::string_view prefix) const {
    const std::string base(prefix);
    if (!DeviceKeyKind::parse(device)) return Err(rpc::RpcError::invalid_value(base + "/device", "invalid device key"));
    const std::string path = base + "/channels";
    if (channels.empty() || channels.size() > kMaxChannels)
        return Err(rpc::RpcError::invalid_value(path, "1..8 source channels required"));
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        if (std::find(channels.begin(), it, *it) != it)
            return Err(rpc::RpcError::invalid_value(path, "duplicate source channel"));
        if (*it >= kChannelLimit) return Err(rpc::RpcError::invalid_value(path, "source channel index out of range"));
    }
    return {};
}

template <class Tree>
Tree source_tree(const Source& s) {
    Tree o = Tree::object();
    o["device"] = s.device;
    Tree list = Tree::array();
    for (auto c : s.channels) list.push_back(c);
    o["channels"] = std::move(list);
    return o;
}

json::Value Source::to_value() const { return source_tree<json::Value>(*this); }
json::OrderedValue Source::to_ordered_value() const { return source_tree<json::OrderedValue>(*this); }
void Source::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Source::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<Source> Source::from_value(const json::Value& v) {
    Source s;
    auto st = json::read_struct(v, {"Source", kFields}, [&](std::size_t i, const json::Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(s.device, json::read_string(f));
        return json::assign(s.channels, json::read_seq(f, json::read_u16));
    });
    if (!st) return Err(std::move(st.error()));
    return s;
}

}  // namespace kx_proto::state
