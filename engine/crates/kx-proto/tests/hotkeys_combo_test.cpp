/*
 * Tests how hotkey text becomes a Combo of a modifier set and a virtual-key code, what its
 * canonical text looks like, and how combinations compare. Combo::parse splits on '+' and trims
 * Unicode white space from each part. It matches modifiers and key names without regard to case
 * and returns either a Combo or the message for the first fault. canonical() writes the modifiers
 * as Ctrl, Alt, Shift, Win followed by the key name, while key_vk accepts exact names only.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_proto/hotkeys.hpp"

using kx_proto::hotkeys::Combo;
using kx_proto::hotkeys::key_vk;
namespace hk = kx_proto::hotkeys;

namespace {

// "Canonical (vk)" for an accepted text, the message for a refused one.
std::string outcome(std::string_view text) {
    // Turns a parse result into one comparable string, so accepted and refused texts can share a
    // table.
    auto r = Combo::parse(text);
    if (!r) return r.error();
    return r->canonical() + " (" + std::to_string(r->vk) + ")";
}

// Expected whenever none of Ctrl, Alt or Win is present and the key is outside F13–F24; Shift
// alone does not count.
const char* const kAddModifier = "add Ctrl, Alt or Win (only F13\u2013F24 work alone)";

}  // namespace

TEST(ComboParse, AcceptedTextsAndTheirCanonicalForm) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Modifiers are reordered to Ctrl, Alt, Shift, Win and names take their canonical case, so
    // WIN+shift+f5 becomes Shift+Win+F5 with code 116.
    const Case cases[] = {
        {"ctrl + alt + m", "Ctrl+Alt+M (77)"},
        {"WIN+shift+f5", "Shift+Win+F5 (116)"},
        {"Alt+Ctrl+Shift+Win+0", "Ctrl+Alt+Shift+Win+0 (48)"},
        {"F13", "F13 (124)"},
        {" f24 ", "F24 (135)"},
        {"Shift+F20", "Shift+F20 (131)"},
        {"Ctrl+num5", "Ctrl+Num5 (101)"},
        {"Ctrl+NUM0", "Ctrl+Num0 (96)"},
        {"Ctrl+NumAdd", "Ctrl+NumAdd (107)"},
        {"Ctrl+numadd", "Ctrl+NumAdd (107)"},
        {"Alt+pageup", "Alt+PageUp (33)"},
        {"Alt+MEDIAPLAYPAUSE", "Alt+MediaPlayPause (179)"},
        {"Win+printscreen", "Win+PrintScreen (44)"},
        {"Ctrl+space", "Ctrl+Space (32)"},
        {"ctrl\xC2\xA0+\xE3\x80\x80" "a", "Ctrl+A (65)"},  // Unicode white space trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ComboParse, TheFirstFaultInTheWalkWins) {
    struct Case {
        const char* text;
        std::string expected;
    };
    // Faults are found in one left-to-right walk. An empty part means incomplete, so Ctrl++ is
    // never read as a plus key. A repeated modifier is named as written in its second occurrence.
    // Esc is not a key name while Escape is, and Escape gets its own refusal ahead of the modifier
    // rule.
    const Case cases[] = {
        {"", "the shortcut is incomplete"},
        {"   ", "the shortcut is incomplete"},
        {"+A", "the shortcut is incomplete"},
        {"Ctrl+", "the shortcut is incomplete"},
        {"Ctrl++A", "the shortcut is incomplete"},
        {"Ctrl+ +A", "the shortcut is incomplete"},
        {"Ctrl+ctrl+A", "ctrl appears twice"},
        {"Ctrl+ SHIFT +Shift", "Shift appears twice"},
        {"Ctrl+Shift", "the shortcut has no key, only modifiers"},
        {"Shift", "the shortcut has no key, only modifiers"},
        {"Ctrl+Esc", "\"Esc\" is not a supported key"},
        {"Control+A", "\"Control\" is not a supported key"},
        {"Cmd+A", "\"Cmd\" is not a supported key"},
        {"Ctrl+ Num10 ", "\"Num10\" is not a supported key"},
        {"Ctrl+F25", "\"F25\" is not a supported key"},
        {"Ctrl+F05", "\"F05\" is not a supported key"},
        {"Ctrl+F0", "\"F0\" is not a supported key"},
        {"Ctrl++", "the shortcut is incomplete"},
        {"Ctrl+A+B", "the key must come last, after the modifiers"},
        {"A+Ctrl", "the key must come last, after the modifiers"},
        // the key's position is judged before the empty segment after it
        {"Ctrl+A+", "the key must come last, after the modifiers"},
        {"Foo+A+", "\"Foo\" is not a supported key"},
        // the twice-check comes before the no-key check
        {"Ctrl+Ctrl", "Ctrl appears twice"},
        {"Ctrl+Escape", "Esc cannot be used"},
        {"ctrl+ESCAPE", "Esc cannot be used"},
        {"Escape", "Esc cannot be used"},
        {"A", kAddModifier},
        {"F12", kAddModifier},
        {"Shift+F12", kAddModifier},
        {"Shift+A", kAddModifier},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ComboParse, CanonicalTextParsesBackToTheSameCombination) {
    // every key code a combination can hold, with every modifier set that makes it valid
    std::vector<std::uint32_t> codes;
    // Collects every code below 256 that has a name, detected by canonical() not falling back to
    // hex. The expected 100 codes include 70 from the letters, digits, F1–F24 and Num0–Num9.
    for (std::uint32_t c = 0; c < 256; ++c)
        if (Combo{hk::mod_ctrl, c}.canonical().find("0x") == std::string::npos) codes.push_back(c);
    EXPECT_EQ(codes.size(), 26u + 10u + 24u + 10u + 30u);
    std::size_t checked = 0;
    for (std::uint32_t mods = 0; mods < 16; ++mods) {
        for (auto vk : codes) {
            const Combo c{mods, vk};
            auto back = Combo::parse(c.canonical());
            // Parsing back must succeed exactly when the key is not Escape (27) and either Ctrl,
            // Alt or Win is set or the key is F13–F24 (124..135). Every combination that parses
            // must come back equal.
            const bool valid = vk != 27 && ((mods & (hk::mod_ctrl | hk::mod_alt | hk::mod_win)) != 0 ||
                                            (vk >= 124 && vk <= 135));
            ASSERT_EQ(static_cast<bool>(back), valid) << c.canonical();
            if (back) {
                EXPECT_EQ(*back, c) << c.canonical();
                ++checked;
            }
        }
    }
    // A floor on the round trips counted, so an emptied code list cannot let the test pass.
    EXPECT_GT(checked, 1000u);
}

// Unnamed codes print as upper-case hex without padding, so a code of zero with no modifiers
// prints as just 0x0.
TEST(ComboParse, CanonicalOfAnUnnamedCodeIsHex) {
    EXPECT_EQ((Combo{hk::mod_alt | hk::mod_win, 0xBA}.canonical()), "Alt+Win+0xBA");
    EXPECT_EQ((Combo{0, 0}.canonical()), "0x0");
}

// Modifiers are compared first, so Alt+Z sorts before Ctrl+A, and the key code only breaks ties.
// Texts naming the same keys in any order parse to equal combinations.
TEST(ComboParse, CombinationsOrderByModifiersThenKey) {
    EXPECT_LT((Combo{hk::mod_alt, 90}), (Combo{hk::mod_ctrl, 65}));
    EXPECT_LT((Combo{hk::mod_ctrl, 65}), (Combo{hk::mod_ctrl, 66}));
    EXPECT_EQ(*Combo::parse("alt+ctrl+m"), *Combo::parse("Ctrl+Alt+M"));
}

// key_vk wants the canonical spelling exactly. Other letter cases, padded numbers, F0, F25 and
// Num10 have no code, and F alone is the letter key, code 70.
TEST(KeyVk, ExactNamesOnly) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> vk;
    };
    const Case cases[] = {
        {"A", 65},      {"Z", 90},         {"0", 48},          {"9", 57},       {"F1", 112},
        {"F24", 135},   {"Num0", 96},      {"Num9", 105},      {"Num5", 101},   {"PageUp", 33},
        {"Escape", 27}, {"ScrollLock", 145}, {"NumDivide", 111}, {"a", {}},     {"num5", {}},
        {"PAGEUP", {}}, {"F0", {}},        {"F05", {}},        {"F25", {}},     {"Num10", {}},
        {"Num", {}},    {"F", 70},         {"", {}},           {"Esc", {}},     {"+", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(key_vk(c.name), c.vk) << c.name;
}
