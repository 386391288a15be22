/*
 * Validates and serializes the data exchanged about virtual USB cables. Names are checked scalar
 * by scalar against two sorted code point range tables: one holds characters that draw something,
 * the other holds characters that would hide or disguise a name. Both tables are searched by the
 * same binary search. Cable ids and serials are checked byte by byte against fixed lengths and
 * alphabets. The wire_name overloads map each enumerator to its wire string, and the to_value
 * methods write the cable records to JSON values through the field tables declared below.
 */
#include "kx_proto/cables.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "kx_proto/json/table.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::cables {
namespace {

// An inclusive span of code points; a range holding a single character has first equal to last.
struct CodeRange {
    char32_t first;
    char32_t last;
};

// Ranges of characters that draw something, filled from the included table. Like kInvisibleRanges,
// it must stay sorted by first and free of overlaps, because in_ranges relies on a binary search.
constexpr CodeRange kVisibleRanges[] = {
#include "cables_visible_table.inc"
};
// Pins the range count, so an edited or regenerated table that changes size fails to compile until
// this count is updated too.
static_assert(std::size(kVisibleRanges) == 769, "the Unicode 15.0 table has 769 ranges");

// Characters that would hide or disguise a name: controls, format
// characters, separators, Hangul fillers, tags and private use.
constexpr CodeRange kInvisibleRanges[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180E, 0x180E},   {0x200B, 0x200F},
    {0x2028, 0x2029},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0x3164, 0x3164},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};

// Counted in Unicode scalars rather than bytes; the error message in validate_cable_name
// hard-codes the same 63.
constexpr std::size_t kMaxNameChars = 63;
// The length of a textual id in the hyphenated 8-4-4-4-12 layout that validate_cable_id checks.
constexpr std::size_t kCableIdBytes = 36;
constexpr std::size_t kSerialBytes = 12;

// upper_bound returns the first range starting above c, so the range just before it is the only
// one that can contain c. For 0x200C in kInvisibleRanges it lands on {0x2028, 0x2029}; the
// previous range {0x200B, 0x200F} ends at or after 0x200C, so the result is true. A c below every
// range yields begin() and false.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t x, const CodeRange& r) { return x < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

bool invisible(char32_t c) { return in_ranges(kInvisibleRanges, c); }

// Decodes s one scalar at a time with unicode::next_scalar, which moves pos forward, and stops at
// the first scalar pred accepts; an empty string gives false.
template <class Pred>
bool any_scalar(std::string_view s, Pred pred) {
    for (std::size_t pos = 0; pos < s.size();)
        if (pred(unicode::next_scalar(s, pos))) return true;
    return false;
}

// Wraps an invalid-value RPC error for the request member at path into a failed Check.
state::Check invalid(std::string_view path, const char* message) {
    return Err(rpc::RpcError::invalid_value(path, message));
}

using json::field;
using json::table;

// Absent optional fields are written as null.
constexpr auto kError = table<CableError>("CableError", field("kind", &CableError::kind),
                                          field("message", &CableError::message), field("retry", &CableError::retry));
// Each table pairs a JSON key with a member pointer; the to_value methods below hand a record and
// its table to json::write_table.
constexpr auto kInfo = table<CableInfo>("CableInfo",
                                        field("id", &CableInfo::id),
                                        field("name", &CableInfo::name),
                                        field("serial", &CableInfo::serial),
                                        field("slot", &CableInfo::slot),
                                        field("state", &CableInfo::state),
                                        field("attachment", &CableInfo::attachment),
                                        field("bus_id", &CableInfo::bus_id),
                                        field("port", &CableInfo::port),
                                        field("error", &CableInfo::error),
                                        field("warning", &CableInfo::warning),
                                        field("queued", &CableInfo::queued));
constexpr auto kVirtualUsb = table<VirtualUsbInfo>("VirtualUsbInfo",
                                                   field("status", &VirtualUsbInfo::status),
                                                   field("version", &VirtualUsbInfo::version),
                                                   field("reason", &VirtualUsbInfo::reason),
                                                   field("problem_code", &VirtualUsbInfo::problem_code),
                                                   field("detail", &VirtualUsbInfo::detail),
                                                   field("host", &VirtualUsbInfo::host),
                                                   field("max_cables", &VirtualUsbInfo::max_cables),
                                                   field("cables", &VirtualUsbInfo::cables),
                                                   field("waiting_for", &VirtualUsbInfo::waiting_for));
constexpr auto kList = table<CableListResult>("CableListResult", field("cables", &CableListResult::cables));

}  // namespace

