#pragma once
// One line of the mixer, a strip or a bus, named by its id. Hot-key actions,
// the recorder selection, the recorder's file records and patch values refer
// to lines through it. JSON form: {"strip": id} or {"bus": id}.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"

namespace kx_proto::state {

struct Target {
    enum class Kind : std::uint8_t { Strip = 0, Bus = 1 };

    Kind kind = Kind::Strip;
    std::uint32_t id = 0;

    static constexpr Target strip(std::uint32_t id) { return {Kind::Strip, id}; }
    static constexpr Target bus(std::uint32_t id) { return {Kind::Bus, id}; }
    constexpr bool is_strip() const { return kind == Kind::Strip; }
    constexpr bool is_bus() const { return kind == Kind::Bus; }

    // {"strip": 3} or {"bus": 3}.
    json::Value to_value() const;
    // Only an object with exactly one key, "strip" or "bus", holding a u32.
    static json::De<Target> from_value(const json::Value& v);

    // "Strip(3)" or "Bus(3)".
    std::string debug() const;

    friend bool operator==(const Target&, const Target&) = default;
};

// "strip" or "bus": the key of the JSON form.
std::string_view wire_name(Target::Kind k);

// An absent target is written as null and read from null.
json::Value to_value(const std::optional<Target>& t);
json::De<std::optional<Target>> read_optional_target(const json::Value& v);

// A list of targets is an array of target objects.
json::Value to_value(std::span<const Target> targets);
json::De<std::vector<Target>> read_targets(const json::Value& v);

}  // namespace kx_proto::state
