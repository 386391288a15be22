// The object tree and every property the audio server reads, through the
// driver interface table.
#include <thread>

#include "fixture.hpp"

using namespace cables_test;

namespace {
// Short aliases for the input and output scopes, used to filter stream lists and buffer layouts
// per direction.
constexpr AudioObjectPropertyScope in = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope out = kAudioObjectPropertyScopeOutput;
using Ids = std::vector<AudioObjectID>;
}  // namespace

// Slot k maps to device id 16 + 4k: slot 0 gives 16 and slot 5 gives 36. The lists come back in id
// order, whatever order the file gives.
TEST(Objects, DeviceListsFollowTheLiveSlots) {
    Instance p;
    p.load(engine_file({{5, "Five"}, {0, "Zero"}}));
    EXPECT_EQ(p.api.ids(1, fourcc("dev#")), (Ids{16, 36}));
    // The plug-in owns the box first, then the live devices.
    EXPECT_EQ(p.api.ids(1, fourcc("ownd")), (Ids{2, 16, 36}));
    EXPECT_EQ(p.api.ids(2, fourcc("bdv#")), (Ids{16, 36}));
    // Three ids of 4 bytes each make 12.
    EXPECT_EQ(p.api.size_of(1, fourcc("ownd")), 12u);

    // An empty list removes every device, but the box (2) stays owned by the plug-in.
    p.load("[]\n");
    EXPECT_EQ(p.api.ids(1, fourcc("dev#")), Ids{});
    EXPECT_EQ(p.api.ids(1, fourcc("ownd")), Ids{2});
    EXPECT_EQ(p.api.ids(2, fourcc("bdv#")), Ids{});
    EXPECT_EQ(p.api.size_of(1, fourcc("dev#")), 0u);
}

