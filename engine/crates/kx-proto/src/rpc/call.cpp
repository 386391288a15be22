/*
 * Turns an RPC method name and its JSON params into a Call, a variant with one alternative per
 * method. parse tries the alternatives in index order at compile time, comparing each one's static
 * method string. The matching alternative goes through parse_as in three steps: a check on the raw
 * params (before), decoding through rpc::params, and a check on the decoded record (after). An
 * unknown method yields an UnknownMethod error that quotes the name, cut to 64 scalars and
 * escaped.
 */
#include "kx_proto/rpc/call.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "kx_proto/cables.hpp"
#include "kx_proto/recorder.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::rpc {

namespace {

using Check = Result<void, RpcError>;

// Limit, in scalars, on how much of an unknown method name is quoted back.
constexpr std::size_t kQuotedChars = 64;

// Characters that would not show in a log line or a client's message box:
// controls, format and private-use characters, unassigned code points and
// every separator but the plain space.
bool unprintable(char32_t c) {
    if (c == U' ') return false;
    // The first letter of the general category decides: 'C' covers controls, format, private-use,
    // surrogate and unassigned code points, and 'Z' covers the space, line and paragraph
    // separators.
    auto cat = unicode::category_code(c);
    return cat[0] == 'C' || cat[0] == 'Z';
}

void append_quoted_name(std::string& out, std::string_view name) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::size_t start = pos;
        char32_t c = unicode::next_scalar(name, pos);
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (!unprintable(c)) {
            out.append(name.substr(start, pos - start));
            continue;
        }
        out += "\\u{";
        int shift = 20;
        while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xF]);
        out.push_back('}');
    }
    out.push_back('"');
}

// Checks on the raw params, before they are decoded.
template <class A>
Check before(std::type_identity<A>, const json::Value&) {
    return {};
}

Check before(std::type_identity<Call::Patch>, const json::Value& v) {
    // Counted before decoding, so a huge list of malformed ops costs nothing;
    // the array form is left to the state model's own limit.
    if (v.is_object()) {
        auto it = v.find("ops");
        // Counted only when params is an object whose "ops" is an array.
        if (it != v.end() && it->is_array() && it->size() > MAX_PATCH_OPS)
            return Err(RpcError::make(ErrorCode::LimitExceeded,
                                      "at most " + std::to_string(MAX_PATCH_OPS) + " ops per patch"));
    }
    return {};
}

Check before(std::type_identity<Call::CableAdd>, const json::Value& v) {
    // Anything but an object is refused here with invalid_params, before decoding.
    if (!v.is_object()) return Err(RpcError::invalid_params("params must be an object"));
    return {};
}

Check before(std::type_identity<Call::RecorderSetFolder>, const json::Value& v) {
    // A missing "folder" key is reported as invalid_params before decoding.
    if (!v.is_object() || !v.contains("folder")) return Err(RpcError::invalid_params("missing field `folder`"));
    return {};
}

// Checks on the decoded record, in the order given.
template <class A>
Check after(const A&) {
    return {};
}

Check after(const Call::DiagMark& c) {
    // Counted in Unicode scalars, not bytes.
    if (c.params.note && unicode::scalar_count(*c.params.note) > MAX_NOTE_CHARS)
        return Err(RpcError::invalid_value("/note", "at most " + std::to_string(MAX_NOTE_CHARS) + " characters"));
    return {};
}

Check after(const Call::MetersSubscribe& c) {
    auto r = c.params.rate_hz;
    // Exactly 15, 30 or 60; any other rate fails.
    if (r != 15 && r != 30 && r != 60) return Err(RpcError::invalid_value("/rate_hz", "rate_hz must be 15, 30 or 60"));
    return {};
}

Check after(const Call::VoiceCapture& c) {
    // Inclusive range: 3 and 10 pass, while 2 and 11 fail.
    if (c.params.seconds < 3 || c.params.seconds > 10)
        return Err(RpcError::invalid_value("/seconds", "seconds must be 3..10"));
    return {};
}

Check after(const Call::CableAdd& c) {
    // The name is optional and is checked only when given.
    if (c.params.name) return cables::validate_cable_name(*c.params.name, "/name");
    return {};
}

Check after(const Call::CableRemove& c) { return cables::validate_cable_id(c.params.id, "/id"); }
Check after(const Call::CableRetry& c) { return cables::validate_cable_id(c.params.id, "/id"); }

Check after(const Call::CableRename& c) {
    // The id is checked first, so a bad id is reported even when the name is also bad.
    if (auto r = cables::validate_cable_id(c.params.id, "/id"); !r) return r;
    return cables::validate_cable_name(c.params.name, "/name");
}

Check after(const Call::RecorderSetFolder& c) {
    if (c.params.folder) {
        auto r = recorder::validate_folder_syntax(*c.params.folder);
        // The folder check's message becomes an invalid_value error at "/folder".
        if (!r) return Err(RpcError::invalid_value("/folder", std::string(r.error())));
    }
    return {};
}

// Splits alternatives that carry a params record from those that take none.
template <class A>
concept HasParams = requires(A a) { a.params; };

template <class A>
Result<Call, RpcError> parse_as(json::Value v) {
    if (auto b = before(std::type_identity<A>{}, v); !b) return Err(std::move(b.error()));
    if constexpr (HasParams<A>) {
        auto p = rpc::params<decltype(A::params)>(std::move(v));
        if (!p) return Err(std::move(p.error()));
        A a{std::move(*p)};
        if (auto c = after(a); !c) return Err(std::move(c.error()));
        return Call{std::move(a)};
    } else {
        auto p = rpc::params<Empty>(std::move(v));
        if (!p) return Err(std::move(p.error()));
        return Call{A{}};
    }
}

// The || fold stops at the first alternative whose method matches, and v is moved only into that
// one. If none match, out stays empty; if two alternatives shared a name, the lower index would
// win.
template <std::size_t... I>
std::optional<Result<Call, RpcError>> dispatch(std::string_view method, json::Value& v, std::index_sequence<I...>) {
    std::optional<Result<Call, RpcError>> out;
    (void)((std::variant_alternative_t<I, Call::Alt>::method == method
                ? (out.emplace(parse_as<std::variant_alternative_t<I, Call::Alt>>(std::move(v))), true)
                : false) ||
           ...);
    return out;
}

}  // namespace

std::string unknown_method_message(std::string_view method) {
    std::string s = "unknown method ";
    append_quoted_name(s, unicode::first_scalars(method, kQuotedChars));
    return s;
}

Result<Call, RpcError> Call::parse(std::string_view method, json::Value params) {
    // One index per alternative of Call::Alt.
    auto r = dispatch(method, params, std::make_index_sequence<std::variant_size_v<Alt>>{});
    if (!r) {
        json::Value drop = std::move(params);  // the params are not examined
        return Err(RpcError::make(ErrorCode::UnknownMethod, unknown_method_message(method)));
    }
    return std::move(*r);
}

std::string_view Call::method() const {
    // Gives the static method string of whichever alternative is held.
    return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::method; }, alt);
}

}  // namespace kx_proto::rpc
