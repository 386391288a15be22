/*
 * Tests the string functions against live_strings. The tests check that a range of units is copied
 * out unchanged, that a string survives until its last release, that UTF-8 round-trips through
 * UTF-16, and that bad input and short buffers are refused.
 */
#include "kx_platform/corefoundation/string.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(CFString, CopiesCharactersAndLivesUntilTheLastRelease) {
    long before = kx_platform::cf::live_strings();
    // The middle two units form a surrogate pair, and CFStringGetLength counts them as two.
    const UniChar text[] = {'a', 0xD83C, 0xDFB5, 'z'};
    CFStringRef s = CFStringCreateWithCharacters(kCFAllocatorDefault, text, 4);
    EXPECT_EQ(CFStringGetLength(s), 4);
    UniChar out[2] = {};
    CFStringGetCharacters(s, CFRangeMake(1, 2), out);
    EXPECT_EQ(out[0], 0xD83C);
    EXPECT_EQ(out[1], 0xDFB5);
    CFRetain(s);
    CFRelease(s);
    // Retain and release cancel out, so the string is still alive until the second release.
    EXPECT_EQ(kx_platform::cf::live_strings(), before + 1);
    CFRelease(s);
    EXPECT_EQ(kx_platform::cf::live_strings(), before);
}

TEST(CFString, Utf8BytesRoundTripThroughUtf16) {
    for (std::string text : {std::string(""), std::string("dev.pellmor.lumentaris.cable.7"),
                             std::string("K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x8E\xB5")}) {
        CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                CFIndex(text.size()), kCFStringEncodingUTF8, false);
        ASSERT_NE(s, nullptr) << text;
        // The extra byte is room for the terminating NUL; for the empty string the capacity is 1.
        CFIndex cap = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
        // Filling with 0xff means a NUL that was never written would show up as trailing bytes in
        // the comparison.
        std::string out(std::size_t(cap), '\xff');
        ASSERT_TRUE(CFStringGetCString(s, out.data(), cap, kCFStringEncodingUTF8)) << text;
        EXPECT_EQ(std::string(out.c_str()), text);
        CFRelease(s);
    }
}

TEST(CFString, RefusesBadUtf8AndShortBuffers) {
    // Each input must be refused with null.
    const std::string bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "a\xFF"};
    for (const std::string& b : bad) {
        EXPECT_EQ(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(b.data()), CFIndex(b.size()),
                                          kCFStringEncodingUTF8, false),
                  nullptr);
    }
    // Any encoding other than kCFStringEncodingUTF8 is refused, even for valid bytes.
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>("a"), 1, 0x0600, false), nullptr);

    CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>("\xE2\x82\xAC"), 3,
                                            kCFStringEncodingUTF8, false);
    // Three bytes decode to a single UTF-16 unit here, which needs 3 bytes plus the NUL when
    // written back.
    EXPECT_EQ(CFStringGetLength(s), 1);
    char buf[4];
    EXPECT_FALSE(CFStringGetCString(s, buf, 3, kCFStringEncodingUTF8));  // no room for the NUL
    EXPECT_TRUE(CFStringGetCString(s, buf, 4, kCFStringEncodingUTF8));
    CFRelease(s);

    // A high surrogate at the end has no partner, so encoding fails.
    const UniChar lone[] = {'a', 0xD800};
    CFStringRef l = CFStringCreateWithCharacters(nullptr, lone, 2);
    char out[16];
    EXPECT_FALSE(CFStringGetCString(l, out, sizeof out, kCFStringEncodingUTF8));
    CFRelease(l);
}
