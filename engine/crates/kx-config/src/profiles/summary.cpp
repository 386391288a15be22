/*
 * Builds the listing row for a profile and remaps device keys. rematch moves a missing device's
 * key to the single present device with the same recorded name and key kind. summarize applies
 * rematch to a copy, then counts strips, buses, hotkeys, enabled routes, DSP users and devices
 * that are still missing, and samples strip levels.
 */
#include "kx_config/profiles/summary.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace kx_config::profiles {
namespace {

namespace state = kx_proto::state;

// Only strip sources and bus outputs are rewritten; rematch updates device_names itself.
void replace_key(files::Mix& mix, const std::string& from, const std::string& to) {
    for (auto& [id, strip] : mix.strips)
        if (strip.source.device == from) strip.source.device = to;
    for (auto& [id, bus] : mix.buses)
        for (auto& out : bus.outputs)
            if (out.device == from) out.device = to;
}

// Maps the fader linearly, with -60 dB at 0 and +12 dB at 1. For example, -24 dB gives 36/72 =
// 0.5. Mute and NaN give 0, and values outside the range are clamped.
float level_of(const state::Strip& s) {
    if (s.mute) return 0.0f;
    const float l = (s.fader_db + 60.0f) / 72.0f;
    if (std::isnan(l)) return 0.0f;
    return std::clamp(l, 0.0f, 1.0f);
}

}  // namespace

// A key listed with state Missing counts as absent.
bool present(const state::Devices& devices, const std::string& key) {
    auto it = devices.find(key);
    return it != devices.end() && it->second.state != state::DeviceState::Missing;
}

// A key moves only when exactly one candidate exists; with none or several it stays as it is.
// taken starts with every used key and grows with each target. Two keys therefore never move onto
// one device, and no key moves onto a device the mix already uses. Returns the old and new key
// pairs in the order of used.
std::vector<std::pair<std::string, std::string>> rematch(files::Mix& mix, const state::Devices& devices) {
    std::vector<std::pair<std::string, std::string>> moved;
    const std::set<std::string> used = mix.used_devices();
    std::set<std::string> taken = used;
    for (const std::string& key : used) {
        if (present(devices, key)) continue;
        auto recorded = mix.device_names.find(key);
        if (recorded == mix.device_names.end()) continue;
        const auto kind = state::DeviceKeyKind::parse(key);
        if (!kind) continue;
        const std::string* candidate = nullptr;
        std::size_t count = 0;
        for (const auto& [other, dev] : devices) {
            if (dev.state == state::DeviceState::Missing || dev.name != recorded->second || taken.contains(other))
                continue;
            const auto other_kind = state::DeviceKeyKind::parse(other);
            if (!other_kind || other_kind->tag != kind->tag) continue;
            candidate = &other;
            ++count;
        }
        if (count != 1) continue;
        const std::string name = recorded->second;
        replace_key(mix, key, *candidate);
        mix.device_names.erase(recorded);
        mix.device_names[*candidate] = name;
        taken.insert(*candidate);
        moved.emplace_back(key, *candidate);
    }
    return moved;
}

kx_proto::rpc::ProfileInfo summarize(const files::Mix& mix, std::string_view file, const state::Devices& devices) {
    files::Mix copy = mix;
    (void)rematch(copy, devices);

    kx_proto::rpc::ProfileInfo info;
    info.name = copy.name.value_or("");
    info.file = std::string(file);
    info.saved_at = copy.saved_at;
    info.strips = static_cast<std::uint32_t>(copy.strips.size());
    info.buses = static_cast<std::uint32_t>(copy.buses.size());
    info.hotkeys = static_cast<std::uint32_t>(copy.hotkeys.size());
    for (const auto& [strip, row] : copy.matrix)
        for (const auto& [bus, xp] : row)
            if (xp.enabled) ++info.routes;
    // Counts one per strip or bus with any enabled processor, not one per processor.
    for (const auto& [id, s] : copy.strips)
        if (s.eq.enabled || s.denoise.enabled || s.gate.enabled || s.comp.enabled) ++info.dsp;
    for (const auto& [id, b] : copy.buses)
        if (b.eq.enabled || b.comp.enabled) ++info.dsp;
    // Counted after rematch, so a device found under a new key does not count as missing.
    for (const auto& key : copy.used_devices())
        if (!present(devices, key)) ++info.missing_devices;
    // Takes at most kSummaryLevels levels, in the strips' iteration order.
    for (const auto& [id, s] : copy.strips) {
        if (info.levels.size() == kSummaryLevels) break;
        info.levels.push_back(level_of(s));
    }
    return info;
}

}  // namespace kx_config::profiles
