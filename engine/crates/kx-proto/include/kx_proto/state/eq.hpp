#pragma once
// The six-band parametric equaliser of every strip and bus.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"

namespace kx_proto::state {

// Band shape. The audio side takes the index (0..6) as its band-type
// parameter, so the order must never change.
enum class EqType : std::uint8_t {
    HighPass12 = 0,
    HighPass24 = 1,
    LowShelf = 2,
    Bell = 3,
    HighShelf = 4,
    LowPass = 5,
    Notch = 6,
};

// "high_pass_12", "bell", ...
std::string_view wire_name(EqType t);
// Its wire string, or {"bell": null}.
json::De<EqType> read_eq_type(const json::Value& v);

inline constexpr Range kEqFreqRange{20.0f, 20000.0f};
inline constexpr Range kEqGainRange{-18.0f, 18.0f};
inline constexpr Range kEqQRange{0.1f, 18.0f};
inline constexpr std::size_t kEqBands = 6;

struct EqBand {
    bool enabled = false;
    EqType type = EqType::Bell;
    float freq_hz = 1000.0f;
    float gain_db = 0.0f;
    float q = 0.7f;

    // freq_hz, then gain_db, then q, each at `path`/field.
    Check validate(std::string_view path) const;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // Every key required, no other key; or [enabled, type, freq_hz, gain_db, q].
    static json::De<EqBand> from_value(const json::Value& v);

    friend bool operator==(const EqBand&, const EqBand&) = default;
};

// The six bands of a new strip or bus: switched-off bells, 0 dB, Q 0.7, at
// 80, 250, 1000, 3000, 8000 and 12000 Hz.
std::vector<EqBand> default_eq_bands();

// A default-constructed Eq is the default equaliser: off, default bands.
struct Eq {
    bool enabled = false;
    std::vector<EqBand> bands = default_eq_bands();

    // "exactly 6 bands required" at `path`/bands, then each band in index
    // order at `path`/bands/i; the first fault wins.
    Check validate(std::string_view path) const;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // Both keys required, no other key; or [enabled, bands]. Any band count
    // reads; the count is the validator's.
    static json::De<Eq> from_value(const json::Value& v);

    friend bool operator==(const Eq&, const Eq&) = default;
};

}  // namespace kx_proto::state
