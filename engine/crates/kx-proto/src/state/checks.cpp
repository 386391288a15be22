/*
 * Holds the shared value checks used by the state types. Each check returns an empty Check on
 * success, or an invalid_value RpcError at the caller's path. Range::check covers float settings.
 * The other functions check names, colors, driver labels and optional limiter thresholds. Names
 * and labels are measured differently: names in Unicode scalars, labels in UTF-16 units.
 */
#include "kx_proto/state/checks.hpp"

#include <cmath>
#include <string>

#include "kx_driver_api/config.hpp"
#include "kx_proto/json/numbers.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::state {
namespace {

using kx_driver_api::config::LabelError;

// Counted in Unicode scalars, not bytes, so "é" counts as one even though it takes two bytes.
constexpr std::size_t kMaxNameChars = 32;
// Range used only by validate_limit, in dB.
constexpr Range kLimitRange{-60.0f, 0.0f};

// True for the C0 controls, DEL, and the C1 range 0x80..0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

Check invalid(std::string_view path, std::string message) {
    return Err(rpc::RpcError::invalid_value(path, std::move(message)));
}

Check invalid_label(std::string_view path, const LabelError& e) {
    return invalid(path, "invalid label: " + e.display());
}

}  // namespace

// Both bounds are inclusive. Infinities fail isfinite, so they are refused even when the range
// itself is wide. The message reports the value and both bounds.
Check Range::check(std::string_view path, float value) const {
    // Written so that NaN, which fails every comparison, falls through.
    if (std::isfinite(value) && value >= min && value <= max) return {};
    return invalid(path, json::message_number(value) + " out of range " + json::message_number(min) +
                             ".." + json::message_number(max));
}

// An empty name is refused, as is one over 32 scalars. next_scalar advances pos past each scalar,
// which ends the loop.
Check validate_name(std::string_view name, std::string_view path) {
    const std::size_t chars = unicode::scalar_count(name);
    if (chars == 0 || chars > kMaxNameChars) return invalid(path, "name must be 1..32 characters");
    for (std::size_t pos = 0; pos < name.size();)
        if (is_control(unicode::next_scalar(name, pos)))
            return invalid(path, "name contains control characters");
    return {};
}

// Requires exactly seven bytes, "#" plus six hex digits in either case. "#1a2B3c" passes; "#abc"
// fails on length.
Check validate_color(std::string_view color, std::string_view path) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    bool ok = color.size() == 7 && color[0] == '#';
    // The loop stops as soon as ok is false, so a color of the wrong length is never indexed.
    for (std::size_t i = 1; ok && i < 7; ++i) ok = hex(color[i]);
    if (!ok) return invalid(path, "color must be #RRGGBB");
    return {};
}

Check validate_label(std::string_view label, std::string_view path) {
    // The driver stores labels as NUL-terminated UTF-16, so they are
    // measured and scanned in UTF-16 units, not characters.
    const std::u16string units = unicode::to_utf16(label);
    if (units.empty()) return invalid_label(path, LabelError::empty());
    if (units.size() > kx_driver_api::config::max_label_units)
        return invalid_label(path, LabelError::too_long(units.size()));
    // The index reported is a UTF-16 unit index, not a character index.
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // C1 controls (0x80..0x9F) are not refused here, unlike in names. Only units below 0x20,
        // DEL, 0xFFFE and 0xFFFF are refused.
        if (u < 0x20 || u == 0x7F || u == 0xFFFE || u == 0xFFFF)
            return invalid_label(path, LabelError::control_or_noncharacter(i));
    }
    return {};
}

// An absent limit means no limiter and always passes.
Check validate_limit(std::optional<float> limit_db, std::string_view path) {
    if (!limit_db) return {};
    return kLimitRange.check(path, *limit_db);
}

}  // namespace kx_proto::state
