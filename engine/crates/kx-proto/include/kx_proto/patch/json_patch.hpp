#pragma once
// One JSON-patch operation ("add", "remove", "replace") against the state's
// JSON form, the diff that produces them, and their compact text form.
#include <string>
#include <variant>
#include <vector>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/value.hpp"

namespace kx_proto::patch {

struct JsonPatchOp {
    enum class Kind : std::uint8_t { Add, Remove, Replace };

    Kind kind;
    std::string path;
    json::Value value;  // null and unused for Remove

    static JsonPatchOp add(std::string path, json::Value v) { return {Kind::Add, std::move(path), std::move(v)}; }
    static JsonPatchOp remove(std::string path) { return {Kind::Remove, std::move(path), nullptr}; }
    static JsonPatchOp replace(std::string path, json::Value v) {
        return {Kind::Replace, std::move(path), std::move(v)};
    }

    friend bool operator==(const JsonPatchOp& a, const JsonPatchOp& b) {
        return a.kind == b.kind && a.path == b.path && json::strict_equal(a.value, b.value);
    }
};

using OpList = std::vector<JsonPatchOp>;

std::string_view tag(JsonPatchOp::Kind k);

// Appends "/" and the key with "~" as "~0" and "/" as "~1".
void append_token(std::string& path, std::string_view key);

// Appends to `ops` the operations that turn `old_v` into `new_v` at `path`:
// objects key by key (old keys in byte order, then adds of new keys), every
// other change as one replace of the whole value.
void diff(const json::Value& old_v, const json::Value& new_v, const std::string& path, OpList& ops);

// Compact text: {"op":..,"path":..[,"value":..]}; a list as a JSON array.
void write_op(std::string& out, const JsonPatchOp& op);
void write_ops(std::string& out, const OpList& ops);
std::string ops_to_json(const OpList& ops);

json::De<JsonPatchOp> read_op(const json::Value& v);
json::De<OpList> read_ops(const json::Value& v);

}  // namespace kx_proto::patch
