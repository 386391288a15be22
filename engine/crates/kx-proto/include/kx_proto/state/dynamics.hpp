#pragma once
// Settings of the noise gate and noise suppressor of a strip and of the
// compressor of a strip or bus. A default-constructed record is the default
// that every new strip and bus gets: switched off.
#include <string>
#include <string_view>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"

namespace kx_proto::state {

inline constexpr Range kGateThresholdRange{-80.0f, 0.0f};
inline constexpr Range kGateRangeRange{0.0f, 80.0f};
inline constexpr Range kGateAttackRange{0.1f, 50.0f};
inline constexpr Range kGateHoldRange{0.0f, 500.0f};
inline constexpr Range kGateReleaseRange{10.0f, 2000.0f};

inline constexpr Range kCompThresholdRange{-60.0f, 0.0f};
inline constexpr Range kCompRatioRange{1.0f, 20.0f};
inline constexpr Range kCompAttackRange{0.1f, 200.0f};
inline constexpr Range kCompReleaseRange{10.0f, 2000.0f};
inline constexpr Range kCompKneeRange{0.0f, 12.0f};
inline constexpr Range kCompMakeupRange{0.0f, 24.0f};

// Checked by the strip at its path + "/denoise/strength".
inline constexpr Range kDenoiseStrengthRange{0.0f, 1.0f};

struct Gate {
    bool enabled = false;
    float threshold_db = -50.0f;
    float range_db = 40.0f;
    float attack_ms = 1.0f;
    float hold_ms = 50.0f;
    float release_ms = 200.0f;

    // Fields in declared order after `enabled`, each at `path`/field.
    Check validate(std::string_view path) const;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // Every key required, no other key; or the 6 values in declared order.
    static json::De<Gate> from_value(const json::Value& v);

    friend bool operator==(const Gate&, const Gate&) = default;
};

struct Comp {
    bool enabled = false;
    float threshold_db = -20.0f;
    float ratio = 3.0f;  // n to 1
    float attack_ms = 10.0f;
    float release_ms = 150.0f;
    float knee_db = 6.0f;
    float makeup_db = 0.0f;

    // Fields in declared order after `enabled`, each at `path`/field.
    Check validate(std::string_view path) const;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // Every key required, no other key; or the 7 values in declared order.
    static json::De<Comp> from_value(const json::Value& v);

    friend bool operator==(const Comp&, const Comp&) = default;
};

struct Denoise {
    bool enabled = false;
    float strength = 1.0f;  // 0..1

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // Both keys required, no other key; or [enabled, strength].
    static json::De<Denoise> from_value(const json::Value& v);

    friend bool operator==(const Denoise&, const Denoise&) = default;
};

}  // namespace kx_proto::state
