#pragma once
// Schema migrations of the configuration files. An older file's value tree
// is brought up to the current schema one version at a time before it is
// read as a record; the steps work on the tree, so they can change members
// that today's records no longer have. Members of an unexpected shape are
// skipped, never reported.
#include <cstdint>
#include <optional>
#include <string>

#include "kx_config/files/version.hpp"
#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"

namespace kx_config::files {

using Step = kx_proto::Result<kx_proto::json::Value, std::string>;

struct Migration {
    kx_proto::json::Value tree;
    bool migrated = false;  // the file's version was below the current one
};

// Runs every step from the file's "schema_version" up to the current one,
// setting "schema_version" after each. Errors: "missing schema_version" (not
// a non-negative integer), "no migration from v{}" (no step leads on).
kx_proto::Result<Migration, std::string> migrate(kx_proto::json::Value tree);

// Bus "limiter" objects become "limit_db" (the ceiling, -60..0, when the
// limiter was on; null otherwise); an existing non-null "limit_db" wins.
Step migrate_v1_to_v2(kx_proto::json::Value tree);
// Equaliser band "kind" becomes "type" ("high_cut" -> "low_pass",
// "low_cut" -> "high_pass_12"); numeric "gain_db" is limited to +-18.
Step migrate_v2_to_v3(kx_proto::json::Value tree);
// No change besides the version number; also serves the step from 4.
Step migrate_v3_to_v4(kx_proto::json::Value tree);

// The "schema_version" of a tree when it is a non-negative integer.
std::optional<std::uint64_t> schema_version_of(const kx_proto::json::Value& tree);

}  // namespace kx_config::files
