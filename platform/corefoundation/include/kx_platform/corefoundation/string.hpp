#pragma once
// CoreFoundation strings: immutable reference-counted UTF-16 text. Every
// create call returns a reference that the caller releases with CFRelease.
#include <cstdint>

using CFIndex = long;
using UniChar = std::uint16_t;
using UInt8 = std::uint8_t;
using Boolean = unsigned char;
using CFStringEncoding = std::uint32_t;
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
// Text in UTF-8 bytes. Only kCFStringEncodingUTF8 is known here; the
// external-representation flag is ignored. Returns null for bytes that are
// not valid UTF-8 or an encoding that is not known.
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex num_bytes,
                                    CFStringEncoding encoding, Boolean is_external_representation);
// The bytes one character can need at most in `encoding`, times `length`.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Writes the text and a terminating NUL into buffer; false (and nothing
// usable in buffer) when the encoding is not known, the text holds an
// unpaired surrogate, or the buffer is too small.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex buffer_size, CFStringEncoding encoding);
CFTypeRef CFRetain(CFTypeRef obj);
void CFRelease(CFTypeRef obj);

namespace kx_platform::cf {
// Strings alive in the process; tests use it to find leaked references.
long live_strings();
}  // namespace kx_platform::cf
