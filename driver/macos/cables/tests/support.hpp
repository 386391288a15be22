#pragma once
// What the test host needs to play the audio server: the plug-in loaded with
// dlopen, a host interface that records every announcement, and short ways
// to read properties through a driver reference.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kx_platform/audioserver/plugin.hpp"

namespace cables_test {

using kx_platform::audioserver::fourcc;
// A four-character code from text that is not a literal.
inline UInt32 code(const char* s) {
    return (UInt32(UInt8(s[0])) << 24) | (UInt32(UInt8(s[1])) << 16) | (UInt32(UInt8(s[2])) << 8) | UInt32(UInt8(s[3]));
}

// The bundle's library, loaded once like the server loads it and never
// unloaded (the server never unloads a plug-in either).
struct Library {
    void* handle = nullptr;
    using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);
    Factory factory = nullptr;

    static Library& get() {
        static Library lib = [] {
            Library l;
            l.handle = ::dlopen(LUMENTARIS_CABLES_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (l.handle) l.factory = reinterpret_cast<Factory>(::dlsym(l.handle, "LumentarisCablesFactory"));
            return l;
        }();
        return lib;
    }
};

// One PropertiesChanged call as the host saw it.
struct Announcement {
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
};

// A host interface whose PropertiesChanged records its calls; the interface
// record comes first so that the host pointer leads back to the recorder.
struct RecordingHost {
    AudioServerPlugInHostInterface iface{};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Announcement> calls;

    RecordingHost() { iface.PropertiesChanged = &properties_changed; }
    AudioServerPlugInHostRef ref() const { return &iface; }

    std::vector<Announcement> taken() {
        std::lock_guard g(lock);
        return calls;
    }
    // Waits (at most `ms`) until at least n calls were recorded.
    bool wait_for_calls(std::size_t n, int ms) {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
    }

private:
    static OSStatus properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 n,
                                       const AudioObjectPropertyAddress addresses[]) {
        auto* self = const_cast<RecordingHost*>(reinterpret_cast<const RecordingHost*>(host));
        {
            std::lock_guard g(self->lock);
            self->calls.push_back({object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + n)});
        }
        self->changed.notify_all();
        return 0;
    }
};

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector sel,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {sel, scope, kAudioObjectPropertyElementMain};
}

// Property reads through a driver reference, as the server makes them.
struct Api {
    AudioServerPlugInDriverRef ref;

    const AudioServerPlugInDriverInterface& table() const { return **ref; }

    OSStatus get(AudioObjectID id, AudioObjectPropertySelector sel, UInt32 room, void* out, UInt32* size,
                 AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
        AudioObjectPropertyAddress a = address(sel, scope);
        return table().GetPropertyData(ref, id, 0, &a, 0, nullptr, room, size, out);
    }
    UInt32 size_of(AudioObjectID id, AudioObjectPropertySelector sel,
                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
        AudioObjectPropertyAddress a = address(sel, scope);
        UInt32 n = 0xdead;
        EXPECT_EQ(table().GetPropertyDataSize(ref, id, 0, &a, 0, nullptr, &n), 0);
        return n;
    }
    UInt32 u32(AudioObjectID id, AudioObjectPropertySelector sel) const {
        UInt32 v = 0xdeadbeef, n = 0;
        EXPECT_EQ(get(id, sel, 4, &v, &n), 0);
        EXPECT_EQ(n, 4u);
        return v;
    }
    std::vector<AudioObjectID> ids(AudioObjectID id, AudioObjectPropertySelector sel,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
        AudioObjectID buf[64];
        UInt32 n = 0;
        EXPECT_EQ(get(id, sel, sizeof buf, buf, &n, scope), 0);
        return std::vector<AudioObjectID>(buf, buf + n / 4);
    }
    std::string string(AudioObjectID id, AudioObjectPropertySelector sel) const {
        CFStringRef s = nullptr;
        UInt32 n = 0;
        EXPECT_EQ(get(id, sel, sizeof s, &s, &n), 0);
        EXPECT_EQ(n, sizeof s);
        if (!s) return "<null>";
        char buf[256];
        bool ok = CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
        CFRelease(s);
        return ok ? std::string(buf) : "<unconvertible>";
    }
    bool has(AudioObjectID id, AudioObjectPropertySelector sel) const {
        AudioObjectPropertyAddress a = address(sel);
        return table().HasProperty(ref, id, 0, &a);
    }
    // 'uidd' or 'uidb' with the text as its CFString qualifier.
    AudioObjectID translate(AudioObjectPropertySelector sel, const std::string& text) const {
        CFStringRef q = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                CFIndex(text.size()), kCFStringEncodingUTF8, false);
        AudioObjectPropertyAddress a = address(sel);
        AudioObjectID out = 0xdead;
        UInt32 n = 0;
        EXPECT_EQ(table().GetPropertyData(ref, kAudioObjectPlugInObject, 0, &a, sizeof q, &q, 4, &n, &out), 0);
        EXPECT_EQ(n, 4u);
        CFRelease(q);
        return out;
    }
};

}  // namespace cables_test
