/*
 * Parses keyboard shortcut text such as 'ctrl + shift + f5' into a Combo of modifier bits and a
 * key code, and writes a Combo back as canonical text. Parsing splits on '+', trims each segment,
 * takes modifiers by case-insensitive name and requires the key as the last segment. key_vk maps
 * exact key names to codes, and resolve_key adds case folding on top of it. canonical reverses the
 * mapping and writes modifiers in kModifiers order, so any text that parses writes back in one
 * fixed spelling.
 */
#include "kx_proto/hotkeys.hpp"

#include <array>
#include <vector>

#include "kx_proto/unicode.hpp"

namespace kx_proto::hotkeys {

namespace {

struct NamedKey {
    std::string_view name;
    std::uint32_t vk;
};

// Name and code pairs for keys that have no letter, digit, F or Num name; key_vk matches these
// names exactly, while resolve_key and canonical also consult the table.
constexpr std::array<NamedKey, 30> kNamedKeys{{
    {"Up", 0x26},          {"Down", 0x28},        {"Left", 0x25},          {"Right", 0x27},
    {"Space", 0x20},       {"Enter", 0x0D},       {"Tab", 0x09},           {"Backspace", 0x08},
    {"Insert", 0x2D},      {"Delete", 0x2E},      {"Home", 0x24},          {"End", 0x23},
    {"PageUp", 0x21},      {"PageDown", 0x22},    {"Pause", 0x13},         {"ScrollLock", 0x91},
    {"NumMultiply", 0x6A}, {"NumAdd", 0x6B},      {"NumSubtract", 0x6D},   {"NumDecimal", 0x6E},
    {"NumDivide", 0x6F},   {"VolumeMute", 0xAD},  {"VolumeDown", 0xAE},    {"VolumeUp", 0xAF},
    {"MediaNext", 0xB0},   {"MediaPrev", 0xB1},   {"MediaStop", 0xB2},     {"MediaPlayPause", 0xB3},
    {"PrintScreen", 0x2C}, {"Escape", 0x1B},
}};

struct Modifier {
    std::string_view name;
    std::uint32_t bit;
};

// In the order the canonical text writes them.
constexpr std::array<Modifier, 4> kModifiers{{
    {"Ctrl", mod_ctrl},
    {"Alt", mod_alt},
    {"Shift", mod_shift},
    {"Win", mod_win},
}};

constexpr std::uint32_t kVkEscape = 0x1B;
// F13 to F24 are the only keys Combo::parse accepts without Ctrl, Alt or Win; 124 and 135 agree
// with key_vk's mapping of Fn to 111 + n.
constexpr std::uint32_t kVkF13 = 124;
constexpr std::uint32_t kVkF24 = 135;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// A decimal number without a leading zero ("0" itself allowed), at most two
// digits: enough for F1..F24 and Num0..Num9.
std::optional<std::uint32_t> small_decimal(std::string_view s) {
    // '07' and '123' fail here, so 'F07' is not a key; '0' parses to 0.
    if (s.empty() || s.size() > 2) return std::nullopt;
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    std::uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

std::optional<std::uint32_t> modifier_bit(std::string_view segment) {
    for (const auto& m : kModifiers)
        if (equal_ignoring_ascii_case(segment, m.name)) return m.bit;
    return std::nullopt;
}

// The key of one trimmed segment, letter case forgiven.
std::optional<std::uint32_t> resolve_key(std::string_view s) {
    // The uppercase copy lets key_vk match 'f5' or 'a'. A four-character 'NUMx' is rebuilt as
    // 'Num' plus the digit because key_vk expects that mixed case, so 'num7' resolves like 'Num7'.
    // Named keys are then compared ignoring case.
    std::string upper(s);
    for (char& c : upper) c = ascii_upper(c);
    if (auto vk = key_vk(upper)) return vk;
    if (upper.size() == 4 && upper.starts_with("NUM")) {
        std::string num = "Num";
        num.push_back(upper[3]);
        if (auto vk = key_vk(num)) return vk;
    }
    for (const auto& k : kNamedKeys)
        if (equal_ignoring_ascii_case(s, k.name)) return k.vk;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> key_vk(std::string_view name) {
    // A single uppercase letter or digit maps to its ASCII code, so 'A' gives 65. 'F5' gives 111 +
    // 5 = 116 and 'Num3' gives 96 + 3 = 99; F0, F25 and Num10 fail their range checks. Matching is
    // exact, so 'a' or 'f5' resolve only through resolve_key.
    if (name.size() == 1) {
        const char c = name[0];
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
    }
    if (name.starts_with("F")) {
        if (auto n = small_decimal(name.substr(1)); n && *n >= 1 && *n <= 24) return 111 + *n;
    }
    if (name.starts_with("Num")) {
        if (auto n = small_decimal(name.substr(3)); n && *n <= 9) return 96 + *n;
    }
    for (const auto& k : kNamedKeys)
        if (k.name == name) return k.vk;
    return std::nullopt;
}

Result<Combo, std::string> Combo::parse(std::string_view text) {
    std::vector<std::string_view> segments;
    // Splitting keeps empty segments: 'Ctrl++' yields 'Ctrl', '' and '', so '+' can never be the
    // key. When find returns npos, substr takes the rest of the text.
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        segments.push_back(unicode::trim_white_space(text.substr(start, plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    Combo combo;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view seg = segments[i];
        const bool last = i + 1 == segments.size();
        if (seg.empty()) return Err(std::string("the shortcut is incomplete"));
        // Modifiers may appear in any order but each only once; a modifier as the last segment
        // means no key was given.
        if (auto bit = modifier_bit(seg)) {
            if (combo.mods & *bit) return Err(std::string(seg) + " appears twice");
            combo.mods |= *bit;
            if (last) return Err(std::string("the shortcut has no key, only modifiers"));
            continue;
        }
        auto vk = resolve_key(seg);
        if (!vk) return Err("\"" + std::string(seg) + "\" is not a supported key");
        // A key that is not the last segment is rejected, so both 'A+Ctrl' and 'A+B' fail here.
        if (!last) return Err(std::string("the key must come last, after the modifiers"));
        combo.vk = *vk;
    }

    // Escape is in kNamedKeys and parses as a key, but it is refused as a shortcut here. Shift
    // does not count for the next check: 'Shift+A' fails, while 'Ctrl+A' and 'F13' pass.
    if (combo.vk == kVkEscape) return Err(std::string("Esc cannot be used"));
    const bool function_key_alone_ok = combo.vk >= kVkF13 && combo.vk <= kVkF24;
    if ((combo.mods & (mod_ctrl | mod_alt | mod_win)) == 0 && !function_key_alone_ok)
        return Err(std::string("add Ctrl, Alt or Win (only F13\u2013F24 work alone)"));
    return combo;
}

std::string Combo::canonical() const {
    std::string out;
    for (const auto& m : kModifiers) {
        if (mods & m.bit) {
            out.append(m.name);
            out.push_back('+');
        }
    }
    // Code ranges are tried in the same order key_vk uses: 99 writes 'Num3' and 116 writes 'F5'. A
    // code found nowhere is written as uppercase hex without leading zeros, so 186 gives '0xBA'.
    // The loop's hex.empty() condition makes 0 give '0x0'.
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) {
        out.push_back(static_cast<char>(vk));
    } else if (vk >= 96 && vk <= 105) {
        out += "Num" + std::to_string(vk - 96);
    } else if (vk >= 112 && vk <= 135) {
        out += "F" + std::to_string(vk - 111);
    } else {
        for (const auto& k : kNamedKeys)
            if (k.vk == vk) return out.append(k.name);
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string hex;
        for (std::uint32_t v = vk; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
        out += "0x" + hex;
    }
    return out;
}

}  // namespace kx_proto::hotkeys
