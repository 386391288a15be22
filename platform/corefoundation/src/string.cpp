/*
 * Implements the strings as heap objects that hold an atomic reference count and a vector of
 * UTF-16 units. Creating from units copies them, and creating from bytes decodes strict UTF-8
 * first. CFStringGetCString encodes the units back to UTF-8, joining surrogate pairs. Retain and
 * release move the count, and the last release deletes the object. A process-wide counter goes up
 * on each successful create and down on each delete, so live_strings shows references that were
 * never released.
 */
#include "kx_platform/corefoundation/string.hpp"

#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <vector>

// The count starts at 1 for the reference the create call returns.
struct __CFString {
    std::atomic<long> refs{1};
    std::vector<UniChar> chars;
};

namespace {
// Strings created minus strings deleted; only tests read it.
std::atomic<long> g_live{0};
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex count) {
    auto* s = new __CFString;
    // The guard lets a null `chars` pass when `count` is zero, which gives an empty string.
    if (count > 0) s->chars.assign(chars, chars + count);
    g_live.fetch_add(1, std::memory_order_relaxed);
    return s;
}

CFIndex CFStringGetLength(CFStringRef s) { return static_cast<CFIndex>(s->chars.size()); }

void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* buffer) {
    // Checked only in builds without NDEBUG; otherwise an out-of-range request copies past the
    // vector.
    assert(range.location >= 0 && range.length >= 0 &&
           std::size_t(range.location + range.length) <= s->chars.size());
    if (range.length > 0) std::memcpy(buffer, s->chars.data() + range.location, std::size_t(range.length) * sizeof(UniChar));
}

namespace {

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) into UTF-16 units; false at the first fault.
bool utf8_to_utf16(const UInt8* p, std::size_t n, std::vector<UniChar>& out) {
    std::size_t i = 0;
    while (i < n) {
        std::uint32_t c = p[i];
        std::size_t len;
        std::uint32_t min;
        if (c < 0x80) { len = 1; min = 0; }
        else if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; c &= 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; c &= 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; c &= 0x07; }
        else return false;
        // A lead byte whose sequence runs past the end of the input is a truncated sequence and is
        // refused.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // `min` rejects overlong forms; for example, 0xC0 0x80 decodes to 0, which is below the
        // 0x80 minimum for two bytes.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        // Example: 0x1F600 minus 0x10000 is 0xF600; its top ten bits give 0xD800+0x3D=0xD83D and
        // its low ten give 0xDC00+0x200=0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(UniChar(0xD800 + (c >> 10)));
            out.push_back(UniChar(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(UniChar(c));
        }
        i += len;
    }
    return true;
}

}  // namespace

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex num_bytes, CFStringEncoding encoding,
                                    Boolean) {
    // Empty input may come with a null pointer and yields an empty string.
    if (encoding != kCFStringEncodingUTF8 || num_bytes < 0 || (num_bytes > 0 && !bytes)) return nullptr;
    std::vector<UniChar> chars;
    // Each sequence of one to three bytes yields one unit and each four-byte sequence yields two,
    // so the output never needs more units than there are bytes.
    chars.reserve(std::size_t(num_bytes));
    if (!utf8_to_utf16(bytes, std::size_t(num_bytes), chars)) return nullptr;
    auto* s = new __CFString;
    s->chars = std::move(chars);
    g_live.fetch_add(1, std::memory_order_relaxed);
    return s;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    // Three bytes per unit covers every case: a BMP unit needs at most 3 bytes, and a surrogate
    // pair (two units) needs 4. The division bound keeps length*3 from overflowing, and -1 signals
    // an unknown encoding or a bad length.
    if (encoding != kCFStringEncodingUTF8 || length < 0 || length > std::numeric_limits<CFIndex>::max() / 3) return -1;
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
    if (!s || !buffer || buffer_size <= 0 || encoding != kCFStringEncodingUTF8) return false;
    const std::vector<UniChar>& u = s->chars;
    std::size_t room = std::size_t(buffer_size);
    std::size_t at = 0;
    auto put = [&](std::uint32_t c) {
        char tmp[4];
        std::size_t len = 0;
        if (c < 0x80) tmp[len++] = char(c);
        else if (c < 0x800) { tmp[len++] = char(0xC0 | (c >> 6)); tmp[len++] = char(0x80 | (c & 0x3F)); }
        else if (c < 0x10000) {
            tmp[len++] = char(0xE0 | (c >> 12));
            tmp[len++] = char(0x80 | ((c >> 6) & 0x3F));
            tmp[len++] = char(0x80 | (c & 0x3F));
        } else {
            tmp[len++] = char(0xF0 | (c >> 18));
            tmp[len++] = char(0x80 | ((c >> 12) & 0x3F));
            tmp[len++] = char(0x80 | ((c >> 6) & 0x3F));
            tmp[len++] = char(0x80 | (c & 0x3F));
        }
        // Example: buffer_size 3 with one 3-byte character gives 3-0 < 4, so the call fails even
        // though the character alone would fit.
        if (room - at < len + 1) return false;  // keep a place for the NUL
        std::memcpy(buffer + at, tmp, len);
        at += len;
        return true;
    };
    for (std::size_t i = 0; i < u.size(); ++i) {
        std::uint32_t c = u[i];
        // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
        if (!put(c)) return false;
    }
    // `put` always leaves one byte free, and buffer_size is at least 1, so `at` stays inside the
    // buffer even for an empty string.
    buffer[at] = '\0';
    return true;
}

CFTypeRef CFRetain(CFTypeRef obj) {  // only strings exist here
    const_cast<__CFString*>(static_cast<const __CFString*>(obj))->refs.fetch_add(1, std::memory_order_relaxed);
    return obj;
}

void CFRelease(CFTypeRef obj) {
    auto* s = const_cast<__CFString*>(static_cast<const __CFString*>(obj));
    // The acq_rel ordering lets the thread that deletes see every write made by threads that
    // released earlier. The counter drops only after the delete.
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete s;
        g_live.fetch_sub(1, std::memory_order_relaxed);
    }
}

namespace kx_platform::cf {
long live_strings() { return g_live.load(std::memory_order_relaxed); }
}  // namespace kx_platform::cf
