#pragma once
// CoreFoundation strings: immutable reference-counted UTF-16 text. Every
// create call returns a reference that the caller releases with CFRelease.
#include <cstdint>

using CFIndex = long;
using UniChar = std::uint16_t;
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
struct __CFString;
using CFStringRef = const __CFString*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

struct CFRange {
    CFIndex location;
    CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return {location, length}; }

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars, CFIndex count);
CFIndex CFStringGetLength(CFStringRef s);
void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* buffer);
CFTypeRef CFRetain(CFTypeRef obj);
void CFRelease(CFTypeRef obj);

namespace kx_platform::cf {
// Strings alive in the process; tests use it to find leaked references.
long live_strings();
}  // namespace kx_platform::cf