TEST(Objects, IdsOutsideTheTreeAreNotObjects) {
    Instance p;
    p.load(engine_file({{0, "Zero"}}));
    const auto& t = p.api.table();
    auto ref = p.api.ref;
    // Each slot takes four ids but uses only three. So 19 (16 + 3) and 135 (132 + 3) are gaps. 3
    // and 15 fall between the box and the first slot, and 136 would be a slot past the last.
    for (AudioObjectID id : {0u, 3u, 15u, 19u, 135u, 136u, 139u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        AudioObjectPropertyAddress a = address(fourcc("clas"));
        EXPECT_FALSE(t.HasProperty(ref, id, 0, &a));
        UInt32 v = 0, n = 0;
        Boolean settable = true;
        // A bad object is reported before the property is even looked at.
        EXPECT_EQ(t.GetPropertyData(ref, id, 0, &a, 0, nullptr, 4, &n, &v), kAudioHardwareBadObjectError);
        EXPECT_EQ(t.GetPropertyDataSize(ref, id, 0, &a, 0, nullptr, &n), kAudioHardwareBadObjectError);
        EXPECT_EQ(t.IsPropertySettable(ref, id, 0, &a, &settable), kAudioHardwareBadObjectError);
        EXPECT_EQ(t.SetPropertyData(ref, id, 0, &a, 0, nullptr, 4, &v), kAudioHardwareBadObjectError);
    }
    // Every slot answers, live or not; a missing pointer is '!obj' too.
    for (AudioObjectID id : {1u, 2u, 16u, 17u, 18u, 132u, 133u, 134u}) {
        SCOPED_TRACE(id);
        AudioObjectPropertyAddress a = address(fourcc("clas"));
        // Slots answer even when no engine file was given for them, such as 132 (slot 30).
        EXPECT_TRUE(t.HasProperty(ref, id, 0, &a));
        EXPECT_FALSE(t.HasProperty(ref, id, 0, nullptr));
        UInt32 v = 0, n = 0;
        Boolean settable = true;
        // 'clas' exists but is read-only, so the call succeeds with settable cleared.
        EXPECT_EQ(t.IsPropertySettable(ref, id, 0, &a, &settable), 0);
        EXPECT_FALSE(settable);
        // Missing output pointers are reported as a bad object, not a bad size.
        EXPECT_EQ(t.IsPropertySettable(ref, id, 0, &a, nullptr), kAudioHardwareBadObjectError);
        EXPECT_EQ(t.GetPropertyData(ref, id, 0, &a, 0, nullptr, 4, &n, nullptr), kAudioHardwareBadObjectError);
        EXPECT_EQ(t.GetPropertyData(ref, id, 0, nullptr, 0, nullptr, 4, &n, &v), kAudioHardwareBadObjectError);
        EXPECT_EQ(t.GetPropertyDataSize(ref, id, 0, &a, 0, nullptr, nullptr), kAudioHardwareBadObjectError);
        // A known but read-only property refuses writes with a different error than a bad object.
        EXPECT_EQ(t.SetPropertyData(ref, id, 0, &a, 0, nullptr, 4, &v), kAudioHardwareUnsupportedOperationError);
        AudioObjectPropertyAddress unknown = address(fourcc("zzzz"));
        // An unknown selector on a real object is an unknown-property error, never a bad-object
        // one.
        EXPECT_FALSE(t.HasProperty(ref, id, 0, &unknown));
        EXPECT_EQ(t.GetPropertyData(ref, id, 0, &unknown, 0, nullptr, 4, &n, &v), kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(t.GetPropertyDataSize(ref, id, 0, &unknown, 0, nullptr, &n), kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(t.IsPropertySettable(ref, id, 0, &unknown, &settable), kAudioHardwareUnknownPropertyError);
    }
}

TEST(Objects, ClassesOwnersAndNames) {
    Instance p;
    // Loading slot 1 makes device 20, with streams 21 and 22. The name carries escaped quotes and
    // non-ASCII bytes, which must come back unchanged.
    p.load(engine_file({{1, "Stream \\\"Mix\\\" \xC3\xBC"}}));
    struct Row {
        AudioObjectID id;
        const char* cls;
        UInt32 owner;
    };
    // Each row gives the object, its class code and its owner as read through 'stdv'. The plug-in
    // (1) has owner 0, and the streams are owned by their device.
    for (Row r : {Row{1, "aplg", 0}, Row{2, "abox", 1}, Row{20, "adev", 1}, Row{21, "astr", 20}, Row{22, "astr", 20}}) {
        SCOPED_TRACE(r.id);
        // All of these objects report 'aobj' as their base class.
        EXPECT_EQ(p.api.u32(r.id, fourcc("bcls")), fourcc("aobj"));
        EXPECT_EQ(p.api.u32(r.id, fourcc("clas")), code(r.cls));
        EXPECT_EQ(p.api.u32(r.id, fourcc("stdv")), r.owner);
    }
    struct Text {
        AudioObjectID id;
        const char* sel;
        std::string value;
    };
    // The uid number is the slot plus one: id 20 is slot 1, so 'cable.2'. Id 132 is slot 30, so
    // 'cable.30'.
    for (const Text& s : {Text{1, "lmak", "Pellmor"}, Text{1, "lnam", "Lumentaris Virtual Cables"},
                          Text{1, "piid", "dev.pellmor.lumentaris.cables"}, Text{2, "lnam", "Lumentaris"},
                          Text{2, "lmod", "Lumentaris Virtual Cables"}, Text{2, "fwvn", "0.3.2"}, Text{2, "snum", "0"},
                          Text{2, "buid", "dev.pellmor.lumentaris.cables.box"},
                          // The escape characters are taken as they are.
                          Text{20, "lnam", "Stream \"Mix\" \xC3\xBC"}, Text{20, "lmod", "Lumentaris Virtual Cable"},
                          Text{20, "uid ", "dev.pellmor.lumentaris.cable.2"},
                          Text{20, "muid", "dev.pellmor.lumentaris.cable.2"},
                          Text{132, "uid ", "dev.pellmor.lumentaris.cable.30"},
                          // A slot that is not live keeps answering with its last name.
                          Text{16, "lnam", "Lumentaris Cable 1"}}) {
        SCOPED_TRACE(s.sel);
        EXPECT_EQ(p.api.string(s.id, code(s.sel)), s.value);
    }
    // The plug-in owns a single box and no clocks.
    EXPECT_EQ(p.api.ids(1, fourcc("box#")), Ids{2});
    EXPECT_EQ(p.api.ids(1, fourcc("clk#")), Ids{});
    // The box itself owns nothing and lists no clocks.
    EXPECT_EQ(p.api.ids(2, fourcc("ownd")), Ids{});
    EXPECT_EQ(p.api.ids(2, fourcc("bcl#")), Ids{});
}

TEST(Objects, BoxDeviceAndStreamValues) {
    Instance p;
    p.load(engine_file({{0, "Zero"}}));
    struct Row {
        AudioObjectID id;
        const char* sel;
        UInt32 value;
    };
    // Stream 17 reports direction 1 and stream 18 reports 0. This matches the scope split checked
    // below, where the input scope yields 17.
    for (Row r : {Row{2, "tran", fourcc("virt")}, Row{2, "bhau", 1}, Row{2, "bhvi", 0}, Row{2, "bhmi", 0},
                  Row{2, "bpro", 0}, Row{2, "bxon", 1}, Row{16, "tran", fourcc("virt")}, Row{16, "clkd", 0},
                  Row{16, "livn", 1}, Row{16, "goin", 0}, Row{16, "dflt", 1}, Row{16, "sflt", 1}, Row{16, "hidn", 0},
                  Row{16, "ltnc", 0}, Row{16, "saft", 0}, Row{16, "ring", 16384}, Row{17, "sact", 1},
                  Row{17, "sdir", 1}, Row{18, "sdir", 0}, Row{17, "term", 0}, Row{18, "schn", 1}}) {
        SCOPED_TRACE(std::to_string(r.id) + " " + r.sel);
        EXPECT_EQ(p.api.u32(r.id, code(r.sel)), r.value);
    }
    EXPECT_EQ(p.api.ids(16, fourcc("ownd")), (Ids{17, 18}));
    EXPECT_EQ(p.api.ids(16, fourcc("ctrl")), Ids{});
    // A device lists only itself as related.
    EXPECT_EQ(p.api.ids(16, fourcc("akin")), Ids{16});
    EXPECT_EQ(p.api.ids(16, fourcc("stm#")), (Ids{17, 18}));
    // A scope narrows the stream list to that direction. The global scope returns both.
    EXPECT_EQ(p.api.ids(16, fourcc("stm#"), in), Ids{17});
    EXPECT_EQ(p.api.ids(16, fourcc("stm#"), out), Ids{18});
    EXPECT_EQ(p.api.ids(17, fourcc("ownd")), Ids{});

    Float64 rate = 0;
    UInt32 n = 0;
    // The nominal rate is a Float64, so 8 bytes come back.
    EXPECT_EQ(p.api.get(16, fourcc("nsrt"), 8, &rate, &n), 0);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(n, 8u);
    AudioValueRange ranges[2] = {};
    // There is room for two ranges, but 16 bytes means only one range, fixed at 48000, is
    // reported.
    EXPECT_EQ(p.api.get(16, fourcc("nsr#"), sizeof ranges, ranges, &n), 0);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(ranges[0].mMinimum, 48000.0);
    EXPECT_EQ(ranges[0].mMaximum, 48000.0);

    UInt32 pair[2] = {};
    // The preferred stereo pair is channels 1 and 2.
    EXPECT_EQ(p.api.get(16, fourcc("dch2"), 8, pair, &n), 0);
    EXPECT_EQ(pair[0], 1u);
    EXPECT_EQ(pair[1], 2u);
}

TEST(Objects, FormatsBufferListsAndLayout) {
    Instance p;
    // No file is loaded, yet streams 17 and 18 of slot 0 still answer with their format.
    for (AudioObjectID stream : {17u, 18u}) {
        for (const char* sel : {"sfmt", "pft "}) {
            AudioStreamBasicDescription f{};
            UInt32 n = 0;
            ASSERT_EQ(p.api.get(stream, code(sel), sizeof f, &f, &n), 0);
            EXPECT_EQ(n, 40u);
            EXPECT_EQ(f.mSampleRate, 48000.0);
            EXPECT_EQ(f.mFormatID, fourcc("lpcm"));
            // The flags are 9, float and packed. Two 32-bit channels make 8 bytes per frame and
            // per one-frame packet.
            EXPECT_EQ(f.mFormatFlags, 9u);
            EXPECT_EQ(f.mBytesPerPacket, 8u);
            EXPECT_EQ(f.mFramesPerPacket, 1u);
            EXPECT_EQ(f.mBytesPerFrame, 8u);
            EXPECT_EQ(f.mChannelsPerFrame, 2u);
            EXPECT_EQ(f.mBitsPerChannel, 32u);
            EXPECT_EQ(f.mReserved, 0u);
        }
        for (const char* sel : {"sfma", "pfta"}) {
            AudioStreamRangedDescription d[2] = {};
            UInt32 n = 0;
            ASSERT_EQ(p.api.get(stream, code(sel), sizeof d, d, &n), 0);
            // A single ranged description is 56 bytes: a 40-byte format plus a 16-byte rate range.
            EXPECT_EQ(n, 56u);
            EXPECT_EQ(d[0].mFormat.mFormatID, fourcc("lpcm"));
            EXPECT_EQ(d[0].mSampleRateRange.mMinimum, 48000.0);
            EXPECT_EQ(d[0].mSampleRateRange.mMaximum, 48000.0);
            EXPECT_EQ(p.api.size_of(stream, code(sel)), 56u);
            // A list copies whole entries only.
            EXPECT_EQ(p.api.get(stream, code(sel), 55, d, &n), 0);
            // 55 bytes cannot hold one 56-byte entry, so nothing is copied and the call still
            // succeeds.
            EXPECT_EQ(n, 0u);
        }
    }
    struct Layout {
        AudioObjectPropertyScope scope;
        UInt32 channels, bytes;
    };
    // Input and output each get one buffer of two channels and 8192 bytes, which is 1024 frames of
    // 8 bytes. The global scope gets one empty buffer.
    for (Layout l : {Layout{in, 2, 8192}, Layout{out, 2, 8192}, Layout{kAudioObjectPropertyScopeGlobal, 0, 0}}) {
        AudioBufferList list{};
        // A non-null pointer is planted here so the check below proves the driver writes null over
        // it.
        list.mBuffers[0].mData = &list;
        UInt32 n = 0;
        ASSERT_EQ(p.api.get(16, fourcc("slay"), sizeof list, &list, &n, l.scope), 0);
        // The list holds one buffer: a 4-byte count padded to 8, then a 16-byte buffer record,
        // giving 24 bytes.
        EXPECT_EQ(n, 24u);
        EXPECT_EQ(list.mNumberBuffers, 1u);
        EXPECT_EQ(list.mBuffers[0].mNumberChannels, l.channels);
        EXPECT_EQ(list.mBuffers[0].mDataByteSize, l.bytes);
        EXPECT_EQ(list.mBuffers[0].mData, nullptr);
    }
    unsigned char raw[64];
    // The 0xAB fill shows which bytes the driver wrote.
    std::memset(raw, 0xAB, sizeof raw);
    UInt32 n = 0;
    ASSERT_EQ(p.api.get(16, fourcc("srnd"), sizeof raw, raw, &n), 0);
    // 52 bytes is a 12-byte header of three UInt32 plus two 20-byte channel descriptions.
    EXPECT_EQ(n, 52u);
    EXPECT_EQ(p.api.size_of(16, fourcc("srnd")), 52u);
    UInt32 head[3];
    std::memcpy(head, raw, sizeof head);
    EXPECT_EQ(head[0], 0u);
    EXPECT_EQ(head[1], 0u);
    // The header holds tag 0, bitmap 0 and a count of 2 descriptions.
    EXPECT_EQ(head[2], 2u);
    AudioChannelDescription d[2];
    std::memcpy(d, raw + 12, sizeof d);
    EXPECT_EQ(d[0].mChannelLabel, 1u);
    EXPECT_EQ(d[1].mChannelLabel, 2u);
    EXPECT_EQ(d[1].mChannelFlags, 0u);
    EXPECT_EQ(d[1].mCoordinates[2], 0.0f);
    EXPECT_EQ(raw[52], 0xAB);  // nothing past the layout
}

TEST(Objects, ShortBuffersCopyWholeIdsOrRefuseFixedValues) {
    Instance p;
    p.load(engine_file({{0, "Zero"}, {5, "Five"}}));
    AudioObjectID ids[2] = {0, 0};
    UInt32 n = 99;
    // Room for one id copies only the first device and leaves ids[1] untouched.
    EXPECT_EQ(p.api.get(1, fourcc("dev#"), 4, ids, &n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(ids[0], 16u);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(p.api.get(1, fourcc("ownd"), 7, ids, &n), 0);  // one whole id fits
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(ids[0], 2u);
    // Zero room is not an error; it copies nothing and reports 0.
    EXPECT_EQ(p.api.get(1, fourcc("dev#"), 0, ids, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p.api.get(1, fourcc("dev#"), 8, ids, nullptr), 0);  // the size pointer is optional

    struct Row {
        AudioObjectID id;
        const char* sel;
        UInt32 room;
    };
    // Fixed-size values, from a 4-byte UInt32 up to the 52-byte layout, refuse any room one byte
    // short. The 8-byte channel pair refuses 4.
    for (Row r : {Row{16, "nsrt", 4}, Row{16, "lnam", 4}, Row{16, "livn", 3}, Row{17, "sfmt", 39},
                  Row{16, "slay", 23}, Row{16, "srnd", 51}, Row{16, "dch2", 4}}) {
        SCOPED_TRACE(r.sel);
        unsigned char buf[64] = {};
        n = 99;
        EXPECT_EQ(p.api.get(r.id, code(r.sel), r.room, buf, &n), kAudioHardwareBadPropertySizeError);
        // A refused read leaves the reported size as it was.
        EXPECT_EQ(n, 99u);
    }
}

TEST(Objects, TranslatesUidsOfLiveDevicesAndTheBox) {
    Instance p;
    p.load(engine_file({{0, "Zero"}, {3, "Three"}}));
    // 'cable.4' is slot 3, which gives 16 + 4·3 = 28.
    EXPECT_EQ(p.api.translate(fourcc("uidd"), "dev.pellmor.lumentaris.cable.1"), 16u);
    EXPECT_EQ(p.api.translate(fourcc("uidd"), "dev.pellmor.lumentaris.cable.4"), 28u);
    EXPECT_EQ(p.api.translate(fourcc("uidd"), "dev.pellmor.lumentaris.cable.2"), 0u);  // not live
    EXPECT_EQ(p.api.translate(fourcc("uidd"), "dev.pellmor.lumentaris.cables.box"), 0u);
    // Leading zeros do not match; the number must be written exactly.
    EXPECT_EQ(p.api.translate(fourcc("uidd"), "dev.pellmor.lumentaris.cable.01"), 0u);
    // Only 'uidb' finds the box, and 'uidd' finds only devices.
    EXPECT_EQ(p.api.translate(fourcc("uidb"), "dev.pellmor.lumentaris.cables.box"), 2u);
    EXPECT_EQ(p.api.translate(fourcc("uidb"), "dev.pellmor.lumentaris.cable.1"), 0u);
    // Answered by GetPropertyData alone.
    EXPECT_FALSE(p.api.has(1, fourcc("uidd")));
    EXPECT_FALSE(p.api.has(1, fourcc("uidb")));
    AudioObjectPropertyAddress a = address(fourcc("uidd"));
    UInt32 n = 0;
    EXPECT_EQ(p.api.table().GetPropertyDataSize(p.api.ref, 1, 0, &a, 0, nullptr, &n),
              kAudioHardwareUnknownPropertyError);
    // Only the plug-in translates.
    AudioObjectID v = 0;
    // Asking the box instead of the plug-in is an unknown property.
    EXPECT_EQ(p.api.get(2, fourcc("uidd"), 4, &v, &n), kAudioHardwareUnknownPropertyError);
}

TEST(Objects, TranslationChecksItsQualifierAndRoom) {
    Instance p;
    p.load(engine_file({{0, "Zero"}}));
    const auto& t = p.api.table();
    AudioObjectPropertyAddress a = address(fourcc("uidd"));
    const char uid[] = "dev.pellmor.lumentaris.cable.1";
    CFStringRef q = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(uid), CFIndex(sizeof uid - 1),
                                            kCFStringEncodingUTF8, false);
    AudioObjectID v = 0xdead;
    UInt32 n = 99;
    // The output room of 3 is short of one 4-byte id.
    EXPECT_EQ(t.GetPropertyData(p.api.ref, 1, 0, &a, sizeof q, &q, 3, &n, &v), kAudioHardwareBadPropertySizeError);
    // A null qualifier pointer is refused, even with a correct qualifier size.
    EXPECT_EQ(t.GetPropertyData(p.api.ref, 1, 0, &a, sizeof q, nullptr, 4, &n, &v), kAudioHardwareBadPropertySizeError);
    // A qualifier size other than that of a CFStringRef is refused.
    EXPECT_EQ(t.GetPropertyData(p.api.ref, 1, 0, &a, 4, &q, 4, &n, &v), kAudioHardwareBadPropertySizeError);
    // Each refusal leaves the output and size untouched.
    EXPECT_EQ(v, 0xdeadu);
    EXPECT_EQ(n, 99u);
    // A null string inside a well-formed qualifier names nothing.
    CFStringRef null_string = nullptr;
    EXPECT_EQ(t.GetPropertyData(p.api.ref, 1, 0, &a, sizeof null_string, &null_string, 4, &n, &v), 0);
    EXPECT_EQ(v, 0u);
    // The same qualifier succeeds once the qualifier and room are well formed.
    EXPECT_EQ(t.GetPropertyData(p.api.ref, 1, 0, &a, sizeof q, &q, 4, &n, &v), 0);
    EXPECT_EQ(v, 16u);
    CFRelease(q);
}

TEST(Objects, StringValuesBelongToTheCaller) {
    Instance p;
    // This counts CFStrings still alive, so a leak or an extra release shows as a difference.
    long before = kx_platform::cf::live_strings();
    CFStringRef s = nullptr;
    UInt32 n = 0;
    ASSERT_EQ(p.api.get(16, fourcc("lnam"), sizeof s, &s, &n), 0);
    // The returned name is a new reference that the caller must release.
    EXPECT_EQ(kx_platform::cf::live_strings(), before + 1);
    CFRelease(s);
    EXPECT_EQ(kx_platform::cf::live_strings(), before);
}

TEST(Objects, PropertyReadsRaceFileReloadsSafely) {
    Instance p;
    p.load(engine_file({{0, "A"}, {1, "B"}}));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Three readers list devices, read names and translate while the main thread reloads the file.
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::vector<AudioObjectID> devs = p.api.ids(1, fourcc("dev#"));
                for (AudioObjectID d : devs) {
                    std::string name = p.api.string(d, fourcc("lnam"));
                    // A reload must never let a reader see an empty name for a listed device.
                    EXPECT_FALSE(name.empty());
                }
                (void)p.api.translate(fourcc("uidd"), "dev.pellmor.lumentaris.cable.2");
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // Odd passes load slots 0 and 1; even passes load slot 1 alone. The last pass is i = 49,
        // which is odd.
        p.load(i % 2 ? engine_file({{0, "A" + std::to_string(i)}, {1, "B"}}) : engine_file({{1, "B" + std::to_string(i)}}));
    }
    stop.store(true);
    for (auto& t : readers) t.join();
    // After i = 49, slots 0 and 1 are live, giving ids 16 and 20, with slot 0 named "A49".
    EXPECT_EQ(p.api.ids(1, fourcc("dev#")), (Ids{16, 20}));
    EXPECT_EQ(p.api.string(16, fourcc("lnam")), "A49");
    EXPECT_EQ(p.api.string(20, fourcc("lnam")), "B");
}
