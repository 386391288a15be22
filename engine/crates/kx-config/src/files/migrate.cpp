/*
 * Brings a parsed JSON tree up to kSchemaVersion one version at a time. migrate reads
 * schema_version, finds the step for the current version in kTable, applies it, and writes the
 * next number into the tree after each step. A failing step returns only its error. The v1-to-v2
 * step folds each bus's old limiter object into limit_db, and the v2-to-v3 step renames the EQ
 * band member kind to type and clamps band gains.
 */
#include "kx_config/files/migrate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace kx_config::files {
namespace {

using kx_proto::json::Value;

double clamp_number(const Value& v, double lo, double hi) { return std::clamp(v.get<double>(), lo, hi); }

// The limiter member is always removed, and an existing non-null limit_db wins. Otherwise limit_db
// is the clamped ceiling only when the limiter was enabled with a finite number, so {enabled:
// true, ceiling_db: -80} gives -60. In every other case it is null.
void migrate_bus_limiter(Value& bus) {
    auto it = bus.find("limiter");
    if (it == bus.end()) return;
    const Value limiter = std::move(*it);
    bus.erase(it);
    auto existing = bus.find("limit_db");
    if (existing != bus.end() && !existing->is_null()) return;
    Value limit(nullptr);
    if (limiter.is_object()) {
        auto enabled = limiter.find("enabled");
        auto ceiling = limiter.find("ceiling_db");
        if (enabled != limiter.end() && enabled->is_boolean() && enabled->get<bool>() && ceiling != limiter.end() &&
            ceiling->is_number() && std::isfinite(ceiling->get<double>()))
            limit = Value(clamp_number(*ceiling, -60.0, 0.0));
    }
    bus["limit_db"] = std::move(limit);
}

// Old band names map onto new ones: high_cut becomes low_pass and low_cut becomes high_pass_12.
// Any other value moves to type unchanged. A gain of 24 is clamped to 18.
void migrate_band(Value& band) {
    if (auto kind = band.find("kind"); kind != band.end()) {
        Value type = std::move(*kind);
        band.erase(kind);
        if (type.is_string()) {
            const auto& name = type.get_ref<const std::string&>();
            if (name == "high_cut")
                type = "low_pass";
            else if (name == "low_cut")
                type = "high_pass_12";
        }
        band["type"] = std::move(type);
    }
    if (auto gain = band.find("gain_db"); gain != band.end() && gain->is_number())
        *gain = Value(clamp_number(*gain, -18.0, 18.0));
}

void migrate_line_eq(Value& line) {
    if (!line.is_object()) return;
    auto eq = line.find("eq");
    if (eq == line.end() || !eq->is_object()) return;
    auto bands = eq->find("bands");
    if (bands == eq->end() || !bands->is_array()) return;
    for (auto& band : *bands)
        if (band.is_object()) migrate_band(band);
}

struct Entry {
    std::uint32_t from;
    Step (*step)(Value);
};
constexpr std::array<Entry, 4> kTable{{
    {1, migrate_v1_to_v2},
    {2, migrate_v2_to_v3},
    {3, migrate_v3_to_v4},
    {4, migrate_v3_to_v4},
}};

}  // namespace

// Only a non-negative integer counts. A negative, fractional, string or missing value gives
// nothing, which migrate reports as a missing schema_version.
std::optional<std::uint64_t> schema_version_of(const Value& tree) {
    if (!tree.is_object()) return std::nullopt;
    auto it = tree.find("schema_version");
    if (it == tree.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

kx_proto::Result<Migration, std::string> migrate(Value tree) {
    const auto start = schema_version_of(tree);
    if (!start) return kx_proto::Err(std::string("missing schema_version"));
    std::uint64_t version = *start;
    // A tree already at or above kSchemaVersion skips the loop and comes back as it is.
    while (version < kSchemaVersion) {
        const auto entry = std::find_if(kTable.begin(), kTable.end(), [&](const Entry& e) { return e.from == version; });
        if (entry == kTable.end()) return kx_proto::Err("no migration from v" + std::to_string(version));
        auto stepped = entry->step(std::move(tree));
        if (!stepped) return kx_proto::Err(std::move(stepped.error()));
        tree = std::move(*stepped);
        ++version;
        tree["schema_version"] = Value(version);
    }
    // The flag is true only when the tree started below kSchemaVersion, which on success means at
    // least one step ran.
    return Migration{std::move(tree), *start < kSchemaVersion};
}

Step migrate_v1_to_v2(Value tree) {
    auto buses = tree.find("buses");
    if (buses != tree.end() && buses->is_object())
        for (auto& [id, bus] : buses->items())
            if (bus.is_object()) migrate_bus_limiter(bus);
    return tree;
}

Step migrate_v2_to_v3(Value tree) {
    for (const char* member : {"strips", "buses"}) {
        auto lines = tree.find(member);
        if (lines == tree.end() || !lines->is_object()) continue;
        for (auto& [id, line] : lines->items()) migrate_line_eq(line);
    }
    return tree;
}

Step migrate_v3_to_v4(Value tree) { return tree; }

}  // namespace kx_config::files
