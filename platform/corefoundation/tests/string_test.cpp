#include "kx_platform/corefoundation/string.hpp"

#include <gtest/gtest.h>

TEST(CFString, CopiesCharactersAndLivesUntilTheLastRelease) {
    long before = kx_platform::cf::live_strings();
    const UniChar text[] = {'a', 0xD83C, 0xDFB5, 'z'};
    CFStringRef s = CFStringCreateWithCharacters(kCFAllocatorDefault, text, 4);
    EXPECT_EQ(CFStringGetLength(s), 4);
    UniChar out[2] = {};
    CFStringGetCharacters(s, CFRangeMake(1, 2), out);
    EXPECT_EQ(out[0], 0xD83C);
    EXPECT_EQ(out[1], 0xDFB5);
    CFRetain(s);
    CFRelease(s);
    EXPECT_EQ(kx_platform::cf::live_strings(), before + 1);
    CFRelease(s);
    EXPECT_EQ(kx_platform::cf::live_strings(), before);
}
