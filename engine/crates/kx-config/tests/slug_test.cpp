#include <gtest/gtest.h>

#include "kx_config/slug.hpp"

using namespace kx_config::slug;

TEST(Slugs, NamesBecomeFileStems) {
    struct Case { std::string name; const char* slug; };
    const Case cases[] = {
        {"My Podcast!", "my-podcast"},
        {"Caf\xC3\xA9 2", "caf-2"},
        {"__x__", "__x__"},
        {"!!!", "profile"},
        {"", "profile"},
        {"a - b", "a-b"},
        {"CON", "con-p"},
        {"Com1", "com1-p"},
        {"lpt9", "lpt9-p"},
        {"com0", "com0"},
        {"con-x", "con-x"},
        {"\xE2\x84\xAA" "elvin", "kelvin"},  // the Kelvin sign lower-cases to k
        {std::string(70, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        // the cut at 64 lands on a dash, which is dropped
        {std::string(63, 'a') + " b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.slug) << c.name;
}

TEST(Slugs, NumberedVariantsFitIn64Characters) {
    const std::string long64(64, 'a');
    EXPECT_EQ(with_suffix(long64, 2), std::string(62, 'a') + "-2");
    EXPECT_EQ(with_suffix("ab-cd", 999), "ab-cd-999");
    // the cut ends at a dash: it is dropped before the tail
    const std::string dashed = std::string(61, 'a') + "-bbb";
    EXPECT_EQ(with_suffix(dashed, 3), std::string(61, 'a') + "-3");
    EXPECT_EQ(with_suffix(long64, 999).size(), 64u);
}
