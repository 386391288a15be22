#pragma once
// One input strip of the mixer: its source, trim, channel choice, pan and
// fader, its processing chain (noise suppressor, gate, equaliser,
// compressor, limiter) and its part in ducking.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"
#include "kx_proto/state/dynamics.hpp"
#include "kx_proto/state/eq.hpp"
#include "kx_proto/state/id_map.hpp"
#include "kx_proto/state/source.hpp"

namespace kx_proto::state {

inline constexpr std::size_t kMaxStrips = 64;

inline constexpr Range kInputGainRange{-60.0f, 24.0f};
inline constexpr Range kPanRange{-1.0f, 1.0f};
inline constexpr Range kStripFaderRange{-120.0f, 12.0f};
inline constexpr Range kPriorityThresholdRange{-70.0f, -20.0f};
inline constexpr Range kDuckDbRange{-40.0f, -3.0f};
inline constexpr std::uint8_t kMaxPriorityGroup = 4;

// Which input channels a strip uses.
enum class ChannelSelect : std::uint8_t { Both = 0, Left = 1, Right = 2 };
// "both", "left", "right".
std::string_view wire_name(ChannelSelect c);
// Its string, or {"left": null}; any other text is an unknown variant.
json::De<ChannelSelect> read_channel_select(const json::Value& v);

struct Strip {
    std::string name;
    Source source;
    std::uint16_t channels = 0;  // equals the number of source channels
    float input_gain_db = 0.0f;  // -60..24
    ChannelSelect channel_select = ChannelSelect::Both;
    bool mono = false;
    float pan = 0.0f;      // -1 left .. 1 right
    float fader_db = 0.0f;  // -120..12
    bool mute = false;
    bool solo = false;
    std::optional<float> limit_db;  // limiter ceiling; none = limiter off
    std::string color;              // "#RRGGBB"
    Denoise denoise;
    Gate gate;
    Eq eq;
    Comp comp;
    bool priority = false;           // mirror: priority_group is 1
    std::uint8_t priority_group = 0;  // ducking group this strip triggers, 1..4; 0 = none
    float priority_threshold_db = -45.0f;
    bool duck = false;                    // mirror: duck_groups holds 1
    std::vector<std::uint8_t> duck_groups;  // groups whose priority sources lower this strip
    float duck_db = -12.0f;

    // `Strip::new`: a strip with the defaults of a new strip for this name,
    // source and colour; `channels` follows the source.
    static Strip make(std::string name, Source source, std::string color);

    // The 16 checks in their fixed order, the first fault at `path`/field
    // (`path` is the strip's pointer, such as "/strips/3"). The mirror flags
    // are not compared with the groups.
    Check validate(std::string_view path) const;

    // `priority` = (priority_group is 1), `duck` = (duck_groups holds 1).
    void sync_ducking_mirrors();

    // Every field; no limiter as null.
    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    // Field-order text of the mix files, nested at `depth`.
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // Object form: unknown keys ignored, missing optional keys take their
    // defaults. Array form: 16 to 22 values in declared order.
    static json::De<Strip> from_value(const json::Value& v);
    friend bool operator==(const Strip&, const Strip&) = default;
};

using Strips = IdMap<Strip>;

json::Value to_value(const Strips& strips);
// Ids in ascending numeric order, at `depth`.
void write_pretty(std::string& out, const Strips& strips, int depth = 0);
// Object form only; a key that is not a plain decimal u32 fails the map.
json::De<Strips> read_strips(const json::Value& v);

}  // namespace kx_proto::state