// Each overload indexes its array by the enumerator's underlying value, so the array order must
// follow the enum's declaration order, and a new enumerator needs its string added at the matching
// position.
std::string_view wire_name(VirtualUsbStatus v) {
    static constexpr std::array<std::string_view, 8> names = {
        "unavailable", "checking",        "not_installed", "driver_packages_installed",
        "ready",       "reboot_required", "broken",        "unsupported_version"};
    return names[static_cast<std::size_t>(v)];
}

std::string_view wire_name(CableHostStatus v) {
    static constexpr std::array<std::string_view, 4> names = {"stopped", "starting", "running", "failed"};
    return names[static_cast<std::size_t>(v)];
}

std::string_view wire_name(CableState v) {
    static constexpr std::array<std::string_view, 4> names = {"creating", "active", "removing", "error"};
    return names[static_cast<std::size_t>(v)];
}

std::string_view wire_name(CableAttachment v) {
    static constexpr std::array<std::string_view, 4> names = {"detached", "attaching", "attached", "detaching"};
    return names[static_cast<std::size_t>(v)];
}

std::string_view wire_name(CableRetry v) {
    static constexpr std::array<std::string_view, 2> names = {"attach", "remove"};
    return names[static_cast<std::size_t>(v)];
}

// The parameter is unnamed: every CableWarning value gets the same wire string.
std::string_view wire_name(CableWarning) { return "rename_windows_failed"; }

std::string_view wire_name(CableErrorKind v) {
    static constexpr std::array<std::string_view, 11> names = {
        "attach_timeout", "ports_exhausted", "attach_failed",    "enumeration_timeout",
        "detach_failed",  "pnp_removal_timeout", "host_error",   "host_exited",
        "driver_not_ready", "identity_mismatch", "disconnected"};
    return names[static_cast<std::size_t>(v)];
}

json::Value CableError::to_value() const { return json::write_table<json::Value>(*this, kError); }
json::Value CableInfo::to_value() const { return json::write_table<json::Value>(*this, kInfo); }
json::Value VirtualUsbInfo::to_value() const { return json::write_table<json::Value>(*this, kVirtualUsb); }
json::Value CableListResult::to_value() const { return json::write_table<json::Value>(*this, kList); }

// Accepts only 36 bytes of lowercase hex with hyphens at offsets 8, 13, 18 and 23; uppercase hex
// digits fail. The loop stops at the first bad byte because ok is part of its condition.
state::Check validate_cable_id(std::string_view id, std::string_view path) {
    bool ok = id.size() == kCableIdBytes;
    for (std::size_t i = 0; ok && i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) ok = c == '-';
        else ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!ok) return invalid(path, "not a cable id");
    return {};
}

// Exactly 12 bytes of ASCII digits and uppercase letters; a lowercase letter or any non-ASCII byte
// fails.
bool valid_cable_serial(std::string_view serial) {
    return serial.size() == kSerialBytes && std::all_of(serial.begin(), serial.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
           });
}

// Checks run in a fixed order and only the first failure is reported. An empty or all white space
// name gets 'enter a name' before anything else. The length limit is counted on the untrimmed
// name, and only then is surrounding white space rejected. A name with no scalar in kVisibleRanges
// fails the visible check before the invisible check is tried.
state::Check validate_cable_name(std::string_view name, std::string_view path) {
    const std::string_view trimmed = unicode::trim_white_space(name);
    if (trimmed.empty()) return invalid(path, "enter a name");
    if (unicode::scalar_count(name) > kMaxNameChars) return invalid(path, "at most 63 characters");
    if (trimmed.size() != name.size()) return invalid(path, "no leading or trailing white space");
    if (!any_scalar(name, visible))
        return invalid(path, "the name needs a letter, digit, punctuation mark or symbol");
    if (any_scalar(name, invisible)) return invalid(path, "control and invisible characters are not allowed");
    return {};
}

bool visible(char32_t c) {
    // The blank braille pattern is a symbol by category but draws nothing.
    if (c == 0x2800) return false;
    return in_ranges(kVisibleRanges, c);
}

// Compares both names after full Unicode lowercasing, so names that differ only in letter case
// count as the same, while any other difference still counts.
bool same_cable_name(std::string_view a, std::string_view b) {
    return unicode::to_lower_full(a) == unicode::to_lower_full(b);
}

// Builds a NotFound error naming the id, with its path set to the request's /id member.
rpc::RpcError unknown_cable(std::string_view id) {
    rpc::RpcError e = rpc::RpcError::make(rpc::ErrorCode::NotFound, "no cable " + std::string(id));
    e.path = "/id";
    return e;
}

}  // namespace kx_proto::cables
