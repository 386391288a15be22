/*
 * Converts JSON Patch operations to and from JSON text and computes a patch between two JSON
 * values. diff walks two objects key by key: keys only in the old object become remove, keys only
 * in the new one become add, shared keys recurse, and any other difference becomes a replace of
 * the whole value. write_ops serialises an OpList compactly with escaped pointer tokens. read_op
 * accepts an operation either as an object with "op", "path" and "value" or as an array with the
 * tag first.
 */
#include "kx_proto/patch/json_patch.hpp"

#include <array>

#include "kx_proto/json/writer.hpp"

namespace kx_proto::patch {

using json::Value;

// The trailing return covers an enum value outside the three cases.
std::string_view tag(JsonPatchOp::Kind k) {
    switch (k) {
        case JsonPatchOp::Kind::Add: return "add";
        case JsonPatchOp::Kind::Remove: return "remove";
        case JsonPatchOp::Kind::Replace: return "replace";
    }
    return "replace";
}

// Escapes one JSON Pointer token. For example, the key "a/~b" is appended as "/a~1~0b", which
// split_pointer decodes back.
void append_token(std::string& path, std::string_view key) {
    path.push_back('/');
    for (char c : key) {
        if (c == '~')
            path += "~0";
        else if (c == '/')
            path += "~1";
        else
            path.push_back(c);
    }
}

// Arrays and scalars are compared whole, so a change inside an array yields one replace of the
// full array. An object meeting a non-object also becomes a replace.
void diff(const Value& old_v, const Value& new_v, const std::string& path, OpList& ops) {
    if (old_v.is_object() && new_v.is_object()) {
        const auto& o = old_v.get_ref<const json::Object&>();
        const auto& n = new_v.get_ref<const json::Object&>();
        // Old keys come first, as removes or recursion, then the keys only the new object has, as
        // adds.
        for (const auto& [key, ov] : o) {
            std::string child = path;
            append_token(child, key);
            auto it = n.find(key);
            if (it != n.end())
                diff(ov, it->second, child, ops);
            else
                ops.push_back(JsonPatchOp::remove(std::move(child)));
        }
        for (const auto& [key, nv] : n) {
            if (o.count(key)) continue;
            std::string child = path;
            append_token(child, key);
            ops.push_back(JsonPatchOp::add(std::move(child), nv));
        }
        return;
    }
    if (json::strict_equal(old_v, new_v)) return;
    ops.push_back(JsonPatchOp::replace(path, new_v));
}

// Members are written in the order op, path, value; a remove carries no value member.
void write_op(std::string& out, const JsonPatchOp& op) {
    out += "{\"op\":";
    json::append_quoted(out, tag(op.kind));
    out += ",\"path\":";
    json::append_quoted(out, op.path);
    if (op.kind != JsonPatchOp::Kind::Remove) {
        out += ",\"value\":";
        json::write_compact(out, op.value);
    }
    out.push_back('}');
}

// For example, one op produces [{"op":"replace","path":"/ducking/enabled","value":true}], with no
// spaces.
void write_ops(std::string& out, const OpList& ops) {
    out.push_back('[');
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i) out.push_back(',');
        write_op(out, ops[i]);
    }
    out.push_back(']');
}

std::string ops_to_json(const OpList& ops) {
    std::string s;
    write_ops(s, ops);
    return s;
}

namespace {

// Lists the accepted tags for the unknown-variant error message.
constexpr std::array<std::string_view, 3> kTags{"add", "remove", "replace"};

json::De<JsonPatchOp::Kind> read_tag(const Value& v) {
    if (!v.is_string()) return Err(json::invalid_type(v, "variant identifier"));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "add") return JsonPatchOp::Kind::Add;
    if (s == "remove") return JsonPatchOp::Kind::Remove;
    if (s == "replace") return JsonPatchOp::Kind::Replace;
    return Err(json::unknown_variant(s, kTags));
}

json::De<std::string> read_path(const Value& v) { return json::read_string(v); }

}  // namespace

// Keys other than op, path and value are ignored. A value on a remove is not kept. Errors come in
// a fixed order: missing op, bad tag, bad path type, missing path, missing value.
json::De<JsonPatchOp> read_op(const Value& v) {
    if (v.is_object()) {
        const auto& o = v.get_ref<const json::Object&>();
        auto op_it = o.find("op");
        if (op_it == o.end()) return Err(json::missing_field("op"));
        auto kind = read_tag(op_it->second);
        if (!kind) return Err(std::move(kind.error()));
        auto path_it = o.find("path");
        auto value_it = o.find("value");
        // Fields are read in key order: "path" before "value".
        JsonPatchOp op{*kind, {}, nullptr};
        if (path_it != o.end()) {
            auto p = read_path(path_it->second);
            if (!p) return Err(std::move(p.error()));
            op.path = std::move(*p);
        }
        if (op.kind != JsonPatchOp::Kind::Remove && value_it != o.end()) op.value = value_it->second;
        // Missing fields are reported only after a present path has been type-checked.
        if (path_it == o.end()) return Err(json::missing_field("path"));
        if (op.kind != JsonPatchOp::Kind::Remove && value_it == o.end()) return Err(json::missing_field("value"));
        return op;
    }
    // The array form is ["replace", path, value] or ["remove", path].
    if (v.is_array()) {
        const auto& a = v.get_ref<const json::Array&>();
        if (a.empty()) return Err(json::missing_field("op"));
        auto kind = read_tag(a[0]);
        if (!kind) return Err(std::move(kind.error()));
        const bool remove = *kind == JsonPatchOp::Kind::Remove;
        const std::size_t fields = remove ? 1 : 2;
        std::string_view expected = *kind == JsonPatchOp::Kind::Add
                                        ? "struct variant JsonPatchOp::Add with 2 elements"
                                        : remove ? "struct variant JsonPatchOp::Remove with 1 element"
                                                 : "struct variant JsonPatchOp::Replace with 2 elements";
        // The count excludes the tag itself, so ["remove", "/x"] gives 1.
        const std::size_t given = a.size() - 1;
        JsonPatchOp op{*kind, {}, nullptr};
        // The path is type-checked before the length, so ["add", 5] fails on the path type rather
        // than on the missing value.
        if (given >= 1) {
            auto p = read_path(a[1]);
            if (!p) return Err(std::move(p.error()));
            op.path = std::move(*p);
        }
        if (given < fields) return Err(json::invalid_length(given, expected));
        if (!remove) op.value = a[2];
        // Extra trailing elements are rejected, but only after the value has been read.
        if (given > fields) return Err(json::invalid_length(given, expected));
        return op;
    }
    return Err(json::invalid_type(v, "internally tagged enum JsonPatchOp"));
}

// read_op is applied to each element through read_seq.
json::De<OpList> read_ops(const Value& v) { return json::read_seq(v, read_op); }

}  // namespace kx_proto::patch
