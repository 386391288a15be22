#include "kx_platform/corefoundation/string.hpp"

#include <atomic>
#include <cassert>
#include <cstring>
#include <vector>

struct __CFString {
    std::atomic<long> refs{1};
    std::vector<UniChar> chars;
};

namespace {
std::atomic<long> g_live{0};
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex count) {
    auto* s = new __CFString;
    if (count > 0) s->chars.assign(chars, chars + count);
    g_live.fetch_add(1, std::memory_order_relaxed);
    return s;
}

CFIndex CFStringGetLength(CFStringRef s) { return static_cast<CFIndex>(s->chars.size()); }

void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* buffer) {
    assert(range.location >= 0 && range.length >= 0 &&
           std::size_t(range.location + range.length) <= s->chars.size());
    if (range.length > 0) std::memcpy(buffer, s->chars.data() + range.location, std::size_t(range.length) * sizeof(UniChar));
}

CFTypeRef CFRetain(CFTypeRef obj) {  // only strings exist here
    const_cast<__CFString*>(static_cast<const __CFString*>(obj))->refs.fetch_add(1, std::memory_order_relaxed);
    return obj;
}

void CFRelease(CFTypeRef obj) {
    auto* s = const_cast<__CFString*>(static_cast<const __CFString*>(obj));
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete s;
        g_live.fetch_sub(1, std::memory_order_relaxed);
    }
}

namespace kx_platform::cf {
long live_strings() { return g_live.load(std::memory_order_relaxed); }
}  // namespace kx_platform::cf
