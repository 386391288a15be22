#pragma once
// A bus is one output mix. Every strip sends into every bus through one
// crosspoint of the matrix, and a bus plays its mix to at most 8 output
// devices, each from a chosen device channel on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/state/checks.hpp"
#include "kx_proto/state/dynamics.hpp"
#include "kx_proto/state/eq.hpp"
#include "kx_proto/state/id_map.hpp"

namespace kx_proto::state {

inline constexpr std::size_t kMaxBuses = 32;
inline constexpr std::size_t kMaxBusOutputs = 8;
// Highest device channel an output may start at.
inline constexpr std::uint16_t kMaxFirstChannel = 63;

inline constexpr Range kBusFaderRange{-120.0f, 12.0f};
inline constexpr Range kBusBalanceRange{-1.0f, 1.0f};
inline constexpr Range kBusLimitRange{-60.0f, 0.0f};
// Checked where a mix is validated and where a patch sets a send.
inline constexpr Range kCrosspointGainRange{-120.0f, 12.0f};

// Whether a bus may be this wide: 1, 2, 4, 6 or 8 channels.
bool is_bus_width(std::uint16_t channels);
// "channels must be 1, 2, 4, 6 or 8" at `path` unless it is a bus width.
Check validate_bus_channels(std::uint16_t channels, std::string_view path);

// One device that a bus plays to.
struct BusOutput {
    std::string device;              // key of an output device in the state's devices
    std::uint16_t first_channel = 0;  // device channel (from 0) of the bus's first channel

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    // Both keys required, no other key; or [device, first_channel].
    static json::De<BusOutput> from_value(const json::Value& v);
    friend bool operator==(const BusOutput&, const BusOutput&) = default;
};

// The list on its own, without looking at any device: at most 8 entries
// ("at most 8 outputs per bus", limit_exceeded, at `path`), then each entry
// in order: its device key, a device listed twice, first_channel above 63,
// at `path`/i/device or `path`/i/first_channel.
Check validate_outputs(std::span<const BusOutput> outputs, std::string_view path);
json::De<std::vector<BusOutput>> read_bus_outputs(const json::Value& v);

// The send of one strip into one bus. A new one is off at 0 dB.
struct Crosspoint {
    bool enabled = false;
    float gain_db = 0.0f;

    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    void write_pretty(std::string& out, int depth = 0) const;
    // Both keys required, no other key; or [enabled, gain_db].
    static json::De<Crosspoint> from_value(const json::Value& v);
    friend bool operator==(const Crosspoint&, const Crosspoint&) = default;
};

struct Bus {
    std::string name;
    std::uint16_t channels = 2;  // 1, 2, 4, 6 or 8
    float fader_db = 0.0f;       // -120..12
    bool mute = false;
    bool mono = false;
    float balance = 0.0f;  // -1 left .. 1 right
    std::vector<BusOutput> outputs;
    std::optional<float> limit_db;  // ceiling of the peak limiter, -60..0; none = no limiter
    Eq eq;
    Comp comp;

    // `Bus::new`: the defaults of a new bus (0 dB, centred, no outputs, no
    // limiter, default equaliser and compressor, both off). Checks nothing.
    static Bus make(std::string name, std::uint16_t channels);

    // name, channels, fader_db, limit_db, balance, outputs, eq, comp; the
    // first fault at `path`/field.
    Check validate(std::string_view path) const;

    // Every field; an absent limit as null.
    json::Value to_value() const;
    void write_compact(std::string& out) const;  // its text, without the tree
    json::OrderedValue to_ordered_value() const;  // field order
    // Field-order text of the mix files, nested at `depth`.
    void write_pretty(std::string& out, int depth = 0) const;
    std::string to_pretty() const;
    // Every key but "limit_db" required (missing or null: no limiter);
    // unknown keys ignored. Or the 10 values in declared order.
    static json::De<Bus> from_value(const json::Value& v);
    friend bool operator==(const Bus&, const Bus&) = default;
};

// Buses by id, and the matrix: strip id -> bus id -> crosspoint.
using Buses = IdMap<Bus>;
using MatrixRow = IdMap<Crosspoint>;
using Matrix = IdMap<MatrixRow>;

json::Value to_value(const Buses& buses);
json::Value to_value(const Matrix& matrix);
// Ids in ascending numeric order, at `depth`.
void write_pretty(std::string& out, const Buses& buses, int depth = 0);
void write_pretty(std::string& out, const Matrix& matrix, int depth = 0);
// Object form only; a key that is not a plain decimal u32 fails the map.
json::De<Buses> read_buses(const json::Value& v);
json::De<Matrix> read_matrix(const json::Value& v);

}  // namespace kx_proto::state
