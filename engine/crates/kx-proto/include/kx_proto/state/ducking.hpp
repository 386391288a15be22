#pragma once
// Mix-wide ducking: the ducker's times and the table of up to four groups.
// A strip that triggers is a priority source of one group; a strip that is
// lowered lists the groups that lower it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"

namespace kx_proto::state {

inline constexpr Range kDuckAttackRange{1.0f, 200.0f};
inline constexpr Range kDuckHoldRange{0.0f, 5000.0f};
inline constexpr Range kDuckReleaseRange{10.0f, 5000.0f};
inline constexpr std::uint8_t kMaxDuckGroups = 4;

struct DuckGroup {
    std::uint8_t id = 1;  // 1..4
    std::string name;     // 0..32 characters; empty is valid

    json::Value to_value() const;
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    // "id" required, "name" may be missing (empty); no other key; or [id] / [id, name].
    static json::De<DuckGroup> from_value(const json::Value& v);

    friend bool operator==(const DuckGroup&, const DuckGroup&) = default;
};

// Group 1 with an empty name: the groups of a new mix.
std::vector<DuckGroup> default_duck_groups();

// A default-constructed record is the default: on, 10/500/800 ms, group 1.
struct Ducking {
    bool enabled = true;
    float attack_ms = 10.0f;
    float hold_ms = 500.0f;
    float release_ms = 800.0f;
    std::vector<DuckGroup> groups = default_duck_groups();

    // attack_ms, hold_ms, release_ms, then the groups at `path`/groups.
    Check validate(std::string_view path) const;

    json::Value to_value() const;
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // "groups" may be missing (default groups); the rest are required; no
    // other key. Or [enabled, attack_ms, hold_ms, release_ms(, groups)].
    static json::De<Ducking> from_value(const json::Value& v);

    // Times compare as floats, so a NaN time never equals itself.
    friend bool operator==(const Ducking&, const Ducking&) = default;
};

// Ids 1..4 strictly ascending, then group 1 present, then each name; the
// first fault at `path` (names at `path`/i/name).
Check validate_duck_groups(std::span<const DuckGroup> groups, std::string_view path);

// Ids 1..4 strictly ascending at `path`; empty passes. Whether the groups
// exist is the mix check's business.
Check validate_group_set(std::span<const std::uint8_t> ids, std::string_view path);

// Bit id-1 for each id 1..4; other ids are ignored, repeats are harmless.
std::uint8_t group_mask(std::span<const std::uint8_t> ids);

}  // namespace kx_proto::state
