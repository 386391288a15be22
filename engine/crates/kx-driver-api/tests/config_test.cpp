/*
 * Tests the slot label helpers: `default_label` numbers slots 0 to 15 as inputs and 16 to 31 as
 * outputs, both counted from 1. `effective_label` replaces only the exact generic labels.
 * `LabelError::display` gives one text per kind.
 */
#include "kx_driver_api/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kx_driver_api::config;

TEST(DefaultLabel, NumbersInputsThenOutputsFromOne) {
    struct Case {
        std::uint8_t slot;
        std::string label;
    };
    const std::vector<Case> cases = {
        {0, "Input 1"}, {15, "Input 16"}, {16, "Output 1"}, {20, "Output 5"}, {31, "Output 16"},
    };
    // `int(slot)` makes the failure message print the slot as a number rather than as a character.
    for (const auto& c : cases) EXPECT_EQ(default_label(c.slot), c.label) << int(c.slot);
}

TEST(EffectiveLabel, ReplacesOnlyTheExactGenericLabels) {
    struct Case {
        std::uint8_t slot;
        std::string label, effective;
    };
    const std::vector<Case> cases = {
        {0, "Virtual Input", "Input 1"},
        {20, "Virtual Output", "Output 5"},
        {3, "KX Virtual Audio", "Input 4"},
        {0, "virtual input", "virtual input"},
        {0, "Virtual Input ", "Virtual Input "},
        {0, "", ""},
        {17, "Game", "Game"},
    };
    for (const auto& c : cases) EXPECT_EQ(effective_label(c.slot, c.label), c.effective) << c.label;
}

TEST(LabelError, DisplayTexts) {
    EXPECT_EQ(LabelError::empty().display(), "label is empty");
    // The maximum in the text comes from `max_label_units`, not from the stored value.
    EXPECT_EQ(LabelError::too_long(64).display(), "label has 64 UTF-16 units, maximum is 63");
    EXPECT_EQ(LabelError::control_or_noncharacter(3).display(),
              "label contains a control or noncharacter at position 3");
    EXPECT_EQ(LabelError::unpaired_surrogate(0).display(),
              "label contains an unpaired surrogate at position 0");
    EXPECT_EQ(LabelError::not_nul_terminated().display(), "label is not NUL-terminated within 64 units");
}
